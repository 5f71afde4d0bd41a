// Topic administration: creating and registering topics, switching them on
// and off, editing their registry records and partition counts, deleting
// them, and listing the cluster's topics.
//
// Every call works on the cluster of its request (brokerhost:brokerport, or
// KAFKA_CONNECT_BOOTSTRAP_SERVERS when no host is given) through one cluster
// administration client opened for the call and closed before it returns
// (a listing asks on handles kept from an earlier listing while they are idle
// and their brokers up: kafka::list_cluster_topics).
// Calls that fail as a whole return a TopicFailure whose message is the text
// the caller answers inside an error object; the matching log line has already
// been written. Calls that answer one entry per topic return TopicEntries, which
// the handlers render. Every change of a topic record's state (switch, edit,
// delete) forgets the topic's cached activity answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/topic_admin.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/topicactive.hpp"

namespace tarvo::admin {

// The /createtopics request: the registration fields plus the road and the cluster.
struct KafkaCreateTopic : persist::KafkaCreateTopic {
  KafkaCreateTopic() {
    replicationfactor = 3;
    numpartitions = 3;
  }
  std::string token;
  std::string zundaalgoserver;
  std::int64_t zundaport = 0;
  std::string zundamicroservice;
  std::string topic;
  std::int64_t enabletls = 0;
};

// The request of the switches, deletion and listing.
struct KafkaDeleteTopic {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topic;
  std::string token;
  std::string cids;
  std::int64_t enabletls = 0;
};

struct KafkaModifyTopic {
  std::string topic;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
  std::string companyname;
  std::string contactname;
  std::string contactemail;
  std::string description;
  std::string location;
  std::int64_t isgroup = 0;
  std::int64_t partition = 0;
  std::int64_t enabletls = 1;  // this endpoint reaches the cluster over TLS unless told otherwise
};

// One entry of the /createtopics and /deletetopics reply arrays.
struct TopicEntry {
  enum class Kind {
    Registered,      // {"Topic":<topic>,"ProducerId":<text>}
    Deleted,         // {"Topic":"Topic <topic> deleted if it existed"}
    Refused,         // an error object holding <text>
    RegistryLocked,  // the registry took nothing
  };
  Kind kind;
  std::string topic;
  std::string text;  // the producer id, or the refusal
};
using TopicEntries = std::vector<TopicEntry>;

// What /modifytopicdetails answers: the partition refusal when the cluster
// refused the new count, then the registry's answer.
struct ModifyOutcome {
  bool partition_refused = false;
  std::string answer;
};

// The topics of the comma-list road and the counts each is created with.
struct ListedTopics {
  std::vector<std::string> brokers;
  std::vector<std::string> topics;
  std::int64_t numpartitions = 3;
  std::int64_t replicationfactor = 3;
};

struct TopicFailure {
  std::string message;
  // The error went to the call's ZundaError writer already.
  bool answered = false;
};

using core::cluster_address;

// The producer id a registration (operation 51 or 52) answered: a new id, or
// the stored one of a topic registered already; nullopt when the store took nothing.
std::optional<std::string> registered_id(
    const std::expected<tarvodb::OpendbResult, persist::RegistrationError>& result);

// Whether topic, location, company, contact name, contact e-mail and
// description are all given; logs the refusal when not.
std::expected<void, TopicFailure> check_topic_details(const KafkaCreateTopic& request);

// /createtopics after its checks: the algorithm-server road when
// zundaalgoserver is given, else the comma-list road. An algorithm server's
// error goes to `failed` (the failure is then `answered`).
std::expected<TopicEntries, TopicFailure> create_topics(const KafkaCreateTopic& request,
                                                        const outbound::ReplyWriter& failed);

// Creates the named topics (empty names skipped) and registers each one. A
// name the cluster already has is looked up: its stored producer id, or,
// when unregistered, a new registration with the topic's real partition
// count. A name no broker accepts gives the Refused entry "Invalid topic name:
// <name>", any other refusal "Cannot create topic <name>: <reason>" (so does
// every name when the cluster cannot be reached); neither registers
// anything. Entries come in the order their work finished. (createtopicsfast in admin/endpoints.hpp
// answers them as text.)
std::expected<TopicEntries, TopicFailure> create_listed_topics(const ListedTopics& listed,
                                                               const kafka::KafkaConfig& config,
                                                               const KafkaCreateTopic& request);

// Sets a registered topic's Isactive ("1" or "0"). The failure carries the
// registry's answer, e.g. "Error: ERROR: Does not exist".
std::expected<void, TopicFailure> switch_topic(const std::string& topic, bool active);
// Sets Isactive "1" on each comma-separated name; unknown names are only logged.
void activate_topics(const std::string& cids);

// Raises the partition count when asked (partition above 1), then writes the
// record's details.
std::expected<ModifyOutcome, TopicFailure> modify_topic(KafkaModifyTopic request);

// Deletes each comma-separated topic on the cluster, then its registry record
// when the cluster deleted it or did not know it: one entry per name, in order.
std::expected<TopicEntries, TopicFailure> delete_topics(const KafkaDeleteTopic& request);

// The cluster's topics as the listing reply.
std::expected<std::string, TopicFailure> list_topics(const KafkaDeleteTopic& request);
// The listing as JSON: topics in byte order, each {"NumPartitions":..,
// "ReplicationFactor":..,"ReplicaAssignment":..,"ConfigEntries":..}.
std::string encode_topic_listing(const kafka::TopicListings& listing);

}  // namespace tarvo::admin
