// A real window on cluster S: value records written with /producetotopic over
// loopback HTTP, read back with the training read of the window reader, wrapped
// as the training run wraps it, and built into a dataset byte for byte.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "streams/endpoints.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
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
  TrainingRequest req;
  req.myjson = input;
  req.dependentvariable = "topicid7_y";
  req.independentvariables = "topicid7_a,topicid7_b";
  req.consumer = "StreamConsumer";
  req.producer = "StreamProducer";
  req.hostport = cluster;
  req.consumefrom = main;
  req.topicid = 7;
  req.partition = -1;
  const auto out = parsejsonfortraining(req);
  ASSERT_TRUE(out.has_value()) << out.error() << "\n" << input;
  EXPECT_TRUE(test::matches_golden("training", "real_window_topicid7.json", out->dataset,
                                   {test::normalise::pattern(cluster, "<cluster>")}));
  EXPECT_EQ(out->identifier, "plant-7");
}

}  // namespace
}  // namespace tarvo::training
