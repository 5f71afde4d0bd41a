/*
 * Checks the stored searches of each user id and reports what it finds as JSON messages to a Kafka
 * topic and by mail. checkforsearchanomaly drives it: for each uid it matches the search terms
 * and, when asked, the entities and tags of the joined searches, and sends one message per uid
 * with a hit. It then can score the uids against each other by text similarity and send one
 * combined message for the low scores. The JSON is put together as text, so the buffers must hold
 * finished, comma-separated items. CheckServices can replace the clock, sender, mailer and tagger.
 */
#include "anomaly/textsearch/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>

#include <cerrno>
#include <cstdio>
#include <set>

#include "algoutils/ordering.hpp"
#include "algoutils/similarity.hpp"
#include "algoutils/timewindow.hpp"
#include "anomaly/rtms/search.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/cleandata.hpp"
#include "core/files.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/mainemail.hpp"

namespace tarvo::anomaly::textsearch {

namespace {

// One array item: the cleaned text as a JSON string, then a comma.
void append_item(std::string& out, std::string_view text) {
  // The comma is written after each item, so a finished list has to pass through drop_last_comma
  // before it goes between brackets.
  out += '"';
  core::append_record_text(out, text);
  out += "\",";
}

constexpr auto quoted_clean = core::quoted_record_text;

const std::string& no_match_text() {
  // The quotes are part of the value, as callers place it in a JSON array unchanged.
  static const std::string t = "\"No match found\"";
  return t;
}

// Removes the last character without looking at it, so it may be used only on a buffer filled by
// append_item or on an empty one.
void drop_last_comma(std::string& s) {
  if (!s.empty()) s.pop_back();
}

// A stored search text as a JSON string: its enclosing quotes dropped, the
// rest cleaned and escaped.
std::string search_text_json(std::string_view stored) {
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"')
    stored = stored.substr(1, stored.size() - 2);
  return quoted_clean(stored);
}

std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

MessageStamp clock_stamp() {
  // One clock reading feeds both the text and the number, so the two times in a message agree.
  const auto now = std::chrono::system_clock::now();
  return {common::timestamp_text(now), common::unix_nanos(now),
          core::GenerateRandomStringConsumer(30)};
}

// Writes text to path through a temporary file and a rename, mode 0644, so
// a reader never sees half a message.
bool write_result_file(const std::filesystem::path& path, const std::string& text) {
  return core::replace_file(path.string(), text).has_value();
}

}  // namespace

// The path is relative, so the file lands in the working directory: port "9001" gives
// searchanomaly_9001.json.
std::filesystem::path result_file_for_port(std::string_view port) {
  return std::filesystem::path("searchanomaly_" + std::string(port) + ".json");
}

// An empty setting gives no list at all rather than an empty one; document_hits takes that as the
// sign to leave out the entity or tag check.
std::optional<std::vector<std::string>> term_list(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return common::split(text, ',');
}

// Compares lower-cased substrings and adds one item for each pair of term and search that matches.
// With includeexclude 1 a match is the hit; with 0 the hit is that no term matched. An empty term
// list can match nothing, so it gives 0 in the first mode and 1 in the second.
TermCheck checksearch(const std::vector<std::string>& Usersearchesarr, std::int64_t includeexclude,
                      const std::vector<std::string>& /*testterms*/,
                      const std::vector<std::string>& searchtermsarr, std::string_view uid) {
  core::log_info("checksearch", core::LogGate::Quiet);
  std::string hits;
  bool matched = false;
  std::vector<std::string> lowered;
  lowered.reserve(Usersearchesarr.size());
  // Lowered once up front because each text is compared with every term; the items therefore show
  // the lower-case form.
  for (const auto& s : Usersearchesarr) lowered.push_back(rtms::unicode_lower(s));
  for (const auto& term : searchtermsarr) {
    const std::string t = rtms::unicode_lower(term);
    for (const auto& s : lowered) {
      if (s.find(t) == std::string::npos) continue;
      append_item(hits, "(" + std::string(uid) + ") searched for: " + s +
                            ", which matched search pattern: " + t);
      matched = true;
    }
  }
  if (includeexclude == 1) {
    // The text matters even without a hit here: a uid reported for an entity or tag carries it as
    // its AnomalyResults.
    if (!matched) return {0, no_match_text()};
    drop_last_comma(hits);
    return {1, hits};
  }
  // The empty text of an exclude hit becomes "n/a" in result_message.
  if (includeexclude == 0) return matched ? TermCheck{0, no_match_text()} : TermCheck{1, ""};
  return {matched ? 1 : 0, no_match_text()};
}

// Drops the first and last byte of each stored search, which are expected to be its quotes, and
// joins the rest with blanks so that words of neighbouring searches do not run together. Two
// searches "cat" and "dog", stored with quotes, give the document cat dog with a blank at the end.
std::string search_document(const std::vector<std::string>& searches) {
  std::string doc;
  for (const auto& s : searches) {
    // Below two bytes the length s.size() - 2 would wrap around.
    if (s.size() < 2) continue;
    doc.append(s, 1, s.size() - 2);
    doc += ' ';
  }
  return doc;
}

DocumentHits document_hits(const TaggedText& tagged,
                           const std::optional<std::vector<std::string>>& entityterms,
                           const std::optional<std::vector<std::string>>& tagterms,
                           std::string_view uid) {
  DocumentHits h;
  const std::string u(uid);
  if (entityterms) {
    // The entity loop is the outer one, so items follow text order, and a term listed twice gives
    // its item twice.
    for (const auto& entity : tagged.entities) {
      const std::string label = rtms::unicode_lower(entity.label);
      for (const auto& term : *entityterms) {
        std::string t = rtms::unicode_lower(term);
        // "location" is accepted as another name for the tagger's GPE label; both sides are in
        // lower case by now.
        if (t == "location") t = "gpe";
        if (label != t) continue;
        append_item(h.entitybuf, "(" + u + ") Entity (" + label + ") Found: " + entity.text);
        h.found = true;
      }
    }
  }
  if (tagterms) {
    static const std::set<std::string, std::less<>> kNoun = {"NN", "NNP", "NNPS", "NNS"};
    static const std::set<std::string, std::less<>> kVerb = {"VB",  "VBD", "VBG", "VBN",
                                                             "VBP", "VBZ", "MD"};
    for (const auto& tok : tagged.tokens) {
      const std::string iob = rtms::unicode_lower(tok.iob);
      for (const auto& term : *tagterms) {
        const std::string t = rtms::unicode_lower(term);
        const char* kind = nullptr;
        // A noun counts only where a person entity begins. If "John Smith" is tagged B-PERSON and
        // I-PERSON, only "John" is listed.
        if (t == "noun" && kNoun.contains(tok.tag) && iob == "b-person" && !tok.text.empty() &&
            tok.text != "[" && tok.text != "]" && tok.text != "(" && tok.text != ")")
          kind = "NOUN";
        else if (t == "verb" && kVerb.contains(tok.tag) && !tok.text.empty())
          kind = "VERB";
        else if (t == "pronoun" && (tok.tag == "WP" || tok.tag == "WP$") && !tok.text.empty())
          kind = "PRONOUN";
        else if (t == "superlative" && tok.tag == "JJS" && !tok.text.empty())
          kind = "SUPERLATIVE";
        else if (t == "interjection" && tok.tag == "UH" && !tok.text.empty())
          kind = "INTERJECTION";
        // A term outside the five names above leaves kind null and is passed over.
        if (!kind) continue;
        append_item(h.tagbuf, "(" + u + ") " + kind + " (" + iob + ") Found: " + tok.text);
        h.found = true;
      }
    }
  }
  drop_last_comma(h.entitybuf);
  drop_last_comma(h.tagbuf);
  return h;
}

std::map<std::string, double> search_scores(
    const std::map<std::string, std::vector<std::string>>& search) {
  // Each text is prepared once; every uid is compared with the uids after it.
  std::vector<std::vector<algoutils::LevenshteinText>> prepared;
  // The rows stay unchanged once filled, which keeps the pointers to their elements in lanes valid
  // during the comparison.
  prepared.reserve(search.size());
  for (const auto& [uid, texts] : search) {
    auto& row = prepared.emplace_back();
    row.reserve(texts.size());
    for (const auto& t : texts) row.emplace_back(t);
  }
  std::map<std::string, double> scores;
  std::size_t i = 0;
  std::vector<std::size_t> dist;  // by pattern, then every later text in order
  std::size_t out[algoutils::LevenshteinGroup::kLanes];
  for (auto u = search.begin(); u != search.end(); ++u, ++i) {
    // This uid's texts run side by side against each later text; the sums
    // below then take the best of each later uid in the order they always did.
    const auto& mine = prepared[i];
    std::size_t later = 0;
    for (std::size_t j = i + 1; j < prepared.size(); ++j) later += prepared[j].size();
    // One row for each own text and one column for each later text. With 2 own texts and later
    // uids of 3 and 1 texts there are 8 cells, and own text 1 against column 2 is cell 1 * 4 + 2 =
    // 6.
    dist.assign(mine.size() * later, 0);
    for (std::size_t first = 0; first < mine.size(); first += algoutils::LevenshteinGroup::kLanes) {
      std::vector<const algoutils::LevenshteinText*> lanes;
      // The last batch may be shorter than kLanes, which is why the results are read only up to
      // group.size().
      for (std::size_t a = first;
           a < mine.size() && lanes.size() < algoutils::LevenshteinGroup::kLanes; ++a)
        lanes.push_back(&mine[a]);
      const algoutils::LevenshteinGroup group(lanes);
      std::size_t column = 0;
      for (std::size_t j = i + 1; j < prepared.size(); ++j)
        for (const auto& t : prepared[j]) {
          group.distances(t, out);
          for (std::size_t k = 0; k < group.size(); ++k)
            dist[(first + k) * later + column] = out[k];
          ++column;
        }
    }
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t a = 0; a < mine.size(); ++a) {
      // The column must advance in the same order as when dist was filled, or a distance would be
      // paired with the wrong text.
      std::size_t column = 0;
      for (std::size_t j = i + 1; j < prepared.size(); ++j) {
        // Starting at 0 means that a later uid without texts adds nothing to the sum but still
        // counts in the average.
        double best = 0;
        for (const auto& t : prepared[j]) {
          best = std::max(best, mine[a].similarity(t, dist[a * later + column]));
          ++column;
        }
        sum += best;
        ++count;
      }
    }
    // The average is over own texts times later uids: one text with best values 0.9 and 0.5 scores
    // 0.7. The last uid in map order has nobody after it and gets no score, which also avoids
    // dividing by zero.
    if (count != 0) scores[u->first] = sum / static_cast<double>(count);
  }
  return scores;
}

std::string checkanomalyvalues(const std::map<std::string, std::vector<std::string>>& search,
                               const std::map<std::string, std::vector<std::int64_t>>& searchunix,
                               const std::map<std::string, std::string>& searchident,
                               std::int64_t anomalythreshold, const std::string& now_text) {
  core::log_info("checkanomalyvalues", core::LogGate::Quiet);
  const std::map<std::string, double> scores = search_scores(search);
  // The threshold comes as a percentage: 60 becomes 0.60, and a score of 0.45 is then reported.
  const double threshold = static_cast<double>(anomalythreshold) / 100.0;
  std::string joined;
  for (const auto& uid : algoutils::SortMap(scores, 0)) {
    const double score = scores.at(uid);
    // A score equal to the threshold is not reported.
    if (!(threshold > score)) continue;
    std::vector<std::int64_t> times;
    // A uid without times keeps an empty list; working on a copy leaves the caller's map
    // untouched.
    if (auto it = searchunix.find(uid); it != searchunix.end()) times = it->second;
    const algoutils::TimeWindow w = algoutils::Gettimewindow(times);
    std::string searches;
    for (const auto& s : search.at(uid)) {
      if (!searches.empty()) searches += ',';
      searches += search_text_json(s);
    }
    const auto ident = searchident.find(uid);
    if (!joined.empty()) joined += ',';
    joined += "{\"UID\":" + quoted_clean(uid) + ",\"Datetime\":" + quoted_clean(now_text) +
              ",\"WindowStartTime\":" + quoted_clean(w.start_local) +
              ",\"WindowEndTime\":" + quoted_clean(w.end_local) +
              ",\"WindowStartUnixtime\":" + quoted_clean(w.start_unix) +
              ",\"WindowEndUnixtime\":" + quoted_clean(w.end_unix) + ",\"Identifier\":" +
              quoted_clean(ident == searchident.end() ? std::string() : ident->second) +
              ",\"Search\":[" + searches + "],\"Simvalue\":" + two_decimals(score) +
              ",\"Simthreshold\":" + two_decimals(threshold) + "}";
  }
  // The objects are joined without outer brackets, which result_message adds. An empty string
  // means that no uid fell below the threshold.
  return joined;
}

// Builds one of two shapes behind a common head: with forall 1 just the joined anomaly objects,
// otherwise the window, identity and three result lists of a single uid. The buffers go in as they
// are, so they must already be valid JSON items.
std::string result_message(const ResultFields& f, const MessageStamp& stamp) {
  std::string m = "{\"hyperprediction\":\"";
  m += f.forall == 1 ? "2" : "1";
  m += "\",\"Topic\":" + quoted_clean(f.maintopic) + ",\"Produceto\":" + quoted_clean(f.produceto) +
       ",\"Testtopic\":\"na\",\"Type\":\"External\",\"ProducerId\":\"searchanomalyjson\"," +
       "\"TimeStamp\":" + quoted_clean(stamp.timestamp) +
       ",\"Unixtime\":" + std::to_string(stamp.unixtime) +
       ",\"kafkakey\":" + quoted_clean(stamp.key) + ",\"Preprocesstype\":\"Searchanomaly\",";
  const std::string na = "\"n/a\"";
  if (f.forall == 1) {
    m += "\"AnomalyResults\":[" + f.userbuf + "] }";
    return m;
  }
  std::vector<std::int64_t> times = f.unixtimearr;
  const algoutils::TimeWindow w = algoutils::Gettimewindow(times);
  m += " \"WindowStartTime\":" + quoted_clean(w.start_local) +
       ",\"WindowEndTime\":" + quoted_clean(w.end_local) +
       ", \"WindowStartUnixTime\":" + quoted_clean(w.start_unix) +
       ",\"WindowEndUnixTime\":" + quoted_clean(w.end_unix) + ",\"UID\":" + quoted_clean(f.uid) +
       ",\"Identifier\":" + quoted_clean(f.mainidentifier) + ",\"AnomalyResults\":[" +
       (f.userbuf.empty() ? na : f.userbuf) + "],\"EntityResults\":[" +
       (f.entitybuf.empty() ? na : f.entitybuf) + "],\"TagResults\":[" + f.tagbuf + "] }";
  if (f.rawdataoutput == 1 && !f.msgidarr.empty()) {
    // Takes off the closing brace so that Msgids can be added as a last member, after which the
    // object is closed again.
    m.pop_back();
    m += ",\"Msgids\":[";
    bool first = true;
    for (const auto& id : f.msgidarr) {
      if (!first) m += ',';
      first = false;
      // Ids that read as numbers stay bare in the JSON; others are cleaned and quoted.
      m += json::is_number_text(id) ? id : quoted_clean(id);
    }
    m += "]}";
  }
  return m;
}

// Returns the message whether or not the sending worked, so the caller can still store and mail
// it; a failure shows only in the log.
std::string writesearchanomalyresults(const ResultFields& f, int enabletls,
                                      const CheckServices& services) {
  core::log_info("checksearch", core::LogGate::Quiet);
  // The stamp's key goes both into the message and to the sender as the record key, so it is drawn
  // once.
  const MessageStamp stamp = services.stamp ? services.stamp() : clock_stamp();
  const std::string message = result_message(f, stamp);
  const kafka::SendResult sent = services.send
                                     ? services.send(f.produceto, message, stamp.key)
                                     : kafka::Startproducerfast(kafka::request_producer(enabletls),
                                                                f.produceto, message, stamp.key);
  // A partition or offset of "-1" counts as not delivered even when the error text is empty.
  const bool minus_one = sent.partition == "-1" || sent.offset == "-1";
  if (!sent.error.empty() || minus_one)
    core::log_error("writesearchanomalyresults Cannot write to Topic=" + f.produceto);
  if (minus_one)
    core::log_error("writesearchanomalyresults Cannot writing to Topic=" + f.produceto,
                    core::LogGate::Debug2);
  else
    core::log_info("writesearchanomalyresults Success writing to Topic=" + f.produceto,
                   core::LogGate::Debug2);
  return message;
}

std::string alert_mail_body(const std::string& alertmessage, std::int64_t emailfrequencyinseconds,
                            const std::string& sendalertemailsto, const std::string& maintopic,
                            const std::string& preprocesstopic) {
  using outbound::html_escape;
  // Settings, the message and the topic names pass through html_escape because a "<" or "&" in
  // them would otherwise be read as markup. The alert message can hold text that users typed.
  const auto setting = [](const char* name) { return html_escape(core::setting(name)); };
  return "<html><body><table border=0><tr><td><b>This is a Qelvantic (QEL) Solution integrated "
         "with Apache KAFKA Streaming Data.  </td></tr><tr><td>This email has been triggered "
         "because an alert condition has been met: </td></tr><tr><td>" +
         html_escape(alertmessage) +
         "</td></tr><tr><td>QEL/Tarvo will keep checking the alert conditions and send emails "
         "every " +
         std::to_string(emailfrequencyinseconds) +
         " seconds if condition met.</td></tr><tr><td>Emails are being sent to " +
         html_escape(sendalertemailsto) +
         ".</td></tr><tr><td><b>DETAILS:</td></tr><tr><td><b>Tarvo Version:</b> " +
         setting("MAINPRODUCTVERSION") + "</td></tr><tr><td><b>Tarvo Host Address:</b> " +
         setting("TARVOHOST") + "</td></tr><tr><td><b>Tarvo Port:</b> " +
         std::to_string(core::setting_int("TARVOPORT", 0)) + "</td></tr><tr><td><b>OS:</b> " +
         setting("MAINOS") + "</td></tr><tr><td><b>Kafka Bootstrap Server Address:</b> " +
         setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS") +
         "</td></tr><tr><td><b>Kafka Topic Tarvo Consuming From:</b> " + html_escape(maintopic) +
         "</td></tr><tr><td><b>Kafka Topic Tarvo Producing To:</b> " +
         html_escape(preprocesstopic) +
         "</td></tr><tr><td><b>Powered By: Qelvantic and TARVO.</b></td></tr>"
         "<tr><td>Developed by Qelvantic Technologies</td></tr>"
         "<tr><td>Toronto, Ontario, Canada</td></tr>"
         "<tr><td>https://www.qelvantic.com</td></tr></table></body></html>";
}

bool sendanomalyemail(const std::string& sendalertemailsto, const std::string& subject,
                      const std::string& alertmessage, std::int64_t emailfrequencyinseconds,
                      const std::string& maintopic, const std::string& preprocesstopic,
                      const CheckServices& services) {
  // Decided under the mail lock, sent after it: a slow or silent mail server
  // then holds this round only, never the other alert and cluster mails.
  std::optional<outbound::MailAttachment> attachment;
  const bool written = outbound::with_alert_mail_limit([&](outbound::AlertMailGate& gate) {
    // The file is replaced on every call, also when no mail is due; if that fails, the round ends
    // without a mail.
    if (!write_result_file(services.result_file, alertmessage)) return false;
    if (!gate.due(emailfrequencyinseconds)) return true;
    // The round mails its own copy; the next result may be written meanwhile.
    attachment.emplace(services.result_file.string());
    // Marked while the lock is still held and before the mail goes out, so the next round to enter
    // does not send for the same interval.
    gate.mark_sent();
    return true;
  });
  // Without an attachment either the write failed or no mail was due, and written tells the two
  // apart.
  if (!attachment) return written;
  const std::string body = alert_mail_body(alertmessage, emailfrequencyinseconds, sendalertemailsto,
                                           maintopic, preprocesstopic);
  if (services.mail)
    services.mail(sendalertemailsto, body, subject, attachment->path());
  else
    outbound::mail_alert_to_each("sendanomalyemail", sendalertemailsto, body, subject,
                                 attachment->path());
  // True says that the file was written, not that the mail arrived.
  return true;
}

void checkforsearchanomaly(const SearchCheckRequest& request, const SearchMap& searchmap,
                           const CheckServices& services) {
  const auto searchterms = term_list(request.searchterms);
  const auto entityterms = term_list(request.entitysearch);
  const auto tagterms = term_list(request.tagsearch);
  const TextTagger& tagger = services.tagger ? *services.tagger : shared_tagger();

  // The three maps get the same keys in the loop below.
  std::map<std::string, std::vector<std::string>> search;
  std::map<std::string, std::vector<std::int64_t>> searchunix;
  std::map<std::string, std::string> searchident;
  // The same tagger error would come back for each uid, so it is logged once per run.
  bool tagger_error_logged = false;

  for (const auto& [uid, info] : searchmap) {
    // A uid without searches is left out of the comparison between users as well.
    if (info.Usersearchesarr.empty()) continue;
    TermCheck term = checksearch(info.Usersearchesarr, request.includeexclude, info.Testterms,
                                 searchterms.value_or(std::vector<std::string>{}), uid);
    DocumentHits hits;
    if (entityterms || tagterms) {
      auto tagged = tagger.tag(search_document(info.Usersearchesarr));
      if (tagged) {
        // When tagging fails, hits stays empty and the term check alone decides.
        hits = document_hits(*tagged, entityterms, tagterms, uid);
      } else if (!tagger_error_logged) {
        core::log_error("checksearch Tagger Error=" + tagged.error().message);
        tagger_error_logged = true;
      }
    }
    const int isfound = (term.isfound == 1 || hits.found) ? 1 : 0;
    // Filled before the hit test, so that uids without a hit still take part in the similarity
    // check.
    search[uid] = info.Usersearchesarr;
    searchunix[uid] = info.Unixtimearr;
    searchident[uid] = info.Identifier;
    if (isfound != 1) continue;
    ResultFields f;
    f.uid = uid;
    f.maintopic = request.maintopic;
    f.produceto = request.preprocesstopic;
    f.unixtimearr = info.Unixtimearr;
    f.entitybuf = hits.entitybuf;
    f.userbuf = term.text;
    f.mainidentifier = info.Identifier;
    f.tagbuf = hits.tagbuf;
    f.rawdataoutput = request.rawdataoutput;
    f.msgidarr = info.Msgidarr;
    const std::string message = writesearchanomalyresults(f, request.enabletls, services);
    // Each message replaces the previous one in the result file, and the frequency limit spans the
    // uids, so a run with several hits need not mail each one.
    sendanomalyemail(request.sendalertemailsto, std::string(kPatternSubject), message,
                     request.emailfrequencyinseconds, request.maintopic, request.preprocesstopic,
                     services);
  }

  if (request.checkanomaly != 1 || search.empty()) return;
  // Taken once, so that the anomaly objects of a run share one Datetime.
  const std::string now = services.now_text
                              ? services.now_text()
                              : common::timestamp_text(std::chrono::system_clock::now());
  const std::string joined =
      checkanomalyvalues(search, searchunix, searchident, request.anomalythreshold, now);
  if (joined.empty()) return;
  ResultFields f;
  f.maintopic = request.maintopic;
  f.produceto = request.preprocesstopic;
  f.userbuf = joined;
  // The uid, times and ids stay empty because the forall shape does not read them.
  f.forall = 1;
  const std::string message = writesearchanomalyresults(f, request.enabletls, services);
  sendanomalyemail(request.sendalertemailsto, std::string(kAnomalySubject), message,
                   request.emailfrequencyinseconds, request.maintopic, request.preprocesstopic,
                   services);
}

}  // namespace tarvo::anomaly::textsearch
