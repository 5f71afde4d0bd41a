// Stream-query conditions over the document of topic id 5: temp (25, 18)
// and hum (70, 90).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/streamquery_conditions.hpp"
#include "rawrecords/streamquery_filter.hpp"
#include "streamquery_records.hpp"
#include "support/log_capture.hpp"
#include "window.hpp"

namespace tarvo::rawrecords {
namespace {

using testing_records::records;

// The last stream carries no topic id prefix. It is what id -999 finds under temp, with the single
// value 40, while id 5 sees only 25 and 18.
std::string sample_window() {
  return testing_window::window({records({
      {"topicid5_temp", "25", 1709632801000000000, "", "t1"},
      {"topicid5_temp", "18", 1709632802000000000, "", "t2"},
      {"topicid5_hum", "70", 1709632803000000000, "", "h1"},
      {"topicid5_hum", "90", 1709632804000000000, "", "h2"},
      {"temp", "40", 1709632805000000000, "", "u1"},
  })});
}

// Each stream needs its own where entry, hence two "n/a" for two streams. A format error is
// reported as a test failure, but the document is still returned.
std::string document(std::int64_t topicid) {
  const QueryFormat f =
      queryjsonformat(sample_window(), {"temp", "hum"}, topicid, {"n/a", "n/a"}, "");
  EXPECT_EQ(f.error, "");
  return f.document;
}

// `resultsq` holds one entry per evaluated part, named after the first stream of that part.
// `allfound` is 0 as soon as one of those entries has no match; parts that are not evaluated add
// no entry, so it stays 1 when none was.
struct Case {
  std::string condition;
  std::int64_t topicid;
  int allfound;
  std::string resultsq;
  std::string error_line;  // "" when none is expected
};

// With "or", the 25 and the 70 both count, giving 2 under the temp name. With "and", both clauses
// must hold for the same element, so temp > 20 and hum < 80 gives 0 although each clause has a
// match of its own. A colon starts a new part with its own entry.
TEST(StreamQueryConditions, TableOfConditions) {
  const std::vector<Case> cases = {
      {"temp > 20", 5, 1, "1 matches found for topicid5_temp;", ""},
      // Every value reads as a number: 18.5 is 18.5, not 0.
      {"temp > 18.5", 5, 1, "1 matches found for topicid5_temp;", ""},
      {"temp > 20.5 and temp < 30", 5, 1, "1 matches found for topicid5_temp;", ""},
      {"temp > 20 and hum < 80", 5, 0, "0 matches found for topicid5_temp;", ""},
      {"temp > 20 or hum < 80", 5, 1, "2 matches found for topicid5_temp;", ""},
      {"temp > 20 | hum < 80", 5, 1, "2 matches found for topicid5_temp;", ""},
      {"temp >= 25 and temp <= 30", 5, 1, "1 matches found for topicid5_temp;", ""},
      {"temp >= 18 and temp <= 25", 5, 1, "2 matches found for topicid5_temp;", ""},
      {"temp = 18", 5, 1, "1 matches found for topicid5_temp;", ""},
      {"TEMP > 20 AND TEMP < 30", 5, 1, "1 matches found for topicid5_temp;", ""},
      // Names are trimmed before the prefix goes on.
      {"temp > 20: hum < 80", 5, 1,
       "1 matches found for topicid5_temp;1 matches found for topicid5_hum;", ""},
      {"temp > 20: hum < 80", -999, 0, "1 matches found for temp;0 matches found for hum;", ""},
      {"numberofmessages > 2", -999, 1, "1 matches found for numberofmessages;", ""},
      {"unixtime > 0", -999, 1, "1 matches found for unixtime;", ""},
      {"unixtime > 0", 5, 0, "0 matches found for topicid5_unixtime;", ""},
      {"temp > 30", 5, 0, "0 matches found for topicid5_temp;", ""},
      // A value that is no number counts as 0.
      {"temp > abc", 5, 1, "2 matches found for topicid5_temp;", ""},
      {"temp >", 5, 1, "2 matches found for topicid5_temp;", ""},
      // Text fields never compare.
      {"kafkakey > 0", -999, 0, "0 matches found for kafkakey;", ""},
      {"te\"mp > 1", 5, 0, "0 matches found for topicid5_te\"mp;", ""},
      // Parts that are not evaluated.
      {"temp >= 20 and hum <= 80 or x > 1", 5, 1, "",
       "queryjson Unable to process query - you can only do AND/OR, not both."},
      {"a > 1 and b > 2 and c > 3 and d > 4", 5, 1, "",
       "queryjson Too many streams to query: MAX is 3 and/or.  You can do additional conditions "
       "just separate with semi-colon."},
      {"temp 20", 5, 1, "", "queryjson Unable to process query - no operator found in: temp 20"},
      {"temp > 1 and ", 5, 1, "",
       "queryjson Unable to process query - no operator found in: temp > 1 and "},
      {"", 5, 1, "", "queryjson Unable to process query - no conditions found"},
      // The others are still evaluated.
      {"a > 1 and b > 2 or c > 3: temp > 20", 5, 1, "1 matches found for topicid5_temp;",
       "not both"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps an error line of one condition from deciding the check
    // of the next.
    test::LogCapture log;
    const ConditionOutcome q = queryjson(document(c.topicid), c.condition, c.topicid, "1");
    EXPECT_EQ(q.allfound, c.allfound) << c.condition;
    EXPECT_EQ(q.resultsq, c.resultsq) << c.condition;
    if (c.error_line.empty()) {
      EXPECT_FALSE(log.contains("ERROR")) << c.condition << "\n" << log.text();
    } else {
      // The expected line only has to occur somewhere in the log, so a fragment such as "not both"
      // is enough.
      EXPECT_TRUE(log.contains(c.error_line)) << c.condition << "\n" << log.text();
    }
  }
}

// The odd values cover the ways a number can be written: 25.500 has to equal 25.5, and -3e2 has to
// satisfy temp >= -300.
TEST(StreamQueryConditions, EvaluatingTheParsedViewMatchesTheDocumentText) {
  // Streams named like the element's own members: a later duplicate key wins
  // when the text is read, and the parsed view must say the same.
  const std::string w = testing_window::window({records({
      {"topicid5_temp", "25.500", 1709632801000000000, "", "t1"},
      {"topicid5_temp", "1.2,3.4,5.6", 1709632802000000000, "", "t2"},
      {"topicid5_temp", "NaN", 1709632803000000000, "", "t3"},
      {"topicid5_temp", "+Inf", 1709632804000000000, "", "t4"},
      {"topicid5_temp", "-3e2", 1709632805000000000, "", "t5"},
      {"numberofmessages", "7", 1709632806000000000, "", "n1"},
      {"identifier", "8", 1709632807000000000, "", "i1"},
      {"unixtime", "9", 1709632808000000000, "", "u1"},
      {"temp", "10", 1709632809000000000, "", "p1"},
  })});
  const std::vector<std::string> topics = {"temp", "numberofmessages", "identifier", "unixtime"};
  const std::vector<std::string> where = {"n/a", "n/a", "n/a", "n/a"};
  // Under id 5 the keys carry a prefix, such as topicid5_unixtime. Under -999 they are the bare
  // names, and only then does a stream collide with a member of the element, so both ids are
  // needed.
  for (const std::int64_t id : {std::int64_t{5}, std::int64_t{-999}}) {
    std::vector<std::string> keys;
    for (const auto& t : topics) keys.push_back(stream_key(id, t));
    const QueryWindow window(*json::parse(w), keys, "", false);
    const auto kept = filter_records(window, {topics, id, where, false, true});
    ASSERT_TRUE(kept) << kept.error();
    for (const std::string condition :
         {"temp > 0", "temp < 0", "temp = 25.5", "temp >= -300", "numberofmessages > 5",
          "numberofmessages = 3", "identifier > 0", "unixtime > 100", "unixtime < 100",
          "temp > 0 or temp < 0", "kafkakey > 0"}) {
      // Both evaluations start from the same filter result, so a difference can come only from how
      // the elements are read.
      const ConditionOutcome from_text = queryjson(kept->document, condition, id, "1");
      const ConditionOutcome from_view = evaluate_condition(kept->elements, condition, id, "1");
      EXPECT_EQ(from_view.resultsq, from_text.resultsq) << id << " " << condition;
      EXPECT_EQ(from_view.allfound, from_text.allfound) << id << " " << condition;
    }
  }
  // The quoted values fail; the numbers still count.
  const QueryWindow window(*json::parse(w), std::vector<std::string>{"topicid5_temp"}, "", false);
  const auto kept = filter_records(window, {topics, 5, where, false, false});
  ASSERT_TRUE(kept);
  // 25.500 and -300 are above -1000, which makes two. The interval, NaN and +Inf are kept as texts
  // and do not count.
  EXPECT_EQ(evaluate_condition(kept->elements, "temp > -1000", 5, "1").resultsq,
            "2 matches found for topicid5_temp;");
}

TEST(StreamQueryConditions, LargeConditionsStayBounded) {
  const std::string doc = document(5);
  // 1,000 parts: 1,000 entries.
  std::string many;
  // The separator is added from the second round on, so the text does not begin with an empty
  // part.
  for (int i = 0; i < 1000; ++i) many += (i ? ":" : "") + std::string("temp > 20");
  const ConditionOutcome q = queryjson(doc, many, 5, "1");
  // Identical parts are not merged: each one keeps its own entry.
  EXPECT_EQ(q.counts.size(), 1000u);
  EXPECT_EQ(q.allfound, 1);
  // A 10 KB name matches nothing and is reported once.
  const std::string name(10 * 1024, 'x');
  EXPECT_EQ(queryjson(doc, name + " > 1", 5, "1").resultsq,
            "0 matches found for topicid5_" + name + ";");
}

// The level is the last argument of queryjson. The other tests pass "1", while this one passes "2"
// to get the matching elements, or the notice that there are none, in the log.
TEST(StreamQueryConditions, MatchesArePrintedAtDebugLevelTwo) {
  test::LogCapture log;
  queryjson(document(5), "temp > 20", 5, "2");
  EXPECT_TRUE(log.contains("INFO [queryjson Here is the stream query output: \n")) << log.text();
  EXPECT_TRUE(log.contains("\"topicid5_temp\":25")) << log.text();
  log.take();
  queryjson(document(5), "", 5, "2");
  EXPECT_TRUE(
      log.contains("**** No results match your query.  Try modifying your conditions. ****"))
      << log.text();
}

}  // namespace
}  // namespace tarvo::rawrecords
