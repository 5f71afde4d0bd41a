/*
 * Tests what a finished preprocessing record looks like: member layout, window times, identifiers,
 * escaped caller texts, keys, record time and number texts. Most tests build a window, reduce it
 * to one topic's lists with lists_of and pass these with a ComputeRequest to compute_record, under
 * a fixed environment so that keys and times repeat. Whole layouts are compared with golden files,
 * single rules with searched or parsed members. The tests on PreprocessRecord run in UTC; the zone
 * is process-wide state, so their fixture puts the old one back.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "common/utf8.hpp"
#include "core/cleandata.hpp"
#include "golden.hpp"
#include "json/json.hpp"
#include "preprocess/array_window.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/record.hpp"
#include "streams/produced_records.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using test::fixed_env;
using test::lists_of;
using test::stream_element;
using test::TestRecord;
using test::wrap;

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because setenv can invalidate the pointer from getenv. An unset TZ leaves
    // old_ empty, and TearDown then removes the variable; setting it to an empty text would not be
    // the same state.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

using PreprocessRecord = UtcZone;

// The window of the tagged example: three values of stream temp for id 7
// (one with an identifier) and two of id 3.
std::string tagged_window() {
  // The two topics are interleaved in one stream element named after id 7, so the filter has to go
  // by each record's own topic. For id 7 the values are 20, 25.5 and 22, with a maximum of 25.5.
  const std::string t7 = "topicid7_temp";
  const std::string t3 = "topicid3_temp";
  return wrap(
      {stream_element("topicid7_temp", {TestRecord{t7, "\"20\"", "1709632800000000000", "\"dev7\""},
                                        TestRecord{t3, "\"5\"", "1709632801000000000", "\"dev3\""},
                                        TestRecord{t7, "\"25.5\"", "1709632802500000000", "\"\""},
                                        TestRecord{t7, "\"22\"", "1709632803000000000", ""},
                                        TestRecord{t3, "\"9\"", "1709632804000000000", ""}})});
}

TEST_F(PreprocessRecord, TaggedLayoutGolden) {
  ComputeRequest req;
  req.topic = "topicid7_temp";
  req.preprocesstype = "max";
  req.maintopic = "main";
  req.producer_id = "p1";
  req.topicid = 7;
  req.identifier = "run-1";
  const Computed c = compute_record(lists_of(tagged_window(), "topicid7_temp"), req, fixed_env());
  EXPECT_EQ(c.key, "ZEK-KEY1");
  EXPECT_EQ(c.subtopic, "topicid7_temp_preprocessed_Max");
  test::expect_golden("tagged_max.json", c.record);
}

// The values cover several input forms: 5 lies below and 12 and 15 lie inside the 10 to 20 of the
// condition, one value is a bare number, one text is no number, and Unix times come as number, as
// text and not at all.
TEST_F(PreprocessRecord, PerTopicLayoutWithConditionAndRawDataGolden) {
  const std::string w =
      wrap({stream_element("a", {TestRecord{"a", "\"5\"", "1709632800000000000", "\"dev\""},
                                 TestRecord{"a", "15", "\"1709632801000000000\"", ""},
                                 TestRecord{"a", "\"12\"", "", "", ""},
                                 TestRecord{"a", "\"n/a\"", "1709632803000000000", ""}})});
  ComputeRequest req;
  req.topic = "a";
  req.preprocesstype = "sum";
  req.maintopic = "a,b";
  req.producer_id = "";
  req.condition = "a=10,20";
  req.rawdataoutput = 1;
  const Computed c = compute_record(lists_of(w, "a"), req, fixed_env());
  EXPECT_EQ(c.subtopic, "");
  test::expect_golden("topic_sum_condition_rawdata.json", c.record);
}

// A missing time and the text "soon" both count as no time. The four members stay in the record as
// empty texts instead of being left out.
TEST_F(PreprocessRecord, WindowWithoutUnixTimesHasEmptyWindowMembers) {
  const std::string w = wrap({stream_element(
      "a", {TestRecord{"a", "\"1\"", "", ""}, TestRecord{"a", "\"2\"", "\"soon\"", ""}})});
  ComputeRequest req;
  req.topic = "a";
  req.preprocesstype = "min";
  const Computed c = compute_record(lists_of(w, "a"), req, fixed_env());
  EXPECT_NE(
      c.record.find(
          R"(, "WindowStartTime":"","WindowEndTime":"", "WindowStartUnixTime":"","WindowEndUnixTime":"",)"),
      std::string::npos)
      << c.record;
}

// Unix times of one second that a double cannot tell apart (neighbours
// 2 ns apart; doubles there are 256 ns apart): the window members carry
// every digit, in the plain and the array form, whether the times are
// numbers or texts.
TEST_F(PreprocessRecord, WindowUnixTimesKeepEveryDigit) {
  // Both ends are odd, while doubles of this size are multiples of 256, so one pass through double
  // would change them. The records come in the order mid, hi, lo, so taking the first and last
  // time instead of the smallest and largest would fail as well.
  const std::string lo = "1797298152773999605", hi = "1797298152773999607";
  const std::string mid = "1797298152773999606";
  for (const bool quoted : {false, true}) {
    const auto q = [&](const std::string& t) { return quoted ? "\"" + t + "\"" : t; };
    const std::string plain = wrap({stream_element(
        "a", {TestRecord{"a", "\"1\"", q(mid), ""}, TestRecord{"a", "\"2\"", q(hi), ""},
              TestRecord{"a", "\"3\"", q(lo), ""}})});
    std::string array_reads;
    for (const auto& [t, v] : {std::pair{mid, "1"}, {hi, "2"}, {lo, "3"}}) {
      if (!array_reads.empty()) array_reads += ',';
      // Each message gets its own kafkakey, built from its time, so none can be taken for a copy
      // of another.
      array_reads += R"({"Topic":"_array_","Topicid":7,"Unixtime":)" + q(t) + R"(,"kafkakey":"k)" +
                     t + R"(","Row":[{"Topic":"topicid7_a","hyperprediction":")" + v + R"("}]})";
    }
    const std::string array = R"({"Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"s",)"
                              R"("LastOffset":0,"TopicReads":[)" +
                              array_reads + "]}}]}";
    ComputeRequest req;
    req.preprocesstype = "max";
    req.topic = "a";
    const Computed p = compute_record(lists_of(plain, "a"), req, fixed_env());
    req.topic = "topicid7_a";
    req.topicid = 7;
    const auto window = parse_window(array);
    ASSERT_TRUE(window);
    const std::string topics[] = {"topicid7_a"};
    const Computed a =
        compute_array_record(collect_array_lists(*window, topics, 7)[0], req, fixed_env());
    for (const std::string& rec : {p.record, a.record}) {
      EXPECT_NE(
          rec.find(R"("WindowStartUnixTime":")" + lo + R"(","WindowEndUnixTime":")" + hi + "\""),
          std::string::npos)
          << rec;
      EXPECT_NE(rec.find("\"WindowStartTime\":\"2026-12-15 01:29:12.773999605 +0000 UTC\""),
                std::string::npos)
          << rec;
    }
  }
}

TEST_F(PreprocessRecord, IdentifierOfTheLastElementThatHasOne) {
  const std::string w = wrap({stream_element("x", {TestRecord{"a", "\"1\"", "", "\"first\""},
                                                   TestRecord{"a", "\"2\"", "", "\"second\""}}),
                              stream_element("y", {TestRecord{"a", "\"3\"", "", "\"third\""}}),
                              stream_element("z", {TestRecord{"a", "\"4\"", "", ""}})});
  // The record in z has no identifier and does not clear the one found in y, so "third" wins over
  // the texts of the earlier element x.
  EXPECT_EQ(lists_of(w, "a").identifier, "third");
}

// Caller texts are cleaned and escaped one by one; ordinary texts keep their
// bytes, and no text can add a member or end the record.
TEST_F(PreprocessRecord, CallerTextsCannotBreakTheRecord) {
  struct Case {
    const char* what;
    std::string text;
    std::string stored;  // the text as the parsed record carries it
    std::string bytes;   // how it stands between the quotes
  };
  const Case cases[] = {
      {"comparison", "temp > 20", "temp > 20", "temp > 20"},
      {"ampersand", "r&d", "r&d", "r&d"},
      {"quote, backslash and angle", "a\"b\\c<d", "a\"bc<d", "a\\\"bc<d"},
      {"member injection", "x\",\"Type\":\"Internal", "x\",\"Type\":\"Internal",
       "x\\\",\\\"Type\\\":\\\"Internal"},
      {"line end and tab dropped", "a\nb\tc", "abc", "abc"},
      {"delete and a space at the ends",
       " a\x7f"
       "b~ ",
       " ab~ ", " ab~ "},
      {"ill-formed UTF-8", "a\xff", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"backslash pairs removed", "x\\u0022y\\x41z\\U0041", "xu0022y41z0041", "xu0022y41z0041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w =
        wrap({stream_element("s", {TestRecord{"t", "\"1\"", "", json::quote(c.text)},
                                   TestRecord{"t", "\"2\"", "", ""}})});
    ComputeRequest req;
    req.topic = "t";
    req.preprocesstype = "max";
    req.condition = c.text;
    req.identifier = c.text;
    req.producer_id = c.text;
    const Computed r = compute_record(lists_of(w, "t"), req, fixed_env());
    const auto doc = json::parse(r.record);
    ASSERT_TRUE(doc) << r.record;
    // The count catches an added member, the Type check an existing one replaced by the injection
    // case.
    EXPECT_EQ(doc->size(), 16u) << "no member added";
    EXPECT_EQ((*doc)["Type"], "External");
    EXPECT_EQ((*doc)["Identifier"], c.stored);
    EXPECT_EQ((*doc)["PreprocessIdentifier"], c.stored);
    EXPECT_EQ((*doc)["Conditions"], c.stored);
    EXPECT_EQ((*doc)["ProducerId"], c.stored);
    EXPECT_NE(r.record.find("\"Conditions\":\"" + c.bytes + "\""), std::string::npos) << r.record;
  }
}

TEST(PreprocessRecordEnv, SystemKeysAreDistinctAcrossReadsAndTheTimeIsTheClocks) {
  // Keys come in blocks of random characters: 300 keys span several blocks
  // and must all be well formed and different.
  const RecordEnv env = RecordEnv::system();
  std::set<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    const std::string key = env.new_key();
    // 34 is the prefix ZEK- and 30 characters. The set drops repeats, so 300 entries after the
    // loop mean 300 different keys.
    ASSERT_EQ(key.size(), 34u) << key;
    EXPECT_EQ(key.substr(0, 4), "ZEK-");
    for (const char c : key.substr(4))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-') << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 300u);
  // A second environment does not repeat the first one's keys.
  const RecordEnv other = RecordEnv::system();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(keys.contains(other.new_key()));
  // The record time is the local time of the current second, asked twice.
  const std::string before = streams::record_timestamp();
  // The clock may tick between the calls, so each reading may match either neighbour: with a tick
  // just before this call, first differs from before but equals after.
  const std::string first = env.timestamp();
  const std::string second = env.timestamp();
  const std::string after = streams::record_timestamp();
  EXPECT_TRUE(first == before || first == after) << first;
  EXPECT_TRUE(second == first || second == after) << second;
}

TEST(PreprocessNumberTexts, FixedPointAndWords) {
  struct Case {
    double x;
    int decimals;
    const char* want;
  };
  // The sign of a small negative survives rounding to zero (-0.0004 gives -0.000), 1e21 is written
  // in full without an exponent, and infinities and NaN ignore the number of decimals.
  const Case cases[] = {
      {25.5, 3, "25.500"},     {-0.0004, 3, "-0.000"},
      {2.0005, 3, "2.001"},    {1e21, 3, "1000000000000000000000.000"},
      {-2.25, 2, "-2.25"},     {1.0 / 0.0, 3, "+Inf"},
      {-1.0 / 0.0, 2, "-Inf"}, {0.0 / 0.0, 5, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed(c.x, c.decimals), c.want) << c.x;
}

}  // namespace
}  // namespace tarvo::preprocess
