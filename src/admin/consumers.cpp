// Consumer ids: subscriptions, the switches and edits of consumer records.
#include "admin/groups.hpp"
#include "admin/topics.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "kafka/topic_name.hpp"
#include "persist/indented_json.hpp"
#include "persist/topicactive.hpp"
#include "tarvodb/answers.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;
using core::Ship;

// Operation codes for registry_text. The code decides what the registry does, and the bucket that
// goes with it differs: a group or consumer id, a topic or group name, or a contact email.
constexpr std::int64_t kOpSubscribe = 5;
constexpr std::int64_t kOpUnsubscribe = 6;
constexpr std::int64_t kOpEditConsumer = 16;
constexpr std::int64_t kOpGroupExists = 20;
constexpr std::int64_t kOpGroupOfName = 231;
constexpr std::int64_t kOpGroupTopic = 241;
constexpr std::int64_t kOpTopicProducer = 242;
constexpr std::int64_t kOpActivateConsumer = 34;

// Runs one operation on the registry file and returns the answer as text. Lookups and switches
// leave alginfo empty; subscribe, unsubscribe and edit put their JSON arguments there.
std::string registry_text(const std::string& bucket, std::int64_t code,
                          const std::string& alginfo = "") {
  return tarvodb::Opendb(registry_file(), bucket, code, alginfo).text();
}

}  // namespace

// Host and port are replaced as a pair, and only an empty host triggers it. With host "" and port
// 9093 both come from the default broker, so the 9093 is dropped; with host "k1" and port 0
// nothing changes and the port stays 0.
void apply_default_broker(std::string& host, std::int64_t& port) {
  if (!host.empty()) return;
  const persist::DefaultBroker broker = persist::default_broker();
  host = broker.host;
  port = broker.port;
}

// Takes the request by value because the group id and the broker may be filled in below before the
// record is built. The checks come first, so a refused request never reaches the subscribe
// operation. The registry's final answer is handed back as the value, whatever its text.
GroupOutcome<std::string> subscribe_consumer(Tarvosubscribe request) {
  if (request.companyname.empty() || request.contactname.empty() || request.contactemail.empty() ||
      request.location.empty() || request.topic.empty() || request.description.empty()) {
    core::log_error("Tarvosubscribe - Incomplete information");
    return std::unexpected(GroupFailure{GroupError::kMissingConsumerFields, {}});
  }
  // The registry cannot hold a name with a NUL byte: no topic or group has it.
  if (request.topic.find('\0') != std::string::npos) {
    core::log_error("Tarvosubscribe - " + kafka::invalid_topic_text(request.topic));
    return std::unexpected(GroupFailure{GroupError::kInvalidTopicName, request.topic});
  }
  // The answer starts as the refusal, so an id that fails is_group_id is turned down without a
  // registry lookup. For a well-formed id an empty answer means the group may be used; other text
  // is passed back as the reason.
  if (!request.groupid.empty()) {
    std::string answer = std::string(tarvodb::kAnswerCreateGroupFirst);
    if (is_group_id(request.groupid)) answer = registry_text(request.groupid, kOpGroupExists);
    if (!answer.empty()) {
      core::log_error("tarvosubscribe - Invalid Consumer Group");
      return std::unexpected(GroupFailure{GroupError::kRegistryAnswer, answer});
    }
  }
  std::string grouptopic, producerid;
  // The topic field may hold a group's name. A match overrides the group id sent by the caller,
  // and the chain then runs from name to group id, to the group's topic, to that topic's producer
  // id. Without a match grouptopic and producerid stay empty.
  if (const std::string named = registry_text(request.topic, kOpGroupOfName); !named.empty()) {
    request.groupid = named;
    grouptopic = registry_text(named, kOpGroupTopic);
    producerid = registry_text(grouptopic, kOpTopicProducer);
  }
  apply_default_broker(request.brokerhost, request.brokerport);
  persist::IndentedJson args;
  args.text("Brokerhost", request.brokerhost)
      .number("Brokerport", request.brokerport)
      .text("Created", persist::rfc3339_now())
      .text("Companyname", request.companyname)
      .contact(request)
      .text("Algotopic", request.topic)
      .text("Groupid", request.groupid)
      .text("Grouptopic", grouptopic)
      .text("Producerid", producerid);
  std::string answer = registry_text(request.contactemail, kOpSubscribe, args.str());
  if (core::tarvodebug() != "0") core::log_plain(answer);
  return answer;
}

// Success and unrecognised registry texts come back as values. A missing id, an unknown consumer
// and an empty answer come back as failures.
GroupOutcome<std::string> unsubscribe_consumer(Tarvounsubscribe request) {
  if (request.consumerid.empty()) {
    core::log_error("Unsubscribe consumer - ERROR: Missing consumerid");
    return std::unexpected(GroupFailure{GroupError::kMissingConsumerid, {}});
  }
  apply_default_broker(request.brokerhost, request.brokerport);
  std::string answer;
  // A malformed id is never used as a bucket. It gets the answer of a missing record instead, so
  // both cases take the same path below and end as kUnknownConsumer.
  if (is_consumer_id(request.consumerid)) {
    persist::IndentedJson args;
    args.text("Consumerid", request.consumerid)
        .text("Brokerhost", request.brokerhost)
        .number("Brokerport", request.brokerport)
        .text("Created", persist::rfc3339_now())
        .number("Reinstate", request.reinstate);
    answer = registry_text(request.consumerid, kOpUnsubscribe, args.str());
  } else {
    answer = std::string(tarvodb::kAnswerTopicMissing);  // what the registry says of no record
  }
  if (answer == tarvodb::kAnswerSuccess) {
    core::log_info("Unsubscribe consumer - SUCCESS:" + request.consumerid);
    return answer;
  }
  core::log_error("Unsubscribe consumer - ERROR: Consumerid does not exist");
  // The store answers a missing consumer with its topic text; the caller is
  // told what is missing.
  if (answer == tarvodb::kAnswerTopicMissing)
    return std::unexpected(GroupFailure{GroupError::kUnknownConsumer, {}});
  // No text at all is taken as the store not answering. What remains is a registry message, which
  // goes to the caller unchanged.
  if (answer.empty()) return std::unexpected(GroupFailure{GroupError::kNoStore, {}});
  return answer;
}

// An empty id is a failure, but a malformed one returns the registry's text for a missing consumer
// as an ordinary value, so the two reach the client in different forms.
GroupOutcome<std::string> modify_consumer(KafkaModifyConsumer request) {
  if (request.consumerid.empty()) {
    core::log_error("modifyconsumerdetails Invalid consumerid - " + request.consumerid,
                    LogGate::None, Ship::Stream);
    return std::unexpected(GroupFailure{GroupError::kInvalidConsumerid, {}});
  }
  apply_default_broker(request.brokerhost, request.brokerport);
  if (!is_consumer_id(request.consumerid)) return std::string(tarvodb::kAnswerConsumerMissing);
  persist::IndentedJson args;
  args.text("Companyname", request.companyname)
      .text("Created", persist::rfc3339_now())
      .contact(request)
      .text("Brokerhost", request.brokerhost)
      .number("Brokerport", request.brokerport)
      .text("Consumerid", request.consumerid)
      .text("Groupid", request.groupid);
  return registry_text(request.consumerid, kOpEditConsumer, args.str());
}

// One bad entry does not stop the batch: it is logged and skipped, and the remaining ids are still
// switched on. The answers are not collected, so the closing log line marks the end of the list,
// not the result of each id.
void activate_consumers(const std::string& cids) {
  for (const std::string& piece : common::split(cids, ',')) {
    if (is_consumer_id(piece))
      registry_text(piece, kOpActivateConsumer);
    else
      core::log_error("batchconsumeractivate Not a consumer id: " + json::escape_text(piece));
  }
  core::log_info("batchconsumeractivate Completed successfully");
}

}  // namespace tarvo::admin
