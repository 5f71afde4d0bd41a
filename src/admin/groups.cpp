// Consumer groups: creation, the start on the cluster, the switches.
#include "admin/groups.hpp"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>

#include "admin/topics.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "persist/indented_json.hpp"
#include "persist/topicactive.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/record_lock.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;
using core::Ship;

// How an answer is read depends on the code: the two switches report the word SUCCESS, whereas the
// topic and name checks pass with an empty text and anything else is a refusal.
constexpr std::int64_t kOpDeactivate = 11;
constexpr std::int64_t kOpActivate = 14;
constexpr std::int64_t kOpTopicExists = 18;
constexpr std::int64_t kOpCreateGroup = 19;
constexpr std::int64_t kOpGroupNameTaken = 23;

// The group's settings on the cluster. Brokers refuse a session time-out
// below their group.min.session.timeout.ms (6 s unless changed), and
// librdkafka's rebalance time-out (max.poll.interval.ms) may not be shorter
// than the session's, so both sit at that minimum.
constexpr const char* kHeartbeatMs = "2000";
// With a heartbeat each 2000 ms, three intervals fit into this session time, so a single late
// heartbeat does not cost the member its place.
constexpr const char* kSessionMs = "6000";
constexpr const char* kRebalanceMs = "6000";
// How long the start waits for the member to join before it leaves again.
constexpr std::chrono::seconds kJoinWait{10};

GroupFailure fail(GroupError kind, std::string detail = {}) {
  return GroupFailure{kind, std::move(detail)};
}

// Takes an unsigned char on purpose: with a signed char the bytes from 0x80 up would be negative,
// fall below 0x20 and make every UTF-8 name with such bytes invalid.
bool bad_name_char(unsigned char c) {
  return c == '"' || c == '\\' || c == '/' || c < 0x20 || c == 0x7f;
}

// What the start's callbacks share with it.
struct StartState {
  // Set by the rebalance callback and read by the wait loop in start_group_on_cluster.
  std::atomic<bool> joined{false};
  // Set by the error callback to end the wait early when waiting longer would not help.
  std::atomic<bool> unreachable{false};
};

// Once a rebalance callback is registered, librdkafka leaves the assignment to the application, so
// this has to call rd_kafka_assign for both directions. Anything but an assignment, such as a
// revocation, clears it; without that the rebalance would not complete.
void start_rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                     rd_kafka_topic_partition_list_t* parts, void* opaque) {
  auto* state = static_cast<StartState*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    rd_kafka_assign(rk, parts);
    state->joined = true;
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

// Only these three errors end the wait: all brokers down, a failed login and a failed TLS
// handshake. Others are ignored, since librdkafka retries on its own.
void start_error(rd_kafka_t*, int err, const char*, void* opaque) {
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
      err == RD_KAFKA_RESP_ERR__SSL)
    static_cast<StartState*>(opaque)->unreachable = true;
}

// The name check: the registry's "Group name already exists" answer when taken.
GroupOutcome<void> check_group_name_free(const std::string& groupname) {
  // Asks by the bare group name, not by the prefixed group id. An empty answer means the name is
  // free; another one is handed on word for word.
  const std::string answer =
      tarvodb::Opendb(registry_file(), groupname, kOpGroupNameTaken, "").text();
  if (answer.empty()) return {};
  core::log_warn("createconsumergroup Group already exists:" + groupname);
  return std::unexpected(fail(GroupError::kRegistryAnswer, answer));
}

}  // namespace

// The id must be longer than the prefix, so the prefix alone, as an empty group name would give,
// is not an id.
bool is_group_id(std::string_view id) {
  return id.size() > kGroupIdPrefix.size() && id.starts_with(kGroupIdPrefix);
}

bool is_consumer_id(std::string_view id) {
  return id.size() > kConsumerIdPrefix.size() && id.starts_with(kConsumerIdPrefix);
}

// Needs neither the registry nor the cluster, so a bad request is refused before any work is done.
// The first forbidden byte settles it; the name is escaped for the log but handed on raw in the
// failure.
GroupOutcome<void> check_group_request(const KafkaConsumerGroup& request) {
  if (request.groupname.empty() || request.topic.empty() || request.companyname.empty()) {
    core::log_error("createconsumergroup Data entry.");
    return std::unexpected(fail(GroupError::kMissingGroupFields));
  }
  for (unsigned char c : request.groupname) {
    if (bad_name_char(c)) {
      core::log_error("createconsumergroup Invalid group name:" +
                      json::escape_text(request.groupname));
      return std::unexpected(fail(GroupError::kBadGroupName, request.groupname));
    }
  }
  return {};
}

// Makes the group known to the cluster by joining it for a moment as a real member and leaving
// again. The errors returned come from the configuration, the creation of the handle and the
// subscribe call, in librdkafka's words where it has any.
std::expected<void, std::string> start_group_on_cluster(const std::vector<std::string>& brokers,
                                                        const std::string& groupid,
                                                        const std::vector<std::string>& topics,
                                                        std::int64_t enabletls) {
  auto config = kafka::kafkaconfig(enabletls == 1 ? 1 : 0);
  if (!config) return std::unexpected(std::string("the Kafka client configurations are not built"));
  auto conf = kafka::make_rd_conf(config->consumer_snapshot(), brokers);
  if (!conf) return std::unexpected(conf.error());
  char err[512];
  // With committing and offset storing both off, the short membership leaves no offsets behind, so
  // messages that happen to arrive during the wait are not counted as read by the group.
  const std::pair<const char*, const char*> group_settings[] = {
      {"group.id", groupid.c_str()},      {"heartbeat.interval.ms", kHeartbeatMs},
      {"session.timeout.ms", kSessionMs}, {"max.poll.interval.ms", kRebalanceMs},
      {"enable.auto.commit", "false"},    {"enable.auto.offset.store", "false"},
  };
  for (const auto& [k, v] : group_settings)
    if (rd_kafka_conf_set(conf->get(), k, v, err, sizeof err) != RD_KAFKA_CONF_OK)
      return std::unexpected(std::string(err));
  StartState state;
  // The callbacks keep the address of state, so it must outlive the handle. Being declared before
  // rk, it is destroyed after it; swapping the two would leave the callbacks a dangling pointer.
  rd_kafka_conf_set_opaque(conf->get(), &state);
  rd_kafka_conf_set_rebalance_cb(conf->get(), start_rebalance);
  rd_kafka_conf_set_error_cb(conf->get(), start_error);
  // librdkafka takes over the configuration only if the handle is created. On failure conf still
  // owns it and frees it on return, which is why release comes after the null check.
  kafka::RdKafkaPtr rk(kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf->get(), err, sizeof err));
  if (!rk) return std::unexpected(std::string(err));
  conf->release();  // the handle owns it now
  // Sends the main queue's events to the consumer queue, so the single poll in the loop below also
  // serves the error callback.
  rd_kafka_poll_set_consumer(rk.get());
  rd_kafka_topic_partition_list_t* list =
      rd_kafka_topic_partition_list_new(static_cast<int>(topics.size()));
  // A subscription goes by topic name and the group assigns the partitions, so the partition is
  // left unassigned.
  for (const auto& t : topics)
    rd_kafka_topic_partition_list_add(list, t.c_str(), RD_KAFKA_PARTITION_UA);
  const rd_kafka_resp_err_t sub = rd_kafka_subscribe(rk.get(), list);
  // rd_kafka_subscribe keeps its own copy. Freeing the list before the result is looked at covers
  // the error return as well.
  rd_kafka_topic_partition_list_destroy(list);
  if (sub != RD_KAFKA_RESP_ERR_NO_ERROR) return std::unexpected(std::string(rd_kafka_err2str(sub)));
  const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
  // The callbacks run inside the poll, so without it neither flag would ever change. Each poll
  // waits at most 50 ms, which makes about 200 rounds in the 10 seconds if nothing happens. A
  // message that arrives is freed unread.
  while (!state.joined && !state.unreachable && std::chrono::steady_clock::now() < deadline) {
    if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk.get(), 50)) rd_kafka_message_destroy(m);
  }
  // Leaves the group; the cluster keeps it (state Empty) without members.
  rd_kafka_consumer_close(rk.get());
  return {};
}

// Checks the name and the topics, starts the group on the cluster and only then stores its record,
// so a refused start leaves no record behind. Returns the finished JSON reply.
GroupOutcome<std::string> create_consumer_group(const KafkaConsumerGroup& request,
                                                const std::function<void()>& mark_busy) {
  const std::string groupid = std::string(kGroupIdPrefix) + request.groupname;
  // Taken before the name check and kept until the method returns, so the check and the store
  // happen under the same hold.
  const auto held = tarvodb::hold_record(groupid);
  if (auto free = check_group_name_free(request.groupname); !free)
    return std::unexpected(free.error());
  // Called only once the name is known to be free; a request for a taken name ends without it.
  mark_busy();
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  // Working copies, because apply_default_broker changes its arguments in place and the request is
  // const. The record below stores these values, not the raw ones from the request.
  std::string brokerhost = request.brokerhost;
  std::int64_t brokerport = request.brokerport;
  apply_default_broker(brokerhost, brokerport);
  const std::vector<std::string> topics = common::split(request.topic, ',');
  if (request.enabletls == 1) core::log_info("createconsumergroup SSL/TLS enabled");
  // Every topic is checked before the cluster is touched: with "a,b" and b unknown, the call ends
  // with b as the detail and nothing has been started.
  for (const std::string& topic : topics) {
    const std::string answer =
        tarvodb::Opendb(registry_file(), "TopicId-" + topic, kOpTopicExists, "").text();
    if (!answer.empty()) {
      core::log_error("createconsumergroup Invalid topic:" + topic, LogGate::Quiet);
      return std::unexpected(fail(GroupError::kInvalidTopic, topic));
    }
  }
  if (auto started =
          start_group_on_cluster(kafka::split_brokers(address), groupid, topics, request.enabletls);
      !started) {
    core::log_error("createconsumergroup - " + started.error(), LogGate::None, Ship::Stream);
    return std::unexpected(fail(GroupError::kClusterRefused, started.error()));
  }
  persist::IndentedJson record;
  // Algotopic keeps the request's topic list as one comma-separated string, while the cluster was
  // given the split names.
  record.text("Companyname", request.companyname)
      .text("Brokerhost", brokerhost)
      .number("Brokerport", brokerport)
      .text("Created", common::rfc3339_millis_text(common::unix_nanos_now()))
      .text("Algotopic", request.topic)
      .contact(request)
      .text("Groupname", request.groupname)
      .text("Groupid", groupid);
  auto stored = tarvodb::opendb_checked(registry_file(), groupid, kOpCreateGroup, record.str());
  if (!stored) {
    core::log_error(
        "createconsumergroup - the registry did not take the group: " + stored.error().message,
        LogGate::None, Ship::Stream);
    return std::unexpected(fail(GroupError::kGroupNotStored, groupid));
  }
  core::log_info("createconsumergroup GROUP - Success. Groupid=" + groupid +
                 " Groupname=" + request.groupname + " Topic(s)=" + request.topic);
  return "{\"Status\":\"Group created\",\"Groupid\":" + json::quote_text(groupid) +
         ",\"Groupname\":" + json::quote_text(request.groupname) +
         ",\"Topic\":" + json::quote_text(request.topic) + "}";
}

// Both directions share the lookup and differ in the code sent and in the logging. The answer
// starts as the missing-record text, so an id without the group prefix fails without a registry
// call.
GroupOutcome<void> switch_group(const std::string& groupid, bool active) {
  std::string answer = std::string(tarvodb::kAnswerMissing);
  if (is_group_id(groupid))
    answer =
        tarvodb::Opendb(registry_file(), groupid, active ? kOpActivate : kOpDeactivate, "").text();
  if (answer == "SUCCESS") {
    core::log_info(active ? "Activategroup SUCCESS: " + groupid
                          : "deactivategroup Deactivategroup SUCCESS: " + groupid);
    return {};
  }
  // An empty answer is taken to mean that the registry could not be opened and gets a text of its
  // own, as the client would otherwise see a bare "Error: ".
  const std::string text =
      "Error: " + (answer.empty() ? std::string("the registry cannot be opened") : answer);
  if (active)
    core::log_error("Activategroup " + text, LogGate::Quiet);
  else
    core::log_info("deactivategroup Deactivategroup " + text);
  // failure_reply sends this text unaltered as the message of an error object, so the wording
  // built here is what the client reads.
  return std::unexpected(fail(GroupError::kSwitchFailed, text));
}

}  // namespace tarvo::admin
