// Logistic labelling and balancing over small datasets with a fixed seed
// source. The invariant checked on every balanced result: each row's label is
// 1 exactly when every bounded variable lies within its bounds, so neither the
// synthetic rows nor the shuffle can pair a label with the wrong values.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "algoutils/randomness.hpp"
#include "json/json.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "training/logistic.hpp"

namespace tarvo::training {
namespace {

using Columns = std::vector<std::pair<std::string, std::vector<double>>>;

std::string dataset(const Columns& cols, const std::string& dep_values = "") {
  std::string out =
      "{\"RowsAlignedData\":[ {\"Consumerid\":\"StreamConsumer\",\"Topicid\":7,"
      "\"Producerid\":\"StreamProducer\",\"Hostport\":\"h:9092\",\"TrainingData\":["
      "{\"Dependentvariable\":\"__placeholder\",\"rows\":0,\"Values\":[" +
      dep_values + "]}";
  for (const auto& [name, values] : cols) {
    out += ",{\"Independentvariable\":\"topicid7_" + name +
           "\",\"rows\":" + std::to_string(values.size()) + ",\"Values\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      out += (i ? "," : "") + json::write(json::Value(values[i])).value();
    }
    out += "]}";
  }
  return out + "]}]}";
}

std::vector<std::string> names_of(const Columns& cols) {
  std::vector<std::string> out;
  for (const auto& c : cols) out.push_back(c.first);
  return out;
}

struct Parsed {
  std::string dependent;
  std::vector<int> labels;
  std::map<std::string, std::vector<double>> vars;
  bool rows_match = true;  // every "rows" equals its list's length
};

Parsed parse(const std::string& text) {
  Parsed p;
  const auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text.substr(0, 300);
  if (!doc) return p;
  const auto& td = (*doc)["RowsAlignedData"][0]["TrainingData"];
  p.dependent = td[0]["Dependentvariable"].get<std::string>();
  for (const auto& v : td[0]["Values"]) p.labels.push_back(v.get<int>());
  p.rows_match = td[0]["rows"].get<std::size_t>() == td[0]["Values"].size();
  for (std::size_t i = 1; i < td.size(); ++i) {
    auto& list = p.vars[td[i]["Independentvariable"].get<std::string>()];
    for (const auto& v : td[i]["Values"]) list.push_back(v.get<double>());
    p.rows_match = p.rows_match && td[i]["rows"].get<std::size_t>() == list.size();
  }
  return p;
}

std::size_t count_ones(const std::vector<int>& labels) {
  return static_cast<std::size_t>(std::ranges::count(labels, 1));
}

class Logistic : public testing::Test {
 protected:
  void SetUp() override {
    algoutils::set_seed_source([] { return std::uint64_t{7}; });
  }
  void TearDown() override { algoutils::set_seed_source(nullptr); }
  test::LogCapture log_;
};

struct Case {
  std::string what;
  Columns cols;
  std::string logic;
  // Bounds per variable name: {low, high}, open sides as -inf/+inf.
  std::map<std::string, std::pair<double, double>> bounds;
  std::size_t rows;  // rows after balancing
  std::size_t ones;
};

constexpr double kInf = 1e300;

// Every row of a balanced result: the label says whether each bounded
// variable's value lies within its bounds.
void expect_labels_follow_bounds(const Case& c, const Parsed& p) {
  for (std::size_t row = 0; row < p.labels.size(); ++row) {
    bool all_inside = true;
    for (const auto& [name, b] : c.bounds) {
      const double v = p.vars.at("topicid7_" + name).at(row);
      all_inside = all_inside && v >= b.first && v <= b.second;
    }
    ASSERT_EQ(p.labels[row], all_inside ? 1 : 0) << c.what << " row " << row;
  }
}

TEST_F(Logistic, LabelsAndBalancesByTheBounds) {
  const std::vector<Case> cases = {
      {"lower bound only, class name",
       {{"temperature", {5, 10, 15, 12, 20, 3, 11, 10.5, 2, 30}}},
       "temperature=10,n:classification_name=Alarm",
       {{"temperature", {10, kInf}}},
       317,  // 7 ones: 150 class-1 and 157 class-0 rows added
       157},
      {"upper-case open side, upper bound only",
       {{"temperature", {50, 10, 45, 41, 39, 40, 60, 70}}},
       "temperature=-N,40",
       {{"temperature", {-kInf, 40}}},
       8 + 155 + 150,  // 3 ones: 155 class-1 and 150 class-0 rows added
       3 + 155},
      {"all eight rows outside",
       {{"temperature", {1, 2, 3, 4, 5, 6, 7, 8}}},
       "temperature=20,40",
       {{"temperature", {20, 40}}},
       316,
       158},
      {"bounds below zero",
       {{"temperature", {-5, -11, 1, 0, -9, 4, -2.5, -20}}},
       "temperature=-10,-2",
       {{"temperature", {-10, -2}}},
       8 + 155 + 150,
       3 + 155},
      {"open lower side below zero",
       {{"temperature", {-5, -1, 3, -7, 0, -2, 8, 1}}},
       "temperature=-n,-2",
       {{"temperature", {-kInf, -2}}},
       8 + 155 + 150,
       3 + 155},
      {"two bounded variables, one unbounded",
       {{"temperature", {15, 25, 35, 45, 30, 19, 10, 5}},
        {"pressure", {1, 2, 3, 4, 2.5, 1.5, 3.5, 0.5}},
        {"flow", {9, 8, 7, 6, 5, 4, 3, 2}}},
       "temperature=20,40:pressure=1,3:flow=-n,n",
       {{"temperature", {20, 40}}, {"pressure", {1, 3}}},
       8 + 155 + 150,
       3 + 155},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [text, status] =
        formatforlogistic(dataset(c.cols), c.logic, 7, "", names_of(c.cols));
    ASSERT_EQ(status, 1) << log_.text();
    const Parsed p = parse(text);
    EXPECT_TRUE(p.rows_match);
    EXPECT_EQ(p.labels.size(), c.rows);
    EXPECT_EQ(count_ones(p.labels), c.ones);
    for (const auto& [name, list] : p.vars) EXPECT_EQ(list.size(), c.rows) << name;
    expect_labels_follow_bounds(c, p);
  }
}

TEST_F(Logistic, ClassNameAndSyntheticRanges) {
  {
    const Columns cols = {{"temperature", {5, 10, 15, 12, 20, 3, 11, 10.5, 2, 30}}};
    const auto [text, status] = formatforlogistic(
        dataset(cols), "temperature=10,n:classification_name=Alarm", 7, "", names_of(cols));
    ASSERT_EQ(status, 1);
    EXPECT_EQ(parse(text).dependent, "alarm");
    EXPECT_TRUE(test::matches_golden("training", "logistic_alarm.json", text));
  }
  {
    // Bounds 20,40: synthetic class-1 values in [20, 40), class-0 in [10, 16).
    const std::vector<double> orig = {1, 2, 3, 4, 5, 6, 7, 8};
    const Columns cols = {{"t", orig}};
    const auto [text, status] = formatforlogistic(dataset(cols), "t=20,40", 7, "", {"t"});
    ASSERT_EQ(status, 1);
    const Parsed p = parse(text);
    std::vector<double> synthetic = p.vars.at("topicid7_t");
    for (double v : orig) synthetic.erase(std::ranges::find(synthetic, v));
    for (double v : synthetic) {
      EXPECT_TRUE((v >= 20 && v < 40) || (v >= 10 && v < 16)) << v;
    }
  }
  {
    // Open lower side: class-0 values lie just above the upper bound, within
    // a width taken from the variable's own values, never near the 99999
    // that marks the open side.
    const std::vector<double> orig = {-5, -1, 3, -7, 0, -2, 8, 1};
    const auto [text, status] = formatforlogistic(dataset({{"t", orig}}), "t=-n,-2", 7, "", {"t"});
    ASSERT_EQ(status, 1);
    const Parsed p = parse(text);
    for (std::size_t i = 0; i < p.labels.size(); ++i) {
      const double v = p.vars.at("topicid7_t")[i];
      if (p.labels[i] == 0 && std::ranges::find(orig, v) == orig.end()) {
        EXPECT_TRUE(v > -2 && v <= -2 + 7) << v;  // w = max(5, 7, 1)
      }
      EXPECT_LT(std::abs(v), 100) << v;
    }
  }
  {
    // An unbounded variable's added rows are all 0.
    const Columns cols = {{"t", {1, 5, 9, 2}}, {"u", {4, 4, 4, 4}}};
    const auto [text, status] = formatforlogistic(dataset(cols), "t=3,8:u=-n,n", 7, "", {"t", "u"});
    ASSERT_EQ(status, 1);
    const Parsed p = parse(text);
    EXPECT_EQ(std::ranges::count(p.vars.at("topicid7_u"), 0.0), 153 + 150);
  }
}

TEST_F(Logistic, ShuffleKeepsEveryRowWithItsLabel) {
  const Columns cols = {{"a", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                        {"b", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}}};
  const auto [text, status] = formatforlogistic(dataset(cols), "a=3,9:b=-n,100", 7, "", {"a", "b"});
  ASSERT_EQ(status, 1);
  const Parsed p = parse(text);
  std::map<std::pair<double, double>, int> seen;
  for (std::size_t i = 0; i < p.labels.size(); ++i) {
    const auto key = std::make_pair(p.vars.at("topicid7_a")[i], p.vars.at("topicid7_b")[i]);
    if (key.second == key.first * 10) {  // an original row
      EXPECT_EQ(p.labels[i], key.first >= 3 && key.first <= 9 ? 1 : 0) << key.first;
      ++seen[key];
    }
  }
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k.first;
}

TEST_F(Logistic, EqualClassesAreLabelledInReadOrder) {
  const Columns cols = {{"t", {1, 9, 2, 8, 3, 7, 4, 6, 5, 10}}};
  const auto [text, status] = formatforlogistic(dataset(cols), "t=5.5,n", 7, "", {"t"});
  ASSERT_EQ(status, 1);
  const Parsed p = parse(text);
  EXPECT_EQ(p.labels, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(p.vars.at("topicid7_t"), (std::vector<double>{1, 9, 2, 8, 3, 7, 4, 6, 5, 10}));
}

TEST_F(Logistic, RefusalsGiveStatusZeroAndTheClassNameOnly) {
  struct Refusal {
    std::string what;
    Columns cols;
    std::string logic;
    std::vector<std::string> names;
    std::string line;
  };
  const std::vector<Refusal> cases = {
      {"names matching nothing",
       {{"t", {1, 2, 3}}},
       "other=1,2:classification_name=hot",
       {"t"},
       "ERROR [Training dataset is empty]"},
      {"three names for two variables",
       {{"t", {1, 2, 3}}, {"u", {3, 4, 5}}},
       "t=1,2:classification_name=hot",
       {"t", "u", "v"},
       "WARN [Independent variable count does not match user model Data Count= 2 User model "
       "count= 3]"},
      {"independents of unequal length",
       {{"t", {1, 2, 3}}, {"u", {3, 4}}},
       "t=1,2:classification_name=hot",
       {"t", "u"},
       "ERROR [parselogisticfortraining Variables hold different numbers of values]"},
      {"infinite bound",
       {{"t", {1, 2, 3}}},
       "t=1,inf:classification_name=hot",
       {"t"},
       "ERROR [formatforlogistic Bound is not a finite number: t=1,inf]"},
      {"not-a-number bound",
       {{"t", {1, 2, 3}}},
       "classification_name=hot:t=nan,4",
       {"t"},
       "ERROR [formatforlogistic Bound is not a finite number: t=nan,4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.take();
    const std::string in = dataset(c.cols);
    const auto [text, status] = formatforlogistic(in, c.logic, 7, "", c.names);
    EXPECT_EQ(status, 0);
    std::string expected = in;
    expected.replace(expected.find("__placeholder"), 13, "hot");
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(log_.contains(c.line)) << log_.text();
  }
}

TEST_F(Logistic, OddInputNeverBreaksTheDataset) {
  const Columns cols = {{"t", {1, 2, 3, 4}}};
  const std::vector<std::pair<std::string, std::string>> logics = {
      {"no equals sign", "temperature"},
      {"two equals signs", "t=1=2"},
      {"empty parts", "::=:t=:=5,6::"},
      {"bounds that are words", "t=low,high"},
      {"quote in the class name", "t=2,3:classification_name=a\"b\\c"},
      {"a megabyte of parts", std::string(1 << 20, ':') + "t=2,3"},
  };
  for (const auto& [what, logic] : logics) {
    SCOPED_TRACE(what);
    const auto [text, status] = formatforlogistic(dataset(cols), logic, 7, "0", {"t"});
    EXPECT_TRUE(json::is_valid(text)) << text.substr(0, 200);
  }
  // Words read as 0: t=low,high bounds [0, 0], every value outside.
  const auto [text, status] = formatforlogistic(dataset(cols), "t=low,high", 7, "0", {"t"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(count_ones(parse(text).labels), 154u);
  // Not JSON at all: nothing to label.
  EXPECT_EQ(formatforlogistic("not json", "t=1,2", 7, "0", {"t"}).second, 0);
  // The first bounded variable without values: no labels, no rows added.
  const auto empty = formatforlogistic(dataset({{"t", {}}}), "t=1,2", 7, "", {"t"});
  EXPECT_EQ(empty.second, 1);
  EXPECT_TRUE(parse(empty.first).labels.empty());
}

}  // namespace
}  // namespace tarvo::training
