// The JSON pass-through of /producetotopic while the broker is down: no
// message taken is lost silently, and the process keeps its threads.
//
// These tests stop and restart a broker, so they run one of their own
// (tests/support/local_kafka.sh), never cluster S.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/local_kafka.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"

namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "user-token-for-pass-through";

using tarvo::test::local_kafka;

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

tarvo::kafka::ProducerPtr open_producer(const std::string& bootstrap,
                                        tarvo::kafka::ProducerKind kind,
                                        tarvo::kafka::KafkaProperties extra = {}) {
  extra.emplace("log_level", "0");
  auto p = tarvo::kafka::KafkaProducer::open({bootstrap}, extra, kind, false);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? *p : nullptr;
}

class PassThrough : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<tarvo::test::OwnBroker>();
    bootstrap_ = broker_->bootstrap();
  }
  static void TearDownTestSuite() { broker_.reset(); }
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", bootstrap_);
    tarvo::http::unbind_all_routes_for_testing();
    std::ofstream(dir_.path() / "user.tok") << kToken;
    broker_->start();  // a test before may have left it down
    tarvo::streams::register_streams_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::kafka::set_main_producers({});
    tarvo::core::reset_settings_for_testing();
  }
  // A topic on the local broker.
  std::string make_topic(const std::string& hint) {
    std::string t = tarvo::test::unique_prefix(hint);
    tarvo::test::create_topic(t, 1, {}, bootstrap_);
    return t;
  }
  void use_producers(tarvo::kafka::ProducerPtr sync, tarvo::kafka::ProducerPtr async) {
    tarvo::kafka::MainProducers mp;
    mp.Mainproducersync = sync;
    mp.Mainproducerconn0 = std::move(sync);
    mp.Mainproducerconn0a = std::move(async);
    tarvo::kafka::set_main_producers(std::move(mp));
  }
  // A topic on the local broker and the producers the requests use, the
  // async one with `async_extra`; one message is passed through and read
  // back first, so the producers know the topic before the broker goes.
  std::string ready_topic(const std::string& hint, tarvo::kafka::KafkaProperties async_extra = {}) {
    const std::string topic = make_topic(hint);
    auto sync = open_producer(bootstrap_, tarvo::kafka::ProducerKind::Sync);
    auto async =
        open_producer(bootstrap_, tarvo::kafka::ProducerKind::Async, std::move(async_extra));
    EXPECT_TRUE(sync && async);
    use_producers(sync, async);
    EXPECT_EQ(pass(topic, "{\"n\":-1}")->body, "");
    EXPECT_EQ(tarvo::test::read_topic(topic, 1, 20s, bootstrap_).size(), 1u);
    return topic;
  }
  httplib::Result pass(const std::string& topic, const std::string& object) {
    return http_.client(30).Post("/producetotopic", httplib::Params{{"topic", topic},
                                                                    {"producerid", "p"},
                                                                    {"externalprediction", object},
                                                                    {"tarvotoken", kToken}});
  }
  void stop_broker() { broker_->stop(); }
  void start_broker() { broker_->start(); }

  static inline std::unique_ptr<tarvo::test::OwnBroker> broker_;
  static inline std::string bootstrap_;
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

// 3,000 calls while the broker is down, then it comes back: every message is
// on the topic, and no call started a thread of its own.
TEST_F(PassThrough, MessagesTakenWhileTheBrokerIsDownArriveAfterItsRestart) {
  const std::string topic = ready_topic("restart");
  ASSERT_FALSE(HasFailure());

  stop_broker();
  const int threads_before = thread_count();
  int most_threads = threads_before;
  constexpr int kCalls = 3000;
  {
    tarvo::test::LogCapture log;  // the client's complaints about the lost broker
    for (int i = 0; i < kCalls; ++i) {
      auto r = pass(topic, "{\"n\":" + std::to_string(i) + "}");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      ASSERT_EQ(r->body, "") << i;
      if (i % 100 == 0) most_threads = std::max(most_threads, thread_count());
    }
    start_broker();
    auto read = tarvo::test::read_topic(topic, kCalls + 1, 90s, bootstrap_);
    std::set<std::string> values;
    for (const auto& m : read) values.insert(m.value);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kCalls + 1));
    EXPECT_FALSE(log.contains("producetotopic Cannot write")) << log.text().substr(0, 2000);
  }
  // The loopback server keeps a few idle connection threads; nothing per message.
  EXPECT_LT(most_threads - threads_before, 40);
}

// With the broker gone longer than the delivery time-out, each lost message
// gets exactly one ERROR line and none is reported written.
TEST_F(PassThrough, EachLostMessageGetsOneErrorLine) {
  const std::string topic = ready_topic("lost", {{"message.timeout.ms", "3000"}});
  ASSERT_FALSE(HasFailure());

  stop_broker();
  tarvo::test::LogCapture log;
  constexpr int kLost = 25;
  for (int i = 0; i < kLost; ++i)
    EXPECT_EQ(pass(topic, "{\"lost\":" + std::to_string(i) + "}")->body, "");
  // Wait for the delivery reports (the time-out is 3 s).
  auto end = std::chrono::steady_clock::now() + 30s;
  auto count = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines())
      if (l.find("ERROR [producetotopic Cannot write to - ") != std::string::npos) ++n;
    return n;
  };
  while (count() < kLost && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(), static_cast<std::size_t>(kLost)) << log.text().substr(0, 3000);
  for (int i = 0; i < kLost; ++i)
    EXPECT_TRUE(log.contains("Value_Written={\"lost\":" + std::to_string(i) + "} - ")) << i;
  EXPECT_FALSE(log.contains("Successful Attempt"));
  start_broker();
}

// A full client queue is refused in the reply at once instead of being taken
// and then lost.
TEST_F(PassThrough, FullQueueIsRefusedInTheReply) {
  const std::string topic = ready_topic("full", {{"queue.buffering.max.messages", "5"}});
  ASSERT_FALSE(HasFailure());

  stop_broker();
  std::size_t taken = 0, refused = 0;
  {
    tarvo::test::LogCapture log;
    for (int i = 0; i < 12; ++i) {
      auto r = pass(topic, "{\"q\":" + std::to_string(i) + "}");
      ASSERT_TRUE(r);
      if (r->body.empty())
        ++taken;
      else if (r->body == "{\"ERROR\":\"Local: Queue full\"}")
        ++refused;
      else
        ADD_FAILURE() << r->body;
    }
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(refused, 7u);
    start_broker();
    // What was taken arrives.
    EXPECT_EQ(tarvo::test::read_topic(topic, 1 + taken, 60s, bootstrap_).size(), 1 + taken);
  }
}

}  // namespace
