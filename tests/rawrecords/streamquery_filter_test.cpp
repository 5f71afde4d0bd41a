// Stream-query filtering: where conditions, stream keys, the document and the
// window of the kept records, both window forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/streamquery_filter.hpp"
#include "streamquery_records.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "window.hpp"

namespace tarvo::rawrecords {
namespace {

using testing_records::Pre;
using testing_records::record;
using testing_records::records;
using testing_window::window;

// Builds window texts from record texts, runs the stream queries on them and compares the error,
// document, message count, raw data and time bounds that come back. Queries that keep records are
// judged through the keys in their document, and failing ones by their error text. The fixture
// sets TZ to UTC for the length of a test and then puts the earlier setting back, because the
// expected bound texts are in UTC. The last test needs no window or time zone and checks how list
// sizes become a found flag.
class UtcZone : public testing::Test {
 protected:
  void SetUp() override {
    // The old value must be copied before setenv replaces it, since getenv's pointer may not
    // survive the change. An unset TZ leaves old_ empty, which tells TearDown to unset the
    // variable again.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }
  std::string old_;
};

using StreamQueryFilter = UtcZone;

// The kafkakeys of the document's elements, in order.
std::vector<std::string> kept_keys(const QueryFormat& f) {
  // A document that does not parse gives an empty list, so a comparison with expected keys fails
  // instead of the helper crashing.
  std::vector<std::string> out;
  const auto doc = json::parse(f.document);
  if (!doc) return out;
  for (const auto& e : (*doc)["topicreads"]) out.push_back(e["kafkakey"].get<std::string>());
  return out;
}

// The search key is "Identifier", and the table pins which records each condition keeps. Case is
// ignored, so "BERLIN" keeps "Berlin". A plain word does not reach longer values: "Berlin" leaves
// out "[berlin]" and "(Berlin west". With an opening parenthesis a part is enough, as "(ber" keeps
// "(Berlin west".
TEST_F(StreamQueryFilter, WhereConditionsOnTheSearchKey) {
  const std::string w = window({records({
      {"topicid5_temp", "1", 1709632801000000000, "Berlin", "k-berlin"},
      {"topicid5_temp", "2", 1709632802000000000, "[berlin]", "k-bracket"},
      {"topicid5_temp", "3", 1709632803000000000, "(Berlin west", "k-paren"},
      {"topicid5_temp", "4", 1709632804000000000, "Hamburg", "k-hamburg"},
  })});
  // One record without the search key at all.
  const std::string missing =
      R"({"hyperprediction":"5","Topic":"topicid5_temp","Unixtime":1709632805000000000,"kafkakey":"k-none"})";
  // The same four records plus the one without an Identifier, which shows whether a condition lets
  // records through that lack the search key.
  const std::string all =
      window({records({
                  {"topicid5_temp", "1", 1709632801000000000, "Berlin", "k-berlin"},
                  {"topicid5_temp", "2", 1709632802000000000, "[berlin]", "k-bracket"},
                  {"topicid5_temp", "3", 1709632803000000000, "(Berlin west", "k-paren"},
                  {"topicid5_temp", "4", 1709632804000000000, "Hamburg", "k-hamburg"},
              }) +
              "," + missing});
  // "{ber", "{berlin", "n/a" and the empty condition are expected to keep all five, including the
  // record without the key.
  const std::vector<std::string> every = {"k-berlin", "k-bracket", "k-paren", "k-hamburg",
                                          "k-none"};
  struct Case {
    std::string where;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"Berlin", {"k-berlin"}},
      {"BERLIN", {"k-berlin"}},
      {"[berlin]", {"k-bracket"}},
      {"(ber", {"k-paren"}},
      {"{ber", every},
      {"{berlin", every},
      {"n/a", every},
      {"N/A", every},
      {"", every},
      {"hamburg", {"k-hamburg"}},
      {"(", {"k-paren"}},
  };
  for (const Case& c : cases) {
    const QueryFormat f = queryjsonformat(all, {"temp"}, 5, {c.where}, "Identifier");
    if (c.kept.empty()) {
      EXPECT_EQ(f.error, "invalid parameters") << c.where;
      continue;
    }
    EXPECT_EQ(f.error, "") << c.where;
    // The comparison is by position, so kept records must also stay in window order.
    EXPECT_EQ(kept_keys(f), c.kept) << c.where;
    EXPECT_EQ(f.nummessages, static_cast<std::int64_t>(c.kept.size())) << c.where;
  }
  // Nothing kept: the filtering fails.
  EXPECT_EQ(queryjsonformat(w, {"temp"}, 5, {"paris"}, "Identifier").error, "invalid parameters");
}

// With topic id 7 the key looked for is "topicid7_temp_preprocessed_Avg". The other records each
// miss it in one way: a longer name, different case, id 17 instead of 7, or no id prefix.
TEST_F(StreamQueryFilter, AStreamIsItsExactKey) {
  const std::string w = window({records({
      {"topicid7_temp_preprocessed_Avg", "1", 1709632801000000000, "", "exact"},
      {"topicid7_temp_preprocessed_Avg_2", "2", 1709632802000000000, "", "longer"},
      {"topicid7_TEMP_preprocessed_Avg", "3", 1709632803000000000, "", "case"},
      {"topicid17_temp_preprocessed_Avg", "4", 1709632804000000000, "", "otherid"},
      {"temp_preprocessed_Avg", "5", 1709632805000000000, "", "untagged"},
  })});
  EXPECT_EQ(kept_keys(queryjsonformat(w, {"temp_preprocessed_Avg"}, 7, {"n/a"}, "")),
            std::vector<std::string>{"exact"});
  // The window holds "temp" and "TEMP" but no "Temp", so no record is kept and the query reports
  // an error, not an empty document.
  EXPECT_EQ(queryjsonformat(w, {"Temp_preprocessed_Avg"}, 7, {"n/a"}, "").error,
            "invalid parameters");
  // -999: the stream name is the key.
  EXPECT_EQ(kept_keys(queryjsonformat(w, {"temp_preprocessed_Avg"}, -999, {"n/a"}, "")),
            std::vector<std::string>{"untagged"});
}

TEST_F(StreamQueryFilter, DocumentElementsAndWindow) {
  // Values keep their number texts; texts that are no JSON number go in
  // quotes and so fail every numeric clause without spoiling the document.
  const std::string w = window({records({
      {"topicid5_temp", "25.500", 1709632801000000000, "dev,1", "k1"},
      {"topicid5_temp", "1.2,3.4,5.6", 1709632802000000000, "", "k2"},
      {"topicid5_temp", "NaN", 1709632803000000000, "", "k3"},
      {"topicid5_temp", "+Inf", 1709632804000000000, "", "k4"},
      {"topicid5_temp", "1e999", 1709632805000000000, "", "k5"},
      {"topicid5_hum", "70", 1709632806000000000, "x\"y", "k6"},
  })});
  // Streams and conditions are given in parallel, one "n/a" for each stream. The id 5 is applied
  // to both names, so the five temp records and the one hum record add up to 6.
  const QueryFormat f = queryjsonformat(w, {"temp", "hum"}, 5, {"n/a", "n/a"}, "Identifier");
  ASSERT_EQ(f.error, "");
  // The text 1e999 fits JSON's number grammar but lies beyond a double's range, and one identifier
  // holds a quote. The document must stay valid with both.
  EXPECT_TRUE(json::is_valid(f.document)) << f.document;
  EXPECT_EQ(f.nummessages, 6);
  // The bounds are the times of the first and last kept records, here from two different streams.
  EXPECT_EQ(f.u1, "1709632801000000000");
  EXPECT_EQ(f.u2, "1709632806000000000");
  EXPECT_EQ(f.w1, "2024-03-05 10:00:01 +0000 UTC");
  EXPECT_EQ(f.w2, "2024-03-05 10:00:06 +0000 UTC");
  // In this form rawdata is the comma-joined element text, so wrapping it in the topicreads array
  // must give the document exactly.
  EXPECT_EQ("{\"topicreads\":[" + f.rawdata + "]}", f.document);
  EXPECT_TRUE(test::matches_golden("rawrecords", "streamquery_document.json", f.document + "\n"));
}

// Both records have the right topic and "n/a" drops none, so for the first query the time alone
// decides: one is text, the other is absent.
TEST_F(StreamQueryFilter, KeptRecordsNeedANumericUnixTime) {
  const std::string w =
      window({R"({"hyperprediction":"1","Topic":"topicid5_temp","Unixtime":"soon","kafkakey":"a"},)"
              R"({"hyperprediction":"2","Topic":"topicid5_temp","kafkakey":"b"})"});
  EXPECT_EQ(queryjsonformat(w, {"temp"}, 5, {"n/a"}, "").error, "invalid parameters");
  EXPECT_EQ(queryjsonformatarray(w, {"temp"}, 5, {"n/a"}, "").error, "invalid parameters");
}

// The document and the window's bounds carry the record's time with all its
// digits (through a double the bounds would read 1709632801123456768).
TEST_F(StreamQueryFilter, NineteenDigitUnixTimesKeepTheirDigitsInTheDocument) {
  const std::string w =
      window({R"({"hyperprediction":"1","Topic":"t","Unixtime":1709632801123456789})"});
  // The id -999 makes "t" the whole key. With a single record both bounds must equal its time;
  // doubles of this size are 256 apart, so a detour through one would change the last digits.
  const QueryFormat f = queryjsonformat(w, {"t"}, -999, {"n/a"}, "");
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.u1, "1709632801123456789");
  EXPECT_EQ(f.u2, "1709632801123456789");
  EXPECT_NE(f.document.find("\"unixtime\":1709632801123456789"), std::string::npos) << f.document;
}

TEST_F(StreamQueryFilter, ArrayForm) {
  // The arguments are pasted in without escaping, so they must hold no quotes or backslashes. The
  // value is written as a JSON string even when it is a number.
  auto row = [](const std::string& topic, const std::string& v, const std::string& id) {
    return R"({"Topic":")" + topic + R"(","hyperprediction":")" + v +
           R"(","Unixtime":1709632801000000000,"kafkakey":"r","Identifier":")" + id + R"("})";
  };
  auto message = [](const std::string& key, const std::vector<std::string>& rows) {
    std::string out = R"({"kafkakey":")" + key + R"(","Topicid":5,"Row":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + "]}";
  };
  const std::string m1 =
      message("m1", {row("topicid5_temp", "1", "a,b"), row("topicid5_hum", "x", "")});
  const std::string m2 =
      message("m2", {row("topicid5_temp", "2", ""), row("topicid5_hum", "nan", "")});
  // The reader puts every array message into each stream's element: each counts once.
  const std::string w = window({m1 + "," + m2, m1 + "," + m2});
  const QueryFormat f = queryjsonformatarray(w, {"temp", "hum"}, 5, {"n/a", "n/a"}, "Identifier");
  ASSERT_EQ(f.error, "");
  // The value 1.50 is the mean of temp's 1 and 2, written with two decimals. The hum stream has
  // only "x" and "nan", so it gets no entry.
  EXPECT_EQ(f.document, R"({"topicreads":[{"topicid5_temp":1.50}]})");
  // Two messages of two rows each make 4; counting the repeated messages again would give 8.
  EXPECT_EQ(f.nummessages, 4) << "rows without numbers still count";
  // Fields within an entry are joined by semicolons, and the comma in "a,b" becomes one too, so
  // the first comma ends the first entry. The key shown is the row's "r", not the message's "m1".
  EXPECT_EQ(
      f.rawdata.substr(0, f.rawdata.find(',')),
      R"("kafkakey:r;Identifier:a;b;Topic:topicid5_temp;hyperprediction:1;unixtime:1709632801000000000;identifier:a;b")");
  // No stream with a number: nothing to evaluate.
  EXPECT_EQ(queryjsonformatarray(w, {"hum"}, 5, {"n/a"}, "").error, "invalid parameters");
}

// "[1,2]" is valid JSON but not an object, and it gets the same error as broken text. The third
// case has an intact start and breaks only inside TopicReads. A failed query must leave the
// document empty and the count at zero.
TEST_F(StreamQueryFilter, WindowsThatAreNoJson) {
  test::LogCapture log;
  struct Case {
    std::string text;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not json", "ERROR:Cannot parse json. Check if its a valid JSON.",
       "queryjsonformat Cannot parse JSON="},
      {"[1,2]", "ERROR:Cannot parse json. Check if its a valid JSON.",
       "queryjsonformat Cannot parse JSON="},
      {R"({ "Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[not json]}}]})",
       "ERROR:Cannot parse json. Check if its a valid JSON.", "queryjsonformat Cannot parse JSON="},
  };
  for (const Case& c : cases) {
    const QueryFormat f = queryjsonformat(c.text, {"t"}, -999, {"n/a"}, "");
    EXPECT_EQ(f.error, c.error) << c.text;
    EXPECT_EQ(f.document, "");
    EXPECT_EQ(f.nummessages, 0);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

// A single zero count turns the flag to 0, so {1, 0} gives 0 while {1, 2} gives 1. With no lists
// there is no zero to find, and the result is 1.
TEST(StreamQueryResults, AllFoundWhenNoListIsEmpty) {
  struct Case {
    std::vector<std::size_t> counts;
    int allfound;
  };
  for (const Case& c : std::vector<Case>{{{1, 2}, 1}, {{1, 0}, 0}, {{0}, 0}, {{}, 1}}) {
    EXPECT_EQ(parseQresults(c.counts), c.allfound) << c.counts.size();
  }
}

}  // namespace
}  // namespace tarvo::rawrecords
