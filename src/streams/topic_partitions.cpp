/*
 * Finds how many partitions topics have by leasing a Kafka handle for the cluster and asking its
 * brokers for the metadata of one topic at a time. The leased handle is shared by the queries of
 * one call, and a cluster without an answer is kept apart from a topic without partitions.
 */
#include "streams/topic_partitions.hpp"

#include <librdkafka/rdkafka.h>

#include "streams/kafkaconsumer/kafka_handles.hpp"
#include "streams/window.hpp"

namespace tarvo::streams {

namespace {

// -1: the cluster did not answer.
int count_on(rd_kafka_t* rk, const std::string& topic) {
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  if (rkt == nullptr) return 0;
  const rd_kafka_metadata_t* md = nullptr;
  // The 0 with rkt limits the answer to this one topic, and the call blocks for at most 10000 ms.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, rkt, &md, 10000);
  int count = -1;
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    count = 0;
    for (int i = 0; i < md->topic_cnt; i++)
      if (topic == md->topics[i].topic && md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR)
        count = md->topics[i].partition_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(rkt);
  return count;
}

}  // namespace

std::optional<std::vector<TopicPartitionCount>> describe_topics(const std::vector<std::string>& topics,
                                                                int enabletls,
                                                                const std::string& kafkacluster) {
  auto lease = kafka_handles().acquire(kafkacluster, read_properties(enabletls));
  if (!lease) return std::nullopt;
  std::vector<TopicPartitionCount> out;
  for (const auto& t : topics) {
    const int n = count_on(lease->get(), t);
    // No answer for the first topic gives nullopt; for a later one, an empty list, so counts
    // already gathered are dropped.
    if (n < 0) return out.empty() ? std::nullopt : std::optional(std::vector<TopicPartitionCount>{});
    out.push_back({t, n});
  }
  return out;
}

int topic_partition_count(const std::string& topic, int enabletls, const std::string& kafkacluster) {
  auto lease = kafka_handles().acquire(kafkacluster, read_properties(enabletls));
  if (!lease) return -1;
  return count_on(lease->get(), topic);
}

}  // namespace tarvo::streams
