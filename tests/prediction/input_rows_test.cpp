// Input rows from window texts shaped as the window reader returns them, and
// the rule for a row the caller gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/settings.hpp"
#include "prediction/input_rows.hpp"
#include "support/log_capture.hpp"

namespace tarvo::prediction {
namespace {

using Records = std::vector<std::pair<std::string, std::string>>;  // Topic, raw value

// Values are inserted raw, so the caller decides the JSON type: "\"1\"" becomes a string and 8
// stays a number. Topic names are not escaped either, so a name holding a quote must arrive
// already escaped, as a\":b does in the table below.
std::string stream(const std::string& name, const Records& records) {
  std::string reads;
  for (const auto& [topic, value] : records) {
    if (!reads.empty()) reads += ',';
    reads += R"({"Topic":")" + topic + R"(","hyperprediction":)" + value + "}";
  }
  return R"({"StreamTopicDetails":{"StreamTopic":")" + name + R"(","LastOffset":0,"TopicReads":[)" +
         reads + "]}}";
}

std::string window(const std::vector<std::string>& streams) {
  std::string out = "[";
  for (std::size_t i = 0; i < streams.size(); ++i) out += (i ? "," : "") + streams[i];
  return out + "]";
}

// The first name in fieldnames is the dependent variable and yields no column, so "y,a,b" expects
// two variables. Status 1 goes with rows and status 0 with none. Every case uses the direct form,
// third argument 0.
TEST(InputRows, PlainRecordsTable) {
  struct Case {
    std::string name;
    std::string fieldnames;
    std::string myjson;
    int status;
    std::vector<std::string> rows;
    std::string line;  // a log line the case must print ("" for none)
  };
  // Here a has three values and b two, so only min(3, 2) = 2 rows come out and the last value of a
  // is dropped. The bare number 8 reads the same as a quoted one.
  const std::string ab =
      stream("s", {{"a", "\"1\""}, {"a", "\"2\""}, {"a", "\"3\""}, {"b", "\"7\""}, {"b", "8"}});
  const std::vector<Case> cases = {
      {"shortest variable cuts the rows", "y,a,b", window({ab}), 1, {"1,7", "2,8"}, ""},
      {"non-numeric values are passed over",
       "y,a,b",
       window({stream("s", {{"a", "\"1\""},
                            {"a", "\"2\""},
                            {"a", "\"x\""},
                            {"a", "\"3\""},
                            {"b", "\"7\""},
                            {"b", "\"8\""}})}),
       1,
       {"1,7", "2,8"},
       ""},
      {"values keep their text; numbers their shortest form",
       "y,a",
       window({stream("s", {{"a", "\"12.50\""}, {"a", "12.50"}, {"a", "\"-1e3\""}})}),
       1,
       {"12.50", "12.5", "-1e3"},
       ""},
      {"a missing variable gives no rows",
       "y,a,b",
       window({stream("s", {{"a", "\"1\""}})}),
       0,
       {},
       "gethyperinputdata Not all independent variable were found.  Found=1, Expected=2"},
      {"one name: no independent variables",
       "y",
       window({ab}),
       0,
       {},
       "gethyperinputdata NO independent variables found"},
      {"a variable in two stream objects joins its values in stream order",
       "y,a,b",
       window({stream("s1", {{"a", "\"1\""}, {"b", "\"5\""}}),
               stream("s2", {{"a", "\"2\""}, {"b", "\"6\""}, {"b", "\"7\""}})}),
       1,
       {"1,5", "2,6"},
       ""},
      {"names match exactly",
       "y,a",
       window({stream("s", {{"A", "\"1\""}, {"a ", "\"2\""}, {"aa", "\"3\""}})}),
       0,
       {},
       "Found=0, Expected=1"},
      {"names with quotes and colons select only themselves",
       R"(y,a":b)",
       window({stream("s", {{R"(a\":b)", "\"4\""}, {"a", "\"1\""}})}),
       1,
       {"4"},
       ""},
      {"a window that is not JSON", "y,a", "[{", 0, {}, "gethyperinputdata Cannot parse JSON"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying a later
    // one.
    test::LogCapture log;
    const auto got = gethyperinputdata(c.fieldnames, c.myjson, 0);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.rows, c.rows) << c.name;
    // An empty line only skips this check; it does not demand a silent log.
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
    }
  }
}

TEST(InputRows, InProcessFormMatchesTheSuffixOfAnyTopicId) {
  // With third argument 1 the number after topicid is ignored, so topicid5_temp collects 20 and 21
  // from ids 7 and 9 in record order. The suffix must match to its end: if temp2 were accepted, 99
  // would land in the second row in place of 21.
  const std::string w = window({stream("s", {{"topicid7_temp", "\"20\""},
                                             {"topicid7_temp2", "\"99\""},
                                             {"topicid9_temp", "\"21\""},
                                             {"topicid7_pressure", "\"3\""},
                                             {"topicid9_pressure", "\"4\""}})});
  EXPECT_EQ(gethyperinputdata("topicid5_y,topicid5_temp,topicid5_pressure", w, 1).rows,
            (std::vector<std::string>{"20,3", "21,4"}));
  // The direct form wants the exact name.
  EXPECT_EQ(gethyperinputdata("topicid5_y,topicid5_temp", w, 0).status, 0);
  // Wildcard characters in a name are plain text.
  EXPECT_EQ(gethyperinputdata("y,topicid5_te*", w, 1).status, 0);
}

TEST(InputRows, ArrayRecordsCountOnlyOneMatchingItemPerRecord) {
  // The names to match sit in the items of "Row"; the record's own "Topic" is the same for all
  // three records and names no variable.
  const auto rec = [](const std::string& row) {
    return R"({"Topic":"topicid3__array_","Row":[)" + row + "]}";
  };
  const std::string reads =
      rec(R"({"Topic":"a","hyperprediction":"1"},{"Topic":"b","hyperprediction":"5"})") + "," +
      rec(R"({"Topic":"a","hyperprediction":"2"},{"Topic":"a","hyperprediction":"3"},{"Topic":"b","hyperprediction":"6"})") +
      "," + rec(R"({"Topic":"a","hyperprediction":4},{"Topic":"b","hyperprediction":"7"})");
  const std::string w =
      R"([{"StreamTopicDetails":{"StreamTopic":"s","LastOffset":0,"TopicReads":[)" + reads + "]}}]";
  // Columns are paired by position, not by record. Variable a collects 1 and 4, b collects 5, 6
  // and 7, so the 4 of the third record stands beside the 6 of the second.
  const auto got = gethyperinputdataarray("y,a,b", w, 0);
  EXPECT_EQ(got.status, 1);
  // The second record holds two items for a: it gives no value for a.
  EXPECT_EQ(got.rows, (std::vector<std::string>{"1,5", "4,6"}));
}

TEST(InputRows, GivenRowTable) {
  struct Case {
    std::string inputdata, fieldnames;
    GivenRow want;
  };
  // The row must hold one value fewer than there are names: three names want two values. In ",1"
  // the count is right but the first value is empty, which is not numeric.
  const std::vector<Case> cases = {
      {"1.5,2", "y,a,b", GivenRow::fits},         {"1.5", "y,a,b", GivenRow::wrong_length},
      {"1,2,3", "y,a,b", GivenRow::wrong_length}, {"5", "", GivenRow::wrong_length},
      {"-2e3,x", "y,a,b", GivenRow::fits},  // only the first value is tested
      {"topicA", "y,a", GivenRow::not_numeric},   {",1", "y,a,b", GivenRow::not_numeric},
  };
  for (const auto& c : cases)
    EXPECT_EQ(given_row(c.inputdata, c.fieldnames), c.want) << c.inputdata << " / " << c.fieldnames;
}

TEST(InputRows, TenThousandRecordsGiveTheirRows) {
  Records a, b;
  for (int i = 0; i < 5000; ++i) {
    a.emplace_back("a", "\"" + std::to_string(i) + "\"");
    b.emplace_back("b", std::to_string(i * 2));
  }
  // All records of a come before those of b, so rows cannot be formed from neighbouring records.
  // Index 4999 pairs 4999 with 4999 * 2 = 9998.
  Records all = a;
  all.insert(all.end(), b.begin(), b.end());
  const auto got = gethyperinputdata("y,a,b", window({stream("s", all)}), 0);
  // A fatal check, because the next line indexes the last row.
  ASSERT_EQ(got.rows.size(), 5000u);
  EXPECT_EQ(got.rows[4999], "4999,9998");
}

}  // namespace
}  // namespace tarvo::prediction
