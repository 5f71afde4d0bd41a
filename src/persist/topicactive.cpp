#include "persist/topicactive.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <shared_mutex>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/concurrentmap/concurrent_map.hpp"
#include "persist/indented_json.hpp"

namespace tarvo::persist {
namespace {

using persist::IndentedJson;

// The topic-activity cache: (topic, producer id) -> "ok" / "notok". Bounded,
// so callers asking with ever new names cannot grow it without end; an
// evicted or aged-out answer is asked of the registry again.
// Tests move the cache's clock forward instead of waiting out the age.
std::atomic<std::chrono::steady_clock::rep> clock_ahead{0};

concurrentmap::ConcurrentMap<std::string>& produceridmapcmap() {
  static concurrentmap::ConcurrentMap<std::string> cache(
      kTopicActiveCacheEntries, kTopicActiveCacheAge, [] {
        return std::chrono::steady_clock::now() +
               std::chrono::steady_clock::duration(clock_ahead.load());
      });
  return cache;
}

// Every store into the cache, and the registration of an unknown topic, runs
// under this lock's write side.
std::shared_mutex& cache_mutex() {
  static std::shared_mutex m;
  return m;
}

// Raised by every invalidation (under cache_mutex): a check stores its answer
// only when no invalidation happened while it asked the registry.
std::atomic<std::uint64_t> cache_generation{0};

// Length-prefixed topic, so that no (topic, producer id) pair can be confused
// with another whatever bytes either holds.
std::string topic_part(const std::string& topic) {
  return std::to_string(topic.size()) + ":" + topic;
}
std::string cache_key(const std::string& topic, const std::string& producerid) {
  return topic_part(topic) + producerid;
}

void apply_default_broker(std::string& host, std::int64_t& port) {
  if (!host.empty()) return;
  const DefaultBroker broker = default_broker();
  host = broker.host;
  port = broker.port;
}

}  // namespace

DefaultBroker default_broker() {
  const std::string servers = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  DefaultBroker broker;
  const auto first = servers.find(':');
  broker.host = servers.substr(0, first);
  if (first != std::string::npos) {
    const auto second = servers.find(':', first + 1);
    const std::string piece = servers.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    broker.port = common::parse_whole(piece).value_or(0);
  }
  return broker;
}

std::string rfc3339_now() {
  return common::rfc3339_nano_text(std::chrono::system_clock::now());
}

std::string_view registration_error_text(RegistrationError error) {
  switch (error) {
    case RegistrationError::EmptyTopic:
      return "topic is empty";
    case RegistrationError::MissingDetails:
      return "company name, contact name, location and description must not be empty";
  }
  return "";
}

namespace {

// addtopicinstore's checks and record argument; the request gets the default
// broker and its quote-stripped fields back.
std::expected<std::string, RegistrationError> topic_argument(KafkaCreateTopic* request,
                                                             const std::string& stripped_topic,
                                                             const std::string& zundaalgoserver,
                                                             std::int64_t zundaport,
                                                             const std::string& zundamicroservice) {
  apply_default_broker(request->brokerhost, request->brokerport);
  request->companyname = common::strip_quotes(request->companyname);
  request->contactname = common::strip_quotes(request->contactname);
  request->location = common::strip_quotes(request->location);
  request->description = common::strip_quotes(request->description);
  if (stripped_topic.empty()) return std::unexpected(RegistrationError::EmptyTopic);
  if (request->companyname.empty() || request->contactname.empty() || request->location.empty() ||
      request->description.empty()) {
    return std::unexpected(RegistrationError::MissingDetails);
  }

  IndentedJson arg;
  arg.text("Companyname", request->companyname)
      .text("Brokerhost", request->brokerhost)
      .number("Brokerport", request->brokerport)
      .text("Created", rfc3339_now())
      .text("Algotopic", stripped_topic)
      .number("Replicationfactor", request->replicationfactor)
      .number("Partitions", request->numpartitions)
      .contact(*request)
      .text("Zundaalgoserver", zundaalgoserver)
      .text("Zundamicroservice", zundamicroservice)
      .text("Dependentvariable", request->dependentvariable)
      .text("Independentvariables", request->independentvariables)
      .number("Zundaport", zundaport)
      .text("Zundaalgokey", request->zundaalgokey)
      .text("Zundatoken", request->zundatoken);
  return arg.str();
}

// How a registration with default details went.
enum class DefaultRegistration {
  Made,    // this call wrote the record, with a producer id of the registry's own
  Found,   // the topic's record was there already and stays as it was
  Failed,  // the store did not take it
};

// Registers a topic with default details (1 partition, replication factor 3,
// "Not Specified"), its producer id issued by the registry as for every
// other registration.
DefaultRegistration register_default_topic(const std::string& topic) {
  KafkaCreateTopic request;
  request.numpartitions = 1;
  request.replicationfactor = 3;
  request.companyname = "Not Specified";
  request.contactname = "Not Specified";
  request.location = "Not Specified";
  request.description = "Not Specified";
  const auto result = addtopicinstore(&request, topic, "", 0, "");
  if (!result || !result->bytes || result->bytes->empty()) return DefaultRegistration::Failed;
  // Operation 51 names the stored producer id in its error for a topic it
  // already held, and answers a fresh one with no error.
  return result->error ? DefaultRegistration::Found : DefaultRegistration::Made;
}

// Operation 13's answer for the pair: "OK", "NOTOK", "NOBUCKET", or empty
// when the store cannot be used.
std::string producer_answer(const std::string& topic, const std::string& producerid) {
  IndentedJson arg;
  arg.text("Producerid", producerid);
  return tarvodb::Opendb(std::string(tarvodb::kRegistryFile), "TopicId-" + topic,
                         tarvodb::Op::CheckProducer, arg.str())
      .text();
}

}  // namespace

std::expected<tarvodb::OpendbResult, RegistrationError> addtopicinstore(
    KafkaCreateTopic* request, const std::string& topic, const std::string& zundaalgoserver,
    std::int64_t zundaport, const std::string& zundamicroservice) {
  core::log_info("addtopicinstore");
  const std::string stripped_topic = common::strip_quotes(topic);
  auto arg = topic_argument(request, stripped_topic, zundaalgoserver, zundaport, zundamicroservice);
  if (!arg) return std::unexpected(arg.error());
  return tarvodb::Opendb(std::string(tarvodb::kRegistryFile), stripped_topic, tarvodb::Op::AddTopic,
                         *arg);
}

std::vector<std::expected<tarvodb::OpendbResult, RegistrationError>> addtopicsinstore(
    const std::vector<KafkaCreateTopic>& requests, const std::vector<std::string>& topics) {
  const std::size_t n = std::min(requests.size(), topics.size());
  std::vector<std::expected<tarvodb::OpendbResult, RegistrationError>> out(n);
  std::vector<tarvodb::BatchItem> items;
  std::vector<std::size_t> item_of;
  for (std::size_t i = 0; i < n; ++i) {
    core::log_info("addtopicinstore");
    KafkaCreateTopic request = requests[i];
    const std::string stripped_topic = common::strip_quotes(topics[i]);
    auto arg = topic_argument(&request, stripped_topic, "", 0, "");
    if (!arg) {
      out[i] = std::unexpected(arg.error());
      continue;
    }
    items.push_back({stripped_topic, std::move(*arg)});
    item_of.push_back(i);
  }
  if (items.empty()) return out;
  auto results = tarvodb::Opendb_batch(std::string(tarvodb::kRegistryFile),
                                       tarvodb::code(tarvodb::Op::AddTopic), items);
  for (std::size_t k = 0; k < item_of.size(); ++k) out[item_of[k]] = std::move(results[k]);
  return out;
}

std::expected<tarvodb::OpendbResult, RegistrationError> addstreamtopicinstore(
    KafkaCreateJoinStream* request, const std::string& topic, const std::string& topicsjoin,
    std::int64_t /*port*/, const std::string& /*microservice*/) {
  core::log_info("addstreamtopicinstore");
  (void)topicsjoin;  // the caller has set the record's topicsjoin to the same text
  if (topic.empty()) return std::unexpected(RegistrationError::EmptyTopic);
  apply_default_broker(request->brokerhost, request->brokerport);
  IndentedJson arg;
  arg.text("Companyname", request->companyname)
      .text("Brokerhost", request->brokerhost)
      .number("Brokerport", request->brokerport)
      .text("Created", rfc3339_now())
      .text("Algotopic", common::trim_white_space(topic))
      .text("Algotopicstojoin", common::trim_white_space(request->topicsjoin))
      .number("Replicationfactor", request->replicationfactor)
      .number("Partitions", request->numpartitions)
      .contact(*request);
  return tarvodb::Opendb(std::string(tarvodb::kRegistryFile), topic, tarvodb::Op::AddStreamTopic,
                         arg.str());
}

void setuptopic(const std::string& topic, const std::string& /*kafkacluster*/,
                std::int64_t /*enabletls*/) {
  register_default_topic(topic);
}

int checkconsumeractive(const std::string& consumerid, const std::string& topic) {
  core::log_info("checkconsumeractive Checking Topic=" + topic + ", Consumer ID=" + consumerid);
  IndentedJson arg;
  arg.text("Consumerid", consumerid).text("Topic", topic);
  const tarvodb::OpendbResult result = tarvodb::Opendb(std::string(tarvodb::kRegistryFile), "",
                                                       tarvodb::Op::CheckConsumer, arg.str());
  core::log_info("checkconsumeractive");
  return result.text() == "OK" ? 1 : 0;
}

int checkgroupactive(const std::string& groupid) {
  return group_active(groupid).value_or(false) ? 1 : 0;
}

std::expected<bool, tarvodb::RegistryError> group_active(const std::string& groupid) {
  auto result = tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), groupid,
                                        tarvodb::Op::CheckGroup, "");
  core::log_info("checkgroupactive " + groupid);
  if (!result) {
    if (result.error().kind == tarvodb::RegistryErrorKind::kStoreUnavailable)
      return std::unexpected(result.error());
    return false;
  }
  return result->text() == "OK";
}

int checktopicactive(const std::string& topic, const std::string& producerid,
                     const std::string& kafkacluster, std::int64_t enabletls) {
  const std::string key = cache_key(topic, producerid);
  auto& cache = produceridmapcmap();
  if (const auto cached = cache.Get(key)) {
    if (*cached == "ok") return 1;
    if (*cached == "notok") return 0;
  }
  const std::uint64_t generation = cache_generation.load();
  core::log_info("checktopicactive TopicId-" + topic);
  std::string answer = producer_answer(topic, producerid);

  auto store = [&](const char* value) {
    // A state change of the topic while the registry was asked makes this
    // answer possibly stale: answer the caller, but keep nothing.
    if (cache_generation.load() == generation) cache.Set(key, value);
  };
  std::unique_lock guard(cache_mutex());
  // A concurrent check may have answered while this one asked the registry:
  // keep one answer per key.
  if (cache_generation.load() == generation) {
    if (const auto cached = cache.Get(key)) {
      if (*cached == "ok") return 1;
      if (*cached == "notok") return 0;
    }
  }
  if (answer == "NOBUCKET") {
    (void)kafkacluster;
    (void)enabletls;
    // The topic is registered with default details and a producer id that
    // the registry issues, as for a topic an administrator creates: callers
    // never choose a topic's id. The call whose registration made the record
    // is taken, and nothing is kept for its pair, since the registry answers
    // that pair "NOTOK": from the next call on, at any age of the cache and
    // after a restart, the record answers. A call that finds the record made
    // meanwhile by another answers as the record does.
    switch (register_default_topic(topic)) {
      case DefaultRegistration::Made:
        return 1;
      case DefaultRegistration::Failed:
        return 0;  // the store did not take it: no permission to write
      case DefaultRegistration::Found:
        answer = producer_answer(topic, producerid);
        break;
    }
  }
  if (answer == "OK") {
    store("ok");
    return 1;
  }
  if (answer == "NOTOK") {
    store("notok");
    return 0;
  }
  return 0;
}

void invalidatetopicactive(const std::string& topic) {
  const std::string prefix = topic_part(topic);
  std::unique_lock guard(cache_mutex());
  ++cache_generation;
  produceridmapcmap().EraseIf([&](const std::string& key) { return key.starts_with(prefix); });
}

std::expected<tarvodb::OpendbResult, tarvodb::RegistryError> settopicstate(const std::string& topic,
                                                                           tarvodb::Op op) {
  auto result =
      tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), "TopicId-" + topic, op, "");
  invalidatetopicactive(topic);
  return result;
}

void age_topic_cache_for_testing(std::chrono::steady_clock::duration by) {
  clock_ahead += by.count();
}

void clear_topic_cache_for_testing() {
  std::unique_lock guard(cache_mutex());
  ++cache_generation;
  produceridmapcmap().EraseIf([](const std::string&) { return true; });
}

}  // namespace tarvo::persist
