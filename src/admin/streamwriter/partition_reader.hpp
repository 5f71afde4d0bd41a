// The reader of one partition of a cluster: a consumer assigned to the
// partition at a given offset, committing nothing. The copy reads source
// partitions through it, and the target's set-up its LOG topics.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::admin::streamwriter {

// What one fetch of a source partition may bring.
inline constexpr std::size_t kFetchBytes = 2u << 20;

class SourceConsumer {
 public:
  // `brokers`: the bootstrap addresses (the cluster's other nodes are
  // learned from the first that answers).
  static std::expected<SourceConsumer, std::string> open(const kafka::KafkaProperties& base,
                                                         const std::vector<std::string>& brokers,
                                                         const std::string& topic, int partition,
                                                         std::int64_t start) {
    kafka::KafkaProperties props = base;
    props["group.id"] = "tarvo-streamwriter";  // assign() needs one; nothing is committed
    props["enable.auto.commit"] = "false";
    props["enable.partition.eof"] = "true";
    // Only committed messages are copied; the end of a partition is then its
    // last stable offset, which is also what the offset query reports.
    props["isolation.level"] = "read_committed";
    // Large fetches keep the reader fed: with 1 MB a fetch, the reader waited
    // on the source for more than half of the copy.
    props["max.partition.fetch.bytes"] = std::to_string(kFetchBytes);
    props["fetch.max.bytes"] = std::to_string(2 * kFetchBytes);
    props["queued.max.messages.kbytes"] = std::to_string(2 * kFetchBytes / 1024);
    for (const char* producer_only : {"compression.codec", "retry.backoff.ms"})
      props.erase(producer_only);
    auto conf = kafka::make_rd_conf(props, brokers);
    if (!conf) return std::unexpected(conf.error());
    char err[512];
    rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf->get(), err, sizeof err);
    if (rk == nullptr) return std::unexpected(std::string(err));
    conf->release();
    SourceConsumer c;
    c.rk_.reset(rk);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = start;
    const rd_kafka_resp_err_t e = rd_kafka_assign(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return std::unexpected(std::string(rd_kafka_err2str(e)));
    return c;
  }
  SourceConsumer() = default;
  SourceConsumer(SourceConsumer&&) = default;
  ~SourceConsumer() {
    if (rk_) rd_kafka_consumer_close(rk_.get());
  }
  rd_kafka_t* get() const { return rk_.get(); }
  // Moves the read to `offset` of the partition.
  bool place(const std::string& topic, int partition, std::int64_t offset) const {
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = offset;
    const rd_kafka_resp_err_t e = rd_kafka_assign(rk_.get(), list);
    rd_kafka_topic_partition_list_destroy(list);
    return e == RD_KAFKA_RESP_ERR_NO_ERROR;
  }

 private:
  kafka::RdKafkaPtr rk_;
};

struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;

}  // namespace tarvo::admin::streamwriter
