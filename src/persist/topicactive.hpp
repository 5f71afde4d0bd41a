// Topic registration and the activity checks, answered from the registry
// store (`Opendb`, file "tarvo.db").
//
//  - addtopicinstore / setuptopic: register a topic (operation 51) and give its
//    producer id; addstreamtopicinstore: a joined-stream topic (operation 52).
//  - checkconsumeractive (operation 7), checkgroupactive (131): 1 or 0.
//  - checktopicactive (operation 13): 1 or 0, with its answers kept in the
//    topic-activity cache (100 shards): at most kTopicActiveCacheEntries
//    answers (the least recently used make room), each asked again once it is
//    kTopicActiveCacheAge old. A topic the registry does not know is
//    registered with default details and a producer id of its own, issued by
//    the registry as for a topic an administrator creates; the call that
//    registered it counts as active, and nothing is cached for its pair. From
//    the next call on the record answers: a caller's own id is refused (the
//    registry answers it "NOTOK"), at any age of the cache and after a
//    restart, and only the registry's id, which /createtopics hands out for
//    the name, is taken. Of concurrent first calls only the one whose
//    registration made the record is taken.
//  - invalidatetopicactive: forgets the cached answers of one topic. The topic
//    administration calls it after it changes a topic record (delete,
//    modify), and settopicstate after every switch of Isactive (the topic
//    switches, batch activation, the alerts' automatic deactivation), so no
//    cached answer outlives a deactivation. A check that was already asking the registry when the
//    invalidation came does not store its (possibly stale) answer.
//
// Lock order: the process-wide cache lock (write side) before a shard's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarvodb/tarvodb.hpp"

namespace tarvo::persist {

inline constexpr std::size_t kTopicActiveCacheEntries = 50000;
inline constexpr std::chrono::minutes kTopicActiveCacheAge{5};

// The details every registered topic keeps, plain and joined alike.
struct TopicDetails {
  std::string companyname;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t replicationfactor = 0;
  std::int64_t numpartitions = 0;
  std::string contactname;
  std::string contactemail;
  std::string location;
  std::string description;
};

// The fields of the topic-creation request that registration uses (the topic
// administration binds the rest of its form into its own record).
struct KafkaCreateTopic : TopicDetails {
  std::string dependentvariable;
  std::string independentvariables;
  std::string zundaalgokey;
  std::string zundatoken;
};

// The fields of the joined-stream request that registration uses.
struct KafkaCreateJoinStream : TopicDetails {
  std::string topicsjoin;
};

// Why a registration was refused before the store was touched.
enum class RegistrationError {
  EmptyTopic,      // the topic name is empty (after its quotes are stripped)
  MissingDetails,  // company name, contact name, location or description is empty
};
std::string_view registration_error_text(RegistrationError error);

// Registers a topic. Fills the record's empty brokerhost/brokerport from the
// default broker and writes the quote-stripped fields back into it. The
// result is operation 51's: a new producer id as bytes; for a registered topic
// its stored producer id as error text and as bytes. A request that cannot be
// registered (empty topic or required detail) is refused before the store is
// touched.
std::expected<tarvodb::OpendbResult, RegistrationError> addtopicinstore(
    KafkaCreateTopic* request, const std::string& topic, const std::string& zundaalgoserver,
    std::int64_t zundaport, const std::string& zundamicroservice);

// Registers several topics without an algorithm server, each as
// addtopicinstore(&requests[i], topics[i], "", 0, "") would one after another
// (on a copy of its request), in one registry transaction. One result per
// topic, in order.
std::vector<std::expected<tarvodb::OpendbResult, RegistrationError>> addtopicsinstore(
    const std::vector<KafkaCreateTopic>& requests, const std::vector<std::string>& topics);

// Registers a joined-stream topic (operation 52); port and microservice have
// no effect. An empty topic is refused before the store is touched.
std::expected<tarvodb::OpendbResult, RegistrationError> addstreamtopicinstore(
    KafkaCreateJoinStream* request, const std::string& topic, const std::string& topicsjoin,
    std::int64_t port, const std::string& microservice);

// Registers a topic with default details (1 partition, replication factor 3,
// "Not Specified") and a new producer id; a registered topic stays as it
// was. kafkacluster and enabletls have no effect.
void setuptopic(const std::string& topic, const std::string& kafkacluster, std::int64_t enabletls);

int checkconsumeractive(const std::string& consumerid, const std::string& topic);
int checktopicactive(const std::string& topic, const std::string& producerid,
                     const std::string& kafkacluster, std::int64_t enabletls);
int checkgroupactive(const std::string& groupid);
// checkgroupactive that tells a store it could not use (its lock not had in
// time, or the file unreadable) from an inactive group.
std::expected<bool, tarvodb::RegistryError> group_active(const std::string& groupid);

// Forgets every cached answer of the topic, for all producer ids.
void invalidatetopicactive(const std::string& topic);

// Changes the state of the topic's record ("TopicId-" + topic) with a
// registry operation that switches Isactive (11, 14, 36, 331) and then
// forgets the topic's cached answers: every path that activates or
// deactivates a topic (administration, batch activation, alert actions)
// goes through here, so no cached "active" outlives a deactivation.
std::expected<tarvodb::OpendbResult, tarvodb::RegistryError> settopicstate(const std::string& topic,
                                                                           tarvodb::Op op);

// The default broker: KAFKA_CONNECT_BOOTSTRAP_SERVERS split at ":"; host the
// first piece, port the second as a whole number (0 when it is not one).
struct DefaultBroker {
  std::string host;
  std::int64_t port = 0;
};
DefaultBroker default_broker();

// The current local time as RFC 3339 with up to nine fraction digits
// (trailing zeros dropped) and the zone offset ("Z" for UTC).
std::string rfc3339_now();

// Forgets every cached answer (tests).
void clear_topic_cache_for_testing();
// Moves the cache's clock forward, so that answers age as if `by` had passed
// (tests).
void age_topic_cache_for_testing(std::chrono::steady_clock::duration by);

}  // namespace tarvo::persist
