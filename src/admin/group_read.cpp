// Reading a topic as a member of a consumer group.
#include <climits>

#include "admin/groups.hpp"
#include "admin/topics.hpp"
#include "common/split.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/shared_workers.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "streams/groupreader.hpp"
#include "streams/window_reader.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;
using core::Ship;

// The answers to these two codes are read differently below: for the first an empty text lets the
// request go on and any other text refuses it, while for the second the text is the group's
// comma-separated topic list.
constexpr std::int64_t kOpGroupExists = 20;
constexpr std::int64_t kOpGroupTopic = 241;
constexpr std::string_view kHandler = "consumergroupconsumefromtopic";

// One failure for several causes in read_through_group: a negative roll-back, no partition count,
// no start offsets, no client configuration, or a reader that failed. The client sees the same
// reply for all of them.
GroupFailure cannot_open_client() {
  core::log_error(std::string(kHandler) + " Cannot open client", LogGate::None, Ship::Stream);
  return GroupFailure{GroupError::kCannotOpenClient, {}};
}

// A store this call could not use (most often its lock held elsewhere past
// the wait) is said as such, not read as a group or member that is missing.
GroupFailure registry_unavailable(const tarvodb::RegistryError& error) {
  core::log_error(std::string(kHandler) + " the registry cannot be read: " + error.message,
                  LogGate::None, Ship::Stream);
  return GroupFailure{GroupError::kRegistryLocked, {}};
}

// Separates a store that could not be used, which must reach the client as such, from errors that
// concern only the one call.
bool store_unavailable(const tarvodb::RegistryError& error) {
  return error.kind == tarvodb::RegistryErrorKind::kStoreUnavailable;
}

// The registry's answer as text; a call refused for its arguments answers
// nothing, as Opendb does.
GroupOutcome<std::string> registry_text(const std::string& bucket, std::int64_t op) {
  auto result = tarvodb::opendb_checked(registry_file(), bucket, op, "");
  if (result) return result->text();
  if (store_unavailable(result.error()))
    return std::unexpected(registry_unavailable(result.error()));
  return std::string();
}

// Answers false for an id without the consumer prefix, a missing record, a missing field, an
// Isactive other than "1" or a different group. The prefix is checked first so that the id of
// another kind of record is never looked up as a consumer.
GroupOutcome<bool> active_member(const std::string& consumerid, const std::string& groupid) {
  if (!is_consumer_id(consumerid)) return false;
  auto fields = tarvodb::read_record(registry_file(), consumerid, {"Isactive", "Groupid"});
  if (!fields) {
    // Only an unusable store becomes a failure; another read error is logged and counts as not
    // being a member.
    if (store_unavailable(fields.error()))
      return std::unexpected(registry_unavailable(fields.error()));
    core::log_error(std::string(kHandler) +
                    " the registry cannot be read: " + fields.error().message);
    return false;
  }
  // Two layers: the outer result says whether the read worked, the inner one whether there is a
  // record at all.
  if (!*fields) return false;
  const auto& f = **fields;
  auto active = f.find("Isactive");
  auto group = f.find("Groupid");
  return active != f.end() && active->second == "1" && group != f.end() && group->second == groupid;
}

}  // namespace

// Looks at the request alone, without the registry or the cluster. Its upper bounds make the int
// casts in read_through_group lossless, so it has to run before that method.
GroupOutcome<void> check_read_request(const GroupReadRequest& request) {
  if (request.groupid.empty() || request.topic.empty() || request.companyname.empty()) {
    core::log_error(std::string(kHandler) + " Data entry ");
    return std::unexpected(GroupFailure{GroupError::kMissingReadFields, {}});
  }
  // The reader takes both as int; a read shorter than a millisecond reads nothing.
  if (request.delay < 1 || request.delay > INT_MAX) {
    core::log_error(std::string(kHandler) +
                    " delay out of range: " + std::to_string(request.delay));
    return std::unexpected(GroupFailure{GroupError::kBadDelay, {}});
  }
  // Only the upper end is refused here: 2147483648 fails, while -1 passes and is turned away by
  // read_through_group.
  if (request.rollback > INT_MAX) {
    core::log_error(std::string(kHandler) +
                    " rollbackoffset out of range: " + std::to_string(request.rollback));
    return std::unexpected(GroupFailure{GroupError::kBadRollback, {}});
  }
  return {};
}

// Checks in turn that the group exists, that it is active, that the consumer is an active member
// and that the topic is one the group reads. The first failure ends the check, and an unusable
// store is reported as that rather than as a refusal.
GroupOutcome<void> check_group_member(const GroupReadRequest& request) {
  // Starts from the refusal, so an id without the group prefix is turned away without asking the
  // registry.
  std::string answer = std::string(tarvodb::kAnswerCreateGroupFirst);
  if (is_group_id(request.groupid)) {
    auto exists = registry_text(request.groupid, kOpGroupExists);
    if (!exists) return std::unexpected(exists.error());
    answer = std::move(*exists);
  }
  if (!answer.empty()) {
    core::log_warn("CONSUMER GROUP - Invalid Consumer Group", LogGate::None, Ship::Stream);
    return std::unexpected(GroupFailure{GroupError::kRegistryAnswer, answer});
  }
  const auto active = persist::group_active(request.groupid);
  if (!active) return std::unexpected(registry_unavailable(active.error()));
  if (!*active) {
    core::log_warn("CONSUMER GROUP not active", LogGate::None, Ship::Stream);
    return std::unexpected(GroupFailure{GroupError::kGroupInactive, {}});
  }
  // Usage is booked to the consumer id, so only a member of this group may read as it.
  const auto member = active_member(request.consumerid, request.groupid);
  if (!member) return std::unexpected(member.error());
  if (!*member) {
    // Both ids come from the request, so they are escaped before they go into the log line.
    core::log_warn(std::string(kHandler) + " Consumer id is not an active member of " +
                       json::escape_text(request.groupid) + ": " +
                       json::escape_text(request.consumerid),
                   LogGate::None, Ship::Stream);
    return std::unexpected(GroupFailure{GroupError::kNotMember, {}});
  }
  const auto topics_answer = registry_text(request.groupid, kOpGroupTopic);
  if (!topics_answer) return std::unexpected(topics_answer.error());
  const std::string& topics = *topics_answer;
  bool listed = false;
  // Compares whole names: with the list "ab,c" the topic "c" is found and "a" is not.
  for (const std::string& t : common::split(topics, ',')) listed = listed || t == request.topic;
  if (!listed) {
    core::log_warn(std::string(kHandler) + " Topic is not read by " +
                       json::escape_text(request.groupid) + ": " + json::escape_text(request.topic),
                   LogGate::None, Ship::Stream);
    return std::unexpected(GroupFailure{GroupError::kForeignTopic, {}});
  }
  return {};
}

// Counts the partitions, works out start offsets, reads for the given delay as a group member and
// wraps what was gathered. It relies on check_read_request for the ranges and does not check
// membership itself.
GroupOutcome<GroupReadResult> read_through_group(const GroupReadRequest& request) {
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  // Any value other than 1 counts as TLS off.
  const int enabletls = request.enabletls == 1 ? 1 : 0;
  // A negative roll-back gives no start offsets.
  if (request.rollback < 0) return std::unexpected(cannot_open_client());
  const int rollback = static_cast<int>(request.rollback);
  // Without an idle read client the count opens an administration client
  // (three threads and a connection): asked on the shared read workers, a
  // burst of group reads opens at most that budget of them at once.
  int partitions = -1;
  // A run of a single job. The job writes partitions by reference, so the value is read only after
  // the run; the -1 set above stands if the job never got to it, and the test below then takes it
  // as a failure.
  core::rethrow_first(streams::partition_reads().run(
      1,
      [&](std::size_t) {
        partitions = kafka::gettopicpartition(request.topic, enabletls, address);
      },
      core::request_gone_check()));
  if (partitions < 0) return std::unexpected(cannot_open_client());
  auto parr =
      streams::setupgroupoffsetcalls(partitions, rollback, enabletls, address, request.topic);
  auto config = kafka::kafkaconfig(enabletls);
  if (!parr || !config) return std::unexpected(cannot_open_client());

  streams::Consumer reader;
  reader.useroffset = request.offset;
  reader.consumerid = request.consumerid;
  reader.groupid = request.groupid;
  reader.topic = request.topic;
  reader.preprocesstype = request.preprocesstype;
  reader.rollback = rollback;
  // parr is moved into the reader and must not be used after this.
  reader.parr = std::move(*parr);
  streams::groupreader(reader, address, request.topic, enabletls, *config, request.groupid, nullptr,
                       static_cast<int>(request.delay));
  // No group member, no read: an empty gathering here is no answer.
  if (!reader.failure.empty()) return std::unexpected(cannot_open_client());
  // The gathered text is taken out under the reader's mutex. The lambda limits the lock to the
  // move, so logging and building the reply run without it.
  const std::string collected = [&] {
    std::lock_guard lock(reader.mu);
    return std::move(reader.jsonb);
  }();
  // An empty gathering is still a valid result: it skips this line and gives a reply with an empty
  // TopicReads list.
  if (!collected.empty())
    core::log_info(std::string(kHandler) + " Success reading message(s): " +
                   std::to_string(collected.size()) + " bytes read");
  GroupReadResult result = group_read_reply(collected, request.groupid);
  const std::string level = core::tarvodebug();
  if (level == "1" || level == "2") core::log_debug_dump(kHandler, result.reply);
  return result;
}

// Puts the gathered messages into the reply unescaped, so they must already be JSON elements
// separated by commas. BytesRead counts the reply without its own digits: group id "g" and
// collected "{}," give a head of 28 and a tail of 33, so it says 61 while the reply is 63
// characters long.
GroupReadResult group_read_reply(std::string_view collected, const std::string& groupid) {
  // Drops the one comma left after the last message, which would make the array invalid JSON. Only
  // the view is shortened, not the caller's text.
  if (!collected.empty() && collected.back() == ',') collected.remove_suffix(1);
  const std::string head = "{\"LastOffset\":0,\"BytesRead\":";
  std::string tail = ",\"Groupid\":" + json::quote_text(groupid) + ",\"TopicReads\":[";
  tail.append(collected);
  tail += "]}";
  GroupReadResult out;
  out.bytes_read = static_cast<std::int64_t>(head.size() + tail.size());
  out.reply = head + std::to_string(out.bytes_read) + tail;
  return out;
}

}  // namespace tarvo::admin
