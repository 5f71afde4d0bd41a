// Join topics: a topic whose messages each carry the newest windows of several
// streams side by side.
//
// create_join_topic makes the join topic on the request's cluster and
// registers it with its joined list (registry operation 52): topic names, or,
// with a topic id N, the tags "topicid<N>_<name>" of the streams produced to a
// main topic. The topic is registered only when it was created or the cluster
// has it already; any other refusal registers nothing.
//
// send_joined_snapshot reads the newest window of each joined stream through
// the window reader and writes them as one JSON array message to the join
// topic on the start-up producer the request's enabletls picks. The message is
// "[" + the reader's text + "]" exactly as read: the records it carries are
// JSON and keep their escapes.
//
// Texts the caller gave (the topic, the joined list) go into replies through
// the minimal escaper, so ordinary names keep their bytes. Failures carry the
// text the caller gets inside {"ERROR":...}; their log line is written already.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"

namespace tarvo::admin {

// The /createjointopicstreams request. enabletls defaults to 1: a request that
// leaves it out uses the TLS configuration and meets the TLS guard.
struct KafkaCreateJoinStream : persist::KafkaCreateJoinStream {
  KafkaCreateJoinStream() {
    replicationfactor = 3;
    numpartitions = 2;
  }
  std::string topicname;
  std::string token;
  std::int64_t enabletls = 1;
  std::int64_t topicid = -999;
};

// The /producetotopicstream request.
struct KafkaProduceJoined {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topicname;
  std::string tarvotoken;
  std::string producerid;  // not used
  int offset = 0;
  int maxrows = 100;
  std::int64_t enabletls = 0;
  int delay = 100;
  std::int64_t partition = -1;  // not used
  int topicid = -999;
  std::string mainstreamtopic;
  std::string streamstojoin;
};

struct JoinFailure {
  std::string message;
};

// The joined list of topicstojoin: as sent without a topic id, else each
// element e as "topicid<N>_e", in order. Refused with "Topics to join must be
// minimum of 2 topics." when the list splits into fewer than two elements or
// names nothing at all (",,," would register a list of empty names).
std::expected<std::string, JoinFailure> joined_list(const std::string& topicstojoin,
                                                    std::int64_t topicid);

// The checks of a creation before anything is touched: the required fields,
// then the joined list. The joined list on success.
std::expected<std::string, JoinFailure> check_join_request(const KafkaCreateJoinStream& request);

// Creates and registers the join topic (its name trimmed); the join-topic
// reply {"Topic":..,"Topicstojoin":..,"ProducerId":..}.
std::expected<std::string, JoinFailure> create_join_topic(const KafkaCreateJoinStream& request,
                                                          const std::string& joined);

// ---- the snapshot ----

// "[" + the reader's text + "]".
std::string joined_message(const std::string& stream_details);

// The message with its closing "]" replaced by
// ,{"Createdon":"<log time>","Unixtime":<ns>,"Partition":<p>,"Offset":<o>}]
// after a successful send; the message itself after a failed one. Only printed
// and measured, never sent.
std::string delivery_copy(const std::string& message, const kafka::SendResult& sent,
                          std::chrono::system_clock::time_point when);

struct JoinedSnapshot {
  std::string topic;      // the trimmed join topic
  std::string partition;  // "-1" when the send failed
  std::size_t delivery_copy_bytes = 0;
};

// Steps of the snapshot after the access checks: the joined list must exist,
// then mark_busy runs, then the read and the send. A failed send is a
// snapshot with partition "-1" (logged).
std::expected<JoinedSnapshot, JoinFailure> send_joined_snapshot(
    const KafkaProduceJoined& request, const kafka::ProducerPtr& producer,
    const std::function<void()>& mark_busy);

}  // namespace tarvo::admin
