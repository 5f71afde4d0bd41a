// A real window on cluster S: value records written with /producetotopic over
// loopback HTTP, read back with the training read of the window reader, wrapped
// as the training run wraps it, and built into a dataset byte for byte.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "training/builder_input.hpp"
#include "training/dataset.hpp"

namespace tarvo::training {
namespace {

constexpr const char* kToken = "user-token-for-training-window";

class RealWindow : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    streams::register_streams_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
};

// Topic id 7's request over a read window: dependent topicid7_y, the
// stream consumer and producer, every partition of `topic`.
TrainingRequest topicid7_request(const std::string& window, const std::string& independents,
                                 const std::string& cluster, const std::string& topic) {
  TrainingRequest req;
  req.myjson = window;
  req.dependentvariable = "topicid7_y";
  req.independentvariables = independents;
  req.consumer = "StreamConsumer";
  req.producer = "StreamProducer";
  req.hostport = cluster;
  req.consumefrom = topic;
  req.topicid = 7;
  req.partition = -1;
  return req;
}

TEST_F(RealWindow, ValueRecordsOfTopicId7BuildTheDatasetByteForByte) {
  const std::string main = test::unique_prefix("trainwin");
  test::create_topic(main, 1);
  const char* y[] = {"1", "2.5", "4", "3.25", "6", "5.5", "8", "7.75"};
  const char* a[] = {"10", "11", "13", "12", "15", "14", "17", "16.5"};
  const char* b[] = {"-1", "-2", "-3.5", "-3", "-5", "-4", "-7", "-6.25"};
  for (int i = 0; i < 8; ++i) {
    auto r = http_.client(40).Post(
        "/producetotopic",
        httplib::Params{{"tarvotoken", kToken},
                        {"topic", main},
                        {"producerid", "p7"},
                        {"topicid", "7"},
                        {"identifier", "plant-7"},
                        {"subtopics", "y,a,b"},
                        {"externalprediction", std::string(y[i]) + "," + a[i] + "," + b[i]}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->body, "");
  }
  ASSERT_EQ(test::read_topic(main, 24).size(), 24u);

  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  // The training read: option 6, the independents then the dependent, a
  // window (rollbackoffsets) of the 24 records.
  const auto window =
      streams::consumetopicstream(-1, {main}, cluster, 0, 0, 24, 6, 7, {"a", "b", "y"}, {}, "");
  ASSERT_FALSE(window.text.empty());
  const std::string input =
      builder_input(7, -1, window.text, std::chrono::system_clock::time_point{});

  core::set_setting("MAXTRAININGROWS", "");
  const auto out =
      parsejsonfortraining(topicid7_request(input, "topicid7_a,topicid7_b", cluster, main));
  ASSERT_TRUE(out.has_value()) << out.error() << "\n" << input;
  EXPECT_TRUE(test::matches_golden("training", "real_window_topicid7.json", out->dataset,
                                   {test::normalise::pattern(cluster, "<cluster>")}));
  EXPECT_EQ(out->identifier, "plant-7");
}

// Values and ids that a double cannot hold (neighbouring nanosecond times 2
// apart, an id above 2^53) read from cluster S through the training read:
// the array-form and peer-group datasets keep every digit of every record.
TEST_F(RealWindow, DatasetsOfARealReadKeepEveryDigit) {
  const std::string main = test::unique_prefix("trainexact");
  test::create_topic(main, 1);
  std::vector<std::string> messages;
  for (int i = 0; i < 10; ++i) {
    const std::string t = std::to_string(1797298152773999605LL + 2 * i);
    messages.push_back(
        R"({"Topic":"_array_","Topicid":7,"Identifier":"rec","Unixtime":)" + t +
        R"(,"kafkakey":"k)" + std::to_string(i) +
        R"(","Row":[{"Identifier":9007199254740993,"Topic":"topicid7_y",)"
        R"("hyperprediction":)" +
        std::to_string(i) +
        R"(},{"Identifier":9007199254740993,"Topic":"topicid7_a","hyperprediction":)" + t + "}]}");
    messages.push_back(R"({"Topic":"topicid7_b","Identifier":"dev","Unixtime":)" + t +
                       R"(,"hyperprediction":)" + t + "}");
  }
  streams::testutil::produce(main, 0, messages);
  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  const auto window =
      streams::consumetopicstream(-1, {main}, cluster, 0, 0, 20, 6, 7, {"a", "b", "y"}, {}, "");
  ASSERT_FALSE(window.text.empty());
  const std::string input =
      builder_input(7, -1, window.text, std::chrono::system_clock::time_point{});
  const std::string neighbours = "1797298152773999605,1797298152773999607,1797298152773999609";

  const auto array =
      parsejsonfortrainingarray(topicid7_request(input, "topicid7_a", cluster, main));
  ASSERT_TRUE(array.has_value()) << array.error() << "\n" << input;
  EXPECT_NE(array->dataset.find(neighbours), std::string::npos) << array->dataset;
  EXPECT_EQ(array->identifier, "[9007199254740993]");

  const auto peers = parsejsonforanomaly(input, "topicid7_b", "c", "p", "h", "k");
  ASSERT_TRUE(peers.has_value()) << peers.error();
  EXPECT_NE(peers->find("\"Values\":[" + neighbours + ","), std::string::npos) << *peers;
}

// With LOGSTREAMTOPIC set, each builder's ERROR line reaches the log topic on
// cluster S through the start-up producer; the WARN lines (a string value of
// an independent, an empty dependent row of the array form, a missing
// variable) stay on standard output.
TEST_F(RealWindow, BuilderErrorLinesAreShippedToTheLogTopicWarnLinesAreNot) {
  const std::string logtopic = test::unique_prefix("trainlogs");
  test::create_topic(logtopic, 1);
  core::set_setting("LOGSTREAMTOPIC", logtopic);
  kafka::install_kafka_log_shipper();
  auto record = [](const std::string& name, const std::string& value) {
    return "{\"Topic\":\"" + name + "\",\"hyperprediction\":" + value + "}";
  };
  auto row_record = [](const std::string& y, const std::string& a) {
    return "{\"Row\":[{\"Topic\":\"y\",\"hyperprediction\":" + y +
           "},{\"Topic\":\"a\",\"hyperprediction\":" + a + "}]}";
  };
  auto window = [](const std::vector<std::string>& records) {
    std::string joined;
    for (const auto& r : records) joined += (joined.empty() ? "" : ",") + r;
    return "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + joined + "]}}]]}";
  };
  TrainingRequest req;
  req.dependentvariable = "y";
  req.independentvariables = "a";
  req.consumer = "c";
  req.producer = "p";
  req.hostport = "h";
  req.consumefrom = "from-" + logtopic;
  req.topicid = 3;
  test::LogCapture log;
  // Plain records: four rows each, one string value of the independent.
  req.myjson = window({record("y", "1"), record("y", "2"), record("y", "3"), record("y", "4"),
                       record("a", "1"), record("a", "2"), record("a", "3"), record("a", "4"),
                       record("a", "\"word\"")});
  ASSERT_FALSE(parsejsonfortraining(req));
  // A missing independent (a gated WARN line only).
  req.independentvariables = "absent";
  ASSERT_FALSE(parsejsonfortraining(req));
  req.independentvariables = "a";
  // Array form: nine records, one without the dependent's row.
  std::vector<std::string> rows;
  for (int i = 0; i < 9; ++i)
    rows.push_back(i == 4 ? "{\"Row\":[{\"Topic\":\"a\",\"hyperprediction\":5}]}"
                          : row_record(std::to_string(i), std::to_string(i * 2)));
  req.myjson = window(rows);
  ASSERT_FALSE(parsejsonfortrainingarray(req));
  // Re-alignment and peer group: a number beyond the double range.
  const std::string huge = window({record("y", "1e400")});
  ASSERT_FALSE(parsejsonfortrainingrealign(huge, "y", "a", "c", "p", "h", 5, 0));
  ASSERT_FALSE(parsejsonforanomaly(huge, "y", "c", "p", "h", "k"));
  core::wait_log_tasks_for_testing();
  EXPECT_TRUE(
      log.contains("WARN [parsejsonfortraining - String detected in topic: a - with "
                   "value:word]"))
      << log.text();
  EXPECT_TRUE(log.contains("WARN [parsejsonfortrainingarray - Dependentvariable String detected"))
      << log.text();

  const auto shipped = test::read_topic(logtopic, 5, std::chrono::seconds(5));
  core::set_setting("LOGSTREAMTOPIC", "");
  core::install_log_shipper(nullptr);
  std::vector<std::string> messages;
  for (const auto& m : shipped) messages.push_back(nlohmann::json::parse(m.value).at("MESSAGE"));
  ASSERT_EQ(messages.size(), 4u);
  const std::vector<std::string> want = {
      "ERROR [parsejsonfortraining Cannot parse training data: Minimum rows must be greater or "
      "equal to 5.  Current rows=4, Consume From Topic=from-" +
          logtopic + " Topicid=3]",
      "ERROR [parsejsonfortrainingarray Cannot parse training data: Minimum rows must be greater "
      "or equal to 10.  Current rows=9, Consume From Topic=from-" +
          logtopic + " Topicid=3]",
      "ERROR [parsejsonfortrainingrealign Cannot parse training data ",
      "ERROR [parsejsonforanomaly Cannot parse training data: ",
  };
  // One send per line, so they may arrive in any order.
  for (const auto& w : want) {
    EXPECT_EQ(std::ranges::count_if(
                  messages, [&](const std::string& m) { return m.find(w) != std::string::npos; }),
              1)
        << w;
  }
}

}  // namespace
}  // namespace tarvo::training
