// Term, entity and tag checks, search-anomaly scores, result messages and the
// alert step (file and throttled mails), in-process with a fixed tagger, a
// recording send and a recording mailer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "anomaly/textsearch/checks.hpp"
#include "fixed_table_tagger.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

namespace ts = tarvo::anomaly::textsearch;
namespace mm = tarvo::outbound;
using Strings = std::vector<std::string>;
using tarvo::anomaly::TaggedText;

// Mode 1 reports terms that match, and mode 0 turns the answer round: "refund" is present, so
// isfound is 0, while "cancel" is absent, so isfound is 1 with an empty text. Modes 2 and -7
// decide isfound as mode 1 does, but leave the text at the no-match placeholder even on a hit.
TEST(SearchTermCheck, IncludeExcludeTable) {
  const Strings searches = {"\"Refund Please\"", "\"where is my order\""};
  const std::string hit =
      "\"(u1) searched for: \\\"refund please\\\", which matched search pattern: refund\"";
  const std::string none = "\"No match found\"";
  const struct {
    std::int64_t includeexclude;
    Strings terms;
    int isfound;
    std::string text;
  } cases[] = {
      {1, {"REFUND"}, 1, hit},  {1, {"cancel"}, 0, none},
      {0, {"refund"}, 0, none}, {0, {"cancel"}, 1, ""},
      {0, {}, 1, ""},           {2, {"refund"}, 1, none},
      {2, {"cancel"}, 0, none}, {-7, {"refund"}, 1, none},
  };
  for (const auto& c : cases) {
    const auto got = ts::checksearch(searches, c.includeexclude, {}, c.terms, "u1");
    EXPECT_EQ(got.isfound, c.isfound) << c.includeexclude << " " << c.terms.size();
    EXPECT_EQ(got.text, c.text) << c.includeexclude;
  }
  // An empty term (two commas in a row) matches every text, in term then text order.
  const auto terms = ts::term_list("order,,zzz");
  ASSERT_TRUE(terms);
  EXPECT_EQ(*terms, (Strings{"order", "", "zzz"}));
  const auto got = ts::checksearch(searches, 1, {}, *terms, "u1");
  EXPECT_EQ(got.isfound, 1);
  // "order" is in the second text alone, the empty term is in both and "zzz" is in neither, which
  // makes 1 + 2 + 0 = 3 entries, joined by commas.
  EXPECT_EQ(got.text,
            "\"(u1) searched for: \\\"where is my order\\\", which matched search pattern: order\","
            "\"(u1) searched for: \\\"refund please\\\", which matched search pattern: \","
            "\"(u1) searched for: \\\"where is my order\\\", which matched search pattern: \"");
  // An empty list yields no value, unlike a list that holds an empty term. If it gave that term
  // instead, it would match any text, and a request without terms would report hits.
  EXPECT_FALSE(ts::term_list(""));
}

// One character is cut from each end of a text, whatever it is, and a space is added: "\"x\""
// gives x and a space, while "\"\"" and "ab" give just the space. The one-character text adds
// nothing at all. That makes the two spaces before and after the x.
TEST(SearchDocument, QuotesAndOneCharacterTextsStayOut) {
  EXPECT_EQ(ts::search_document({"\"Mary in Paris\"", "\"", "\"\"", "\"x\"", "ab"}),
            "Mary in Paris  x  ");
}

// Entity names are looked up in the entity list and tag names in the tokens, independently. Acme
// is therefore found as an org although no token holds it.
TEST(SearchDocumentHits, EntityAndTagTables) {
  const TaggedText tagged{{{"Mary", "NNP", "B-PERSON"},
                           {"(", "NNP", "B-PERSON"},
                           {"Smith", "NNP", "I-PERSON"},
                           {"went", "VBD", "O"},
                           {"Paris", "NNP", "B-GPE"},
                           {"should", "MD", "O"},
                           {"whose", "WP$", "O"},
                           {"best", "JJS", "O"},
                           {"wow", "UH", "O"},
                           {"run", "NN", "O"}},
                          {{"Mary Smith", "PERSON"}, {"Paris", "GPE"}, {"Acme", "ORG"}}};
  // Five tokens carry a noun tag, but only Mary is expected: "(", Smith (I-PERSON), Paris (B-GPE)
  // and run (O) must stay out. "verb" takes the modal should as well as went. "location" selects
  // the label GPE, and names match in either case. A kind without a token, such as adverb, leaves
  // the others undisturbed.
  const struct {
    const char* entities;
    const char* tags;
    bool found;
    std::string entitybuf;
    std::string tagbuf;
  } cases[] = {
      {"location", "", true, "\"(u) Entity (gpe) Found: Paris\"", ""},
      {"PERSON,org", "", true,
       "\"(u) Entity (person) Found: Mary Smith\",\"(u) Entity (org) Found: Acme\"", ""},
      {"date", "", false, "", ""},
      {"", "noun", true, "", "\"(u) NOUN (b-person) Found: Mary\""},
      {"", "verb", true, "", "\"(u) VERB (o) Found: went\",\"(u) VERB (o) Found: should\""},
      {"", "pronoun,superlative,interjection,adverb", true, "",
       "\"(u) PRONOUN (o) Found: whose\",\"(u) SUPERLATIVE (o) Found: best\","
       "\"(u) INTERJECTION (o) Found: wow\""},
      {"", "adverb", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto hits =
        ts::document_hits(tagged, ts::term_list(c.entities), ts::term_list(c.tags), "u");
    EXPECT_EQ(hits.found, c.found) << c.entities << "|" << c.tags;
    EXPECT_EQ(hits.entitybuf, c.entitybuf) << c.entities;
    EXPECT_EQ(hits.tagbuf, c.tagbuf) << c.tags;
  }
}

// Scores worked by hand; the stored quotes count as characters.
TEST(SearchAnomalyScores, HandComputedValues) {
  // "café" vs "cafe" with quotes: 6 code points each, one substitution.
  auto s = ts::search_scores({{"u1", {"\"caf\xc3\xa9\""}}, {"u2", {"\"cafe\""}}});
  // Two uids give one score. A uid is compared with those after it in the map, so the last one has
  // nothing left to compare with and gets none.
  ASSERT_EQ(s.size(), 1u);
  // Counted in bytes, the texts would be 7 and 6 long and two edits apart, giving 1 - 2/7 = 0.71
  // instead of 0.83.
  EXPECT_NEAR(s.at("u1"), 1.0 - 1.0 / 6.0, 1e-15);
  // u1 vs u2 best 1, u1 vs u3 0.4: 0.7. u2: "ab" 0.4, "xy" vs "xyz" 0.8: 0.6.
  s = ts::search_scores({{"u1", {"\"ab\""}}, {"u2", {"\"ab\"", "\"xy\""}}, {"u3", {"\"xyz\""}}});
  ASSERT_EQ(s.size(), 2u);
  // With its quotes, "ab" needs 3 edits to become "xyz", out of 5 characters, so 1 - 3/5 = 0.4.
  // "xy" needs 1 edit out of 5, which gives 0.8.
  EXPECT_NEAR(s.at("u1"), 0.7, 1e-15);
  EXPECT_NEAR(s.at("u2"), 0.6, 1e-15);
  EXPECT_TRUE(ts::search_scores({{"only", {"\"a\""}}}).empty());
}

// The expected messages hold window times as UTC text, so the process is switched to UTC for the
// length of a test and put back afterwards.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A variable that was absent is removed again, not set to empty, because the C library can pick
  // a different zone for the two cases.
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_;
};

using SearchAnomalyEntries = UtcZone;

// The searches are those scored by hand above: u1 0.70, u2 0.60 and no score for u3. A uid is
// reported when its score is below the threshold, given in percent, so 65 lets through u2 but not
// u1.
TEST_F(SearchAnomalyEntries, ThresholdsOrderAndMembers) {
  const std::map<std::string, Strings> search = {
      {"u1", {"\"ab\""}}, {"u2", {"\"ab\"", "\"xy\""}}, {"u3", {"\"xyz\""}}};
  // The times are nanoseconds, and u2's are newest first. The window start must therefore be the
  // smaller value, 10:00:00, and not simply the first element; the end is the larger, 10:02:00.
  const std::map<std::string, std::vector<std::int64_t>> unix = {
      {"u1", {1765706400000000000}},
      {"u2", {1765706520000000000, 1765706400000000000}},
      {"u3", {}}};
  const std::map<std::string, std::string> ident = {
      {"u1", "d1~latitude=n/a~longitude=n/a~location=n/a"}, {"u2", "d\"2"}};
  EXPECT_EQ(ts::checkanomalyvalues(search, unix, ident, 0, "now"), "");
  EXPECT_EQ(ts::checkanomalyvalues({{"u1", {"\"x\""}}}, unix, ident, 100, "now"), "");
  const std::string u2 =
      "{\"UID\":\"u2\",\"Datetime\":\"2026-12-14 10:05:00\","
      "\"WindowStartTime\":\"2025-12-14 10:00:00 +0000 UTC\","
      "\"WindowEndTime\":\"2025-12-14 10:02:00 +0000 UTC\","
      "\"WindowStartUnixtime\":\"1765706400000000000\",\"WindowEndUnixtime\":"
      "\"1765706520000000000\","
      "\"Identifier\":\"d\\\"2\",\"Search\":[\"ab\",\"xy\"],\"Simvalue\":0.60,\"Simthreshold\":0."
      "65}";
  EXPECT_EQ(ts::checkanomalyvalues(search, unix, ident, 65, "2026-12-14 10:05:00"), u2);
  const std::string all = ts::checkanomalyvalues(search, unix, ident, 100, "2026-12-14 10:05:00");
  EXPECT_TRUE(all.starts_with("{\"UID\":\"u2\"")) << all;
  EXPECT_NE(all.find("},{\"UID\":\"u1\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"Simvalue\":0.70,\"Simthreshold\":1.00}"), std::string::npos);
  EXPECT_TRUE(tarvo::json::is_valid("[" + all + "]"));
}

using ResultMessages = UtcZone;

// The field forall chooses the form. Left at its default, the message describes one user, with
// window, UID and identifier, as type "1"; set to 1, it carries the search-anomaly objects as type
// "2".
TEST_F(ResultMessages, PerUidSearchAnomalyAndMsgidForms) {
  const ts::MessageStamp stamp{"2026-12-14 10:05:00", 1765706700000000000, "KEY"};
  ts::ResultFields f;
  f.uid = "u1";
  f.maintopic = "texts";
  f.produceto = "results";
  f.unixtimearr = {1765706520000000000, 1765706400000000000};
  f.userbuf = "\"hit\"";
  f.mainidentifier = "d1~latitude=n/a~longitude=n/a~location=n/a";
  // An id that is a JSON number goes out bare, as 42 and 1e3 do. "01" looks numeric, but JSON
  // forbids the leading zero, so it is quoted like m-2; written bare it would make the message
  // invalid.
  f.msgidarr = {"42", "m-2", "1e3", "01"};
  // The two empty buffers are treated differently: entity results fall back to "n/a", while tag
  // results become an empty array.
  const std::string head =
      "{\"hyperprediction\":\"1\",\"Topic\":\"texts\",\"Produceto\":\"results\",\"Testtopic\":"
      "\"na\","
      "\"Type\":\"External\",\"ProducerId\":\"searchanomalyjson\",\"TimeStamp\":\"2026-12-14 "
      "10:05:00\","
      "\"Unixtime\":1765706700000000000,\"kafkakey\":\"KEY\",\"Preprocesstype\":\"Searchanomaly\", "
      "\"WindowStartTime\":\"2025-12-14 10:00:00 +0000 UTC\",\"WindowEndTime\":\"2025-12-14 "
      "10:02:00 "
      "+0000 UTC\", \"WindowStartUnixTime\":\"1765706400000000000\",\"WindowEndUnixTime\":"
      "\"1765706520000000000\",\"UID\":\"u1\",\"Identifier\":\"d1~latitude=n/a~longitude=n/"
      "a~location=n/a\","
      "\"AnomalyResults\":[\"hit\"],\"EntityResults\":[\"n/a\"],\"TagResults\":[]";
  EXPECT_EQ(ts::result_message(f, stamp), head + " }");
  f.rawdataoutput = 1;
  EXPECT_EQ(ts::result_message(f, stamp), head + " ,\"Msgids\":[42,\"m-2\",1e3,\"01\"]}");
  f.msgidarr.clear();
  EXPECT_EQ(ts::result_message(f, stamp), head + " }");
  f.userbuf.clear();
  f.entitybuf = "\"e\"";
  EXPECT_NE(
      ts::result_message(f, stamp).find("\"AnomalyResults\":[\"n/a\"],\"EntityResults\":[\"e\"]"),
      std::string::npos);

  ts::ResultFields a;
  a.maintopic = "texts";
  a.produceto = "results";
  a.userbuf = "{\"UID\":\"u2\"}";
  // This form leaves out the message ids, even though rawdataoutput is 1 and there is an id to
  // list.
  a.forall = 1;
  a.rawdataoutput = 1;
  a.msgidarr = {"7"};
  EXPECT_EQ(ts::result_message(a, stamp),
            "{\"hyperprediction\":\"2\",\"Topic\":\"texts\",\"Produceto\":\"results\","
            "\"Testtopic\":\"na\","
            "\"Type\":\"External\",\"ProducerId\":\"searchanomalyjson\",\"TimeStamp\":\"2026-12-14 "
            "10:05:00\",\"Unixtime\":1765706700000000000,\"kafkakey\":\"KEY\",\"Preprocesstype\":"
            "\"Searchanomaly\",\"AnomalyResults\":[{\"UID\":\"u2\"}] }");
}

// Hostile texts everywhere stay inside their strings.
TEST_F(ResultMessages, HostileTextsKeepTheMessageValid) {
  const std::string evil = "a\"b\\c\nd\x01\xff</td>";
  ts::ResultFields f;
  f.uid = evil;
  f.maintopic = evil;
  f.produceto = evil;
  f.mainidentifier = evil;
  f.rawdataoutput = 1;
  f.msgidarr = {evil, "-0.5e+2"};
  // The buffer has to be escaped by checksearch already, since result_message puts it between the
  // brackets as it stands. The term b occurs in the text, so there is a hit to escape.
  f.userbuf = ts::checksearch({"\"" + evil + "\""}, 1, {}, {"b"}, evil).text;
  const std::string m = ts::result_message(f, {"t", 1, "k"});
  EXPECT_TRUE(tarvo::json::is_valid(m)) << m;
  // A second uid that sorts later is needed: a lone or last uid gets no score, so the result would
  // be empty and "[]" would pass without testing anything.
  const std::string e = ts::checkanomalyvalues({{evil, {"\"" + evil + "\""}}, {"z", {"\"q\""}}}, {},
                                               {{evil, evil}}, 100, evil);
  EXPECT_TRUE(tarvo::json::is_valid("[" + e + "]")) << e;
}

// The alert step against a recording mailer and a settable limiter clock.
class AlertStep : public ::testing::Test {
 protected:
  // The limiter and its clock belong to the whole process, so both are set afresh here. Time then
  // moves only when a test changes now_.
  void SetUp() override {
    mm::reset_alert_mail_limit_for_testing();
    mm::set_alert_clock_for_testing([this] { return now_; });
    services_.result_file = dir_.path() / "searchanomaly_7777.json";
    services_.tagger = &tagger_;
    services_.stamp = [this] {
      ++stamps_;
      return ts::MessageStamp{"2026-12-14 10:05:00", 1, "K" + std::to_string(stamps_)};
    };
    services_.now_text = [] { return std::string("2026-12-14 10:05:00"); };
    // The message is recorded before the answer is chosen, so a send that fails still counts in
    // sent_.
    services_.send = [this](const std::string& topic, const std::string& message,
                            const std::string& key) {
      sent_.push_back({topic, message, key});
      tarvo::kafka::SendResult r;
      r.partition = answer_minus_one_ ? "-1" : "0";
      r.offset = answer_minus_one_ ? "-1" : std::to_string(sent_.size());
      return r;
    };
    // The attachment is read at once, because the alert step removes the file after a mail and
    // nothing would be left to compare.
    services_.mail = [this](const std::string& to, const std::string& body,
                            const std::string& subject, const std::string& attach) {
      mails_.push_back({to, subject, tarvo::test::slurp(attach), body});
      return mm::AlertMailRound{1, 0, 0};
    };
  }
  // The clock callback captures this fixture, so it must be taken out before the object is
  // destroyed, or a later reading would use freed memory.
  void TearDown() override {
    mm::set_alert_clock_for_testing({});
    mm::reset_alert_mail_limit_for_testing();
  }
  ts::SearchMap two_uids() {
    ts::SearchMap m;
    m["u1"].Usersearchesarr = {"\"refund now\""};
    m["u1"].Identifier = "d1";
    m["u2"].Usersearchesarr = {"\"refund later\""};
    m["u3"].Identifier = "no searches";
    return m;
  }
  std::optional<std::string> file() {
    if (!std::filesystem::exists(services_.result_file)) return std::nullopt;
    return tarvo::test::slurp(services_.result_file);
  }
  struct Sent {
    std::string topic, message, key;
  };
  struct Mailed {
    std::string to, subject, attachment, body;
  };
  tarvo::test::TempDir dir_;
  tarvo::test::FixedTableTagger tagger_;
  ts::CheckServices services_;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000);
  int stamps_ = 0;
  bool answer_minus_one_ = false;
  std::vector<Sent> sent_;
  std::vector<Mailed> mails_;
};

// The limiter lets one result through and holds back those that follow within the interval. A
// held-back result is written over the one before it, so the file holds the newest result still
// waiting.
TEST_F(AlertStep, HeldBackResultsStayInTheFileUntilTheNextMail) {
  ts::SearchCheckRequest req;
  req.maintopic = "texts";
  req.preprocesstopic = "results";
  req.searchterms = "refund";
  req.anomalythreshold = 100;
  req.emailfrequencyinseconds = 60;
  req.sendalertemailsto = "a@example.test,b@example.test";
  ts::checkforsearchanomaly(req, two_uids(), services_);
  // u1, u2, then the search-anomaly result; only the first was mailed.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].topic, "results");
  EXPECT_EQ(sent_[0].key, "K1");
  EXPECT_NE(sent_[0].message.find("\"UID\":\"u1\""), std::string::npos);
  EXPECT_NE(sent_[2].message.find("\"hyperprediction\":\"2\""), std::string::npos);
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].to, "a@example.test,b@example.test");
  EXPECT_EQ(mails_[0].subject, ts::kPatternSubject);
  EXPECT_EQ(mails_[0].attachment, sent_[0].message);
  EXPECT_NE(mails_[0].body.find(mm::html_escape(sent_[0].message)), std::string::npos);
  EXPECT_EQ(file(), sent_[2].message);

  // Still inside the 60 s: produced and written, not mailed.
  now_ += std::chrono::seconds(60);
  ts::checkforsearchanomaly(req, two_uids(), services_);
  // Three more results make 3 + 3 = 6. Exactly 60 s after the mail still counts as inside the
  // interval.
  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_EQ(file(), sent_[5].message);

  // After it: the next result is mailed and the file removed; the one after
  // is held again and stays.
  now_ += std::chrono::seconds(1);
  req.searchterms = "";
  req.includeexclude = 1;
  ts::checkforsearchanomaly(req, two_uids(), services_);
  ASSERT_EQ(sent_.size(), 7u);  // no term hit: only the search-anomaly result
  ASSERT_EQ(mails_.size(), 2u);
  EXPECT_EQ(mails_[1].subject, ts::kAnomalySubject);
  EXPECT_EQ(mails_[1].attachment, sent_[6].message);
  EXPECT_FALSE(file());
}

// With checkanomaly 0 the two term results remain. The first is mailed and the second held back,
// just as if the sends had worked.
TEST_F(AlertStep, FailedSendIsLoggedAndStillWrittenAndMailed) {
  answer_minus_one_ = true;
  ts::SearchCheckRequest req;
  req.preprocesstopic = "results";
  req.searchterms = "refund";
  req.checkanomaly = 0;
  tarvo::test::LogCapture log;
  ts::checkforsearchanomaly(req, two_uids(), services_);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_EQ(file(), sent_[1].message);
  EXPECT_TRUE(log.contains("ERROR [writesearchanomalyresults Cannot write to Topic=results]"));
}

TEST_F(AlertStep, UnwritableFileMeansNoMailAndTheChecksGoOn) {
  // The parent folder does not exist, so the file cannot be opened. A mail needs that file as its
  // attachment and is skipped, while the three results still go out.
  services_.result_file = dir_.path() / "missing-folder" / "searchanomaly_7777.json";
  ts::SearchCheckRequest req;
  req.searchterms = "refund";
  req.anomalythreshold = 100;
  ts::checkforsearchanomaly(req, two_uids(), services_);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_TRUE(mails_.empty());
}

TEST_F(AlertStep, OnlyEntityOrTagHitsAndTheTaggerError) {
  // The table is looked up by exact text, so the entry needs the trailing space that
  // search_document adds; without it no tokens would come back.
  tagger_.add("Mary in Paris ",
              {{"Mary", "NNP", "B-PERSON"}, {"in", "IN", "O"}, {"Paris", "NNP", "B-GPE"}},
              {{"Mary", "PERSON"}, {"Paris", "GPE"}});
  ts::SearchMap m;
  m["u1"].Usersearchesarr = {"\"Mary in Paris\""};
  ts::SearchCheckRequest req;
  req.entitysearch = "location";
  req.tagsearch = "noun";
  req.checkanomaly = 0;
  ts::checkforsearchanomaly(req, m, services_);
  ASSERT_EQ(sent_.size(), 1u);
  // No term was given, so AnomalyResults keeps the term check's placeholder; the entity and tag
  // hits alone are enough to produce the message.
  EXPECT_NE(
      sent_[0].message.find("\"AnomalyResults\":[\"No match found\"],\"EntityResults\":[\"(u1) "
                            "Entity (gpe) Found: Paris\"],\"TagResults\":[\"(u1) NOUN (b-person) "
                            "Found: Mary\"] }"),
      std::string::npos)
      << sent_[0].message;
  // includeexclude 0 without terms reports the uid with the placeholder.
  req.entitysearch = "";
  req.tagsearch = "";
  req.includeexclude = 0;
  // The term check answers isfound 1 with an empty text here, and result_message turns that empty
  // text into "n/a".
  ts::checkforsearchanomaly(req, m, services_);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[1].message.find("\"AnomalyResults\":[\"n/a\"],\"EntityResults\":[\"n/a\"]"),
            std::string::npos);
  // A tagger without data: one ERROR line, no entity hits, the term check still runs.
  tagger_.fail_with({tarvo::anomaly::TaggerErrc::data_not_found, "tagger data not found in /x"});
  req.entitysearch = "location";
  req.includeexclude = 1;
  req.searchterms = "paris";
  tarvo::test::LogCapture log;
  ts::checkforsearchanomaly(req, m, services_);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_NE(sent_[2].message.find("\"EntityResults\":[\"n/a\"]"), std::string::npos);
  EXPECT_TRUE(log.contains("ERROR [checksearch Tagger Error=tagger data not found in /x]"));
}

}  // namespace
