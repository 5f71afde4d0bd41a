/*
 * Checks how parsejsonfortrainingarray turns a window of array-form records into a training
 * dataset, an identifier or an error text. The helpers nest: array_record builds one record,
 * window_of wraps records into a window, window generates numbered ones, and request adds the
 * remaining call parameters. Tests vary the rows or the request and then look at the dataset, the
 * error or the captured log. The row limit is a global setting, so the fixture sets it before each
 * of its tests and blanks it afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algoutils/randomness.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "training/dataset.hpp"

namespace tarvo::training {
namespace {

// value_json is pasted into the record unescaped, so it must already be valid JSON: a text value
// needs its own quotes, as in "\"inf\"". The topic is quoted by array_record.
struct Row {
  std::string topic;
  std::string value_json;
};

// One array-form record: one row per variable, each with its own identifier.
std::string array_record(const std::vector<Row>& rows, int n) {
  std::string out = "{\"Identifier\":\"rec" + std::to_string(n) + "\",\"Row\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += (i ? "," : "");
    out += "{\"Identifier\":" + json::quote(rows[i].topic + "-id" + std::to_string(n)) +
           ",\"Topic\":" + json::quote(rows[i].topic) +
           ",\"hyperprediction\":" + rows[i].value_json + "}";
  }
  return out + "]}";
}

std::string window_of(const std::vector<std::string>& records) {
  // The key carries the same 7 that request() sets as topicid.
  std::string out =
      "{\"TopicReads\":{\"topicid7_Dataset_-1_-1\":[{\"StreamTopicDetails\":{"
      "\"TopicReads\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}}]}}";
}

// n records; the dependent y is left out of the records listed in `no_y`,
// the independent a is present only in the first `a_count`.
std::string window(int n, std::vector<int> no_y = {}, int a_count = -1) {
  // Record i holds y = 2i + 1 and a = 100 + i, so a value shows which record it came from. A
  // negative a_count puts a in every record; window(12, {}, 8) puts it in records 0 to 7.
  std::vector<std::string> records;
  for (int i = 0; i < n; ++i) {
    std::vector<Row> rows;
    if (std::find(no_y.begin(), no_y.end(), i) == no_y.end()) {
      rows.push_back({"y", std::to_string(i * 2 + 1)});
    }
    if (a_count < 0 || i < a_count) rows.push_back({"a", std::to_string(100 + i)});
    records.push_back(array_record(rows, i));
  }
  return window_of(records);
}

TrainingRequest request(std::string myjson, std::string dep = "y", std::string indep = "a") {
  TrainingRequest r;
  r.myjson = std::move(myjson);
  r.dependentvariable = std::move(dep);
  r.independentvariables = std::move(indep);
  r.consumer = "StreamConsumer";
  r.producer = "StreamProducer";
  r.hostport = "localhost:9092";
  r.consumefrom = "stream-topic";
  r.topicid = 7;
  return r;
}

// The limit of 50 lies well above the 12 records these tests use at most, so it does not cut their
// windows.
class ArrayDatasetTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_setting("MAXTRAININGROWS", "50"); }
  void TearDown() override { core::set_setting("MAXTRAININGROWS", ""); }
};

TEST_F(ArrayDatasetTest, TwelveRecordsAlignedWithoutGeneratedValues) {
  // Twelve records clear the minimum of ten. The identifier expected below belongs to record 0, so
  // the visit ends at the first record of the window.
  const auto out = parsejsonfortrainingarray(request(window(12)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(test::matches_golden("training", "array_aligned.json", out->dataset));
  // The last element visited for an independent decides the identifier.
  EXPECT_EQ(out->identifier, "[\"a-id0\"]");
}

TEST_F(ArrayDatasetTest, MissingDependentRowsAndTooFewRecords) {
  test::LogCapture log;
  // Records 2, 5 and 9 have no y. The dependent still reports 12 rows but holds 9 values, and
  // having fewer than ten y values does not fail the request.
  const auto out = parsejsonfortrainingarray(request(window(12, {2, 5, 9})));
  ASSERT_TRUE(out) << out.error();
  const auto doc = json::parse(out->dataset).value();
  const auto& dep = doc.at("RowsAlignedData").at(0).at("TrainingData").at(0);
  EXPECT_EQ(dep.at("rows"), 12);
  EXPECT_EQ(dep.at("Values").size(), 9u);
  std::size_t warns = 0;
  for (const auto& line : log.lines()) {
    // The pattern ends in "value:]", so it matches only warnings with an empty value, one for each
    // record without y.
    if (line.find("WARN [parsejsonfortrainingarray - Dependentvariable String detected in "
                  "topic: y - with value:]") != std::string::npos) {
      ++warns;
    }
  }
  EXPECT_EQ(warns, 3u) << log.text();

  // One record below the minimum, and the error reports the actual count.
  const auto nine = parsejsonfortrainingarray(request(window(9)));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error(),
            "ERROR:Cannot parse training data: Minimum rows must be greater than or equal to "
            "10,current rows=9");
}

TEST_F(ArrayDatasetTest, LogisticUsesSecondLowestCount) {
  // No row has the topic __placeholder, so the dependent counts 0 rows and a counts 8. Aligning to
  // the lowest count would leave nothing; the second lowest gives 8 rows, accepted here although
  // it is below ten.
  auto r = request(window(12, {}, 8), "__placeholder", "a");
  r.islogistic = 1;
  const auto out = parsejsonfortrainingarray(r);
  ASSERT_TRUE(out) << out.error();
  const auto doc = json::parse(out->dataset).value();
  EXPECT_EQ(doc.at("OriginalData").at(0).at("TrainingData").at(0).at("rows"), 0);
  EXPECT_EQ(doc.at("OriginalData").at(0).at("TrainingData").at(1).at("rows"), 8);
  EXPECT_EQ(doc.at("RowsAlignedData").at(0).at("TrainingData").at(1).at("rows"), 8);

  // The topic zz occurs in no record, which gives the logistic request its own error text.
  auto none = request(window(12), "__placeholder", "zz");
  none.islogistic = 1;
  const auto missing = parsejsonfortrainingarray(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ERROR:Independent variable(s) are missing");
}

TEST_F(ArrayDatasetTest, ValueTextsDuplicateRowsAndSpellings) {
  test::LogCapture log;
  // Ten of the twelve a values survive. Quoted 12.500 keeps its text, bare 12.50 becomes 12.5, and
  // the hexadecimal 0x1p3 is read as 8. The two rows in record 2 are joined to "1,2", which is no
  // number and is dropped like inf. Records 5 to 11 supply the other seven.
  std::vector<std::string> records;
  for (int i = 0; i < 12; ++i) {
    std::vector<Row> rows = {{"y", std::to_string(i)}};
    if (i == 0) {
      rows.push_back({"a", "\"12.500\""});
    } else if (i == 1) {
      rows.push_back({"a", "12.50"});
    } else if (i == 2) {
      rows.push_back({"a", "1"});
      rows.push_back({"a", "2"});
    } else if (i == 3) {
      rows.push_back({"a", "\"0x1p3\""});
    } else if (i == 4) {
      rows.push_back({"a", "\"inf\""});
    } else {
      rows.push_back({"a", std::to_string(i)});
    }
    records.push_back(array_record(rows, i));
  }
  const auto out = parsejsonfortrainingarray(request(window_of(records)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(json::is_valid(out->dataset)) << out->dataset;
  EXPECT_NE(out->dataset.find("\"Independentvariable\":\"a\",\"rows\":10,\"Values\":[12.500,12.5,8,"
                              "5,6,7,8,9,10,11]"),
            std::string::npos)
      << out->dataset;
  EXPECT_TRUE(log.contains("- String detected in topic: a - with value:1,2")) << log.text();
  EXPECT_TRUE(log.contains("- String detected in topic: a - with value:inf")) << log.text();

  // Log transform: "rows" counts values the transform drops.
  auto logged = request(window_of(records));
  logged.transformtype = "log-log";
  // Zero has no logarithm, so record 0 adds no value and the list starts with record 1: ln 12.5 =
  // 2.525729.
  records[0] = array_record({{"y", "0"}, {"a", "0"}}, 0);
  // The window text has to be rebuilt, because the request still holds the one made before record
  // 0 changed.
  logged.myjson = window_of(records);
  const auto lo = parsejsonfortrainingarray(logged);
  ASSERT_TRUE(lo) << lo.error();
  EXPECT_NE(lo->dataset.find("\"Independentvariable\":\"a\",\"rows\":10,\"Values\":[2.525729,"),
            std::string::npos)
      << lo->dataset;
}

TEST_F(ArrayDatasetTest, PlainRecordsFailAsMissing) {
  // Here the topic and value sit directly in the inner TopicReads element, with no Row array
  // around them, so neither variable is found.
  const std::string plain =
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[{\"Topic\":\"y\","
      "\"hyperprediction\":1}]}}]]}";
  const auto out = parsejsonfortrainingarray(request(plain));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "ERROR:Dependent variable not found, or independent variables are missing");
}

// Array-form values keep their window texts, whole numbers with every digit,
// and so does a numeric row identifier.
TEST(ArrayDataset, WholeNumbersKeepTheirDigits) {
  // These integers lie above 2^53, where a double cannot hold every whole number: 9007199254740993
  // would turn into 9007199254740992. Ten records are exactly the minimum.
  std::vector<std::string> records;
  for (int i = 0; i < 10; ++i) {
    records.push_back("{\"Row\":[{\"Topic\":\"y\",\"hyperprediction\":" +
                      std::to_string(1797298152773999605LL + 1000 * i) +
                      "},{\"Identifier\":9007199254740993,\"Topic\":\"a\",\"hyperprediction\":" +
                      std::to_string(9007199254740993LL + i) + "}]}");
  }
  const auto out = parsejsonfortrainingarray(request(window_of(records)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->dataset.find("1797298152773999605,1797298152774000605"), std::string::npos)
      << out->dataset;
  EXPECT_NE(out->dataset.find("9007199254740993,9007199254740994"), std::string::npos)
      << out->dataset;
  // A numeric identifier stays a bare number, whereas a text one is quoted.
  EXPECT_EQ(out->identifier, "[9007199254740993]");
}

}  // namespace
}  // namespace tarvo::training
