// Topic administration on an open AdminClient: create, delete, add
// partitions, and list every topic with its replica layout and the settings
// it does not take from defaults.
//
// Each call sends one request and waits for its answer (bounded by
// kAdminTimeout); refusals come back per topic with the cluster's error code
// and reason, so callers can tell "already exists" or "unknown topic" from a
// real refusal. Names and counts the client library refuses before sending
// (an empty name, a partition count out of range) come back the same way.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafka/kafka_handle.hpp"

namespace tarvo::kafka {

// Owners of the client library's request objects, freed with its own destroy
// functions.
template <auto Destroy>
struct RdDeleter {
  template <typename T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using RdQueuePtr = std::unique_ptr<rd_kafka_queue_t, RdDeleter<rd_kafka_queue_destroy>>;
using RdEventPtr = std::unique_ptr<rd_kafka_event_t, RdDeleter<rd_kafka_event_destroy>>;
using RdOptionsPtr =
    std::unique_ptr<rd_kafka_AdminOptions_t, RdDeleter<rd_kafka_AdminOptions_destroy>>;

// How long the cluster may take to answer one administration request.
inline constexpr std::chrono::milliseconds kAdminTimeout{30000};

struct TopicRefusal {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_UNKNOWN;
  std::string reason;
};

// One topic to create: partitions and replication factor as given (values
// that do not fit the protocol's 32-bit and 16-bit fields are refused here).
struct NewTopicSpec {
  std::string name;
  std::int64_t partitions = 1;
  std::int64_t replication = 1;
};

// How long a creation then waits for its topics to be led (create_topics).
inline constexpr std::chrono::milliseconds kTopicLedLimit{10000};

// Called once with the outcome of each topic as soon as the cluster has
// answered a creation, while the wait for leaders goes on.
using CreationAnswered = std::function<void(const std::vector<std::expected<void, TopicRefusal>>&)>;

// Creates the topics in one request; the outcome of each, in the order
// given. Names must be distinct (the cluster refuses a request that repeats one).
// Returns once the cluster shows each created topic with every partition
// led (or kTopicLedLimit has passed), so a send that follows at once is not
// told the topic is unknown. `answered` (if given) runs on the calling thread
// before the return, overlapping the leader wait's first look: work that only
// needs the outcomes (registering the created topics) hides in that wait.
// Nothing is waited for past `by` (a caller whose own deadline is shorter
// than these limits): topics without an answer by then come back refused
// with RD_KAFKA_RESP_ERR__TIMED_OUT, though the cluster may still make them.
// With a `broker` id (not -1) the requests go to that node instead of the
// one the client picks: a caller whose request a node left unanswered asks
// another (the client would go back to the node it used last).
std::vector<std::expected<void, TopicRefusal>> create_topics(
    AdminClient& client, const std::vector<NewTopicSpec>& topics,
    const CreationAnswered& answered = {},
    std::chrono::steady_clock::time_point by = std::chrono::steady_clock::time_point::max(),
    std::int32_t broker = -1);
// One topic; "already exists" is the refusal RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS.
std::expected<void, TopicRefusal> create_topic(AdminClient& client, const NewTopicSpec& topic);

// Deletes one topic; a topic the cluster does not know is the refusal
// RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART.
std::expected<void, TopicRefusal> delete_topic(AdminClient& client, const std::string& topic);

// How long a topic created here counts as created lately.
inline constexpr std::chrono::minutes kCreatedLately{1};

// True when create_topics made the topic (on any cluster) within
// kCreatedLately: a broker that still calls it unknown has not taken it on
// yet, and a send to it waits for the topic instead of being refused.
bool created_lately(const std::string& topic);

// Raises a topic to `total` partitions (never lowers: the cluster refuses);
// returns once they are led, as create_topics does, and waits for nothing
// past `by`; `broker` as for create_topics.
std::expected<void, TopicRefusal> create_partitions(
    AdminClient& client, const std::string& topic, std::int64_t total,
    std::chrono::steady_clock::time_point by = std::chrono::steady_clock::time_point::max(),
    std::int32_t broker = -1);

// One topic of a listing.
struct TopicListing {
  int num_partitions = 0;
  int replication_factor = 0;  // replicas of the first partition listed
  // partition id as decimal text -> broker ids holding its replicas, in the
  // cluster's order; nullopt for a topic without partitions.
  std::optional<std::map<std::string, std::vector<std::int32_t>>> replica_assignment;
  // settings neither default nor sensitive; nullopt when the configuration
  // answer does not name the topic.
  std::optional<std::map<std::string, std::string>> config_entries;
};
using TopicListings = std::map<std::string, TopicListing>;

// Every topic of the cluster: one metadata request for all topics (on the
// client's handle), then their configurations in slices, sent at once over up
// to eight handles of the client's settings leased from kafka_handles() (the
// client's own handle when none can be had). The error is the first failed
// request's reason (kRequestFailed, or kTimedOut when the cluster did not
// answer in time).
std::expected<TopicListings, Error> list_topics_checked(AdminClient& client);
std::expected<TopicListings, std::string> list_topics(AdminClient& client);

// How long a listing's metadata request may take on a handle kept from an
// earlier listing before a new client is opened instead.
inline constexpr std::chrono::milliseconds kKeptHandleMetadataWait{1000};

// Why list_cluster_topics failed: `reached` is false when no client could be
// opened on the cluster (the error is AdminClient::open's), true when a
// request of the listing failed.
struct ListingFailure {
  bool reached = false;
  Error error;
  // What led to the failed request beyond its own words, or "": a broker
  // connection whose thread the system refused (for the caller's log line).
  std::string cause;
};

// The same listing of the cluster at `brokers` with a client of `config`'s
// settings, without opening one while a handle kept from an earlier listing
// is idle and its brokers are up: the metadata is then asked on that handle.
// Otherwise (or when the kept handle does not answer within
// kKeptHandleMetadataWait) a client is opened for the call as
// AdminClient::open does, with the same failures.
std::expected<TopicListings, ListingFailure> list_cluster_topics(
    const std::vector<std::string>& brokers, const KafkaConfig& config);

}  // namespace tarvo::kafka
