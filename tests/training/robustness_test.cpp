#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algoutils/randomness.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"
#include "training/logistic.hpp"

namespace tarvo::training {
namespace {

std::string window_with(int n, const std::vector<std::string>& names) {
  std::string records;
  for (const auto& name : names) {
    for (int i = 0; i < n; ++i) {
      if (!records.empty()) records += ',';
      records += "{\"Topic\":" + json::quote(name) +
                 ",\"hyperprediction\":" + std::to_string(i * 1.5 + name.size()) + "}";
    }
  }
  return "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + records + "]}}]]}";
}

TrainingRequest request(std::string myjson) {
  TrainingRequest r;
  r.myjson = std::move(myjson);
  r.dependentvariable = "y";
  r.independentvariables = "a,b";
  r.consumer = "c";
  r.producer = "p";
  r.hostport = "h";
  r.consumefrom = "from";
  r.topicid = 3;
  return r;
}

TEST(TrainingRobustness, BadInputGivesTheErrorOrAValidDataset) {
  core::set_setting("MAXTRAININGROWS", "abc");  // not a number: no generated values
  const auto base = parsejsonfortraining(request(window_with(6, {"y", "a", "b"})));
  ASSERT_TRUE(base) << base.error();
  EXPECT_NE(base->dataset.find("\"rows\":6"), std::string::npos);
  EXPECT_EQ(base->dataset.find("\"rows\":7"), std::string::npos);
  core::set_setting("MAXTRAININGROWS", "");

  std::string deep(json::kMaxDepth + 10, '[');
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "null",
      "\"text\"",
      "{\"TopicReads\":" + deep + "}",
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[{\"Topic\":\"y\xff\xfe\","
      "\"hyperprediction\":\"\xc3\x28\"}]}}]]}",
      "{\"TopicReads\":[[1e400]]}",
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[{\"Topic\":\"a\\u0001\","
      "\"hyperprediction\":1}]}}]]}",
  };
  for (const auto& in : inputs) {
    for (int array = 0; array < 2; ++array) {
      const auto out =
          array ? parsejsonfortrainingarray(request(in)) : parsejsonfortraining(request(in));
      if (out) {
        EXPECT_TRUE(json::is_valid(out->dataset)) << in.substr(0, 80);
      } else {
        EXPECT_EQ(out.error().rfind("ERROR:", 0), 0u) << out.error();
      }
    }
    const auto peer = parsejsonforanomaly(in, "a", "c", "p", "h", "k");
    if (peer) {
      EXPECT_TRUE(json::is_valid(*peer)) << in.substr(0, 80);
    }
    const auto block = parsejsonfortrainingrealign(in, "y", "a", "c", "p", "h", 5, 0);
    if (block) {
      EXPECT_TRUE(json::is_valid(*block)) << in.substr(0, 80);
    }
  }

  // Names with control characters are escaped, not copied raw.
  auto r = request(window_with(6, {"y", "a\n", "b\t"}));
  r.independentvariables = "a\n,b\t";
  const auto ctl = parsejsonfortraining(r);
  ASSERT_TRUE(ctl) << ctl.error();
  EXPECT_TRUE(json::is_valid(ctl->dataset));
  EXPECT_NE(ctl->dataset.find("\"Independentvariable\":\"a\\n\""), std::string::npos);
}

// A window of about 100 MB: the builders read it whole and answer with a
// dataset or an error, never a crash. (Its time and peak memory are in the
// benchmark.)
TEST(TrainingRobustness, HundredMegabyteWindow) {
  core::set_setting("MAXTRAININGROWS", "");
  const std::string note(900, 'x');
  std::string records;
  records.reserve(105u << 20);
  const std::vector<std::string> names = {"y", "a", "b"};
  for (int i = 0; records.size() < (100u << 20); ++i) {
    if (!records.empty()) records += ',';
    records += "{\"Topic\":\"" + names[i % 3] + "\",\"Note\":\"" + note +
               "\",\"hyperprediction\":" + std::to_string(i % 97) + "}";
  }
  const std::string window =
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + records + "]}}]]}";
  records.clear();
  records.shrink_to_fit();
  const auto plain = parsejsonfortraining(request(window));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(json::is_valid(plain->dataset));
  EXPECT_EQ(plain->dataset.rfind("{\"RowsAlignedData\":[ {", 0), 0u);
  // Plain records hold no "Row": the array builder finds no values.
  const auto array = parsejsonfortrainingarray(request(window));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(),
            "ERROR:Dependent variable not found, or independent variables are missing");
}

TEST(TrainingRobustness, ErrorLinesAreShippedWarnLinesAreNot) {
  std::mutex m;
  std::vector<std::string> shipped;
  core::install_log_shipper([&](const std::string& topic, const std::string& record) {
    std::lock_guard lock(m);
    shipped.push_back(topic + " " + record);
  });
  core::set_setting("LOGSTREAMTOPIC", "training-logs");
  auto r = request(window_with(4, {"y", "a", "b"}));
  const auto out = parsejsonfortraining(r);
  ASSERT_FALSE(out);
  // A string value prints a WARN line, which stays local.
  r.myjson = window_with(6, {"y", "a", "b"});
  r.myjson.insert(r.myjson.find("]}}]]}"), ",{\"Topic\":\"a\",\"hyperprediction\":\"word\"}");
  ASSERT_TRUE(parsejsonfortraining(r));
  core::wait_log_tasks_for_testing();
  core::set_setting("LOGSTREAMTOPIC", "");
  core::install_log_shipper(nullptr);
  std::lock_guard lock(m);
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].rfind("training-logs ", 0), 0u);
  EXPECT_NE(shipped[0].find("Minimum rows must be greater or equal to 5.  Current rows=4"),
            std::string::npos)
      << shipped[0];
}

TEST(TrainingRobustness, ConcurrentBuildersShareTheGenerator) {
  core::set_setting("MAXTRAININGROWS", "40");
  const std::string w = window_with(10, {"y", "a", "b"});
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto out = parsejsonfortraining(request(w));
        if (out && json::is_valid(out->dataset)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  core::set_setting("MAXTRAININGROWS", "");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 20);
}

// Builders topping streams up and logistic balancings draw from the one
// generator at the same time (run under the ThreadSanitizer build too).
TEST(TrainingRobustness, BalancingAndTopUpsAtOnce) {
  core::set_setting("MAXTRAININGROWS", "40");
  const std::string w = window_with(10, {"y", "a", "b"});
  std::string labelled =
      "{\"RowsAlignedData\":[ {\"TrainingData\":[{\"Dependentvariable\":\"__placeholder\","
      "\"rows\":0,\"Values\":[]},{\"Independentvariable\":\"topicid3_a\",\"rows\":6,"
      "\"Values\":[1,2,3,4,5,6]}]}]}";
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          const auto out = parsejsonfortraining(request(w));
          if (out && json::is_valid(out->dataset)) ++ok[t];
        } else {
          const auto [text, status] = formatforlogistic(labelled, "a=2,4", 3, "0", {"a"});
          if (status == 1 && json::is_valid(text)) ++ok[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  core::set_setting("MAXTRAININGROWS", "");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 10);
}

}  // namespace
}  // namespace tarvo::training
