// The partition consumer against cluster S.
#include "kafka/kafkaconsumer/partition_consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kafka/handle_source.hpp"
#include "kafka/kafkaconsumer/interrupt.hpp"
#include "streams/window.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/vanishing_relay.hpp"

namespace tarvo::streams {
namespace {

using ::testing::HasSubstr;
using testutil::produce;

class PartitionConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    topic_ = tarvo::test::unique_prefix("pc");
    tarvo::test::create_topic(topic_, 2);
    auto lease = kafka::kafka_handles().acquire(tarvo::test::kafka_plain().bootstrap, {});
    ASSERT_TRUE(lease.has_value()) << lease.error();
    lease_ = std::move(*lease);
  }

  kafka::StartconsumerArgs args(std::int64_t offset, std::int64_t smainoffset, int partition = 0) {
    kafka::StartconsumerArgs a;
    a.master = lease_.get();
    a.topic = topic_;
    a.partition = partition;
    a.offset = offset;
    a.smainoffset = smainoffset;
    a.consumerid = "StreamConsumer";
    a.formattype = 0;
    a.TARVODEBUG = "0";
    a.kafkacluster = tarvo::test::kafka_plain().bootstrap;
    return a;
  }

  std::vector<std::string> records(int n, int from = 0) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; i++)
      v.push_back(R"({"Topic":")" + topic_ + R"(","n":)" + std::to_string(i) + R"(,"Unixtime":)" +
                  std::to_string(1000 + i) + "}");
    return v;
  }

  // The "n" of every record of a read text, in order.
  static std::vector<int> ns(const std::string& text) {
    std::vector<int> out;
    if (text.empty()) return out;
    auto doc = nlohmann::json::parse("[" + text.substr(0, text.size() - 1) + "]");
    for (const auto& r : doc) out.push_back(r.value("n", -1));
    return out;
  }

  std::string topic_;
  kafka::HandleLease lease_;
};

TEST_F(PartitionConsumer, ReadsExactlyTheWindowWithTails) {
  produce(topic_, 0, records(20));
  const auto r = kafka::Startconsumer(args(9, 19));
  EXPECT_EQ(ns(r.text), (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(r.lastoffset, 19);
  EXPECT_TRUE(r.received);
  EXPECT_TRUE(r.error.empty());
  const auto first = nlohmann::json::parse(r.text.substr(0, r.text.find("},") + 1));
  EXPECT_EQ(first["Offset"], 9);
  EXPECT_EQ(first["Partition"], 0);
  EXPECT_EQ(first["Consumerid"], "StreamConsumer");
  EXPECT_TRUE(first.contains("Generated"));
}

TEST_F(PartitionConsumer, WindowEndsAtTheNewestMessage) {
  // The window [0, 5] of a partition whose newest message is 4 (start 0
  // keeps L as the last offset): the read ends at the partition's end.
  produce(topic_, 0, records(5));
  const auto r = kafka::Startconsumer(args(0, 5));
  EXPECT_EQ(ns(r.text), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r.lastoffset, 4);
}

TEST_F(PartitionConsumer, SingleMessageAtOffsetZeroIsDelivered) {
  produce(topic_, 1, records(1));
  const auto r = kafka::Startconsumer(args(0, 0, 1));
  EXPECT_EQ(ns(r.text), std::vector<int>{0});
  EXPECT_EQ(r.lastoffset, 0);
  EXPECT_TRUE(r.received);
}

TEST_F(PartitionConsumer, ReadsThatCannotStart) {
  produce(topic_, 0, records(3));
  struct C {
    const char* name;
    kafka::StartconsumerArgs a;
  };
  auto missing_topic = args(0, 2);
  missing_topic.topic = topic_ + "_missing";
  std::vector<C> cases = {{"negative offset", args(-1, 2)},
                          {"negative partition", args(0, 2, -1)},
                          {"partition that does not exist", args(0, 2, 7)},
                          {"topic that does not exist", missing_topic}};
  for (auto& c : cases) {
    const auto r = kafka::Startconsumer(c.a);
    EXPECT_EQ(r.text, "") << c.name;
    EXPECT_FALSE(r.received) << c.name;
    EXPECT_EQ(r.lastoffset, c.a.offset) << c.name;
  }
}

TEST_F(PartitionConsumer, StartBelowTheOldestOffsetProbesForward) {
  produce(topic_, 0, records(10));
  testutil::delete_below(topic_, 0, 6);
  const auto r = kafka::Startconsumer(args(2, 9));
  EXPECT_EQ(ns(r.text), (std::vector<int>{6, 7, 8, 9}));
}

// A range the caller has just asked on the same handle is what the start
// probe goes by (no second question): an oldest offset of 6 there moves the
// start to 6, as a deletion below 6 would.
TEST_F(PartitionConsumer, TheStartProbeFollowsTheRangeTheCallerAsked) {
  produce(topic_, 0, records(10));
  struct C {
    const char* name;
    std::optional<kafka::OffsetRange> known;
    std::vector<int> want;
  };
  const std::vector<C> cases = {
      {"asked by the probe", std::nullopt, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"known, as the broker has it", kafka::OffsetRange{0, 10}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"known, oldest offset 6", kafka::OffsetRange{6, 10}, {6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    auto a = args(2, 9);
    a.known_range = c.known;
    EXPECT_EQ(ns(kafka::Startconsumer(a).text), c.want) << c.name;
  }
}

TEST_F(PartitionConsumer, AccumulationWindowAndRowCap) {
  produce(topic_, 0, records(20));
  auto a = args(10, 19);
  a.MAXCONSUMEMESSAGES = "3";
  // Offsets 16..19 are within 3 of the last offset; nothing older is gathered.
  EXPECT_EQ(ns(kafka::Startconsumer(a).text), (std::vector<int>{16, 17, 18, 19}));
  // The caller label "consumefromtopic" caps the rows at MAXCONSUMEMESSAGES.
  a.comingfrom = "consumefromtopic";
  EXPECT_EQ(ns(kafka::Startconsumer(a).text), (std::vector<int>{17, 18, 19}));
  a.comingfrom = "tarvokolptraining";
  a.MAXTRAININGROWS = "2";
  EXPECT_EQ(ns(kafka::Startconsumer(a).text), (std::vector<int>{18, 19}));
}

TEST_F(PartitionConsumer, BadMessagesAreSkippedAndTheRestIsRead) {
  std::vector<std::string> values = records(2);
  values.push_back("not json at all");
  values.push_back("");
  values.push_back(std::string(900000, 'x'));
  values.push_back(R"({"Topic":")" + topic_ + R"(","n":5,"big":")" + std::string(500000, 'y') +
                   "\"}");
  values.push_back(records(1, 6)[0]);
  produce(topic_, 0, values);
  const auto r = kafka::Startconsumer(args(0, 6));
  EXPECT_EQ(ns(r.text), (std::vector<int>{0, 1, 5, 6}));
  EXPECT_EQ(r.lastoffset, 6);
  EXPECT_THAT(r.text, HasSubstr(std::string(500000, 'y')));
}

TEST_F(PartitionConsumer, BrokerMigrationHandsOverEveryValueInOrder) {
  std::vector<std::string> values = {"plain text one", R"({"a":1})", "",
                                     "three---",       "four>>>",    R"({"e":5})"};
  produce(topic_, 0, values);
  kafka::BrokerChannel channel(2);
  kafka::Brokerconfigto to;
  to.Kafkacluster = "target:9092";
  to.Totalrecords = 5;
  to.Filter = "orders:0:1";
  auto a = args(0, 5);
  a.comingfrom = "brokermigration";
  a.formattype = -999;
  a.topicreads = &channel;
  a.mbto = &to;
  auto running = std::async(std::launch::async, [&] { return kafka::Startconsumer(a); });
  std::vector<kafka::Brokersname> got;
  while (got.size() < values.size()) {
    kafka::Brokersname rec;
    // The reader waits while the channel is full; the copy drains it slowly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (channel.pop(rec, 20000))
      got.push_back(std::move(rec));
    else
      break;
  }
  running.get();
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Msg, values[i]);
    EXPECT_EQ(got[i].Fromoffset, static_cast<std::int64_t>(i));
    EXPECT_EQ(got[i].ConsumptionCount, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(got[i].Checksum, kafka::sha1_hex(values[i]));
    EXPECT_EQ(got[i].Brokerto, "target:9092");
    // The pair's settings travel with every message.
    EXPECT_EQ(got[i].Totalrecords, 5);
    EXPECT_EQ(got[i].Filter, "orders:0:1");
    EXPECT_EQ(got[i].Topic, topic_);
  }
  EXPECT_EQ(kafka::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(PartitionConsumer, BrokerMigrationLastJsonReturnsTheLastValue) {
  produce(topic_, 0, {R"({"a":1})", R"({"a":2})", R"({"a":3})"});
  auto a = args(0, 2);
  a.comingfrom = "brokermigrationlastjson";
  a.formattype = -999;
  EXPECT_EQ(kafka::Startconsumer(a).text, R"({"a":3})");
}

TEST_F(PartitionConsumer, AnInterruptEndsTheReadWithWhatItHas) {
  produce(topic_, 0, records(3));
  // The window reaches far beyond the data, so the read would wait for more.
  auto running = std::async(std::launch::async, [&] { return kafka::Startconsumer(args(0, 50)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (kafka::active_interrupt_scopes() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  kill(getpid(), SIGINT);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto r = running.get();
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(ns(r.text), (std::vector<int>{0, 1, 2}));
}

// Without a read in progress an interrupt does what it would do without the
// reads' handler: whatever the disposition in force before the first read
// says. The test program inherits that disposition from whoever started it
// (a command started with "&" from a script gets interrupts ignored), so each
// case sets the one it is about in its own child before the first read.
void interrupt_disposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
}

TEST(PartitionConsumerInterrupt, WithoutAReadAnInterruptEndsTheProcess) {
  EXPECT_EXIT(
      {
        interrupt_disposition(SIG_DFL);
        { kafka::InterruptScope scope; }
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // Interrupts ignored before the first read stay ignored once no read runs.
  EXPECT_EXIT(
      {
        interrupt_disposition(SIG_IGN);
        { kafka::InterruptScope scope; }
        kill(getpid(), SIGINT);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PartitionConsumer, ReadsEndAfterTenIdlePollsEvenWithMessages) {
  produce(topic_, 0, records(3));
  const auto started = std::chrono::steady_clock::now();
  const auto r = kafka::Startconsumer(args(0, 50));
  EXPECT_EQ(ns(r.text), (std::vector<int>{0, 1, 2}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

}  // namespace
}  // namespace tarvo::streams

namespace tarvo::streams {
namespace {

TEST(PartitionConsumerBroker, ABrokerThatDisappearsMidReadEndsTheReadWithAnError) {
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  const std::string topic = tarvo::test::unique_prefix("gone");
  tarvo::test::create_topic(topic, 1);
  testutil::produce(topic, 0, {R"({"n":0})", R"({"n":1})", R"({"n":2})"});

  tarvo::test::VanishingRelay relay(std::stoi(brokers.substr(brokers.rfind(':') + 1)));
  relay.install();
  const auto alive_before = kafka::kafka_handles().handles_lent();
  {
    auto lease = kafka::kafka_handles().acquire(brokers, {});
    ASSERT_TRUE(lease.has_value());
    kafka::StartconsumerArgs a;
    a.master = lease->get();
    a.topic = topic;
    a.offset = 0;
    a.smainoffset = 50;  // beyond the data: the read waits for more
    a.consumerid = "StreamConsumer";
    a.FILTER = "any";
    a.TARVODEBUG = "0";
    a.kafkacluster = brokers;
    auto running = std::async(std::launch::async, [&] { return kafka::Startconsumer(a); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (kafka::active_interrupt_scopes() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    relay.vanish();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto r = running.get();
    EXPECT_THAT(r.error, HasSubstr("all brokers are down"));
    EXPECT_THAT(r.text, HasSubstr(R"("n":2)"));  // what was read before stays
  }
  relay.uninstall();
  EXPECT_EQ(kafka::kafka_handles().handles_lent(), alive_before);
}

}  // namespace
}  // namespace tarvo::streams

namespace tarvo::streams {
namespace {

int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A reused handle reads each window whole and nothing else: the messages its
// last read fetched beyond that read's end never leak into the next one, on
// the same partition from an earlier offset or on another partition. Handles
// go back to the idle list and serve the next read; left idle, they and the
// thread that reaps them go away.
class PartitionConsumerReuse : public PartitionConsumer {};

TEST_F(PartitionConsumerReuse, ReusedHandlesReadEachWindowWholeAndLeaveWhenIdle) {
  produce(topic_, 0, records(30));
  produce(topic_, 1, records(10, 100));
  const int threads_before = thread_count();
  {
    kafka::KafkaHandles source;
    source.set_reuse(true, 4, std::chrono::milliseconds(400));
    struct Window {
      int partition;
      std::int64_t from, to;
      std::vector<int> want;
    };
    auto range = [](int a, int b) {
      std::vector<int> v;
      for (int i = a; i <= b; i++) v.push_back(i);
      return v;
    };
    const std::vector<Window> windows = {{0, 20, 29, range(20, 29)}, {0, 0, 9, range(0, 9)},
                                         {1, 0, 9, range(100, 109)}, {0, 5, 25, range(5, 25)},
                                         {1, 7, 9, range(107, 109)}, {0, 29, 29, {29}}};
    for (int round = 0; round < 3; round++)
      for (const auto& w : windows) {
        auto lease = source.acquire(tarvo::test::kafka_plain().bootstrap, {});
        ASSERT_TRUE(lease.has_value()) << lease.error();
        auto a = args(w.from, w.to, w.partition);
        a.master = lease->get();
        const auto r = kafka::Startconsumer(a);
        EXPECT_EQ(ns(r.text), w.want) << "partition " << w.partition << " from " << w.from;
      }
    EXPECT_EQ(source.handles_made(), 1u);
    EXPECT_EQ(source.handles_lent(), 0u);
    EXPECT_EQ(source.handles_idle(), 1u);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((source.handles_idle() > 0 || thread_count() > threads_before) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.handles_idle(), 0u);
    EXPECT_LE(thread_count(), threads_before);

    // Handles made under a connection hook serve that read only.
    source.set_conf_hook_for_testing([](rd_kafka_conf_t*) {});
    {
      auto lease = source.acquire(tarvo::test::kafka_plain().bootstrap, {});
      ASSERT_TRUE(lease.has_value());
    }
    EXPECT_EQ(source.handles_idle(), 0u);
    source.set_conf_hook_for_testing(nullptr);
  }
}

// Leases and returns from many threads while the reaper keeps starting and
// ending (handles live a millisecond when idle, two at most are kept): every
// lease is served, nothing is left lent, and the source ends cleanly.
TEST(HandleSourceChurn, ReaperStartsAndEndsUnderConcurrentLeases) {
  kafka::KafkaHandles source;
  source.set_reuse(true, 2, std::chrono::milliseconds(1));
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto lease = source.acquire(tarvo::test::kafka_plain().bootstrap, {});
        if (lease && lease->get() != nullptr) served++;
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 8 * 200);
  EXPECT_EQ(source.handles_lent(), 0u);
  EXPECT_LE(source.handles_idle(), 2u);
}

TEST(PartitionConsumerBadInput, AThousandBadReadsLeaveNothingBehind) {
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  const std::string topic = tarvo::test::unique_prefix("bad");
  tarvo::test::create_topic(topic, 2);
  testutil::produce(topic, 0, {R"({"n":0})", "not json", "", R"({"n":3})"});
  const int threads_before = thread_count();
  const auto handles_before = kafka::kafka_handles().handles_lent();
  {
    auto lease = kafka::kafka_handles().acquire(brokers, {});
    ASSERT_TRUE(lease.has_value());
    for (int i = 0; i < 1000; i++) {
      kafka::StartconsumerArgs a;
      a.master = lease->get();
      a.TARVODEBUG = "0";
      a.kafkacluster = brokers;
      a.topic = topic;
      a.consumerid = "StreamConsumer";
      a.FILTER = "f";
      // Every hundredth read is a real one over the bad messages; the others
      // cannot start: unknown topic, no such partition, offsets out of range.
      const bool real = i % 100 == 99;
      switch (real ? 3 : i % 3) {
        case 0:
          a.topic = topic + "_missing";
          a.smainoffset = 10;
          break;
        case 1:
          a.partition = 9;
          a.smainoffset = 10;
          break;
        case 2:
          a.offset = 5000;
          a.smainoffset = 5010;
          break;
        default:
          a.offset = 0;
          a.smainoffset = 3;
          break;
      }
      const auto r = kafka::Startconsumer(a);
      if (real) {
        ASSERT_EQ(r.lastoffset, 3);
        ASSERT_THAT(r.text, HasSubstr(R"("n":3)"));
      } else {
        ASSERT_EQ(r.text, "");
      }
    }
  }
  // Each read through the per-partition task makes and closes its own handle.
  for (int i = 0; i < 50; i++) {
    PartitionReadRequest req;
    req.numpartitions = 2;
    req.maxrows = 10;
    req.kafkacluster = brokers;
    req.topic = i % 2 ? topic : topic + "_missing";
    req.consumerid = "StreamConsumer";
    req.filter = "f";
    ReadSettings s;
    s.TARVODEBUG = "0";
    const auto out = getconsumelinuxchanneldata(req, s);
    ASSERT_EQ(out.delivered, i % 2 == 1);
  }
  EXPECT_EQ(kafka::kafka_handles().handles_lent(), handles_before);
  // librdkafka's threads end with their handles.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(thread_count(), threads_before);
}

}  // namespace
}  // namespace tarvo::streams
