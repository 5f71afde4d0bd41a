#include "kafka/kafka_handle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "common/split.hpp"

namespace tarvo::kafka {

std::vector<std::string> split_brokers(const std::string& brokers) {
  auto out = common::split(brokers, ',');
  std::erase_if(out, [](const std::string& b) { return b.empty(); });
  return out;
}

std::string join_brokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

std::string broker_thread_refused() {
  return "the system refused a thread for the broker connection (" +
         std::string(std::strerror(EAGAIN)) + ")";
}

void HandleErrors::record(rd_kafka_resp_err_t err, const char* reason) {
  std::lock_guard lock(mu_);
  std::string text = reason != nullptr ? reason : rd_kafka_err2str(err);
  switch (err) {
    case RD_KAFKA_RESP_ERR__CRIT_SYS_RESOURCE:
      // The one error the library reports this way: a broker it could not add
      // because the system refused the broker's thread.
      thread_refused_ = true;
      last_ = broker_thread_refused();
      break;
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
      // Keep the connection failure that led here: it says why. A broker that
      // is only busy for a moment gets a grace period (see fatal()). With
      // nothing failed since a refused thread, the brokers are "down" because
      // that thread left none ("No brokers configured"): the refusal says why.
      if (thread_refused_ && last_ == broker_thread_refused())
        down_ = last_;
      else
        down_ = last_.empty() ? text : last_ + " (" + text + ")";
      if (!down_since_) down_since_ = std::chrono::steady_clock::now();
      last_down_ = std::chrono::steady_clock::now();
      break;
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
    case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    case RD_KAFKA_RESP_ERR__SSL:
    case RD_KAFKA_RESP_ERR__FATAL:
    case RD_KAFKA_RESP_ERR__RESOLVE:
      fatal_ = text;
      last_ = text;
      break;
    default:
      last_ = text;
  }
}

std::string HandleErrors::fatal() const {
  std::lock_guard lock(mu_);
  if (!fatal_.empty()) return fatal_;
  // Every broker down, and still down after a grace period in which librdkafka
  // tried again: the brokers cannot be reached.
  if (down_since_ && std::chrono::steady_clock::now() - *down_since_ >= kAllDownGrace) return down_;
  return {};
}

std::string HandleErrors::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

bool HandleErrors::all_down_reported_since(std::chrono::steady_clock::time_point since) const {
  std::lock_guard lock(mu_);
  return last_down_ && *last_down_ >= since;
}

std::expected<void, Error> set_broker_list(rd_kafka_conf_t* conf, const std::string& brokers) {
  const bool control = std::ranges::any_of(brokers, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  if (control)
    return std::unexpected(
        Error{ErrorKind::kUnreachable, "a broker address holds a control character"});
  char err[512];
  if (rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err) !=
      RD_KAFKA_CONF_OK)
    return std::unexpected(
        Error{ErrorKind::kSettingRefused, std::string("configuration value bootstrap.servers "
                                                      "refused: ") +
                                              err});
  return {};
}

namespace {

// The nodes each handle made a broker connection for, from its making (the
// interceptor the library calls as the handle is made) to the start of its
// destroy, which may go on in the background when the handle's owner is
// gone: the library's own calls keep the table, nothing of an owner is needed.
struct Connections {
  bool any = false;                 // a broker with an address was added
  std::vector<std::int32_t> nodes;  // the learned brokers among them
};
struct BrokerNodes {
  std::mutex mu;
  std::unordered_map<const rd_kafka_t*, Connections> of;
};
// Never destroyed: a handle handed to the closer is destroyed on the
// closer's thread, which may still be in that destroy (and so in
// forget_brokers or note_broker) while the process runs its static
// destructors at exit.
BrokerNodes& broker_nodes() {
  static BrokerNodes& nodes = *new BrokerNodes;
  return nodes;
}

constexpr const char* kBrokerNodesName = "tarvo-broker-nodes";

// Called by the library (under its own lock) for each broker it adds, and
// on each later change of a broker's state. The client's internal broker
// (and a group's coordinator) has no address: port 0.
rd_kafka_resp_err_t note_broker(rd_kafka_t* rk, std::int32_t node, const char*, const char*,
                                int port, const char*, void*) {
  if (port <= 0) return RD_KAFKA_RESP_ERR_NO_ERROR;
  BrokerNodes& b = broker_nodes();
  std::lock_guard lock(b.mu);
  auto it = b.of.find(rk);
  if (it == b.of.end()) return RD_KAFKA_RESP_ERR_NO_ERROR;  // its destroy began
  it->second.any = true;
  // A node id of -1: a bootstrap address, whose node is not known.
  if (node >= 0 && std::ranges::find(it->second.nodes, node) == it->second.nodes.end())
    it->second.nodes.push_back(node);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t forget_brokers(rd_kafka_t* rk, void*) {
  BrokerNodes& b = broker_nodes();
  std::lock_guard lock(b.mu);
  b.of.erase(rk);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

rd_kafka_resp_err_t watch_brokers(rd_kafka_t* rk, const rd_kafka_conf_t*, void*, char*,
                                  std::size_t) {
  {
    BrokerNodes& b = broker_nodes();
    std::lock_guard lock(b.mu);
    b.of[rk] = {};  // an address a destroyed handle had may come again
  }
  rd_kafka_interceptor_add_on_broker_state_change(rk, kBrokerNodesName, note_broker, nullptr);
  // Called as a destroy begins, and when the making fails.
  rd_kafka_interceptor_add_on_destroy(rk, kBrokerNodesName, forget_brokers, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

}  // namespace

void set_handle_defaults(rd_kafka_conf_t* conf) {
  char err[256];
  // Known to every librdkafka this builds with; a refusal would change nothing else.
  rd_kafka_conf_set(conf, "enable.metrics.push", "false", err, sizeof err);
  // Once per configuration: a second call finds it there.
  rd_kafka_conf_interceptor_add_on_new(conf, kBrokerNodesName, watch_brokers, nullptr);
}

bool controller_thread_refused(rd_kafka_t* rk) {
  // The controller's id first: it is set after the metadata's brokers were
  // added (the library's order), so their nodes are noted by then.
  const std::int32_t controller = rd_kafka_controllerid(rk, 0);
  BrokerNodes& b = broker_nodes();
  std::lock_guard lock(b.mu);
  auto it = b.of.find(rk);
  if (it == b.of.end()) return false;  // not made with set_handle_defaults
  // The bootstrap brokers are added while the handle is made: none added, on
  // the address list every handle here is made with, is every one refused.
  if (!it->second.any) return true;
  return controller >= 0 &&
         std::ranges::find(it->second.nodes, controller) == it->second.nodes.end();
}

std::expected<RdConfPtr, Error> make_rd_conf_checked(const KafkaProperties& properties,
                                                     const std::vector<std::string>& brokers) {
  RdConfPtr conf(rd_kafka_conf_new());
  char err[512];
  auto set = [&](const std::string& k, const std::string& v) -> std::expected<void, Error> {
    if (rd_kafka_conf_set(conf.get(), k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK)
      return std::unexpected(
          Error{ErrorKind::kSettingRefused, "configuration value " + k + " refused: " + err});
    return {};
  };
  for (const auto& [k, v] : properties)
    if (auto r = set(k, v); !r) return std::unexpected(std::move(r.error()));
  if (brokers.empty())
    return std::unexpected(Error{ErrorKind::kNoBrokers, "no broker address given"});
  if (auto r = set_broker_list(conf.get(), join_brokers(brokers)); !r)
    return std::unexpected(std::move(r.error()));
  // librdkafka's own log lines stay out of standard output; failures reach
  // the callers through their results.
  if (auto r = set("log_level", "0"); !r) return std::unexpected(std::move(r.error()));
  set_handle_defaults(conf.get());
  return conf;
}

std::expected<RdConfPtr, std::string> make_rd_conf(const KafkaProperties& properties,
                                                   const std::vector<std::string>& brokers) {
  return with_text(make_rd_conf_checked(properties, brokers));
}

std::expected<void, Error> wait_for_cluster_checked(rd_kafka_t* rk, const HandleErrors& errors,
                                                    bool serve_queue,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (serve_queue) rd_kafka_poll(rk, 0);
    // The brokers' own metadata (learnt when the first connection is made)
    // proves the cluster answers; asking for topics would fetch every topic of
    // a large cluster.
    if (rd_kafka_controllerid(rk, 250) >= 0) return {};
    if (serve_queue) rd_kafka_poll(rk, 0);
    if (std::string fatal = errors.fatal(); !fatal.empty())
      return std::unexpected(Error{ErrorKind::kUnreachable, fatal});
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string last = errors.last();
      return std::unexpected(
          Error{ErrorKind::kTimedOut,
                "no answer from the Kafka cluster within " +
                    // A wait given what was left of a longer one is not whole
                    // seconds: named as begun, not cut down.
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(timeout).count()) +
                    " seconds" + (last.empty() ? std::string() : ": " + last)});
    }
  }
}

std::expected<void, std::string> wait_for_cluster(rd_kafka_t* rk, const HandleErrors& errors,
                                                  bool serve_queue,
                                                  std::chrono::milliseconds timeout) {
  return with_text(wait_for_cluster_checked(rk, errors, serve_queue, timeout));
}

namespace {
std::atomic<std::size_t> g_admin_clients_made{0};

void admin_error_cb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  static_cast<HandleErrors*>(opaque)->record(static_cast<rd_kafka_resp_err_t>(err), reason);
}
}  // namespace

std::size_t admin_clients_made() {
  return g_admin_clients_made.load();
}

KafkaProperties admin_properties(const KafkaConfig& config) {
  // Producer values of a shared configuration mean nothing to this client, nor
  // do the producers' retry pause and message size.
  KafkaProperties props = config.consumer_snapshot();
  for (const char* k : {"retry.backoff.ms", "message.max.bytes"}) props.erase(k);
  // Asking about a topic must never create it.
  props["allow.auto.create.topics"] = "false";
  props["reconnect.backoff.ms"] = std::string(kReconnectBackoffMs);
  return props;
}

std::expected<std::unique_ptr<AdminClient>, Error> AdminClient::open_checked(
    const std::vector<std::string>& brokers, const KafkaConfig& config,
    std::chrono::milliseconds wait) {
  return open_with(admin_properties(config), brokers, wait);
}

std::expected<std::unique_ptr<AdminClient>, Error> AdminClient::open_like(
    const AdminClient& other, const std::vector<std::string>& brokers,
    std::chrono::milliseconds wait) {
  return open_with(other.properties_, brokers, wait);
}

std::expected<std::unique_ptr<AdminClient>, Error> AdminClient::open_with(
    const KafkaProperties& props, const std::vector<std::string>& brokers,
    std::chrono::milliseconds wait) {
  auto conf = make_rd_conf_checked(props, brokers);
  if (!conf) return std::unexpected(std::move(conf.error()));
  auto client = std::unique_ptr<AdminClient>(new AdminClient());
  client->brokers_ = brokers;
  client->properties_ = props;
  client->errors_ = std::make_unique<HandleErrors>();
  rd_kafka_conf_set_opaque(conf->get(), client->errors_.get());
  rd_kafka_conf_set_error_cb(conf->get(), admin_error_cb);
  char err[512];
  rd_kafka_t* rk = new_rd_handle(RD_KAFKA_CONSUMER, conf->get(), err, sizeof err);
  if (rk == nullptr) return std::unexpected(Error{ErrorKind::kClientFailed, err});
  conf->release();  // owned by the handle now
  client->rk_.reset(rk);
  g_admin_clients_made++;
  if (auto ok = wait_for_cluster_checked(rk, *client->errors_, true, wait); !ok)
    return std::unexpected(std::move(ok.error()));
  return client;
}

std::expected<std::unique_ptr<AdminClient>, std::string> AdminClient::open(
    const std::vector<std::string>& brokers, const KafkaConfig& config,
    std::chrono::milliseconds wait) {
  return with_text(open_checked(brokers, config, wait));
}

}  // namespace tarvo::kafka
