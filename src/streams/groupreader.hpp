// The consumer-group reader: reads a topic as a member of a Kafka consumer
// group for a bounded time and gathers the messages as JSON records.
//
//   auto parr = setupgroupoffsetcalls(numpartitions, rollback, enabletls, brokers, topic);
//   Consumer c;  // useroffset, consumerid, groupid, topic, preprocesstype, parr
//   groupreader(c, brokers, topic, enabletls, config, groupid, w, delay_ms);
//   // c.jsonb: the records, each followed by ","
//
// Start offsets: partition p starts at max(0, newest - rollback - 1, oldest),
// so with rollback 0 the newest message is the first one read. Every partition
// the group assigns to this member starts at its start offset; a partition
// without one starts at the group's committed offset, else at its oldest.
//
// The group handler's operations run as the group session goes: Setup when
// partitions are assigned, one ConsumeClaim task per assigned partition, and
// Cleanup when the assignment ends (rebalance or deadline). Records are added
// under the handler's lock, so concurrent claims lose none. Messages are never
// committed as consumed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafka/kafkaconfig.hpp"

typedef struct rd_kafka_queue_s rd_kafka_queue_t;

namespace tarvo::streams {

// One message of a claimed partition.
struct GroupMessage {
  std::string value;
  std::int64_t offset = 0;
  std::int32_t partition = 0;
};

// What the handler sees of one group session: the claimed partitions and the
// offsets it asks to start them from.
class GroupSession {
 public:
  explicit GroupSession(std::map<std::string, std::vector<std::int32_t>> claims)
      : claims_(std::move(claims)) {}
  const std::map<std::string, std::vector<std::int32_t>>& Claims() const { return claims_; }
  // Starts (topic, partition) at offset in this session (metadata is kept for
  // symmetry with committed offsets and not used).
  void ResetOffset(const std::string& topic, std::int32_t partition, std::int64_t offset,
                   const std::string& metadata);
  std::optional<std::int64_t> reset_offset(const std::string& topic, std::int32_t partition) const;

 private:
  std::map<std::string, std::vector<std::int32_t>> claims_;
  std::map<std::pair<std::string, std::int32_t>, std::int64_t> resets_;
};

// One claimed partition: its messages, until the group session ends.
class GroupClaim {
 public:
  GroupClaim(std::string topic, std::int32_t partition, rd_kafka_queue_t* queue,
             const std::atomic<bool>* ended)
      : topic_(std::move(topic)), partition_(partition), queue_(queue), ended_(ended) {}
  const std::string& Topic() const { return topic_; }
  std::int32_t Partition() const { return partition_; }
  // The next message; nullopt once the session has ended.
  std::optional<GroupMessage> Next();

 private:
  std::string topic_;
  std::int32_t partition_;
  rd_kafka_queue_t* queue_;
  const std::atomic<bool>* ended_;
};

// The group handler and the gathered result of one request.
struct Consumer {
  const void* w = nullptr;  // the request's response writer (not used here)
  std::string jsonb;        // gathered records, each followed by ","
  std::int64_t offset = 0;  // offset of the last message handled
  std::int32_t partition = 0;
  std::int64_t useroffset = -1;
  std::string consumerid;
  std::string groupid;
  int rollback = 0;
  std::vector<std::int64_t> parr;  // start offset per partition
  std::string topic;
  std::string preprocesstype;
  int topicid = 0;
  // Set by groupreader when the group member could not be made or could not
  // subscribe: nothing was read, and an empty jsonb is no answer.
  std::string failure;

  // Always succeed (nothing to report).
  bool Setup(GroupSession& session);
  bool Cleanup(GroupSession& session);
  bool ConsumeClaim(GroupSession& session, GroupClaim& claim);

  // Adds one message as ConsumeClaim does (also used for messages delivered
  // outside a claim's queue).
  void handle(const GroupMessage& m);

  std::mutex mu;  // held while a record is added and offset/partition are set
};

// Start offsets of partitions 0..numpartitions-1; nullopt for a negative count
// or when no client can be opened.
std::optional<std::vector<std::int64_t>> setupgroupoffsetcalls(int numpartitions, int rollback,
                                                               int enabletls,
                                                               const std::string& kafkacluster,
                                                               const std::string& topic);

// The start offset of one partition from its newest and oldest offsets.
std::int64_t group_start_offset(std::int64_t newest, std::int64_t oldest, int rollback);

// One group read: join groupid on brokers and read topic for delay milliseconds.
struct GroupRead {
  std::string brokers;
  std::string topic;
  int enabletls = 0;  // no effect: config decides
  tarvo::kafka::KafkaConfig& config;
  std::string groupid;
  const void* w = nullptr;  // handed to the consumer as c.w
  int delay = 0;
};

// Joins the group, reads and gathers into c. Sets "auto.offset.reset" to the
// oldest offset in the configuration (the shared configuration keeps it).
// Always returns "".
std::string groupreader(Consumer& c, const GroupRead& read);
// The same with the arguments in a row.
std::string groupreader(Consumer& c, const std::string& brokers, const std::string& topic,
                        int enabletls, tarvo::kafka::KafkaConfig& config,
                        const std::string& groupid, const void* w, int delay);

}  // namespace tarvo::streams
