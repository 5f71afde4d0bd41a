/*
 * Creates join topics and sends snapshots of the streams they join. On the creation side, the
 * request check yields a joined list, which the caller passes on to the step that makes the topic
 * on the cluster and then records it in the registry. On the sending side, that record must
 * already hold a joined list; the window reader then gathers the streams and one message goes to
 * the join topic. The two sides meet in the registry record, so both trim the topic name the same
 * way before using it. Expected failures return as a JoinFailure after their log line is written.
 */
#include "admin/jointopics.hpp"

#include <algorithm>
#include <functional>

#include "admin/topics.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/topic_admin.hpp"
#include "kafka/topic_name.hpp"
#include "streams/window_reader.hpp"
#include "tarvodb/record_lock.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;
using core::Ship;

// Registry operation: the joined list of a join topic's record.
constexpr std::int64_t kOpJoinedList = 24;
// Window reader option of a whole-topic read.
constexpr int kReadWholeTopics = 0;

constexpr std::string_view kDetailsRequired =
    "Topicname, topicsjoin, company name, contactname, contactemail, location, "
    "description,replicationfactor,number of partitions must be specified.";
constexpr std::string_view kMinimumTwo = "Topics to join must be minimum of 2 topics.";
constexpr std::string_view kJoinedEmpty = "Joined topics is empty!";

// The names of a comma list after trimming the whole list, empty names left
// out: an empty name can be neither read nor tagged.
std::vector<std::string> listed_names(const std::string& list) {
  std::vector<std::string> out;
  for (auto& name : common::split(common::trim_white_space(list), ','))
    if (!name.empty()) out.push_back(std::move(name));
  return out;
}

JoinFailure fail(std::string message) {
  return JoinFailure{std::move(message)};
}

}  // namespace

// Works on the list exactly as sent, without trimming. With topic id 5, "a,b" becomes
// "topicid5_a,topicid5_b"; with kAllTopics, "a,b" comes back unchanged.
std::expected<std::string, JoinFailure> joined_list(const std::string& topicstojoin,
                                                    std::int64_t topicid) {
  const std::vector<std::string> names = common::split(topicstojoin, ',');
  // Tested apart from the count, since a list of bare commas splits into enough elements while
  // naming nothing.
  const bool names_any =
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
  if (names.size() < 2 || !names_any) {
    core::log_error("createjointopicstreams Topics to join must be minimum of 2 topics",
                    LogGate::None, Ship::Stream);
    return std::unexpected(fail(std::string(kMinimumTwo)));
  }
  if (topicid == kafka::kAllTopics) return topicstojoin;
  std::string out;
  for (std::size_t i = 0; i < names.size(); i++) {
    if (i != 0) out += ',';
    out += "topicid" + std::to_string(topicid) + "_" + names[i];
  }
  return out;
}

// A single empty field refuses the request, and the reply is the same whichever field it was. The
// list returned here is the one create_join_topic expects as its second argument, so it is tagged
// once only.
std::expected<std::string, JoinFailure> check_join_request(const KafkaCreateJoinStream& r) {
  if (r.topicname.empty() || r.topicsjoin.empty() || r.companyname.empty() ||
      r.contactname.empty() || r.contactemail.empty() || r.description.empty() ||
      r.location.empty()) {
    core::log_error("createjointopicstreams Data entry");
    return std::unexpected(fail(std::string(kDetailsRequired)));
  }
  return joined_list(r.topicsjoin, r.topicid);
}

std::expected<std::string, JoinFailure> create_join_topic(const KafkaCreateJoinStream& request,
                                                          const std::string& joined) {
  core::log_info("createjointopicstreams - Custom topic");
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  // Only the value 1 asks for the TLS configuration; any other number is passed on as 0.
  auto config = kafka::kafkaconfig(request.enabletls == 1 ? 1 : 0);
  // A configuration that could not be built is turned into the same error type as a client that
  // would not open, so the one check below handles both and *config is never read when it is null.
  auto client =
      config ? kafka::AdminClient::open(kafka::split_brokers(address), *config)
             : std::expected<std::unique_ptr<kafka::AdminClient>, std::string>(
                   std::unexpected(std::string("the Kafka client configurations are not built")));
  if (!client) {
    const std::string text = "ERROR: " + client.error();
    core::log_error("createjointopicstreams - " + text, LogGate::None, Ship::Stream);
    return std::unexpected(fail(text));
  }
  const std::string topic(common::trim_white_space(request.topicname));
  // Held from the creation to the registration: of calls at once on one name,
  // the one that makes the topic also makes its record, and the others find
  // both, so the record's details (partitions among them) are those of the
  // topic on the cluster.
  const auto held = tarvodb::hold_topic(topic);
  auto created =
      kafka::create_topic(**client, {topic, request.numpartitions, request.replicationfactor});
  // A failed creation ends in one of three ways: an invalid name gets the shared invalid-name
  // text, a topic that already exists goes on to registration, and any other refusal returns the
  // cluster's reason. The warning is logged in all three, so it also appears for calls that then
  // succeed.
  if (!created) {
    core::log_warn("createjointopicstreams: " + created.error().reason);
    // A name no broker accepts gets the same error as on every other route
    // that addresses a topic.
    if (!kafka::valid_topic_name(topic))
      return std::unexpected(fail(kafka::invalid_topic_text(topic)));
    // Only a topic the cluster has may be registered: a name it refused would
    // get a producer id for a topic that does not exist.
    if (created.error().code != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS)
      return std::unexpected(fail("Cannot create topic " + topic + ": " + created.error().reason));
  }
  // The assignment keeps only the persist base part of the request; topicname, token, enabletls
  // and topicid are left behind. The raw topicsjoin copied with it must then be replaced by the
  // checked list, or the record would hold untagged names.
  persist::KafkaCreateJoinStream record = request;
  record.topicsjoin = joined;
  const auto id = registered_id(persist::addstreamtopicinstore(&record, topic, joined, 0, ""));
  // By now the topic is on the cluster, and it stays there when registration fails. Repeating the
  // call gets past the creation through the already-exists case and tries the registration again.
  if (!id) {
    core::log_error("createjointopicstreams - the registry did not take the topic " + topic,
                    LogGate::None, Ship::Stream);
    return std::unexpected(fail("Error: the registry cannot be opened"));
  }
  std::string reply = "{\"Topic\":" + json::quote_text(topic) +
                      ",\"Topicstojoin\":" + json::quote_text(joined) +
                      ",\"ProducerId\":" + json::quote_text(*id) + "}";
  core::log_info("createjointopicstreams - Custom topic created " + topic +
                 " TOPIC POINTS TO=" + joined + ", producerid=" + *id);
  core::log_debug_dump("createjointopicstreams", reply);
  return reply;
}

std::string joined_message(const std::string& stream_details) {
  return "[" + stream_details + "]";
}

// The partition and offset go in as unquoted text, so a delivery to partition 0 at offset 7 ends
// in "Partition":0,"Offset":7}].
std::string delivery_copy(const std::string& message, const kafka::SendResult& sent,
                          std::chrono::system_clock::time_point when) {
  // The closing bracket is cut off blindly below, so a text that does not end in one is returned
  // unchanged.
  if (sent.failed() || message.empty() || message.back() != ']') return message;
  std::string copy = message.substr(0, message.size() - 1);
  copy += ",{\"Createdon\":" + json::quote_text(core::format_log_time(when)) +
          ",\"Unixtime\":" + std::to_string(common::unix_nanos(when)) +
          ",\"Partition\":" + sent.partition + ",\"Offset\":" + sent.offset + "}]";
  return copy;
}

std::expected<JoinedSnapshot, JoinFailure> send_joined_snapshot(
    const KafkaProduceJoined& request, const kafka::ProducerPtr& producer,
    const std::function<void()>& mark_busy) {
  const std::string topic(common::trim_white_space(request.topicname));
  // The record's key is built from the trimmed name: " orders " is looked up as "TopicId-orders".
  const tarvodb::OpendbResult joined =
      tarvodb::Opendb(std::string(tarvodb::kRegistryFile), "TopicId-" + topic, kOpJoinedList, "");
  // This return comes before mark_busy, so a topic without a joined list never triggers the
  // callback.
  if (joined.text().empty()) {
    core::log_warn("producetotopicstream Joined topics is empty! ");
    return std::unexpected(fail(std::string(kJoinedEmpty)));
  }
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  if (request.topicid == kafka::kAllTopics)
    core::log_info("producetotopicstream ROLLBACK Stream(s) by " + std::to_string(request.maxrows) +
                   " offsets ");
  else
    core::log_info("producetotopicstream ROLLBACK Stream(s) for Topic=" + request.mainstreamtopic +
                   " with Topicid=" + std::to_string(request.topicid) + " by " +
                   std::to_string(request.maxrows) + " hours ");
  mark_busy();

  // The two modes take their streams from different places. A whole-topic read uses the registry's
  // joined list. A read by topic id reads only mainstreamtopic and passes the names in the
  // request's streamstojoin; the registry list then serves only as the check above. The log lines
  // above give maxrows as offsets in the first mode and as hours in the second.
  const bool whole_topics = request.topicid == kafka::kAllTopics;
  const streams::StreamDetails read =
      whole_topics ? streams::consumetopicstream(request.offset, listed_names(joined.text()),
                                                 address, kafka::tls_choice(request.enabletls),
                                                 request.delay, request.maxrows, kReadWholeTopics,
                                                 kafka::kAllTopics, {}, {}, "producetotopicstream")
                   : streams::consumetopicstream(
                         request.offset, {request.mainstreamtopic}, address,
                         kafka::tls_choice(request.enabletls), request.delay, request.maxrows,
                         streams::ReadOpt::kTopicId, request.topicid,
                         listed_names(request.streamstojoin), {}, "producetotopicstream");
  if (read.lost > 0) {
    // A snapshot of part of the streams (or of none, the cluster unreachable)
    // would pass for the whole of them: nothing is sent.
    core::log_error("producetotopicstream " + std::string(core::kReadLostText), LogGate::None,
                    Ship::Stream);
    return std::unexpected(fail(std::string(core::kReadLostText)));
  }

  // The records are JSON as read; cleaning would strip the escapes inside them.
  const std::string message = joined_message(read.text);
  core::log_debug_dump("producetotopicstream", message);
  core::log_info("producetotopicstream Writing to Kafka - " + address);
  const kafka::SendResult sent =
      kafka::Startproducerfast(producer, topic, message, core::GenerateRandomStringConsumer(30));
  // A failed send is logged but does not return an error: the function goes on, and the caller can
  // tell only by the partition "-1" in the result. An empty error text is reported as no producer
  // being open.
  if (sent.failed()) {
    const std::string reason = sent.error.empty() ? std::string("no producer is open") : sent.error;
    core::log_error("producetotopicstream Cannot write Streams to Kafka:" + reason, LogGate::None,
                    Ship::Stream);
  } else {
    core::log_info("producetotopicstream Success Writing Streams to Kafka at Partition=" +
                   sent.partition + ", Offset=" + sent.offset);
  }
  // After a failed send this is the plain message, so the size reported below is then the
  // message's own length, without the delivery details.
  const std::string copy = delivery_copy(message, sent, std::chrono::system_clock::now());
  core::log_debug_dump("producetotopicstream", copy);
  return JoinedSnapshot{topic, sent.failed() ? std::string("-1") : sent.partition, copy.size()};
}

}  // namespace tarvo::admin
