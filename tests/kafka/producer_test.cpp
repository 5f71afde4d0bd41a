// Shared producers, the send helpers and partition counts against cluster S.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/settings.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "kafka/topic_admin.hpp"
#include "kafka/topic_partitions.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/read_topic.hpp"

namespace {

using std::chrono::steady_clock;
using tarvo::kafka::ProducerPair;
using tarvo::kafka::ProducerPtr;
using tarvo::kafka::SendResult;
using tarvo::test::closed_port_address;

std::shared_ptr<tarvo::kafka::KafkaConfig> plain_config() {
  tarvo::kafka::KafkaSecuritySettings s;
  s.onprem = "1";
  return tarvo::kafka::build_kafka_config(s, 0);
}

ProducerPtr open_sync(tarvo::kafka::KafkaConfig& config, int manual = 0) {
  auto p = tarvo::kafka::InitKafkaEventClient(
      tarvo::kafka::split_brokers(tarvo::test::kafka_plain().bootstrap), config, manual);
  if (!p) ADD_FAILURE() << p.error();
  return p ? *p : nullptr;
}

class ProducerTest : public testing::Test {
 protected:
  void SetUp() override { tarvo::core::reset_settings_for_testing(); }
  void TearDown() override {
    tarvo::kafka::set_main_producers({});
    tarvo::kafka::set_startup_kafka_configs(nullptr, nullptr, std::nullopt, std::nullopt);
    tarvo::core::reset_settings_for_testing();
  }
};

TEST_F(ProducerTest, SendHelpersWriteKeyedMessagesThatReadBack) {
  std::string topic = tarvo::test::unique_prefix("send");
  tarvo::test::create_topic(topic, 1);
  auto config = plain_config();
  ProducerPtr p = open_sync(*config);
  ASSERT_TRUE(p);
  SendResult a = tarvo::kafka::Startproducerfast(p, topic, "value-a", "ZEK-a");
  SendResult b = tarvo::kafka::Startproducerfastone(p, {topic, "ZEK-b", "value-b", -1});
  SendResult c = tarvo::kafka::Startproducerfastbroker(p, topic, "value-c", -1, -1, 0);
  for (const auto* r : {&a, &b, &c}) EXPECT_FALSE(r->failed()) << r->error;
  auto read = tarvo::test::read_topic(topic, 3);
  ASSERT_EQ(read.size(), 3u);
  std::map<std::string, std::pair<std::string, std::string>> by_value;  // value -> key, offset
  for (const auto& m : read) by_value[m.value] = {m.key, std::to_string(m.offset)};
  EXPECT_EQ(by_value["value-a"], std::make_pair(std::string("ZEK-a"), a.offset));
  EXPECT_EQ(by_value["value-b"], std::make_pair(std::string("ZEK-b"), b.offset));
  EXPECT_EQ(by_value["value-c"], std::make_pair(std::string(), c.offset));  // no key
  EXPECT_EQ(a.partition, "0");
}

// Without a producer every helper answers no error and "-1", which callers
// must treat as a failed send.
TEST_F(ProducerTest, NoProducerGivesMinusOne) {
  struct {
    const char* name;
    std::function<SendResult()> send;
  } cases[] = {
      {"Startproducerfast", [] { return tarvo::kafka::Startproducerfast(nullptr, "t", "m", "k"); }},
      {"Startproducerfastone",
       [] {
         return tarvo::kafka::Startproducerfastone(nullptr, {"t", "k", "m", -1});
       }},
      {"Startproducerfastbroker",
       [] { return tarvo::kafka::Startproducerfastbroker(nullptr, "t", "m", 1, 1, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::test::start_log_capture();
    SendResult r = c.send();
    std::string out = tarvo::test::stop_log_capture();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.partition, "-1");
    EXPECT_EQ(r.offset, "-1");
    EXPECT_TRUE(r.failed());
    EXPECT_NE(out.find(std::string("ERROR [") + c.name + " Producer not initialized]"),
              std::string::npos)
        << out;
  }
}

// Start-up opens one pair on the configuration of its TLS switch; after the
// async opener both producers refuse messages over 1,000,000 bytes, and a
// request for the other pair finds no producer.
TEST_F(ProducerTest, StartupPairTakesTheAsyncValues) {
  std::string topic = tarvo::test::unique_prefix("pair");
  tarvo::test::create_topic(topic, 1);
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", tarvo::test::kafka_plain().bootstrap);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::test::start_log_capture();
  tarvo::kafka::make_startup_kafka_configs();
  bool opened = tarvo::kafka::open_startup_producers();
  std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(opened) << out;
  auto mp = tarvo::kafka::main_producers();
  ASSERT_TRUE(mp.Mainproducerconn0 && mp.Mainproducerconn0a);
  EXPECT_EQ(mp.Mainproducersync, mp.Mainproducerconn0);
  EXPECT_FALSE(mp.Mainproducerconn1 || mp.Mainproducerconn1a);
  EXPECT_NE(out.find("INFO [Openconntoproducer Success connecting to Sync Producer on Cluster]"),
            std::string::npos);
  EXPECT_NE(
      out.find("INFO [Openconntoproducerasync Success connecting to Async Producer on Cluster]"),
      std::string::npos);

  auto config = tarvo::kafka::kafkaconfig(0);
  EXPECT_EQ(config->get("message.send.max.retries"), "3");
  EXPECT_EQ(config->get("message.max.bytes"), "1000000");
  EXPECT_EQ(config->get("acks"), "all");
  EXPECT_EQ(config->get("max.in.flight.requests.per.connection"), "100");

  const std::string big(1'500'000, 'x');
  const std::string fits(900'000, 'y');
  for (const ProducerPtr& p : {mp.Mainproducerconn0, mp.Mainproducerconn0a}) {
    tarvo::test::start_log_capture();
    SendResult r = tarvo::kafka::Startproducerfast(p, topic, big, "k");
    out = tarvo::test::stop_log_capture();
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
    EXPECT_EQ(r.partition, "-1");
    EXPECT_NE(out.find("WARN [Startproducerfast Sending message - " + topic + ":"),
              std::string::npos)
        << out;
    EXPECT_FALSE(tarvo::kafka::Startproducerfast(p, topic, fits, "k").failed());
  }
  // Nothing of the refused messages reached the topic.
  auto read = tarvo::test::read_topic(topic, 3, std::chrono::seconds(5));
  EXPECT_EQ(read.size(), 2u);
  for (const auto& m : read) EXPECT_EQ(m.value.size(), fits.size());

  tarvo::test::start_log_capture();
  SendResult none =
      tarvo::kafka::Startproducerfast(tarvo::kafka::request_producer(1), topic, "m", "k");
  out = tarvo::test::stop_log_capture();
  EXPECT_TRUE(none.failed());
  EXPECT_NE(out.find("Producer not initialized"), std::string::npos);
}

// A pair that did not open at start-up is opened when a send asks for it:
// once for all the sends that ask meanwhile, which wait for that opening
// and get what it opened. An opening that fails counts for a short time, so
// the sends meanwhile go without at once; the first one after it opens
// again. The other pair is never opened, and nothing is opened once the
// stop has begun.
TEST_F(ProducerTest, AMissingPairIsOpenedOnceForTheSendsThatAskMeanwhile) {
  auto config = plain_config();
  const ProducerPtr opened = open_sync(*config);
  ASSERT_TRUE(opened);
  constexpr int kSends = 16;
  std::atomic<int> openings{0};
  std::atomic<bool> succeed{true};
  // Sends on their way to ask; the opening lasts until all of them are.
  std::atomic<int> asking{0};
  std::mutex times_mu;
  steady_clock::time_point began, ended;
  auto opener = [&](const ProducerPair& now, steady_clock::time_point deadline, std::stop_token) {
    {
      std::lock_guard lock(times_mu);
      began = steady_clock::now();
    }
    ++openings;
    EXPECT_FALSE(now.sync);
    EXPECT_LE(deadline - steady_clock::now(), tarvo::kafka::kReopenWait);
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (asking < kSends && steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(times_mu);
    ended = steady_clock::now();
    return succeed ? ProducerPair{opened, opened} : ProducerPair{};
  };
  tarvo::kafka::set_main_producers({}, 0, opener);
  EXPECT_FALSE(tarvo::kafka::request_producer(1)) << "the other pair";
  EXPECT_EQ(openings, 0);

  std::vector<std::future<ProducerPtr>> asks;
  for (int i = 0; i < kSends; ++i)
    asks.push_back(std::async(std::launch::async, [i, &asking] {
      ++asking;
      return i % 2 == 0 ? tarvo::kafka::request_producer(0)
                        : tarvo::kafka::request_async_producer(0);
    }));
  for (auto& a : asks) EXPECT_EQ(a.get(), opened);
  EXPECT_EQ(openings, 1);
  EXPECT_EQ(tarvo::kafka::Mainproducersync(), opened);
  EXPECT_EQ(tarvo::kafka::main_producers().Mainproducerconn0a, opened);

  // Failing openings: the one that failed counts from its end on; meanwhile
  // every send goes without at once, and the first one after it opens.
  succeed = false;
  asking = kSends;
  tarvo::kafka::set_main_producers({}, 0, opener);
  openings = 0;
  EXPECT_FALSE(tarvo::kafka::request_producer(0));
  EXPECT_EQ(openings, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tarvo::kafka::request_producer(0));
  EXPECT_FALSE(tarvo::kafka::Mainproducersync());
  EXPECT_EQ(openings, 1) << "an opening that failed counts for a while";
  succeed = true;
  const steady_clock::time_point failed_end = ended;
  ProducerPtr again;
  const auto give_up =
      steady_clock::now() + tarvo::kafka::kReopenFailedFor + std::chrono::seconds(60);
  while (!(again = tarvo::kafka::request_producer(0)) && steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(again, opened);
  EXPECT_EQ(openings, 2);
  {
    std::lock_guard lock(times_mu);
    EXPECT_GE(began - failed_end, tarvo::kafka::kReopenFailedFor) << "opened again too soon";
  }

  // From the stop on, a missing producer stays missing.
  tarvo::kafka::set_main_producers({}, 0, opener);
  openings = 0;
  tarvo::kafka::deliver_before_stop(
      {.deadline = steady_clock::now(), .reports_by = steady_clock::now()});
  EXPECT_FALSE(tarvo::kafka::request_producer(0));
  EXPECT_EQ(openings, 0);
}

// The stop comes while a send opens the pair and the cluster does not answer
// (a listener that takes the connection and never answers): the opening's
// wait for the cluster ends then, nothing is opened, and the send that runs
// the opening goes without, as the sends that wait for it do.
TEST_F(ProducerTest, AStopEndsTheOpeningUnderWayAndTheSendThatRunsIt) {
  using std::chrono::steady_clock;
  using tarvo::kafka::ProducerPair;
  tarvo::test::SilentPort silent;
  ASSERT_NE(silent.port(), 0u);
  auto config = plain_config();
  std::mutex why_mu;
  std::string why;
  auto opener = [&](const ProducerPair&, steady_clock::time_point deadline, std::stop_token stop) {
    auto p = tarvo::kafka::open_sync_producer(
        {silent.address()}, *config, false,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()),
        stop);
    std::lock_guard lock(why_mu);
    why = p ? "opened" : p.error().message;
    return ProducerPair{p ? *p : nullptr, nullptr};
  };
  tarvo::kafka::set_main_producers({}, 0, opener);
  auto runs = std::async(std::launch::async, [] { return tarvo::kafka::request_producer(0); });
  // The opening has made its client, which waits for the cluster's answer.
  ASSERT_TRUE(silent.connected_within(std::chrono::seconds(30)));
  auto waits = std::async(std::launch::async, [] { return tarvo::kafka::request_producer(0); });
  const auto stopped = steady_clock::now();
  tarvo::kafka::deliver_before_stop({.deadline = stopped, .reports_by = stopped});
  // Well before the opening's own time (kReopenWait) would end it.
  for (auto* send : {&runs, &waits}) {
    ASSERT_EQ(send->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(send->get());
  }
  const auto took = steady_clock::now() - stopped;
  std::cout << "[ measured ] the send that ran the opening answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the stop\n";
  EXPECT_LT(took, tarvo::kafka::kReopenWait) << "the opening waited out its time";
  std::lock_guard lock(why_mu);
  EXPECT_EQ(why, tarvo::kafka::kRefusedAtStop);
}

// An opening that ends by an exception, of a type no opener names included,
// is over for the sends that wait for it: they go without, and the next
// opening runs.
TEST_F(ProducerTest, AnOpeningEndedByAnExceptionOfAnyTypeLeavesTheNextOneFree) {
  auto config = plain_config();
  const ProducerPtr opened = open_sync(*config);
  ASSERT_TRUE(opened);
  struct NotAStdException {};
  // The opening throws once both sends are on their way to ask: one runs
  // it, the other waits for it.
  std::atomic<int> asking{0};
  auto throwing = [&](const ProducerPair&, steady_clock::time_point, std::stop_token) {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (asking < 2 && steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw NotAStdException{};
    return ProducerPair{};
  };
  tarvo::kafka::set_main_producers({}, 0, throwing);
  auto ask = [&](ProducerPtr (*request)(int)) {
    return std::async(std::launch::async, [&asking, request] {
      ++asking;
      return request(0);
    });
  };
  std::future<ProducerPtr> sends[] = {ask(tarvo::kafka::request_producer),
                                      ask(tarvo::kafka::request_async_producer)};
  int thrown = 0, without = 0;
  for (auto& send : sends) {
    try {
      if (!send.get()) ++without;
    } catch (const NotAStdException&) {
      ++thrown;
    }
  }
  EXPECT_EQ(thrown, 1) << "the send that ran the opening";
  EXPECT_EQ(without, 1) << "the send that waited for it";

  // New producers to open: the opening that threw is not under way any more.
  tarvo::kafka::set_main_producers(
      {}, 0, [&](const ProducerPair&, steady_clock::time_point, std::stop_token) {
        return ProducerPair{opened, opened};
      });
  EXPECT_EQ(tarvo::kafka::request_producer(0), opened);
}

// A partition named by the stream writer is honoured by a manual producer only
// when partition and offset are given and perc is 0; otherwise the
// partitioner spreads key-less messages.
TEST_F(ProducerTest, BrokerSenderNamesItsPartition) {
  std::string topic = tarvo::test::unique_prefix("manual");
  tarvo::test::create_topic(topic, 3);
  auto config = plain_config();
  tarvo::test::start_log_capture();
  ProducerPtr manual = open_sync(*config, 1);
  std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(manual);
  struct {
    const char* name;
    int partition;
    long long offset;
    int perc;
    bool pinned;
  } cases[] = {
      {"named", 2, 5, 0, true},
      {"partition -1", -1, 5, 0, false},
      {"offset -1", 2, -1, 0, false},
      {"perc 1", 2, 5, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> partitions;
    for (int i = 0; i < 30; i++) {
      SendResult r =
          tarvo::kafka::Startproducerfastbroker(manual, topic, "m", c.partition, c.offset, c.perc);
      ASSERT_FALSE(r.failed()) << r.error;
      partitions.insert(r.partition);
    }
    if (c.pinned)
      EXPECT_EQ(partitions, std::set<std::string>{"2"});
    else
      EXPECT_GT(partitions.size(), 1u);
  }
  // A producer without manual assignment ignores the named partition.
  ProducerPtr automatic = open_sync(*config, 0);
  std::set<std::string> partitions;
  for (int i = 0; i < 30; i++)
    partitions.insert(
        tarvo::kafka::Startproducerfastbroker(automatic, topic, "m", 2, 5, 0).partition);
  EXPECT_GT(partitions.size(), 1u);
}

// Many request threads share one producer; each waits for its own result.
TEST_F(ProducerTest, ConcurrentSyncSendsEachGetTheirOwnResult) {
  std::string topic = tarvo::test::unique_prefix("conc");
  tarvo::test::create_topic(topic, 2);
  auto config = plain_config();
  ProducerPtr p = open_sync(*config);
  ASSERT_TRUE(p);
  constexpr int kThreads = 16, kEach = 40;
  std::vector<std::vector<std::pair<std::string, SendResult>>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          std::string v = "v" + std::to_string(t) + "-" + std::to_string(i);
          results[t].emplace_back(v, tarvo::kafka::Startproducerfast(p, topic, v, "key" + v));
        }
      });
  }
  auto read = tarvo::test::read_topic(topic, kThreads * kEach);
  ASSERT_EQ(read.size(), static_cast<size_t>(kThreads * kEach));
  std::map<std::pair<std::string, std::string>, std::string> where;  // (partition, offset) -> value
  for (const auto& m : read)
    where[{std::to_string(m.partition), std::to_string(m.offset)}] = m.value;
  for (const auto& per_thread : results)
    for (const auto& [v, r] : per_thread) {
      ASSERT_FALSE(r.failed()) << r.error;
      EXPECT_EQ(where[std::make_pair(r.partition, r.offset)], v);
    }
}

// Callers may name any number of topics the cluster lacks: each is refused
// with the broker's reason, and the shared producer's client handle keeps
// no topic object for it (it keeps them until it closes, so every new name
// grew its memory and lengthened each later lookup). A topic that exists
// still takes its first message.
TEST_F(ProducerTest, TopicsTheClusterLacksAreRefusedWithoutAClientTopicEach) {
  const std::string existing = tarvo::test::unique_prefix("learnhas");
  tarvo::test::create_topic(existing, 1);
  auto config = plain_config();
  ProducerPtr p = open_sync(*config);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->topic_refusal(existing), "");
  SendResult sent = tarvo::kafka::Startproducerfast(p, existing, "first", "k");
  EXPECT_FALSE(sent.failed()) << sent.error;
  EXPECT_EQ(sent.partition, "0");
  EXPECT_EQ(sent.offset, "0");
  // The handle now holds the one topic it wrote to.
  ASSERT_EQ(p->topic_objects_for_testing(), 1u);

  const std::string prefix = tarvo::test::unique_prefix("learnlacks");
  constexpr int kNames = 200;
  for (int i = 0; i < kNames; i++) {
    const std::string name = prefix + "-" + std::to_string(i);
    ASSERT_EQ(p->topic_refusal(name), "Broker: Unknown topic or partition") << name;
    // Asked again within seconds: the same refusal, from the producer's memory.
    ASSERT_EQ(p->topic_refusal(name), "Broker: Unknown topic or partition") << name;
  }
  SendResult refused = tarvo::kafka::Startproducerfast(p, prefix + "-0", "v", "k");
  EXPECT_EQ(refused.error, "Broker: Unknown topic or partition");
  EXPECT_EQ(refused.partition, "-1");
  EXPECT_EQ(p->topic_objects_for_testing(), 1u)
      << "the client handle holds a topic object per name asked about";
  EXPECT_FALSE(tarvo::test::topic_exists(prefix + "-0")) << "asking must not create the topic";

  SendResult again = tarvo::kafka::Startproducerfast(p, existing, "second", "k");
  EXPECT_FALSE(again.failed()) << again.error;
  EXPECT_EQ(again.offset, "1");
}

TEST_F(ProducerTest, PartitionCounts) {
  std::string existing = tarvo::test::unique_prefix("count");
  std::string unknown = tarvo::test::unique_prefix("nosuch");
  tarvo::test::create_topic(existing, 3);
  auto config = plain_config();
  tarvo::kafka::set_startup_kafka_configs(plain_config(), config, std::nullopt, std::nullopt);
  const std::string plain = tarvo::test::kafka_plain().bootstrap;
  struct {
    const char* name;
    std::string topic, cluster;
    int want;
    bool error_line;
  } cases[] = {
      {"existing topic", existing, plain, 3, false},
      {"unknown topic", unknown, plain, 0, false},
      {"unreachable cluster", existing, closed_port_address(), -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::test::start_log_capture();
    int n = tarvo::kafka::gettopicpartition(c.topic, 0, c.cluster);
    std::string out = tarvo::test::stop_log_capture();
    EXPECT_EQ(n, c.want);
    // The line goes on with the reason the cluster could not be asked.
    EXPECT_EQ(
        out.find("ERROR [gettopicpartition Cannot connect to Kafka cluster administrator - ") !=
            std::string::npos,
        c.error_line)
        << out;
  }
  EXPECT_FALSE(tarvo::test::topic_exists(unknown)) << "asking must not create the topic";

  // getnumpartitions lists every named topic with its error.
  tarvo::test::start_log_capture();
  auto client = tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(plain), *config);
  ASSERT_TRUE(client) << client.error();
  auto answer = tarvo::kafka::getnumpartitions({unknown, existing}, **client);
  tarvo::test::stop_log_capture();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->count, 0);
  ASSERT_EQ(answer->topics.size(), 2u);
  for (const auto& t : answer->topics) {
    if (t.topic == existing) {
      EXPECT_EQ(t.partitions, 3);
      EXPECT_EQ(t.error, "");
    } else {
      EXPECT_EQ(t.partitions, 0);
      EXPECT_NE(t.error, "");
    }
  }
}

// With a read handle idle (one that has just served a read), counts are asked
// over its connection: they are the cluster's answer of the moment (partitions
// added since show), names the cluster does not know count 0 and are not
// created, a name no topic can carry is not asked, and the handle goes back
// to the idle list without a new one being made.
TEST_F(ProducerTest, PartitionCountsOnAnIdleReadHandle) {
  const std::string existing = tarvo::test::unique_prefix("idlecount");
  const std::string unknown = tarvo::test::unique_prefix("idlenosuch");
  tarvo::test::create_topic(existing, 3);
  auto config = plain_config();
  tarvo::kafka::set_startup_kafka_configs(plain_config(), config, std::nullopt, std::nullopt);
  const std::string plain = tarvo::test::kafka_plain().bootstrap;
  auto& handles = tarvo::kafka::kafka_handles();
  handles.set_reuse(true);
  handles.clear();
  const auto props = tarvo::kafka::read_handle_properties(*config);
  EXPECT_FALSE(handles.acquire_idle(plain, props)) << "nothing idle, nothing made";
  { ASSERT_TRUE(handles.acquire(plain, props)); }  // a read handle, now idle
  const std::size_t made = handles.handles_made();

  tarvo::test::start_log_capture();
  EXPECT_EQ(tarvo::kafka::gettopicpartition(existing, 0, plain), 3);
  {
    auto client = tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(plain), *config);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(tarvo::kafka::create_partitions(**client, existing, 5));
  }
  int grown = tarvo::kafka::gettopicpartition(existing, 0, plain);
  for (int i = 0; i < 50 && grown != 5; i++) {  // the controller's news reaches the broker
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grown = tarvo::kafka::gettopicpartition(existing, 0, plain);
  }
  EXPECT_EQ(grown, 5);
  EXPECT_EQ(tarvo::kafka::gettopicpartition(unknown, 0, plain), 0);
  const auto described =
      tarvo::kafka::describe_topics({existing, " bad name! ", unknown}, 0, plain);
  const std::string log = tarvo::test::stop_log_capture();
  ASSERT_TRUE(described);
  ASSERT_EQ(described->size(), 3u);
  EXPECT_EQ((*described)[0].partitions, 5);
  EXPECT_EQ((*described)[1].topic, "bad name!");
  EXPECT_FALSE((*described)[1].valid_name);
  EXPECT_EQ((*described)[1].partitions, 0);
  EXPECT_EQ((*described)[2].partitions, 0);
  EXPECT_FALSE(tarvo::test::topic_exists(unknown)) << "asking must not create the topic";
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  EXPECT_EQ(handles.handles_made(), made);
  EXPECT_EQ(handles.handles_lent(), 0u);
  auto idle = handles.acquire_idle(plain, props);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(handles.acquire_idle(plain, props)) << "the one idle handle is lent";
  idle.reset();
  handles.clear();
}

// The sync opener against a cluster that is down: WARN, a pause, one more
// attempt, ERROR; the holder keeps what it had. The async opener does not retry.
TEST_F(ProducerTest, OpenersAgainstAClosedPort) {
  tarvo::kafka::set_producer_retry_wait_for_testing(std::chrono::milliseconds(300));
  auto config = plain_config();
  auto brokers = tarvo::kafka::split_brokers(closed_port_address());
  tarvo::kafka::Openconnectionkeepalive holder;
  tarvo::test::start_log_capture();
  auto sync = holder.Openconntoproducer(brokers, *config, 0);
  auto async = holder.Openconntoproducerasync(brokers, *config);
  std::string out = tarvo::test::stop_log_capture();
  tarvo::kafka::set_producer_retry_wait_for_testing(std::chrono::seconds(10));
  EXPECT_FALSE(sync);
  EXPECT_FALSE(async);
  EXPECT_FALSE(holder.Connvalueproducer || holder.Connvalueproducerasync);
  auto warn = out.find("WARN [Openconntoproducer Cannot open connection to Sync Producer - ");
  auto error = out.find("ERROR [Openconntoproducer Cannot open connection to Sync Producer - ");
  ASSERT_NE(warn, std::string::npos) << out;
  EXPECT_NE(out.find(".  Going to try again in 10 seconds.]", warn), std::string::npos);
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_LT(warn, error);
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR [Openconntoproducerasync Cannot open connection to Async Producer - "),
            std::string::npos);
}

// Brokers that refuse the start-up pair: a listener offering only a mechanism
// the configuration does not name, wrong SCRAM passwords, and a broker
// certificate that the configured authority did not sign. Each opener ends with
// the refusal in its ERROR line (the reason, not the connection time-out that a
// client retrying for ever would end in), nothing opens, and no password
// reaches the output.
TEST_F(ProducerTest, OpenersRefusedGiveTheReason) {
  using tarvo::test::service_env;
  const std::string wrong = "not-" + tarvo::test::unique_prefix("secret");
  auto sasl = [](const std::string& mechanism, const std::string& user,
                 const std::string& password) {
    tarvo::kafka::KafkaSecuritySettings s;
    s.onprem = "0";
    s.sasl_mechanism = mechanism;
    s.cloud_username = user;
    s.cloud_password = password;
    return s;
  };
  tarvo::kafka::KafkaSecuritySettings untrusted;
  untrusted.ssl_client_cert_file = service_env("TARVO_TEST_TLS_CLIENT_CERT");
  untrusted.ssl_client_key_file = service_env("TARVO_TEST_TLS_CLIENT_KEY");
  // A certificate that signed nothing the broker shows: the chain cannot be built.
  untrusted.ssl_server_cert_file = service_env("TARVO_TEST_TLS_CLIENT_CERT");
  struct Case {
    const char* name;
    tarvo::kafka::KafkaSecuritySettings settings;
    int tls;
    std::string bootstrap;
    const char* reason;
  };
  Case cases[] = {
      {"mechanism the broker does not offer",
       sasl("PLAIN", service_env("TARVO_TEST_KAFKA_PLAIN_USER"),
            service_env("TARVO_TEST_KAFKA_PLAIN_PASSWORD")),
       0, service_env("TARVO_TEST_KAFKA_SCRAM512_ONLY"), "Unsupported SASL mechanism"},
      {"wrong SCRAM-SHA-256 password",
       sasl("SCRAM256", service_env("TARVO_TEST_KAFKA_SCRAM256_USER"), wrong), 0,
       tarvo::test::kafka_sasl("SCRAM-SHA-256").bootstrap, "Authentication failed"},
      {"wrong SCRAM-SHA-512 password",
       sasl("SCRAM512", service_env("TARVO_TEST_KAFKA_SCRAM512_USER"), wrong), 0,
       service_env("TARVO_TEST_KAFKA_SCRAM512_ONLY"), "Authentication failed"},
      {"untrusted broker certificate", untrusted, 1, tarvo::test::kafka_ssl().bootstrap,
       "certificate verify failed"},
  };
  tarvo::kafka::set_producer_retry_wait_for_testing(std::chrono::milliseconds(300));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string password = c.settings.cloud_password;
    tarvo::kafka::Openconnectionkeepalive holder;
    tarvo::test::start_log_capture();
    auto config = tarvo::kafka::build_kafka_config(c.settings, c.tls);
    auto sync = holder.Openconntoproducer(tarvo::kafka::split_brokers(c.bootstrap), *config, 0);
    auto async = holder.Openconntoproducerasync(tarvo::kafka::split_brokers(c.bootstrap), *config);
    std::string out = tarvo::test::stop_log_capture();
    EXPECT_FALSE(sync);
    EXPECT_FALSE(async);
    for (const std::string error_line :
         {"ERROR [Openconntoproducer Cannot open connection to Sync Producer - ",
          "ERROR [Openconntoproducerasync Cannot open connection to Async Producer - "}) {
      auto at = out.find(error_line);
      ASSERT_NE(at, std::string::npos) << out;
      std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    if (!password.empty()) {
      EXPECT_EQ(out.find(password), std::string::npos) << "a password in the output";
    }
  }
  tarvo::kafka::set_producer_retry_wait_for_testing(std::chrono::seconds(10));
}

// librdkafka's own in-process mock cluster of one broker, for tests that take
// a broker away or hold its answers back (cluster S is shared by every test
// running).
struct MockCluster {
  MockCluster() {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    owner.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    if (!owner) {
      ADD_FAILURE() << err;
      return;
    }
    cluster = rd_kafka_mock_cluster_new(owner.get(), 1);
  }
  ~MockCluster() {
    if (cluster != nullptr) rd_kafka_mock_cluster_destroy(cluster);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;
  std::unique_ptr<rd_kafka_t, tarvo::kafka::RdKafkaDeleter> owner;
  rd_kafka_mock_cluster_t* cluster = nullptr;
};

// A broker that goes away while sends are made: each send ends with the
// client's error and "-1" (not a hang, not a success), and sends work again
// once the broker is back. Cluster S is shared by every test running, so the
// broker that goes away here is librdkafka's own in-process mock cluster.
TEST_F(ProducerTest, BrokerGoesAwayAndComesBack) {
  MockCluster mock;
  rd_kafka_mock_cluster_t* cluster = mock.cluster;
  ASSERT_NE(cluster, nullptr);
  const std::string topic = "goes-away";
  rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1);
  {
    auto config = plain_config();
    config->set("message.timeout.ms", "3000");
    config->set("reconnect.backoff.max.ms", "200");
    auto p = tarvo::kafka::InitKafkaEventClient(
        tarvo::kafka::split_brokers(rd_kafka_mock_cluster_bootstraps(cluster)), *config, 0);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(tarvo::kafka::Startproducerfast(*p, topic, "before", "k").failed());

    rd_kafka_mock_broker_set_down(cluster, 1);
    tarvo::test::start_log_capture();
    SendResult gone = tarvo::kafka::Startproducerfast(*p, topic, "while down", "k");
    std::string out = tarvo::test::stop_log_capture();
    EXPECT_TRUE(gone.failed());
    EXPECT_NE(gone.error, "");
    EXPECT_EQ(gone.partition, "-1");
    EXPECT_EQ(gone.offset, "-1");
    EXPECT_NE(
        out.find("WARN [Startproducerfast Sending message - " + topic + ":" + gone.error + "]"),
        std::string::npos)
        << out;

    rd_kafka_mock_broker_set_up(cluster, 1);
    SendResult back;
    for (int i = 0;
         i < 10 && (back = tarvo::kafka::Startproducerfast(*p, topic, "after", "k")).failed();
         i++) {
    }
    EXPECT_FALSE(back.failed()) << back.error;
  }
}

// Sends to a topic this producer has not written yet, while the cluster is
// away: the producer asks the cluster about such a topic before its first
// value, and that ask gets no answer. It is made once for all of them, not
// once per value (each ask waits up to 6 s): senders handing on values one
// after another, as a bulk call's chunks do, all reach the client's queue
// after it, and each fails with its message time-out, as values to a topic
// written before do. Once the broker is back the topic takes values again.
TEST_F(ProducerTest, SendsToATopicNotWrittenYetShareOneUnansweredAskWhileTheClusterIsAway) {
  using namespace std::chrono_literals;
  MockCluster mock;
  rd_kafka_mock_cluster_t* cluster = mock.cluster;
  ASSERT_NE(cluster, nullptr);
  const std::string topic = "not-written-yet";
  rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1);
  auto config = plain_config();
  config->set("message.timeout.ms", "2000");
  config->set("reconnect.backoff.max.ms", "200");
  auto p = tarvo::kafka::InitKafkaEventClient(
      tarvo::kafka::split_brokers(rd_kafka_mock_cluster_bootstraps(cluster)), *config, 0);
  ASSERT_TRUE(p) << p.error();
  rd_kafka_mock_broker_set_down(cluster, 1);
  std::this_thread::sleep_for(500ms);

  constexpr int kSenders = 4;
  constexpr int kEach = 5;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<SendResult>> outcomes;
  std::mutex outcomes_mu;
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto promise = std::make_shared<std::promise<SendResult>>();
          {
            std::lock_guard lock(outcomes_mu);
            outcomes.push_back(promise->get_future());
          }
          (*p)->send_then({topic, "k", "v", -1},
                          [promise](SendResult r) { promise->set_value(std::move(r)); });
        }
      });
  }
  const auto handed_on = std::chrono::steady_clock::now() - start;
  for (auto& f : outcomes) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const SendResult r = f.get();
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.error, rd_kafka_err2str(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT));
  }
  const auto all_ended = std::chrono::steady_clock::now() - start;
  // One ask's wait at most (6 s) to hand on all of them, then their time-out
  // (2 s) and the client's once-a-second scan for it; an ask per value takes
  // each sender five asks (about 50 s). The bounds leave room for a loaded
  // machine and still tell the two apart.
  EXPECT_LT(handed_on, 15s);
  EXPECT_LT(all_ended, 25s);

  rd_kafka_mock_broker_set_up(cluster, 1);
  SendResult back;
  for (int i = 0; i < 10 && (back = (*p)->send({topic, "k", "back", -1})).failed(); i++) {
  }
  EXPECT_FALSE(back.failed()) << back.error;
}

// A message the broker wrote whose answer never came is never named "not
// delivered": a caller told so would send it again and write it twice. The
// mock cluster writes each message at once and holds its answer back (its
// round-trip time), so the broker has a message the producer has no answer
// for:
// - sent, cut off with its connection and queued again for a retry, then
//   ended by a stop: it may be in the topic, and it is;
// - handed on while the broker is down and ended by the stop: never sent, not
//   delivered, and not in the topic;
// - sent, and its delivery time passes while its answer is held back: it may
//   be in the topic, and it is; one whose time passes unsent is only timed out.
TEST_F(ProducerTest, AMessageSentWithoutAnAnswerIsNeverNamedNotDelivered) {
  using namespace std::chrono_literals;
  MockCluster mock;
  rd_kafka_mock_cluster_t* cluster = mock.cluster;
  ASSERT_NE(cluster, nullptr);
  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  const std::string topic = "answer-lost";
  rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1);
  // The outcome of a send_then, once its report has run.
  auto outcome = [&topic](const ProducerPtr& p, const std::string& value) {
    auto promise = std::make_shared<std::promise<SendResult>>();
    p->send_then({topic, "k", value, -1},
                 [promise](SendResult r) { promise->set_value(std::move(r)); });
    return promise->get_future();
  };
  auto open = [&](const std::string& timeout_ms) {
    auto config = plain_config();
    config->set("message.timeout.ms", timeout_ms);
    config->set("reconnect.backoff.max.ms", "200");
    auto p =
        tarvo::kafka::InitKafkaEventClient(tarvo::kafka::split_brokers(bootstraps), *config, 0);
    if (!p) ADD_FAILURE() << p.error();
    return p ? *p : nullptr;
  };
  {
    ProducerPtr p = open("60000");
    ASSERT_TRUE(p);
    ASSERT_FALSE(tarvo::kafka::Startproducerfast(p, topic, "ready", "k").failed());

    rd_kafka_mock_broker_set_rtt(cluster, 1, 600000);
    auto cut = outcome(p, "cut off");
    std::this_thread::sleep_for(500ms);  // written; its answer held back
    rd_kafka_mock_broker_set_down(cluster, 1);
    std::this_thread::sleep_for(500ms);  // the cut seen, the message queued again
    auto unsent = outcome(p, "never sent");
    std::this_thread::sleep_for(200ms);
    p->end_held();
    ASSERT_EQ(cut.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(unsent.wait_for(10s), std::future_status::ready);
    const SendResult c = cut.get(), u = unsent.get();
    EXPECT_TRUE(c.failed());
    EXPECT_TRUE(c.maybe_written);
    EXPECT_EQ(c.error, tarvo::kafka::kMaybeWrittenAtStop);
    EXPECT_TRUE(u.failed());
    EXPECT_FALSE(u.maybe_written);
    EXPECT_EQ(u.error, tarvo::kafka::kClosedAtStop);
    EXPECT_EQ(p->maybe_written_reports(), 1u);
  }
  rd_kafka_mock_broker_set_rtt(cluster, 1, 0);
  rd_kafka_mock_broker_set_up(cluster, 1);
  {
    ProducerPtr p = open("2000");
    ASSERT_TRUE(p);
    ASSERT_FALSE(tarvo::kafka::Startproducerfast(p, topic, "ready again", "k").failed());
    rd_kafka_mock_broker_set_rtt(cluster, 1, 600000);
    const SendResult late = outcome(p, "answer too late").get();
    EXPECT_TRUE(late.failed());
    EXPECT_TRUE(late.maybe_written);
    EXPECT_EQ(late.error, tarvo::kafka::kMaybeWrittenInTime);
    rd_kafka_mock_broker_set_down(cluster, 1);
    std::this_thread::sleep_for(500ms);
    const SendResult unsent = outcome(p, "never sent in time").get();
    EXPECT_TRUE(unsent.failed());
    EXPECT_FALSE(unsent.maybe_written);
    EXPECT_EQ(unsent.error, rd_kafka_err2str(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT));
  }
  rd_kafka_mock_broker_set_rtt(cluster, 1, 0);
  rd_kafka_mock_broker_set_up(cluster, 1);
  std::multiset<std::string> values;
  for (const auto& m : tarvo::test::read_topic(topic, 5, 5s, bootstraps)) values.insert(m.value);
  EXPECT_EQ(values,
            (std::multiset<std::string>{"ready", "cut off", "ready again", "answer too late"}));
}

// Each typed call fails with the kind a caller switches on, and its named
// wrapper answers the same text byte for byte: no broker given, a refused
// property, a closed port, a listener that never answers, topic names that
// cannot be asked about, and a listing on a working cluster.
TEST_F(ProducerTest, TypedFailuresAndTheirNamedTexts) {
  using tarvo::kafka::ErrorKind;
  using tarvo::kafka::KafkaProperties;
  auto config = plain_config();
  auto closed = tarvo::kafka::split_brokers(closed_port_address());
  tarvo::test::LogCapture log;

  struct ConfCase {
    const char* name;
    KafkaProperties properties;
    std::vector<std::string> brokers;
    ErrorKind kind;
    std::string text;
  } conf_cases[] = {
      {"no broker", {}, {}, ErrorKind::kNoBrokers, "no broker address given"},
      {"refused property",
       {{"max.in.flight.requests.per.connection", "abc"}},
       closed,
       ErrorKind::kSettingRefused,
       "configuration value max.in.flight.requests.per.connection refused: "},
  };
  for (const auto& c : conf_cases) {
    SCOPED_TRACE(c.name);
    auto typed = tarvo::kafka::make_rd_conf_checked(c.properties, c.brokers);
    auto named = tarvo::kafka::make_rd_conf(c.properties, c.brokers);
    ASSERT_FALSE(typed);
    ASSERT_FALSE(named);
    EXPECT_EQ(typed.error().kind, c.kind);
    EXPECT_EQ(typed.error().message.rfind(c.text, 0), 0u) << typed.error().message;
    EXPECT_EQ(typed.error().message, named.error());
  }

  // A closed port: every opener gives up with the brokers' reason.
  {
    auto admin = tarvo::kafka::AdminClient::open_checked(closed, *config);
    auto admin_named = tarvo::kafka::AdminClient::open(closed, *config);
    auto producer = tarvo::kafka::open_async_producer(closed, *config);
    ASSERT_FALSE(admin);
    ASSERT_FALSE(admin_named);
    ASSERT_FALSE(producer);
    EXPECT_EQ(admin.error().kind, ErrorKind::kUnreachable);
    EXPECT_EQ(producer.error().kind, ErrorKind::kUnreachable);
    EXPECT_NE(admin.error().message.find("Connection refused"), std::string::npos)
        << admin.error().message;
    // Two attempts, so the client's "(after Nms in state ...)" differs by chance,
    // and so does its count of brokers already marked down when it words the
    // error ("(0/1 brokers are down)" or "(1/1 ...)"); every other byte must be
    // the same.
    const auto without_elapsed = [](const std::string& text) {
      static const std::regex elapsed(R"(after \d+ms in state)");
      static const std::regex down(R"(\(\d+/(\d+) brokers are down\))");
      return std::regex_replace(std::regex_replace(text, elapsed, "after Nms in state"), down,
                                "(N/$1 brokers are down)");
    };
    EXPECT_EQ(without_elapsed(admin.error().message), without_elapsed(admin_named.error()));
  }

  // A listener that takes the connection and never answers: the wait runs out.
  {
    tarvo::test::SilentPort silent;
    ASSERT_NE(silent.port(), 0u);
    for (bool typed_call : {true, false}) {
      auto conf = tarvo::kafka::make_rd_conf_checked({}, {silent.address()});
      ASSERT_TRUE(conf);
      char err[512];
      tarvo::kafka::RdKafkaPtr rk(
          rd_kafka_new(RD_KAFKA_CONSUMER, conf->release(), err, sizeof err));
      ASSERT_TRUE(rk) << err;
      tarvo::kafka::HandleErrors errors;
      const std::string want = "no answer from the Kafka cluster within 1 seconds";
      if (typed_call) {
        auto r = tarvo::kafka::wait_for_cluster_checked(rk.get(), errors, true,
                                                        std::chrono::milliseconds(300));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::kTimedOut);
        EXPECT_EQ(r.error().message, want);
      } else {
        auto r =
            tarvo::kafka::wait_for_cluster(rk.get(), errors, true, std::chrono::milliseconds(300));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), want);
      }
    }
  }

  // Names that cannot be asked about, then a listing on a working cluster.
  auto client = tarvo::kafka::AdminClient::open_checked(
      tarvo::kafka::split_brokers(tarvo::test::kafka_plain().bootstrap), *config);
  ASSERT_TRUE(client) << client.error().message;
  struct TopicCase {
    const char* name;
    std::vector<std::string> topics;
    std::string text;
  } topic_cases[] = {
      {"no topic", {}, "no topic named"},
      {"bad name", {"fine", "not/fine"}, "Invalid topic name: not/fine"},
  };
  for (const auto& c : topic_cases) {
    SCOPED_TRACE(c.name);
    auto typed = tarvo::kafka::getnumpartitions_checked(c.topics, **client);
    auto named = tarvo::kafka::getnumpartitions(c.topics, **client);
    ASSERT_FALSE(typed);
    ASSERT_FALSE(named);
    EXPECT_EQ(typed.error().kind, ErrorKind::kBadTopic);
    EXPECT_EQ(typed.error().message, c.text);
    EXPECT_EQ(named.error(), c.text);
  }
  const std::string topic = tarvo::test::unique_prefix("typed");
  tarvo::test::create_topic(topic, 2);
  auto listing = tarvo::kafka::list_topics_checked(**client);
  ASSERT_TRUE(listing) << listing.error().message;
  ASSERT_TRUE(listing->contains(topic));
  EXPECT_EQ(listing->at(topic).num_partitions, 2);
}

}  // namespace

namespace {
// Topics whose names start with `prefix`, deleted when the test ends.
struct DeletedAfter {
  tarvo::kafka::AdminClient& client;
  std::vector<std::string> names;
  ~DeletedAfter() {
    for (const auto& n : names) (void)tarvo::kafka::delete_topic(client, n);
  }
};

// An administration client on S's plain listener.
auto admin_on_s(const tarvo::kafka::KafkaConfig& config) {
  return tarvo::kafka::AdminClient::open(
      tarvo::kafka::split_brokers(tarvo::test::kafka_plain().bootstrap), config);
}
}  // namespace

// Work that needs only a creation's outcomes (the service registers the
// topics it made) is handed them once, while the wait for leaders goes on:
// the same outcomes the call returns, also when nothing reached the cluster.
TEST_F(ProducerTest, ACreationHandsItsOutcomesOnceBeforeItReturns) {
  auto config = plain_config();
  auto client = admin_on_s(*config);
  ASSERT_TRUE(client) << client.error();
  const std::string fresh = tarvo::test::unique_prefix("told"),
                    there = tarvo::test::unique_prefix("there");
  tarvo::test::create_topic(there, 1);
  DeletedAfter cleanup{**client, {fresh, there}};
  struct Case {
    const char* name;
    std::vector<tarvo::kafka::NewTopicSpec> specs;
    std::vector<bool> made;
  } cases[] = {
      {"made, bad name, there already, no partitions",
       {{fresh, 3, 1}, {"not/fine", 1, 1}, {there, 1, 1}, {fresh + "-none", 0, 1}},
       {true, false, false, false}},
      {"nothing sent", {{"bad/one", 1, 1}, {fresh + "-r0", 1, 0}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<bool> handed;
    const auto returned = tarvo::kafka::create_topics(
        **client, c.specs,
        [&](const std::vector<std::expected<void, tarvo::kafka::TopicRefusal>>& outcomes) {
          ++calls;
          for (const auto& o : outcomes) handed.push_back(o.has_value());
        });
    std::vector<bool> made;
    for (const auto& o : returned) made.push_back(o.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(handed, made);
  }
  // The made topic was led when the call returned: it takes a write at once.
  ProducerPtr p = open_sync(*config, 1);
  ASSERT_TRUE(p);
  for (int partition = 0; partition < 3; ++partition)
    EXPECT_EQ(p->send({fresh, "k", "v", partition}).error, "") << partition;
}

// The cluster answers a creation before every broker has taken the topic on:
// a send at once was told "Broker: Unknown topic or partition" on a busy
// broker (the service writes its new LOG topic, and callers write the topics
// /createtopics made, right away). A created topic takes its first write on
// every partition at once.
TEST_F(ProducerTest, ATopicJustCreatedTakesItsFirstWriteOnEveryPartition) {
  auto config = plain_config();
  ProducerPtr p = open_sync(*config, 1);
  ASSERT_TRUE(p);
  auto client = admin_on_s(*config);
  ASSERT_TRUE(client) << client.error();
  DeletedAfter cleanup{**client, {}};
  constexpr int kPartitions = 24;
  for (int round = 0; round < 4; ++round) {
    const std::string topic = tarvo::test::unique_prefix("fresh");
    std::vector<tarvo::kafka::NewTopicSpec> specs{{topic, kPartitions, 1},
                                                  {topic + "-b", kPartitions, 1}};
    const auto created = tarvo::kafka::create_topics(**client, specs);
    for (const auto& s : specs) cleanup.names.push_back(s.name);
    for (const auto& c : created) ASSERT_TRUE(c) << c.error().reason;
    for (const auto& s : specs)
      for (int partition = 0; partition < kPartitions; ++partition) {
        const SendResult r = p->send({s.name, "k", "v", partition});
        EXPECT_EQ(r.error, "") << s.name << " partition " << partition;
        EXPECT_EQ(r.partition, std::to_string(partition)) << s.name;
      }
  }
}

// A write to a topic the cluster does not have fails, and the refusal is
// remembered for a moment so a burst fails at once. A topic this process
// creates meanwhile (as /createtopics does after such a write) takes its next
// write at once, not the remembered refusal.
TEST_F(ProducerTest, ATopicRefusedAMomentAgoTakesAWriteOnceThisProcessCreatesIt) {
  auto config = plain_config();
  ProducerPtr p = open_sync(*config, 1);
  ASSERT_TRUE(p);
  auto client = admin_on_s(*config);
  ASSERT_TRUE(client) << client.error();
  DeletedAfter cleanup{**client, {}};
  const std::string topic = tarvo::test::unique_prefix("refusedthenmade");
  EXPECT_EQ(p->send({topic, "k", "v", 0}).error, "Broker: Unknown topic or partition");
  EXPECT_EQ(p->send({topic, "k", "v", 0}).error, "Broker: Unknown topic or partition");
  const auto created = tarvo::kafka::create_topics(**client, {{topic, 1, 1}});
  cleanup.names.push_back(topic);
  ASSERT_TRUE(created.front()) << created.front().error().reason;
  EXPECT_EQ(p->send({topic, "k", "v", 0}).error, "");
}
