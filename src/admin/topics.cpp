#include "admin/topics.hpp"

#include <algorithm>
#include <map>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/topic_name.hpp"
#include "persist/indented_json.hpp"
#include "tarvodb/record_lock.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;
using core::Ship;

using tarvodb::Op;
// Creation and registration tasks of one request run on at most this many threads.
constexpr std::size_t kCreationWorkers = 16;

std::string registry_file() {
  return std::string(tarvodb::kRegistryFile);
}

TopicEntry registered(const std::string& topic, const std::string& producerid) {
  return {TopicEntry::Kind::Registered, topic, producerid};
}

TopicEntry registry_locked() {
  return {TopicEntry::Kind::RegistryLocked, {}, {}};
}

std::expected<std::unique_ptr<kafka::AdminClient>, std::string> open_client(
    const std::vector<std::string>& brokers, std::int64_t enabletls) {
  auto config = kafka::kafkaconfig(enabletls == 1 ? 1 : 0);
  if (!config) return std::unexpected(std::string("the Kafka client configurations are not built"));
  return kafka::AdminClient::open(brokers, *config);
}

// One name of the comma-list road, after its creation attempt: the reply entry.
TopicEntry register_listed_topic(const std::string& name,
                                 const std::expected<void, kafka::TopicRefusal>& created,
                                 kafka::AdminClient& client, const KafkaCreateTopic& request,
                                 const ListedTopics& listed) {
  KafkaCreateTopic copy = request;
  copy.numpartitions = listed.numpartitions;
  copy.replicationfactor = listed.replicationfactor;
  if (!created) {
    // A creation the controller never got, its connection's thread refused,
    // names the refusal in the line (the reply keeps the cluster's words).
    const std::string cause = kafka::controller_thread_refused(client.get())
                                  ? " - " + kafka::broker_thread_refused()
                                  : std::string();
    core::log_warn("createtopicsfast - " + name + " - " + created.error().reason + cause);
    // A name no broker accepts gets the same error entry as on every other
    // route that addresses a topic.
    if (!kafka::valid_topic_name(name))
      return {TopicEntry::Kind::Refused, name, kafka::invalid_topic_text(name)};
    if (created.error().code != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS)
      return {TopicEntry::Kind::Refused, name,
              "Cannot create topic " + name + ": " + created.error().reason};
    const auto stored = tarvodb::looked_up_producer_id(
        tarvodb::Opendb(registry_file(), name, Op::LookupProducer, ""));
    if (!stored && stored.error() == tarvodb::ProducerIdError::kNoAnswer) return registry_locked();
    if (stored) {
      core::log_info("createtopicsfast - Custom topic created " + name + ", producerid=" + *stored);
      return registered(name, *stored);
    }
    // On the cluster but not in the registry: registered with what the cluster holds.
    auto count = kafka::getnumpartitions({name}, client);
    copy.numpartitions = count && count->count > 0 ? count->count : 1;
    copy.replicationfactor = 3;
  }
  const auto id = registered_id(persist::addtopicinstore(&copy, name, "", 0, ""));
  if (!id) return registry_locked();
  core::log_info("createtopicsfast - Custom topic created " + name + ", producerid=" + *id);
  return registered(name, *id);
}

std::expected<TopicEntries, TopicFailure> create_from_algorithm_server(
    const KafkaCreateTopic& request, const outbound::ReplyWriter& failed) {
  if (request.zundatoken.empty()) {
    core::log_error("Createtopics - ERROR: incomplete information ZUNDATOKEN is missing.",
                    LogGate::None, Ship::Stream);
    return std::unexpected(TopicFailure{"ERROR: incomplete information ZUNDATOKEN is missing."});
  }
  core::log_info("Createtopics - Contacting ZUNDA Server");
  auto fetched =
      outbound::zunda_list(request.zundaalgoserver + ":" + std::to_string(request.zundaport),
                           request.zundamicroservice, request.zundatoken);
  if (!fetched || fetched->empty()) {
    core::log_warn("createtopics Could not connect or get algorithms from ZUNDA. ");
    // The server's own error when it has one the caller is told; one object either way.
    const bool told = !fetched && !outbound::zunda_error_text(fetched.error()).empty();
    if (told) failed(fetched.error());
    return std::unexpected(
        TopicFailure{"Could not connect or get algorithms from ZUNDA.  Make sure your ZUNDA host "
                     "and port are correct.",
                     told});
  }
  const std::string& list = *fetched;
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  core::log_info("Createtopics - Contacting Kafka Server - " + address);
  // Entries: objects whose Name (any case) is a text; anything else names no topic.
  auto parsed = json::parse(list);
  if (!parsed || !parsed->is_array()) {
    core::log_warn("createtopics The ZUNDA server's answer is not a topic list");
    return std::unexpected(TopicFailure{"The ZUNDA server's answer is not a topic list."});
  }
  auto member = [](const json::Value& entry, std::string_view key) -> std::string {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (common::ascii_iequals(it.key(), key) && it->is_string()) return it->get<std::string>();
    }
    return {};
  };
  auto client = open_client(kafka::split_brokers(address), request.enabletls);
  if (!client) {
    core::log_line(core::LogLevel::Error, LogGate::None, "Createtopics - " + client.error(),
                   Ship::Stream);
    return std::unexpected(TopicFailure{client.error()});
  }
  TopicEntries entries;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) continue;
    KafkaCreateTopic copy = request;
    copy.dependentvariable = member(entry, "DependentVariable");
    copy.independentvariables = member(entry, "IndependentVariables");
    const std::string name = member(entry, "Name");
    // Held from the creation to the registration, as on the comma-list road.
    const auto held = tarvodb::hold_topic(name);
    auto created =
        kafka::create_topic(**client, {name, request.numpartitions, request.replicationfactor});
    if (!created) {
      core::log_error("Createtopics - " + name + " - " + created.error().reason, LogGate::None,
                      Ship::Stream);
      continue;
    }
    const auto id = registered_id(persist::addtopicinstore(
        &copy, name, request.zundaalgoserver, request.zundaport, request.zundamicroservice));
    if (!id) {
      core::log_error("Createtopics - " + name + " - the registry did not take the topic",
                      LogGate::None, Ship::Stream);
      entries.push_back(registry_locked());
      continue;
    }
    entries.push_back(registered(name, *id));
    core::log_info("Createtopics - SUCCESS: " + name + ", producerid=" + *id);
  }
  return entries;
}

}  // namespace

std::optional<std::string> registered_id(
    const std::expected<tarvodb::OpendbResult, persist::RegistrationError>& result) {
  if (!result) return std::nullopt;
  auto id = tarvodb::registered_producer_id(*result);
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::expected<void, TopicFailure> check_topic_details(const KafkaCreateTopic& request) {
  // Registration drops one pair of enclosing quotes from these details: a
  // detail that is only quotes ("\"" or "\"\"") is empty there, and is refused
  // here before any topic is made on the cluster.
  auto given = [](const std::string& detail) { return !common::strip_quotes(detail).empty(); };
  if (!request.topic.empty() && given(request.location) && given(request.companyname) &&
      given(request.contactname) && !request.contactemail.empty() && given(request.description))
    return {};
  core::log_error("Createtopics - ERROR: incomplete information", LogGate::None, Ship::Stream);
  return std::unexpected(TopicFailure{"ERROR: incomplete information"});
}

std::expected<TopicEntries, TopicFailure> create_topics(const KafkaCreateTopic& request,
                                                        const outbound::ReplyWriter& failed) {
  if (!request.zundaalgoserver.empty()) return create_from_algorithm_server(request, failed);
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  core::log_info("Createtopics - Custom topic using Kafka broker: " + address);
  core::log_info("Createtopics - Contacting Kafka Server - " + address);
  auto config = kafka::kafkaconfig(request.enabletls == 1 ? 1 : 0);
  if (!config) {
    core::log_error("createtopicsfast - the Kafka client configurations are not built",
                    LogGate::None, Ship::Stream);
    return std::unexpected(TopicFailure{"the Kafka client configurations are not built"});
  }
  const ListedTopics listed{.brokers = kafka::split_brokers(address),
                            .topics = common::split(request.topic, ','),
                            .numpartitions = request.numpartitions,
                            .replicationfactor = request.replicationfactor};
  return create_listed_topics(listed, *config, request);
}

std::expected<TopicEntries, TopicFailure> create_listed_topics(const ListedTopics& listed,
                                                               const kafka::KafkaConfig& config,
                                                               const KafkaCreateTopic& request) {
  const std::int64_t numpartitions = listed.numpartitions;
  const std::int64_t replicationfactor = listed.replicationfactor;
  std::vector<std::string> names;
  for (const auto& t : listed.topics)
    if (!t.empty()) names.push_back(t);
  auto client = kafka::AdminClient::open(listed.brokers, config);
  if (!client) {
    core::log_error("createtopicsfast - " + client.error(), LogGate::None, Ship::Stream);
    // A cluster that cannot be reached refuses every name: each gets the
    // entry of a refused creation, so the caller reads which names were not
    // made and why in the one form the reply has for that.
    TopicEntries refused;
    for (const auto& name : names)
      refused.push_back({TopicEntry::Kind::Refused, name,
                         kafka::valid_topic_name(name)
                             ? "Cannot create topic " + name + ": " + client.error()
                             : kafka::invalid_topic_text(name)});
    return refused;
  }
  // Every name is held from its creation to its registration, so calls at
  // once on one name (here, on the join-topic route or in an edit or a
  // deletion) take turns and leave what one after another would: a record
  // made by the call that made the topic, with the topic's partitions.
  const auto held = tarvodb::hold_topics(names);
  // A name given n times is tried n times, as n creations; the cluster
  // refuses a request that repeats a name, so repeats go in later rounds.
  // One round is one request for all its names.
  std::vector<std::size_t> round(names.size());
  std::map<std::string, std::size_t> seen;
  std::size_t rounds = 0;
  for (std::size_t i = 0; i < names.size(); i++) {
    round[i] = seen[names[i]]++;
    rounds = std::max(rounds, round[i] + 1);
    core::log_info("createtopicsfast - Starting thread for topic=" + names[i]);
  }
  std::vector<std::expected<void, kafka::TopicRefusal>> created(names.size());
  TopicEntries by_name(names.size());
  for (std::size_t r = 0; r < rounds; r++) {
    std::vector<kafka::NewTopicSpec> specs;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < names.size(); i++)
      if (round[i] == r) {
        specs.push_back({names[i], numpartitions, replicationfactor});
        index.push_back(i);
      }
    // The names the cluster made are registered together in one registry
    // transaction, while the brokers take the new topics on (the creation
    // returns once they are led); the others (refused, or there already)
    // each take their own road below. Entries come back in the order of the names.
    auto register_made =
        [&](const std::vector<std::expected<void, kafka::TopicRefusal>>& outcomes) {
          std::vector<std::size_t> made;
          std::vector<persist::KafkaCreateTopic> requests;  // the registry's part of each request
          std::vector<std::string> made_names;
          for (std::size_t k = 0; k < index.size(); k++) {
            if (!outcomes[k]) continue;
            persist::KafkaCreateTopic copy = request;
            copy.numpartitions = listed.numpartitions;
            copy.replicationfactor = listed.replicationfactor;
            requests.push_back(std::move(copy));
            made_names.push_back(names[index[k]]);
            made.push_back(index[k]);
          }
          if (made.empty()) return;
          auto ids = persist::addtopicsinstore(requests, made_names);
          for (std::size_t k = 0; k < made.size(); k++) {
            const std::string& name = names[made[k]];
            const auto id = registered_id(ids[k]);
            if (!id) {
              by_name[made[k]] = registry_locked();
              continue;
            }
            core::log_info("createtopicsfast - Custom topic created " + name +
                           ", producerid=" + *id);
            by_name[made[k]] = registered(name, *id);
          }
        };
    auto outcomes = kafka::create_topics(**client, specs, register_made);
    for (std::size_t k = 0; k < index.size(); k++) created[index[k]] = std::move(outcomes[k]);
  }
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < names.size(); i++)
    if (!created[i]) others.push_back(i);
  core::rethrow_first(core::run_bounded(others.size(), kCreationWorkers, [&](std::size_t k) {
    const std::size_t i = others[k];
    by_name[i] = register_listed_topic(names[i], created[i], **client, request, listed);
  }));
  return by_name;
}

std::expected<void, TopicFailure> switch_topic(const std::string& topic, bool active) {
  const std::string name = active ? "Activatetopic" : "Deactivatetopic";
  const auto result = persist::settopicstate(topic, active ? Op::TopicOn : Op::TopicOff);
  if (!result && result.error().kind == tarvodb::RegistryErrorKind::kBadBucketName) {
    // A name the registry cannot hold is no registered topic: the same
    // answer every topic route gives such a name.
    const std::string text = kafka::invalid_topic_text(topic);
    core::log_error(name + " " + text);
    return std::unexpected(TopicFailure{text});
  }
  const std::string answer = result ? result->text() : std::string();
  if (answer == "SUCCESS") {
    core::log_info(name + " SUCCESS: " + topic, LogGate::None);
    return {};
  }
  const std::string text =
      "Error: " + (answer.empty() ? std::string("the registry cannot be opened") : answer);
  core::log_error(name + " " + text);
  return std::unexpected(TopicFailure{text});
}

void activate_topics(const std::string& cids) {
  for (const std::string& name : common::split(cids, ','))
    (void)persist::settopicstate(name, Op::TopicOnQuiet);
  core::log_info("batchproduceractivate Completed successfully");
}

std::expected<ModifyOutcome, TopicFailure> modify_topic(KafkaModifyTopic request) {
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  const std::string key = request.isgroup != 0 ? request.topic : "TopicId-" + request.topic;
  // Held from the partition change to the stored count: two edits at once
  // could otherwise leave the count of one on the cluster and of the other
  // in the record.
  const auto held = tarvodb::hold_record(key);
  ModifyOutcome out;
  if (request.partition > 1) {
    auto client = open_client(kafka::split_brokers(address), request.enabletls);
    if (!client) {
      core::log_error("modifytopicdetails Cannot connect to Kafka cluster administrator - " +
                      client.error());
      return std::unexpected(TopicFailure{"Cannot connect to Kafka cluster administrator"});
    }
    auto raised = kafka::create_partitions(**client, request.topic, request.partition);
    if (!raised) {
      out.partition_refused = true;
      core::log_warn("modifytopicdetails Cannot update partition on Kafka cluster");
      request.partition = 0;  // the registry keeps its count
    } else {
      core::log_info("modifytopicdetails Partition updated on Kafka cluster");
    }
  }
  persist::IndentedJson record;
  record.text("Companyname", request.companyname)
      .text("Created", persist::rfc3339_now())
      .contact(request)
      .number("Partition", request.partition)
      .text("Brokerhost", request.brokerhost)
      .number("Brokerport", request.brokerport);
  const tarvodb::OpendbResult result =
      tarvodb::Opendb(registry_file(), key, Op::ModifyDetails, record.str());
  if (request.isgroup == 0) persist::invalidatetopicactive(request.topic);
  out.answer = result.text();
  return out;
}

std::expected<TopicEntries, TopicFailure> delete_topics(const KafkaDeleteTopic& request) {
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  auto client = open_client(kafka::split_brokers(address), request.enabletls);
  if (!client) {
    core::log_error(
        "deletetopics Cannot connect to Kafka cluster administrator - " + client.error(),
        LogGate::None, Ship::Stream);
    return std::unexpected(TopicFailure{"Cannot connect to Kafka cluster administrator"});
  }
  TopicEntries entries;
  for (const std::string& name : common::split(request.topic, ',')) {
    if (name.empty()) continue;  // names nothing on the cluster or in the registry
    // A creation at once must not register the name between the deletion on
    // the cluster and the record's removal, nor after it for a topic gone.
    const auto held = tarvodb::hold_topic(name);
    // The cluster goes first: a record is dropped only for a topic that is
    // gone, so a refused deletion never leaves a live topic unregistered.
    auto deleted = kafka::delete_topic(**client, name);
    if (!deleted && deleted.error().code != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) {
      core::log_warn("deletetopics Topic=" + name + " not deleted - " + deleted.error().reason);
      entries.push_back({TopicEntry::Kind::Refused, name,
                         kafka::valid_topic_name(name)
                             ? "Topic " + name + " not deleted: " + deleted.error().reason
                             : kafka::invalid_topic_text(name)});
      continue;
    }
    tarvodb::Opendb(registry_file(), "TopicId-" + name, Op::RemoveRecord, "");
    persist::invalidatetopicactive(name);
    entries.push_back({TopicEntry::Kind::Deleted, name, {}});
    core::log_info("deletetopics Topic=" + name + " deleted from db and Kafka cluster");
  }
  return entries;
}

std::expected<std::string, TopicFailure> list_topics(const KafkaDeleteTopic& request) {
  const std::string address = cluster_address(request.brokerhost, request.brokerport);
  auto config = kafka::kafkaconfig(request.enabletls == 1 ? 1 : 0);
  std::expected<kafka::TopicListings, kafka::ListingFailure> listing =
      std::unexpected(kafka::ListingFailure{});  // no client without a configuration
  if (config) listing = kafka::list_cluster_topics(kafka::split_brokers(address), *config);
  if (!listing && !listing.error().reached) {
    // The reason names the brokers' refusal, or a client not made (no thread
    // room, a thread the system refused).
    core::log_error("listtopics Cannot connect to Kafka cluster administrator - " +
                        (config ? listing.error().error.message
                                : std::string("the Kafka client configurations are not built")),
                    LogGate::None, Ship::Stream);
    return std::unexpected(TopicFailure{"Cannot connect to Kafka cluster administrator"});
  }
  if (!listing) {
    const std::string& why = listing.error().error.message;
    const std::string& cause = listing.error().cause;
    core::log_error("listtopics Cannot list topics on cluster - " + why +
                        (cause.empty() ? std::string() : " - " + cause),
                    LogGate::None, Ship::Stream);
    return std::unexpected(TopicFailure{"Cannot list topics on cluster - " + why});
  }
  return encode_topic_listing(*listing);
}

std::string encode_topic_listing(const kafka::TopicListings& listing) {
  // {"k":v,...} of a map, or null when absent; keys in the map's (byte) order.
  auto object = [](std::string& out, const auto& map, auto value) {
    if (!map) {
      out += "null";
      return;
    }
    out += '{';
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (it != map->begin()) out += ',';
      out += json::quote(it->first) + ":";
      value(out, it->second);
    }
    out += '}';
  };
  std::string out = "{";
  for (auto it = listing.begin(); it != listing.end(); ++it) {
    const kafka::TopicListing& t = it->second;
    if (it != listing.begin()) out += ',';
    out += json::quote(it->first);
    out += ":{\"NumPartitions\":" + std::to_string(t.num_partitions);
    out += ",\"ReplicationFactor\":" + std::to_string(t.replication_factor);
    out += ",\"ReplicaAssignment\":";
    object(out, t.replica_assignment,
           [](std::string& o, const std::vector<std::int32_t>& replicas) {
             o += '[';
             for (std::size_t i = 0; i < replicas.size(); i++)
               o += (i != 0 ? "," : "") + std::to_string(replicas[i]);
             o += ']';
           });
    out += ",\"ConfigEntries\":";
    object(out, t.config_entries,
           [](std::string& o, const std::string& value) { o += json::quote(value); });
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace tarvo::admin
