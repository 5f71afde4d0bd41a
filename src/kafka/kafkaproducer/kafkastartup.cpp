#include "kafka/kafkaproducer/kafkastartup.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/time_text.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/topic_admin.hpp"

namespace tarvo::kafka {

void Writetarvocloudlogs(const std::string& topic, const std::string& record,
                         const ProducerPtr& producer) {
  if (topic.empty() || record.empty()) return;
  std::string key = core::GenerateRandomStringConsumer(core::kIdLength);
  std::int64_t nanos = common::unix_nanos_now();
  SendResult r =
      Startproducerfastone(producer, {topic, key, core::add_unixtime(record, nanos), -1});
  if (!r.error.empty())
    core::log_error("Writetarvocloudlogs " + r.error);
  else if (r.failed())
    core::log_error("Writetarvocloudlogs Cannot write to " + topic);
  else
    core::log_info("Writetarvocloudlogs Log written to " + topic, core::LogGate::None);
}

void install_kafka_log_shipper() {
  core::install_log_shipper([](const std::string& topic, const std::string& record) {
    Writetarvocloudlogs(topic, record, Mainproducersync());
  });
}

// ---- Createtopiclocal -------------------------------------------------------------------

namespace {
std::mutex g_registrar_mu;
TopicRegistrar g_registrar;

}  // namespace

void install_topic_registrar(TopicRegistrar registrar) {
  std::lock_guard lock(g_registrar_mu);
  g_registrar = std::move(registrar);
}

void Createtopiclocal(const std::string& topic, int enabletls, int partitions, int replication) {
  auto config = kafkaconfig(enabletls);
  if (!config) {
    core::log_error("Createtopiclocal - the Kafka client configurations are not built");
    return;
  }
  auto client =
      AdminClient::open(split_brokers(core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS")), *config);
  if (!client) {
    core::log_error("Createtopiclocal - " + client.error());
    return;
  }
  auto created = create_topic(**client, {topic, partitions, replication});
  client->reset();  // closed before registering or returning
  if (!created) {
    core::log_warn("Createtopiclocal - " + created.error().reason);
    return;
  }
  core::log_info("Createtopiclocal - Success Created Topic=" + topic);
  TopicRegistrar registrar;
  {
    std::lock_guard lock(g_registrar_mu);
    registrar = g_registrar;
  }
  if (registrar)
    registrar(topic);
  else
    log_info("Createtopiclocal - registering topic " + topic +
                 " is pending: the registry is not available in this build",
             core::LogGate::None);
}

// ---- start-up steps -------------------------------------------------------------------------

int startup_tls_switch() {
  std::string onprem = core::setting("ONPREM");
  return onprem.empty() || onprem == "0" ? 1 : 0;
}

namespace {

// How one opening of the pair goes.
struct PairOpening {
  // Start-up's: each opener waits its own time for the cluster (the sync one
  // with its pause and second try), and the async producer is tried whatever
  // became of the sync one. Else one attempt of each, all of them within the
  // deadline, and none once the stop is requested.
  bool at_startup = false;
  std::chrono::steady_clock::time_point deadline{};
  std::stop_token stop;
};

// Opens what is missing of the pair on its configuration, in start-up's
// order: the sync producer, then the async one. Both producers of a pair
// share one configuration whose last values (the async opener's) are the
// ones in force. A librdkafka handle keeps the values it was made with, so
// once both are open and the sync one was opened now, it is made again from
// the configuration as it then stands.
ProducerPair open_pair(const ProducerPair& open_now, const std::vector<std::string>& brokers,
                       KafkaConfig& config, const PairOpening& how) {
  // How the next opener tries; nothing when it is not to be tried.
  auto tries = [&]() -> std::optional<OpenerTries> {
    if (how.at_startup) return OpenerTries{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        how.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || how.stop.stop_requested()) return std::nullopt;
    return OpenerTries{.wait = left, .second_try = false, .stop = how.stop};
  };
  ProducerPair pair = open_now;
  Openconnectionkeepalive holder;
  bool sync_opened = false;
  if (!pair.sync) {
    if (auto t = tries()) {
      if (auto p = holder.open_sync(brokers, config, 0, *t)) {
        pair.sync = *p;
        sync_opened = true;
      }
    }
  }
  // Without a sync producer the cluster did not answer: the async one would
  // only wait for it again (start-up, with time enough, tries it all the same).
  if (!pair.async && (pair.sync || how.at_startup)) {
    if (auto t = tries()) {
      if (auto p = holder.open_async(brokers, config, *t)) pair.async = *p;
    }
  }
  // The sync producer opened with its own values stays, should the time be up.
  if (sync_opened && pair.async) {
    if (auto t = tries()) {
      set_async_producer_values(config);
      if (auto p = open_sync_producer_as_configured(brokers, config, t->wait, t->stop))
        pair.sync = *p;
    }
  }
  return pair;
}

}  // namespace

bool open_startup_producers() {
  // Which client speaks to the brokers matters when they refuse it (SCRAM with
  // Kafka 4 needs a recent one): say it before the first connection.
  core::log_info(std::string("TARVO Kafka client librdkafka ") + rd_kafka_version_str(),
                 core::LogGate::None);
  const int tls = startup_tls_switch();
  std::shared_ptr<KafkaConfig> config = kafkaconfig(tls);
  std::vector<std::string> brokers =
      split_brokers(core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS"));
  ProducerPair pair;
  if (config) pair = open_pair({}, brokers, *config, {.at_startup = true});
  const ProducerPtr& sync = pair.sync;
  const ProducerPtr& async = pair.async;
  MainProducers mp;
  mp.Mainproducersync = sync;
  if (tls == 1) {
    mp.Mainproducerconn1 = sync;
    mp.Mainproducerconn1a = async;
  } else {
    mp.Mainproducerconn0 = sync;
    mp.Mainproducerconn0a = async;
  }
  // A producer that did not open now (the cluster not up yet: a host's boot,
  // services started together) is opened when a send needs it, so the
  // service writes once the cluster is there.
  PairOpener reopen;
  if (config)
    reopen = [config, brokers](const ProducerPair& open_now,
                               std::chrono::steady_clock::time_point deadline,
                               std::stop_token stop) {
      return open_pair(open_now, brokers, *config, {.deadline = deadline, .stop = std::move(stop)});
    };
  set_main_producers(std::move(mp), tls, std::move(reopen));
  if (!sync && !async) {
    std::string line = core::log_error("TARVO Cannot connect to Kafka cluster administrator");
    if (!core::setting("LOGSTREAMTOPIC").empty())
      core::mail_log_record(core::log_stream_record(line));
    return false;
  }
  return true;
}

}  // namespace tarvo::kafka
