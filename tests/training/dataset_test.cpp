/*
 * Checks the dataset builder without a broker: helpers write window texts, request() puts them
 * into a TrainingRequest, and parsejsonfortraining turns that into a dataset or an error text. The
 * dataset is examined as parsed JSON for row counts and as raw text where the spelling of numbers
 * matters. It holds two blocks, OriginalData with topped-up or transformed values and
 * RowsAlignedData with values taken from the window again; the last test calls the step behind the
 * second block directly. The row limit and the seed source are process-wide, so the fixture sets
 * both before each test and clears them after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algoutils/randomness.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "training/dataset.hpp"

namespace tarvo::training {
namespace {

// One value record of a plain stream.
std::string record(const std::string& topic, const std::string& value_json,
                   const std::string& id = "") {
  // The topic and identifier are quoted here, but value_json goes in as it is, so the caller
  // chooses its type: "1" makes a number, "\"x\"" a string.
  return "{\"Identifier\":" + json::quote(id) + ",\"Topic\":" + json::quote(topic) +
         ",\"hyperprediction\":" + value_json + "}";
}

// Wraps finished records as one stream element. Records of several topics may share an element,
// since each carries its own Topic.
std::string element(const std::vector<std::string>& records) {
  std::string out = "{\"StreamTopicDetails\":{\"TopicReads\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}}";
}

// The single-member window the training endpoint hands over.
std::string window(const std::vector<std::string>& elements) {
  // The elements sit in an inner array that is the sole member of TopicReads, hence the doubled
  // brackets.
  std::string out = "{\"TopicReads\":[[";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]]}";
}

// std::to_string writes six decimals, which are trimmed to the short form: 1.5 goes from
// "1.500000" to "1.5", and 10 from "10.000000" by way of "10." to "10". The point stops the
// trimming, so the zero of 10 itself survives.
std::string common_number(double v) {
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::vector<std::string> stream(const std::string& topic, const std::vector<double>& values) {
  std::vector<std::string> out;
  for (double v : values) out.push_back(record(topic, common_number(v)));
  return out;
}

// Steps by one from the start value: ramp(10, 8) is 10 to 17.
std::vector<double> ramp(double start, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(start + i);
  return out;
}

// Takes the first list by value and appends to that copy, so callers can reuse their own list.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Defaults fit windows whose topics are y, a and b. Names must match the records' Topic exactly,
// as tests with other topics pass their own.
TrainingRequest request(std::string myjson, std::string dep = "y", std::string indep = "a,b") {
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

// Fixes the two process-wide inputs of the builder: no row limit unless a test sets one, and a
// constant seed, without which generated values would differ from the golden file on each run.
class TrainingDatasetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_setting("MAXTRAININGROWS", "");
    algoutils::set_seed_source([] { return std::uint64_t{42}; });
  }
  void TearDown() override {
    core::set_setting("MAXTRAININGROWS", "");
    algoutils::set_seed_source(nullptr);
  }
};

// The "rows" of every entry of a block, in order.
std::vector<std::int64_t> rows_of(const json::Value& block) {
  // Reads the first block of the array; the dependent variable comes first, then the independents
  // in the order requested.
  std::vector<std::int64_t> out;
  for (const auto& e : block.at(0).at("TrainingData"))
    out.push_back(e.at("rows").get<std::int64_t>());
  return out;
}

json::Value parsed(const std::string& dataset) {
  EXPECT_TRUE(json::is_valid(dataset)) << dataset;
  return json::parse(dataset).value_or(json::Value{});
}

TEST_F(TrainingDatasetTest, AlignedWindowMatchesGolden) {
  const auto w = window({element(join(
      join(stream("topicid7_y", {3, 1, 4, 1.5, 9, 2.6, 5, 3.5}), stream("topicid7_a", ramp(10, 8))),
      stream("topicid7_b", ramp(-4, 8))))});
  auto r = request(w, "topicid7_y", "topicid7_a,topicid7_b");
  const auto out = parsejsonfortraining(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(test::matches_golden("training", "aligned.json", out->dataset));
  EXPECT_EQ(out->identifier, "");
  EXPECT_TRUE(json::is_valid(out->dataset));
}

TEST_F(TrainingDatasetTest, TopUpAndReAlignment) {
  core::set_setting("MAXTRAININGROWS", "20");
  // With a limit of 20, y grows from 12 rows to 21, a stays at 20 and b keeps its 30. The second
  // block returns to the window: y has 12 values to give, a has 20, and b is cut to 20.
  const auto w = window({element(join(join(stream("y", ramp(1, 12)), stream("a", ramp(100, 20))),
                                      stream("b", ramp(200, 30))))});
  const auto out = parsejsonfortraining(request(w));
  ASSERT_TRUE(out) << out.error();
  const auto doc = parsed(out->dataset);
  EXPECT_EQ(rows_of(doc.at("OriginalData")), (std::vector<std::int64_t>{21, 20, 30}));
  EXPECT_EQ(rows_of(doc.at("RowsAlignedData")), (std::vector<std::int64_t>{12, 20, 20}));
  EXPECT_FALSE(doc.at("RowsAlignedData").at(0).contains("Topicid"));
  EXPECT_EQ(doc.at("OriginalData").at(0).at("Topicid"), 7);
  // Generated values are fixed by the seed source.
  EXPECT_TRUE(test::matches_golden("training", "topped_up.json", out->dataset));

  // Generating never cuts.
  const auto w25 = window({element(
      join(join(stream("y", ramp(1, 25)), stream("a", ramp(1, 25))), stream("b", ramp(2, 25))))});
  // 25 rows already exceed the limit of 20, and they stay 25 in the aligned block too.
  const auto out25 = parsejsonfortraining(request(w25));
  ASSERT_TRUE(out25) << out25.error();
  EXPECT_EQ(rows_of(parsed(out25->dataset).at("RowsAlignedData")),
            (std::vector<std::int64_t>{25, 25, 25}));
}

TEST_F(TrainingDatasetTest, LogTransformOfDependent) {
  const auto w =
      window({element(join(join(stream("y", {1, 10, 100, 0, -3, 1000, 5}), stream("a", ramp(1, 6))),
                           stream("b", ramp(1, 6))))});
  auto r = request(w);
  // The transform name is matched without regard to case. Logarithms exist for 1, 10, 100, 1000
  // and 5, while 0 and -3 are dropped, so seven values leave five rows: ln 10 = 2.302585, ln 5 =
  // 1.609438. The second block then takes the first five window values, 0 and -3 among them.
  for (const char* on : {"LOG-lin", "log-log"}) {
    r.transformtype = on;
    const auto out = parsejsonfortraining(r);
    ASSERT_TRUE(out) << on << ": " << out.error();
    const auto doc = parsed(out->dataset);
    const auto& dep = doc.at("OriginalData").at(0).at("TrainingData").at(0);
    EXPECT_EQ(dep.at("rows"), 5) << on;
    EXPECT_NE(out->dataset.find("\"Values\":[0.000000,2.302585,4.605170,6.907755,1.609438]"),
              std::string::npos)
        << on << ": " << out->dataset;
    // The re-aligned block holds the untransformed window values.
    EXPECT_NE(out->dataset.find("\"rows\":5,\"Values\":[1,10,100,0,-3]"), std::string::npos)
        << on << ": " << out->dataset;
  }

  // Near misses of the accepted names, and no name at all, leave the values as they were.
  for (const char* off : {"log", "log-log-log", "lin-log", ""}) {
    r.transformtype = off;
    const auto plain = parsejsonfortraining(r);
    ASSERT_TRUE(plain) << off;
    EXPECT_NE(plain->dataset.find("\"Values\":[1.000000,10.000000,100.000000"), std::string::npos)
        << off;
  }
}

TEST_F(TrainingDatasetTest, AllSameCheck) {
  // One dependent column under a row limit. Topping up turns six equal sevens into a usable
  // column, but six zeros are still refused as all the same. A single value gets this error and
  // not the one about the minimum of five rows, so the sameness check comes first.
  struct Case {
    const char* label;
    std::vector<double> dep;
    const char* maxrows;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"all 7", {7, 7, 7, 7, 7, 7}, "", false},
      {"all 7 topped up", {7, 7, 7, 7, 7, 7}, "10", true},
      {"all 0 topped up", {0, 0, 0, 0, 0, 0}, "10", false},
      {"one value", {7}, "", false},
  };
  for (const auto& c : cases) {
    core::set_setting("MAXTRAININGROWS", c.maxrows);
    const auto w = window({element(
        join(join(stream("y", c.dep), stream("a", ramp(1, 11))), stream("b", ramp(1, 11))))});
    const auto out = parsejsonfortraining(request(w));
    if (c.ok) {
      EXPECT_TRUE(out) << c.label << ": " << out.error();
    } else {
      ASSERT_FALSE(out) << c.label;
      EXPECT_EQ(out.error(), "ERROR:Dependent values are all the same") << c.label;
    }
  }
}

TEST_F(TrainingDatasetTest, FailureRows) {
  test::LogCapture log;
  // Seven reads, four numeric.
  std::vector<std::string> dep = {record("y", "1"),     record("y", "\"x\""), record("y", "2"),
                                  record("y", "\"z\""), record("y", "3"),     record("y", "4"),
                                  record("y", "\"w\"")};
  const auto w =
      window({element(join(join(dep, stream("a", ramp(1, 6))), stream("b", ramp(1, 6))))});
  auto out = parsejsonfortraining(request(w));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "ERROR:Cannot parse training data: Minimum rows must be greater than or equal to "
            "5,current rows=4");
  EXPECT_TRUE(
      log.contains("Minimum rows must be greater or equal to 5.  Current rows=4, Consume "
                   "From Topic=stream-topic Topicid=7"))
      << log.text();

  const std::string row6 =
      "ERROR:Dependent variable not found, or independent variables are missing";
  const std::string row5 =
      "ERROR:Independent variable(s) are missing or count of independent variables does not "
      "match count in the data stream";
  // A window that would build with the names a,b, so in the first two cases the empty name is what
  // fails.
  const auto full = window({element(
      join(join(stream("y", ramp(1, 6)), stream("a", ramp(1, 6))), stream("b", ramp(1, 6))))});
  struct Case {
    const char* label;
    std::string myjson;
    std::string indep;
    int logistic;
    // Compared as a prefix, since the message for the number beyond double range goes on with a
    // reason that is not fixed here.
    std::string error;
  };
  // The same text without TopicReads gives one of two errors depending on islogistic. 1e400 is
  // valid JSON grammar, but a double ends near 1.8e308.
  const std::vector<Case> cases = {
      {"empty name", full, "a,,b", 0, row6},
      {"trailing comma", full, "a,b,", 0, row6},
      {"no TopicReads", "{\"Other\":1}", "a,b", 0, row6},
      {"no TopicReads logistic", "{\"Other\":1}", "a,b", 1, row5},
      {"single record object", "{\"TopicReads\":" + record("y", "1") + "}", "a,b", 0, row6},
      {"not an object", "[1,2]", "a,b", 0, "ERROR:Cannot parse json. Check if its a valid JSON."},
      {"empty text", "", "a,b", 0, "ERROR:Cannot parse json. Check if its a valid JSON."},
      {"beyond double range", "{\"TopicReads\":[[1e400]]}", "a,b", 0,
       "ERROR:Cannot parse training data:"},
  };
  for (const auto& c : cases) {
    auto r = request(c.myjson, c.logistic ? "__placeholder" : "y", c.indep);
    r.islogistic = c.logistic;
    const auto res = parsejsonfortraining(r);
    ASSERT_FALSE(res) << c.label;
    EXPECT_EQ(res.error().substr(0, c.error.size()), c.error) << c.label;
  }
}

TEST_F(TrainingDatasetTest, LogisticPlaceholderTakesReAlignedShape) {
  // The limit of 50 is far above the 8 and 6 values, yet neither column is topped up when the
  // dependent is the logistic placeholder. The placeholder stays at 0 rows, and that 0 does not
  // pull the others down: they align to 6, the shorter of the two.
  core::set_setting("MAXTRAININGROWS", "50");
  const auto w = window({element(join(stream("a", ramp(1, 8)), stream("b", ramp(1, 6))))});
  auto r = request(w, "__placeholder", "a,b");
  r.islogistic = 1;
  const auto out = parsejsonfortraining(r);
  ASSERT_TRUE(out) << out.error();
  const auto doc = parsed(out->dataset);
  EXPECT_EQ(rows_of(doc.at("OriginalData")), (std::vector<std::int64_t>{0, 8, 6}));
  EXPECT_EQ(rows_of(doc.at("RowsAlignedData")), (std::vector<std::int64_t>{0, 6, 6}));
}

TEST_F(TrainingDatasetTest, HostileTextsAndNumberSpellings) {
  // The name holds quotes, markup characters, a percent sign and a backslash, but no comma, which
  // would split it into two variables. Of the seven values, inf and nan are dropped; "0x1p3" reads
  // as 1 * 2^3 = 8 and "+5" as 5, which leaves exactly the minimum of five rows.
  const std::string name = "q\"<&>.#)%\\x";
  std::vector<std::string> a = {record(name, "\"inf\""),   record(name, "\"nan\""),
                                record(name, "\"0x1p3\""), record(name, "\"+5\""),
                                record(name, "1"),         record(name, "2"),
                                record(name, "3")};
  const auto w =
      window({element(join(join(stream("y", ramp(1, 5)), a), stream("other", ramp(9, 5))))});
  auto r = request(w, "y", name);
  r.consumer = "c\"<>&";
  const auto out = parsejsonfortraining(r);
  ASSERT_TRUE(out) << out.error();
  const auto doc = parsed(out->dataset);
  const auto& entry = doc.at("RowsAlignedData").at(0).at("TrainingData").at(1);
  EXPECT_EQ(entry.at("Independentvariable"), name);
  EXPECT_EQ(doc.at("RowsAlignedData").at(0).at("Consumerid"), "c\"<>&");
  // Looks at the raw text, because parsing would hide the spelling: the quote is escaped, while <,
  // > and & stand as they are.
  EXPECT_NE(out->dataset.find("c\\\"<>&"), std::string::npos) << out->dataset;
  EXPECT_EQ(entry.at("rows"), 5);
  EXPECT_NE(out->dataset.find("[8.000000,5.000000,1.000000,2.000000,3.000000]"), std::string::npos)
      << out->dataset;
}

TEST_F(TrainingDatasetTest, IdentifierAndOpenArrayWindow) {
  // The first record has an empty identifier, and so do those of y and b, so the identifier
  // expected below is id-2, the first that is not empty.
  std::vector<std::string> a = {record("a", "1", ""), record("a", "2", "id-2"),
                                record("a", "3", "id-3")};
  std::vector<std::string> a5 = join(a, {record("a", "4"), record("a", "5")});
  const auto elem = element(join(join(stream("y", ramp(1, 5)), a5), stream("b", ramp(1, 5))));
  // The open array closed by a brace reads as the closed one.
  const std::string key = "{\"TopicReads\":{\"topicid7_Dataset_-1_-1\":[";
  const std::string open = key + elem + "}}";
  const auto closed = parsejsonfortraining(request(key + elem + "]}}"));
  const auto opened = parsejsonfortraining(request(open));
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(closed->dataset, opened->dataset);
  EXPECT_EQ(closed->identifier, "id-2");
}

// The plain builder runs the row-identifier query too: a window that mixes
// an array-form record into plain ones gives the list of its rows'
// identifiers of the dependent, not a record "Identifier".
TEST_F(TrainingDatasetTest, MixedWindowTakesTheRowIdentifierList) {
  // One record whose Row array carries both variables. Its entry for y supplies row-y; neither the
  // outer rec-1, nor row-a, nor the plain record's id-1 takes part in the result.
  const std::string array_record =
      R"({"Identifier":"rec-1","Row":[{"Topic":"y","hyperprediction":"1","Identifier":"row-y"},)"
      R"({"Topic":"a","hyperprediction":"2","Identifier":"row-a"}]})";
  std::vector<std::string> a = {record("a", "1", "id-1")};
  a = join(a, stream("a", ramp(2, 4)));
  const auto w = window({element(join(join(stream("y", ramp(1, 5)), a), {array_record}))});
  const auto out = parsejsonfortraining(request(w, "y", "a"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->identifier, R"(["row-y"])");
}

TEST_F(TrainingDatasetTest, ReAlignKeepsWindowTexts) {
  // String 7.50 stays 7.50, number 7.50 becomes 7.5; a non-numeric value does
  // not use up the limit.
  const auto w =
      window({element({record("y", "\"7.50\""), record("y", "7.50"), record("y", "\"x\""),
                       record("y", "8"), record("y", "9"), record("a", "\"w\""), record("a", "1"),
                       record("a", "2"), record("a", "3")})});
  // With a limit of 3, y skips "x" and stops at 8, leaving out 9, while a skips "w" and still gets
  // 1, 2 and 3. The last argument is the logistic flag.
  const auto block = parsejsonfortrainingrealign(w, "y", "a", "c", "p", "h", 3, 0);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(*block,
            "[ {\"Consumerid\":\"c\",\"Producerid\":\"p\",\"Hostport\":\"h\",\"TrainingData\":["
            "{\"Dependentvariable\":\"y\",\"rows\":3,\"Values\":[7.50,7.5,8]},"
            "{\"Independentvariable\":\"a\",\"rows\":3,\"Values\":[1,2,3]}]}]");
  // The logistic flag empties the dependent entry even though the window has values for y; the
  // limit of 2 still applies to a.
  const auto logistic = parsejsonfortrainingrealign(w, "y", "a", "c", "p", "h", 2, 1);
  ASSERT_TRUE(logistic);
  EXPECT_NE(logistic->find("{\"Dependentvariable\":\"y\",\"rows\":0,\"Values\":[]}"),
            std::string::npos);
  EXPECT_NE(logistic->find("\"rows\":2,\"Values\":[1,2]"), std::string::npos) << *logistic;
  // Text that is not JSON gives a block that is itself valid JSON, whereas parsejsonfortraining
  // answers such input with an error.
  const auto bad = parsejsonfortrainingrealign("nope", "y", "a", "c", "p", "h", 2, 0);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(json::is_valid(*bad));
}

}  // namespace
}  // namespace tarvo::training
