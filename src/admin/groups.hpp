// Consumer groups and consumer ids: creating a group over registered topics
// (and starting it once on the cluster), switching groups on and off, issuing
// consumer ids to contacts, switching and editing consumers, and reading a
// topic as a member of a group.
//
// Every registry step is one Opendb call on "tarvo.db". The ids these calls
// take from callers are checked for their kind before the registry is asked:
// a group id begins "GroupId-", a consumer id "ConsumerId-". Anything else
// names no group or consumer, so a group or consumer switch can never reach
// a topic record (whose key it could otherwise name).
//
// Failures come back as a GroupFailure: its kind picks the reply text
// (group_replies.hpp), its detail is the caller's text or the registry's
// answer that goes into it. The log line of a failure has been written.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

inline constexpr std::string_view kGroupIdPrefix = "GroupId-";
inline constexpr std::string_view kConsumerIdPrefix = "ConsumerId-";

enum class GroupError {
  kRegistryAnswer,      // detail: the registry's answer, replied as it stands
  kMissingGroupFields,  // groupname, topic or companyname empty
  kBadGroupName,        // detail: the name
  kInvalidTopic,        // detail: the topic name
  kInvalidTopicName,    // detail: a name no topic can carry (the topic routes' answer)
  kClusterRefused,      // detail: the client's reason
  kGroupNotStored,      // detail: the group id
  kSwitchFailed,        // detail: "Error: <answer>"
  kMissingConsumerFields,
  kMissingConsumerid,  // unsubscribe: a plain "ERROR: ..." line
  kInvalidConsumerid,  // modify: an error object
  kUnknownConsumer,    // unsubscribe: a plain "ERROR: ..." line
  kMissingReadFields,
  kBadDelay,
  kBadRollback,
  kGroupInactive,
  kNotMember,
  kForeignTopic,
  kCannotOpenClient,
  kNoStore,         // the registry answered nothing: the reply stays empty
  kRegistryLocked,  // the registry could not be used in time (its lock held elsewhere)
};

struct GroupFailure {
  GroupError kind;
  std::string detail;
};

template <typename T>
using GroupOutcome = std::expected<T, GroupFailure>;

// ---- groups -------------------------------------------------------------------------

// /createconsumergroup's request.
struct KafkaConsumerGroup {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
  std::string topic;
  std::string companyname;
  std::string contactname;
  std::string contactemail;
  std::string description;
  std::string location;
  std::string groupname;
  std::int64_t enabletls = 0;
};

// /activategroup's and /deactivategroup's request.
struct KafkaDeleteGroup {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string groupid;
  std::string groupname;
  std::string token;
};

// The registry file every call here names.
inline std::string registry_file() {
  return std::string(tarvodb::kRegistryFile);
}

// An empty host takes the first broker of KAFKA_CONNECT_BOOTSTRAP_SERVERS:
// the text before its first colon and the number up to the second one (0
// when that is no number, as with two brokers). A given host keeps its port.
void apply_default_broker(std::string& host, std::int64_t& port);

// Whether a text has the form of a group id / consumer id.
bool is_group_id(std::string_view id);
bool is_consumer_id(std::string_view id);

// The required fields and the group name's characters: a name holding a
// quote, a backslash, "/" or a control character is refused.
GroupOutcome<void> check_group_request(const KafkaConsumerGroup& request);

// Creation after the access check, the field check and the TLS guard: the
// name check (a name once used stays taken, also while its group is
// inactive: the registry's "Group name already exists" answer), then
// mark_busy, the topic checks, the start on the cluster and the record. The
// success reply {"Status":"Group created",...}.
//
// The group id comes from the name, so the name is held from its check to
// the stored record: creations of one name at once answer as they would one
// after another, one "Group created" and the others the name's answer, and
// the record kept is the one that call stored.
GroupOutcome<std::string> create_consumer_group(const KafkaConsumerGroup& request,
                                                const std::function<void()>& mark_busy);

// Joins the group once on the cluster with the group's settings (heartbeat
// 2 s; session and rebalance time-outs at the brokers' usual minimum of 6 s)
// and leaves it again, so the cluster knows the group. Waits for the join
// for a bounded time; whether the cluster could be reached is not examined.
// The error: the client refused its configuration.
std::expected<void, std::string> start_group_on_cluster(const std::vector<std::string>& brokers,
                                                        const std::string& groupid,
                                                        const std::vector<std::string>& topics,
                                                        std::int64_t enabletls);

// Sets a group's Isactive. The failure carries the registry's answer (an id
// that is no group id names no record).
GroupOutcome<void> switch_group(const std::string& groupid, bool active);

// ---- consumers ----------------------------------------------------------------------

struct Tarvosubscribe {
  std::string companyname;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
  std::string topic;
  std::string contactname;
  std::string contactemail;
  std::string location;
  std::string description;
  std::string groupid;
};

struct Tarvounsubscribe {
  std::string consumerid;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
  std::int64_t reinstate = 0;
};

struct KafkaModifyConsumer {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string token;
  std::string companyname;
  std::string contactname;
  std::string contactemail;
  std::string description;
  std::string location;
  std::string consumerid;
  std::string groupid;
};

// Subscription after the access check: the registry's answer (the
// {"Consumerid":...,"Topic":...} object, or its plain-text error).
GroupOutcome<std::string> subscribe_consumer(Tarvosubscribe request);
// Deactivation (reinstate 0) or reactivation: "SUCCESS".
GroupOutcome<std::string> unsubscribe_consumer(Tarvounsubscribe request);
// Edit of the details given non-empty; the registry's answer.
GroupOutcome<std::string> modify_consumer(KafkaModifyConsumer request);
// Sets Isactive "1" on each comma-separated piece, kept whole; pieces that
// are no consumer id are passed over with a log line.
void activate_consumers(const std::string& cids);

// ---- reading through a group ----------------------------------------------------------

// /consumergroupconsumefromtopic's request (the consume record's fields it binds).
struct GroupReadRequest {
  std::string groupid;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t delay = 100;
  std::int64_t rollback = 0;
  std::string topic;
  std::int64_t offset = -1;
  std::int64_t partition = -1;
  std::string protocol;
  std::string token;
  std::string consumerid;
  std::string companyname;
  std::int64_t enabletls = 0;
  std::string preprocesstype;
};

// groupid, topic and companyname given; delay and rollback in range.
GroupOutcome<void> check_read_request(const GroupReadRequest& request);

// The registry checks: the group exists and is active, the consumer id is an
// active member of it, and the topic is one the group reads.
GroupOutcome<void> check_group_member(const GroupReadRequest& request);

struct GroupReadResult {
  std::string reply;
  std::int64_t bytes_read = 0;  // the reply's "BytesRead"
};

// The read itself: start offsets, one group read of `delay` ms, the reply.
GroupOutcome<GroupReadResult> read_through_group(const GroupReadRequest& request);

// The reply around the collected entries (each followed by ","):
// {"LastOffset":0,"BytesRead":B,"Groupid":"<id>","TopicReads":[...]} where B
// is the reply's length without B's own digits.
GroupReadResult group_read_reply(std::string_view collected, const std::string& groupid);

}  // namespace tarvo::admin
