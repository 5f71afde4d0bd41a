// Search-pattern and search-anomaly checks over the per-uid search records,
// their result messages and the throttled alert mails.
//
// - Uids are visited in ascending byte order, so results repeat run to run.
// - Result messages are valid JSON: every inserted text is cleaned and then
//   minimally escaped (quote, backslash, control characters); the "n/a"
//   placeholder is a JSON string; a message id stays bare only when it is a
//   JSON number. The finished message is not cleaned again.
// - Alert step: under the shared alert-mail limit the message is written to
//   searchanomaly_<port>.json (temp file + rename, 0644); when a mail is due it
//   goes to each plain mailbox of the list with the file attached, and the file
//   is removed. A held-back result stays in the file until the next overwrites it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/tagger/tagger.hpp"
#include "anomaly/textsearch/gathering.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"

namespace tarvo::anomaly::textsearch {

inline constexpr std::string_view kPatternSubject =
    "[QEL-PELMA SEARCH PATTERN] Search Pattern Found";
inline constexpr std::string_view kAnomalySubject =
    "[QEL-PELMA SEARCHANOMALY] Search Anomaly Results Found";

// The request values the checks use.
struct SearchCheckRequest {
  std::string maintopic;
  std::string preprocesstopic;
  std::string testtopic;  // carried, no effect
  int enabletls = 0;
  int rawdataoutput = 0;
  int checkanomaly = 1;
  std::int64_t includeexclude = 1;
  std::string searchterms;
  std::string entitysearch;
  std::string tagsearch;
  std::int64_t anomalythreshold = 0;
  std::int64_t emailfrequencyinseconds = 3600;
  std::string sendalertemailsto;
};

// Time and key of one result message.
struct MessageStamp {
  std::string timestamp;  // "2026-12-14 13:55:06", local
  std::int64_t unixtime = 0;
  std::string key;
};

struct CheckServices {
  const TextTagger* tagger = nullptr;  // nullptr: the shared tagger
  std::function<kafka::SendResult(const std::string& topic, const std::string& message,
                                  const std::string& key)>
      send;
  std::function<MessageStamp()> stamp;    // empty: the clock and a random key
  std::function<std::string()> now_text;  // "Datetime" of entries; empty: the clock
  std::filesystem::path result_file;      // searchanomaly_<port>.json
  std::function<outbound::AlertMailRound(const std::string& addresses, const std::string& body,
                                         const std::string& subject,
                                         const std::string& attachfile)>
      mail;  // empty: outbound::mail_alert_to_each
};

// The result file of this process: searchanomaly_<TARVOPORT>.json here.
std::filesystem::path result_file_for_port(std::string_view port);

// Comma list, items kept as they are (empty items included); empty text: none.
std::optional<std::vector<std::string>> term_list(std::string_view text);

struct TermCheck {
  int isfound = 0;
  std::string text;  // array content: JSON strings joined with ","
};
TermCheck checksearch(const std::vector<std::string>& Usersearchesarr, std::int64_t includeexclude,
                      const std::vector<std::string>& testterms,
                      const std::vector<std::string>& searchtermsarr, std::string_view uid);

// The document of a uid's searches: each text of two or more characters
// without its first and last character, each followed by one blank.
std::string search_document(const std::vector<std::string>& searches);

struct DocumentHits {
  bool found = false;
  std::string entitybuf;  // array content
  std::string tagbuf;     // array content
};
DocumentHits document_hits(const TaggedText& tagged,
                           const std::optional<std::vector<std::string>>& entityterms,
                           const std::optional<std::vector<std::string>>& tagterms,
                           std::string_view uid);

// Scores of the uids (ascending byte order), each against the uids after it.
std::map<std::string, double> search_scores(
    const std::map<std::string, std::vector<std::string>>& search);

std::string checkanomalyvalues(const std::map<std::string, std::vector<std::string>>& search,
                               const std::map<std::string, std::vector<std::int64_t>>& searchunix,
                               const std::map<std::string, std::string>& searchident,
                               std::int64_t anomalythreshold, const std::string& now_text);

// What goes into one result message.
struct ResultFields {
  std::string uid;
  std::string maintopic;
  std::string produceto;
  std::vector<std::int64_t> unixtimearr;
  std::string entitybuf;
  std::string userbuf;  // term-check text, or the joined entries (forall 1)
  std::string mainidentifier;
  std::string tagbuf;
  int rawdataoutput = 0;
  std::vector<std::string> msgidarr;
  int forall = 0;
};
std::string result_message(const ResultFields& f, const MessageStamp& stamp);

// Builds, produces (logging a failed send) and returns the message.
std::string writesearchanomalyresults(const ResultFields& f, int enabletls,
                                      const CheckServices& services);

std::string alert_mail_body(const std::string& alertmessage, std::int64_t emailfrequencyinseconds,
                            const std::string& sendalertemailsto, const std::string& maintopic,
                            const std::string& preprocesstopic);

// The alert step. False when the result file could not be written (no mail).
bool sendanomalyemail(const std::string& sendalertemailsto, const std::string& subject,
                      const std::string& alertmessage, std::int64_t emailfrequencyinseconds,
                      const std::string& maintopic, const std::string& preprocesstopic,
                      const CheckServices& services);

void checkforsearchanomaly(const SearchCheckRequest& request, const SearchMap& searchmap,
                           const CheckServices& services);

}  // namespace tarvo::anomaly::textsearch
