// Bulk produce against a broker with 200 ms round trips (librdkafka's mock
// cluster): with a small client queue, every value still ends on its topic
// exactly once, in chunk order, and single produce calls on the same shared
// producer succeed meanwhile.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/producetotopic.hpp"
#include "streams/producetotopicbulk.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "tarvodb/tarvodb.hpp"

using namespace tarvo;

namespace {

struct RdKafkaFree {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using Rk = std::unique_ptr<rd_kafka_t, RdKafkaFree>;

Rk make_client(rd_kafka_type_t type, const std::map<std::string, std::string>& props) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : props) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err), RD_KAFKA_CONF_OK)
        << err;
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  EXPECT_NE(rk, nullptr) << err;
  return Rk(rk);
}

// Every message of partition 0 of a topic, from the oldest on, until count
// (and whatever follows within half a second: a duplicate would show).
std::vector<std::string> read_all(const std::string& bootstrap, const std::string& topic,
                                  std::size_t count) {
  Rk consumer =
      make_client(RD_KAFKA_CONSUMER, {{"bootstrap.servers", bootstrap}, {"log_level", "0"}});
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(consumer.get(), topic.c_str(), nullptr);
  EXPECT_EQ(rd_kafka_consume_start(rkt, 0, RD_KAFKA_OFFSET_BEGINNING), 0);
  std::vector<std::string> values;
  std::vector<rd_kafka_message_t*> batch(10000);
  auto take = [&](int timeout_ms) {
    const ssize_t n = rd_kafka_consume_batch(rkt, 0, timeout_ms, batch.data(), batch.size());
    for (ssize_t i = 0; i < n; i++) {
      if (batch[i]->err == RD_KAFKA_RESP_ERR_NO_ERROR)
        values.emplace_back(static_cast<const char*>(batch[i]->payload), batch[i]->len);
      rd_kafka_message_destroy(batch[i]);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (values.size() < count && std::chrono::steady_clock::now() < deadline) take(200);
  take(500);
  rd_kafka_consume_stop(rkt, 0);
  rd_kafka_topic_destroy(rkt);
  return values;
}

// Three topics of per_topic values in one bulk request of 1,000-value
// chunks on the producer, with single produce calls to `single` on the same
// producer meanwhile; then every value is read back from its topic.
void bulk_then_read(const kafka::ProducerPtr& producer, const std::string& bootstrap,
                    const std::vector<std::string>& topics, const std::string& single,
                    int per_topic, const std::function<void()>& before_reading) {
  streams::KafkaProduce bulk;
  bulk.partitionsize = 1000;
  std::string ids, values;
  for (std::size_t t = 0; t < topics.size(); ++t) {
    const std::string id =
        tarvodb::Opendb("tarvo.db", topics[t], 51,
                        R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})")
            .text();
    ASSERT_TRUE(id.starts_with("ProducerId-")) << id;
    bulk.topic += (t ? "," : "") + topics[t];
    ids += (t ? "," : "") + id;
    if (t) values += '~';
    for (int i = 0; i < per_topic; ++i) {
      if (i) values += ',';
      values += std::to_string(i);
    }
  }
  bulk.producerid = ids;
  bulk.externalprediction = values;

  std::atomic<bool> bulk_done{false};
  std::atomic<int> singles{0}, single_failures{0};
  std::thread single_calls([&] {
    while (!bulk_done.load()) {
      streams::KafkaProduce one;
      one.topic = single;
      one.producerid = "p";
      one.externalprediction = "s" + std::to_string(singles.load());
      const auto sent = streams::produce_values(one, producer, {});
      if (!sent || !sent->empty()) ++single_failures;
      ++singles;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const auto reply = streams::produce_bulk(bulk, producer);
  bulk_done = true;
  single_calls.join();
  std::cerr << "bulk of " << topics.size() * per_topic << " values took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms; " << singles.load() << " single produce calls meanwhile\n";
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty()) << reply->size() << " notices, the first: "
                              << (reply->empty() ? "" : reply->front().reason);
  EXPECT_GT(singles.load(), 0);
  EXPECT_EQ(single_failures.load(), 0);

  before_reading();
  for (const auto& topic : topics) {
    SCOPED_TRACE(topic);
    const auto read = read_all(bootstrap, topic, static_cast<std::size_t>(per_topic));
    ASSERT_EQ(read.size(), static_cast<std::size_t>(per_topic));
    std::set<int> seen;
    std::map<int, int> last_in_chunk;
    for (const auto& record : read) {
      const int v = std::stoi(nlohmann::json::parse(record)["hyperprediction"].get<std::string>());
      EXPECT_TRUE(seen.insert(v).second) << "twice: " << v;
      auto [it, fresh] = last_in_chunk.try_emplace(v / 1000, v);
      if (!fresh) {
        EXPECT_EQ(v, it->second + 1) << "chunk " << v / 1000;
        it->second = v;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(per_topic));
  }
  EXPECT_EQ(read_all(bootstrap, single, static_cast<std::size_t>(singles.load())).size(),
            static_cast<std::size_t>(singles.load()));
}

class SlowBroker : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    core::set_tarvodebug("0");
  }
  void TearDown() override { core::set_tarvodebug(""); }
  // The shared producer as start-up opens it, with a client queue much
  // smaller than one request's values, so it is full most of the time.
  static kafka::ProducerPtr open_producer(const std::string& bootstrap) {
    kafka::KafkaConfig config(kafka::KafkaProperties{{"queue.buffering.max.messages", "5000"}}, 0);
    auto opened = kafka::InitKafkaEventClient({bootstrap}, config, 0);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
};

}  // namespace

// librdkafka's mock cluster with 200 ms round trips. Its partitions keep
// only their newest few megabytes, so 15,000 values a topic are what can be
// read back whole.
TEST_F(SlowBroker, BulkValuesAllArriveInChunkOrderWhileSingleProducesSucceed) {
  Rk host = make_client(RD_KAFKA_PRODUCER, {{"log_level", "0"}});
  struct MockFree {
    void operator()(rd_kafka_mock_cluster_t* c) const { rd_kafka_mock_cluster_destroy(c); }
  };
  std::unique_ptr<rd_kafka_mock_cluster_t, MockFree> cluster(
      rd_kafka_mock_cluster_new(host.get(), 1));
  ASSERT_NE(cluster, nullptr);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster.get());
  const std::vector<std::string> topics = {"slow-a", "slow-b", "slow-c"};
  for (const auto& t : topics)
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), t.c_str(), 1, 1), 0);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), "slow-single", 1, 1), 0);
  {
    const kafka::ProducerPtr producer = open_producer(bootstrap);
    ASSERT_TRUE(producer);
    ASSERT_EQ(rd_kafka_mock_broker_set_rtt(cluster.get(), 1, 200), 0);
    bulk_then_read(producer, bootstrap, topics, "slow-single", 15000,
                   [&] { rd_kafka_mock_broker_set_rtt(cluster.get(), 1, 0); });
  }
}

// 300,000 values over three topics of the test broker through a client
// queue of 5,000: the queue is full nearly all the time and nothing is lost.
TEST_F(SlowBroker, ThreeHundredThousandValuesThroughAFullClientQueue) {
  const std::string bootstrap = test::kafka_plain().bootstrap;
  std::vector<std::string> topics;
  for (const char* hint : {"bulkfull-a", "bulkfull-b", "bulkfull-c"}) {
    topics.push_back(test::unique_prefix(hint));
    test::create_topic(topics.back(), 1);
  }
  const std::string single = test::unique_prefix("bulkfull-single");
  test::create_topic(single, 1);
  const kafka::ProducerPtr producer = open_producer(bootstrap);
  ASSERT_TRUE(producer);
  bulk_then_read(producer, bootstrap, topics, single, 100000, [] {});
}
