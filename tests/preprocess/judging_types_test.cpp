/*
 * Tests the judging and time rows of preprocessing and the reading of array windows, by building
 * window JSON as text and comparing results with exact texts. Plain windows go from window_of
 * through lists_of into compute_record, and run cuts the record into the parts that a table row
 * states. Array windows go through parse_window and collect_array_lists, while
 * compute_array_record is also fed with hand-filled lists. Rows that depend on the current time
 * need the FixedNow fixture, which replaces the clock of algoutils.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "algoutils/timehelpers.hpp"
#include "golden.hpp"
#include "json/json.hpp"
#include "preprocess/array_window.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/types/type.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using test::fixed_env;
using test::lists_of;
using test::stream_element;
using test::TestRecord;
using test::wrap;

// Records of topic "t": value texts (as JSON strings), each with its time text
// (the last one repeats when there are fewer times than values; none: no member).
std::string window_of(const std::vector<std::string>& values, const std::vector<std::string>& times,
                      const std::string& topic = "t") {
  std::vector<TestRecord> records;
  for (std::size_t i = 0; i < values.size(); ++i) {
    TestRecord r{
        topic, json::quote(values[i]),
        std::to_string(1709632800000000000LL + static_cast<std::int64_t>(i) * 1000000000LL),
        i == 0 ? "\"dev7\"" : "", ""};
    // A short list of times is stretched by its last entry: with ten values and three times,
    // records 2 to 9 get times[2]. The empty check must come first, because size() - 1 on an empty
    // list wraps to a huge index.
    if (!times.empty()) r.timestamp_json = "\"" + times[std::min(i, times.size() - 1)] + "\"";
    records.push_back(r);
  }
  return wrap({stream_element("s", records)});
}

struct Outcome {
  bool record = false;
  std::string value;
  std::string arrays;  // the members after "Numberofmessages" (and the data-age keys)
  std::string text;
};

// An empty record is a valid result and comes back as record == false; a record that is not JSON
// fails the test.
Outcome run(const std::string& type, const std::vector<std::string>& values,
            const std::vector<std::string>& times = {}) {
  ComputeRequest req;
  req.topic = "t";
  req.preprocesstype = type;
  const Computed c = compute_record(lists_of(window_of(values, times), "t"), req, fixed_env());
  Outcome o;
  if (c.record.empty()) return o;
  const auto doc = json::parse(c.record);
  if (!doc) {
    ADD_FAILURE() << "not JSON: " << c.record;
    return o;
  }
  o.record = true;
  o.text = c.record;
  o.value = (*doc)["hyperprediction"].get<std::string>();
  // 19 is the length of the searched key with its quotes and colon. The loop then steps over the
  // count and the last character, the closing brace, is cut off:
  // "Numberofmessages":10,"AnomalyData":[30.00]} leaves ,"AnomalyData":[30.00] and a record that
  // ends after the count leaves an empty text.
  std::size_t at = c.record.find("\"Numberofmessages\":") + 19;
  while (at < c.record.size() && std::isdigit(static_cast<unsigned char>(c.record[at]))) ++at;
  o.arrays = c.record.substr(at, c.record.size() - at - 1);
  return o;
}

// Sets the clock to 2024-03-05 14:00:00 UTC, four hours after the first record of window_of, and
// clears the override after each test so that it does not reach other tests.
class FixedNow : public ::testing::Test {
 protected:
  void SetUp() override {
    algoutils::set_time_source_for_testing([] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1709647200));  // 14:00
    });
  }
  void TearDown() override { algoutils::set_time_source_for_testing(nullptr); }
};

const std::vector<std::string> kWindow{"2", "4", "4", "4", "5", "5", "7", "9", "10", "30"};
// Seventeen values with two peaks. The 9 sits at index 5, just before the last eleven values, so
// it must not show in the spikedetect array, while the closing 7.25 must.
const std::vector<std::string> kSpikes{"1", "1", "1", "1", "1", "9", "1", "1",   "1",
                                       "1", "1", "1", "1", "1", "1", "1", "7.25"};
const std::vector<std::string> kTimes{"2024-03-05T10:00:00", "2024-03-05T10:00:30",
                                      "2024-03-05T10:01:00"};

TEST_F(FixedNow, JudgingAndTimeRowsOverThreeWindows) {
  struct Window {
    std::vector<std::string> values;
    std::vector<std::string> times;
  };
  // value and arrays are what the normal window must give. When third_record is false, third_value
  // has to be empty, as run then returns a default Outcome.
  struct Case {
    const char* type;
    Window normal;
    const char* value;
    const char* arrays;
    Window third;  // a window where the row has no value, or its "never" case
    bool third_record;
    const char* third_value;
  };
  // The ten values of kWindow in input order with three decimals. The rows keep data.c_str(), so
  // data has to outlive cases and stay unchanged.
  const std::string data =
      R"(,"AnomalyData":[2.000,4.000,4.000,4.000,5.000,5.000,7.000,9.000,10.000,30.000])";
  // The data-age rows shift 14:00 by the hours in their name and subtract the latest time: -2
  // gives 12:00 - 10:01 = 119 minutes, and a time of 12:30 gives -30.00, so a negative age is
  // kept. Unreadable times still give a record in timediff and dataage, with -1.00.
  const Case cases[] = {
      {"anomprob", {kWindow, {}}, "0.793", data.c_str(), {{"1", "NaN", "3"}, {}}, false, ""},
      {"anomprob5-10",
       {kWindow, {}},
       "0.793",
       data.c_str(),
       {{"3", "3", "3", "3", "3", "3"}, {}},
       false,
       ""},  // every value more than twice
      {"anomprob",
       {{"4", "4", "4"}, {}},
       "0.000",
       "",
       {{"1", "2", "3", "4", "5"}, {}},
       true,
       "0.577"},
      {"outliers", {kWindow, {}}, "1", R"(,"AnomalyData":[30.00])", {{"1", "2"}, {}}, true, "0"},
      {"outliersn-n",
       {kWindow, {}},
       "30.000",
       R"(,"AnomalyData":[30.00])",
       {{"1", "2", "3"}, {}},
       false,
       ""},
      {"consistency",
       {{"1", "2.5", "x"}, {}},
       "0",
       R"(,"AnomalyData":["2.5","x","1","2.5"])",
       {{}, {}},
       false,
       ""},  // no value text at all
      {"spikedetect",
       {kSpikes, {}},
       "1.00",
       R"(,"AnomalyData":[1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,7.250])",
       {{kWindow}, {}},
       false,
       ""},  // ten values are too short
      {"spikedetect",
       {std::vector<std::string>(11, "5"), {}},
       "0.00",
       "",
       {{"1", "2"}, {}},
       false,
       ""},
      {"timediff",
       {{"1", "2"}, {"2024-03-05 10:00:00", "2024-03-05 10:01:00"}},
       "60.00",
       "",
       {{"1", "2"}, {"10:00", "10:01"}},
       true,
       "-1.00"},
      {"dataage_0_hour",
       {{"1", "2", "3"}, kTimes},
       "3.98",  // 14:00 - 10:01 (the last time given)
       R"(,"Dataage_LatestTime":"2024-03-05T10:01:00","Dataage_Current_Localtime":"2024-03-05T14:00:00")",
       {{"1", "2"}, {"x"}},
       true,
       "-1.00"},
      {"dataage_-2_minute",
       {{"1", "2", "3"}, kTimes},
       "119.00",
       R"(,"Dataage_LatestTime":"2024-03-05T10:01:00","Dataage_Current_Localtime":"2024-03-05T12:00:00")",
       {{"1", "2"}, {"2024-03-05T12:30:00"}},
       true,
       "-30.00"},
      {"avgtimediff", {{"1", "2", "3"}, kTimes}, "20.00", "", {{"1", "2"}, {}}, false, ""},
      {"unique",
       {kWindow, {}},
       "0",
       R"(,"AnomalyData":[4.00,4.00,5.00])",
       {{"1", "2", "3"}, {}},
       true,
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The types of this table need more than one value, except consistency, which already gives a
    // record for the single "5".
    const bool gate_passes = std::string(c.type) == "consistency";
    EXPECT_EQ(run(c.type, {"5"}, kTimes).record, gate_passes) << "a single value";
    const Outcome normal = run(c.type, c.normal.values, c.normal.times);
    EXPECT_TRUE(normal.record);
    EXPECT_EQ(normal.value, c.value);
    EXPECT_EQ(normal.arrays, c.arrays);
    const Outcome third = run(c.type, c.third.values, c.third.times);
    EXPECT_EQ(third.record, c.third_record);
    EXPECT_EQ(third.value, c.third_value);
  }
}

TEST_F(FixedNow, RecordsOfTheJudgingAndTimeRowsAreGolden) {
  // Tagged layout, one record per row, with the data-age keys and every
  // "AnomalyData" form; keys, clock and the data-age "now" are fixed.
  const std::string w =
      window_of(kWindow, {"2024-03-05 10:00:00", "2024-03-05T10:00:30.250", "2024-03-05T10:01:00Z"},
                "topicid7_temp");
  const std::string spikes = window_of(kSpikes, {}, "topicid7_temp");
  const std::string mixed = window_of({"1", "2.5", "x <&> \"q\""}, {}, "topicid7_temp");
  // The upper-case OUTLIERSN-20 must give a record too, so letter case does not matter there. The
  // rows point at the window strings above, which live to the end of the test.
  const struct {
    const char* type;
    const std::string* window;
  } rows[] = {
      {"anomprob", &w},     {"anomprob5-10", &w},      {"outliers", &w},
      {"OUTLIERSN-20", &w}, {"consistency", &mixed},   {"spikedetect", &spikes},
      {"timediff", &w},     {"dataage_-5_minute", &w}, {"avgtimediff", &w},
      {"unique", &w},
  };
  std::string all;
  for (const auto& row : rows) {
    ComputeRequest req;
    req.topic = "topicid7_temp";
    req.preprocesstype = row.type;
    req.maintopic = "main";
    req.producer_id = "p1";
    req.topicid = 7;
    req.identifier = "batch-1";
    const Computed c = compute_record(lists_of(*row.window, "topicid7_temp"), req, fixed_env());
    // Stops at once, since with TARVO_UPDATE_GOLDEN=1 an empty record would otherwise be written
    // to the golden file as a blank line.
    ASSERT_FALSE(c.record.empty()) << row.type;
    EXPECT_TRUE(json::is_valid(c.record)) << c.record;
    all += c.record + "\n";
  }
  test::expect_golden("judging_rows.jsonl", all);
}

TEST(ArrayWindows, ValuesTimesAndIdentifierOfOneTopicId) {
  // Messages of ids 3 and 4; Row values quoted, bare, doubled, missing.
  const std::string reads =
      R"({"Maintopic":"m","Topic":"_array_","Topicid":3,"TimeStamp":"2024-03-05 10:00:00","Unixtime":1709632800000000000,"Identifier":"dev3","Row":[{"hyperprediction":"12.5","Topic":"topicid3_temp"},{"hyperprediction":"1","Topic":"topicid3_hum"}]},)"
      R"({"Maintopic":"m","Topic":"_array_","Topicid":4,"TimeStamp":"2024-03-05 10:00:10","Unixtime":1709632810000000000,"Identifier":"dev4","Row":[{"hyperprediction":"99","Topic":"topicid4_temp"}]},)"
      R"({"Maintopic":"m","Topic":"_array_","Topicid":3,"TimeStamp":"2024-03-05 10:00:20","Unixtime":1709632820000000000,"Identifier":"later","Row":[{"hyperprediction":7,"Topic":"topicid3_temp"}]},)"
      R"({"Maintopic":"m","Topic":"_array_","Topicid":3,"TimeStamp":"2024-03-05 10:00:30","Unixtime":1709632830000000000,"Row":[{"hyperprediction":"5","Topic":"topicid3_hum"}]},)"
      R"({"Maintopic":"m","Topic":"_array_","Topicid":"3","TimeStamp":"2024-03-05 10:00:40","Unixtime":"1709632840000000000","Row":[{"hyperprediction":"1","Topic":"topicid3_temp"},{"hyperprediction":"2","Topic":"topicid3_temp"}]},)"
      R"({"Maintopic":"m","Topic":"_array_","Topicid":3,"Row":["not an object",{"hyperprediction":8,"Topic":"topicid3_temp"},{"hyperprediction":9,"Topic":"topicid3_temp"}]},)"
      R"({"hyperprediction":"50","Topic":"topicid3_temp","Unixtime":1709632900000000000},)"
      R"({"Topicid":3,"Row":"not a list","Unixtime":1709632850000000000})";
  const std::string window =
      R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"m","LastOffset":0,"TopicReads":[)" +
      reads + "]}}]}";
  const auto parsed = parse_window(window);
  ASSERT_TRUE(parsed);
  const std::string topics[] = {"topicid3_temp", "topicid3_hum"};
  const auto lists = collect_array_lists(*parsed, topics, 3);
  // Several values of one topic in one message become one text: the quoted "1" and "2" join as
  // 1","2 with the inner quotes kept, the bare 8 and 9 as 8,9. A quoted Topicid matches as well,
  // and the plain record with 50 is passed over.
  EXPECT_EQ(lists[0].value_texts, (std::vector<std::string>{"12.5", "7", R"(1","2)", "8,9"}));
  // Joined texts are not numbers, so the four texts leave two entries here, and the two lists
  // cannot be paired by index.
  EXPECT_EQ(lists[0].numbers, (std::vector<double>{12.5, 7}));
  // Times from every message of id 3 (bare or quoted), also those without a
  // value of the topic; the message without "Unixtime" adds none.
  EXPECT_EQ(lists[0].unix_times, (std::vector<double>{1709632800000000000.0, 1709632820000000000.0,
                                                      1709632830000000000.0, 1709632840000000000.0,
                                                      1709632850000000000.0}));
  EXPECT_EQ(lists[0].time_texts,
            (std::vector<std::string>{"2024-03-05 10:00:00", "2024-03-05 10:00:20",
                                      "2024-03-05 10:00:30", "2024-03-05 10:00:40"}));
  // The first identifier of id 3 stays; the message with "later" does not replace it.
  EXPECT_EQ(lists[0].identifier, "dev3");
  EXPECT_EQ(lists[1].value_texts, (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(lists[1].unix_times, lists[0].unix_times);

  const std::string all[] = {"t"};
  // -999 is treated as an id that no message has, not as a wildcard. The empty unix_times show
  // this, since times would be collected even without a value of topic "t".
  const auto whole = collect_array_lists(*parsed, all, -999);
  EXPECT_TRUE(whole[0].value_texts.empty());
  EXPECT_TRUE(whole[0].unix_times.empty());
  // A window of plain value records only: nothing.
  const auto plain = parse_window(window_of(kWindow, {}, "topicid3_temp"));
  const std::string one[] = {"topicid3_temp"};
  EXPECT_TRUE(collect_array_lists(*plain, one, 3)[0].value_texts.empty());
}

// Both elements hold the same two messages, with the same kafkakey in each copy. Counted per copy,
// temp would get 12.5, 14.5, 12.5, 14.5 and sums and counts would double.
TEST(ArrayWindows, AMessageCopiedIntoSeveralStreamElementsCountsOnce) {
  const std::string message =
      R"({"Topic":"_array_","Topicid":3,"TimeStamp":"2024-03-05 10:00:00","Unixtime":1709632800000000000,"kafkakey":"ZEK-one","Row":[{"hyperprediction":"12.5","Topic":"topicid3_temp"},{"hyperprediction":"1","Topic":"topicid3_hum"}]})";
  const std::string other =
      R"({"Topic":"_array_","Topicid":3,"TimeStamp":"2024-03-05 10:00:10","Unixtime":1709632810000000000,"kafkakey":"ZEK-two","Row":[{"hyperprediction":"14.5","Topic":"topicid3_temp"}]})";
  auto element = [&](const std::string& stream) {
    return R"({"StreamTopicDetails":{"StreamTopic":")" + stream +
           R"(","LastOffset":0,"TopicReads":[)" + message + "," + other + "]}}";
  };
  const auto parsed = parse_window(R"({ "Preprocessdata":[)" + element("topicid3_temp") + "," +
                                   element("topicid3_hum") + "]}");
  ASSERT_TRUE(parsed);
  const std::string topics[] = {"topicid3_temp", "topicid3_hum"};
  const auto lists = collect_array_lists(*parsed, topics, 3);
  EXPECT_EQ(lists[0].numbers, (std::vector<double>{12.5, 14.5}));
  EXPECT_EQ(lists[1].numbers, (std::vector<double>{1}));
  EXPECT_EQ(lists[0].time_texts.size(), 2u);
  EXPECT_EQ(lists[0].unix_times.size(), 2u);
}

TEST(ArrayWindows, LackingTypesAndTheMedianOfMinus999) {
  // Fills the lists by hand, without a window. The two times a minute apart give timediff a span
  // to measure.
  const auto lists_with = [](std::vector<double> numbers) {
    WindowLists l;
    for (double n : numbers) {
      l.numbers.push_back(n);
      l.value_texts.push_back(std::to_string(n));
    }
    l.time_texts = {"2024-03-05 10:00:00", "2024-03-05 10:01:00"};
    return l;
  };
  ComputeRequest req;
  req.topic = "topicid3_temp";
  req.topicid = 3;
  // Both functions get the same seven numbers, so an empty array record comes from the type and
  // not from too little data. The key is filled even then, so look at record to tell whether there
  // is a result.
  for (const char* lacking : {"trend", "entropy", "autocorr", "Varied"}) {
    req.preprocesstype = lacking;
    const Computed c = compute_array_record(lists_with({1, 2, 3, 4, 5, 6, 7}), req, fixed_env());
    EXPECT_EQ(c.record, "") << lacking;
    EXPECT_FALSE(c.key.empty());
    EXPECT_FALSE(
        compute_record(lists_with({1, 2, 3, 4, 5, 6, 7}), req, fixed_env()).record.empty());
  }
  req.preprocesstype = "median";
  // Sorted, -999, -999, 5 has -999 in the middle, and the array path gives no record for that
  // median, while the plain path still does. The next window, 1, 2, 3, gives 2.000 as usual.
  EXPECT_EQ(compute_array_record(lists_with({-999, -999, 5}), req, fixed_env()).record, "");
  EXPECT_NE(compute_record(lists_with({-999, -999, 5}), req, fixed_env()).record, "");
  const Computed two = compute_array_record(lists_with({1, 2, 3}), req, fixed_env());
  EXPECT_NE(two.record.find(R"("hyperprediction":"2.000")"), std::string::npos) << two.record;
  for (const char* kept : {"anomprob", "outliers", "timediff", "max"}) {
    req.preprocesstype = kept;
    EXPECT_NE(compute_array_record(lists_with({1, 2, 3, 40}), req, fixed_env()).record, "") << kept;
  }
}

TEST(ArrayWindows, UnreadableWindowsGiveTheWindowErrors) {
  ComputeRequest req;
  req.topic = "t";
  req.preprocesstype = "max";
  // [1,2] is valid JSON, yet it gets the parse error because it is not a window object.
  EXPECT_EQ(preprocess_array_window("[1,2]", req, "1", fixed_env()).error,
            "ERROR:Cannot parse json. Check if its a valid JSON.");
  // A window without stream elements is not an error, so the error text stays empty.
  EXPECT_EQ(preprocess_array_window(R"({"Preprocessdata":[]})", req, "1", fixed_env()).error, "");
  EXPECT_EQ(
      preprocess_array_window(
          R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[{"Row":[{"Topic":"t"}]}]}}]})",
          req, "1", fixed_env())
          .record,
      "");
}

}  // namespace
}  // namespace tarvo::preprocess
