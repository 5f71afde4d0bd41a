#include "kafka/handle_source.hpp"

#include <librdkafka/rdkafka.h>

#include <set>

#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::kafka {

HandleLease::HandleLease(HandleLease&& o) noexcept
    : owner_(o.owner_), key_(std::move(o.key_)), rk_(o.rk_) {
  o.owner_ = nullptr;
  o.rk_ = nullptr;
}

HandleLease& HandleLease::operator=(HandleLease&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    rk_ = o.rk_;
    o.owner_ = nullptr;
    o.rk_ = nullptr;
  }
  return *this;
}

HandleLease::~HandleLease() {
  release();
}

void HandleLease::release() {
  if (rk_ != nullptr && owner_ != nullptr) owner_->give_back(key_, rk_);
  rk_ = nullptr;
  owner_ = nullptr;
}

KafkaHandles::~KafkaHandles() {
  clear();
}

namespace {

std::string key_of(const std::string& cluster, const KafkaProperties& props) {
  std::string key = cluster;
  for (const auto& [k, v] : props) {
    key += '\n';
    key += k;
    key += '=';
    key += v;
  }
  return key;
}

// Which handles reported every broker down.
class DownFlags {
 public:
  void mark(rd_kafka_t* rk) {
    std::lock_guard lock(mu_);
    down_.insert(rk);
  }
  void forget(rd_kafka_t* rk) {
    std::lock_guard lock(mu_);
    down_.erase(rk);
  }
  bool down(rd_kafka_t* rk) {
    std::lock_guard lock(mu_);
    return down_.count(rk) != 0;
  }

 private:
  std::mutex mu_;
  std::set<rd_kafka_t*> down_;
};
DownFlags& down_flags() {
  static DownFlags flags;
  return flags;
}

void destroy_handle(rd_kafka_t* rk) {
  rd_kafka_destroy(rk);
  down_flags().forget(rk);
}

}  // namespace

std::expected<HandleLease, std::string> KafkaHandles::acquire(const std::string& cluster,
                                                              const KafkaProperties& properties) {
  std::string key = key_of(cluster, properties);
  {
    std::lock_guard lock(mu_);
    if (reuse_) {
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        rd_kafka_t* rk = it->second.back();
        it->second.pop_back();
        return HandleLease(this, std::move(key), rk);
      }
    }
  }
  char err[512] = {0};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const char* k, const std::string& v) -> bool {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) return false;
    return true;
  };
  bool ok = set("bootstrap.servers", cluster);
  // Reads name their partitions and offsets themselves: no group, no commits.
  ok = ok && set("client.id", "zunda-tarvo") && set("enable.partition.eof", "true") &&
       set("max.in.flight.requests.per.connection", "10") && set("log.connection.close", "false") &&
       set("socket.timeout.ms", "30000") && set("fetch.wait.max.ms", "100");
  for (const auto& [k, v] : properties) {
    if (!ok) break;
    if (is_producer_property(k) || k == "bootstrap.servers") continue;
    ok = set(k.c_str(), v);
  }
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(std::string(err));
  }
  set_handle_defaults(conf);
  // The handle's state flag lives as long as the handle (freed on destroy).
  rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t* rk, int e, const char*, void*) {
    if (e == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) down_flags().mark(rk);
  });
  {
    std::lock_guard lock(mu_);
    if (conf_hook_) conf_hook_(conf);
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) return std::unexpected(std::string(err));  // conf is freed by rd_kafka_new
  down_flags().forget(rk);
  std::lock_guard lock(mu_);
  made_++;
  alive_++;
  return HandleLease(this, std::move(key), rk);
}

void KafkaHandles::give_back(const std::string& key, rd_kafka_t* rk) {
  {
    std::lock_guard lock(mu_);
    if (reuse_ && !down_flags().down(rk)) {
      auto& list = idle_[key];
      if (list.size() < max_idle_) {
        list.push_back(rk);
        return;
      }
    }
    alive_--;
  }
  destroy_handle(rk);
}

void KafkaHandles::set_reuse(bool reuse, std::size_t max_idle) {
  {
    std::lock_guard lock(mu_);
    reuse_ = reuse;
    max_idle_ = max_idle;
  }
  if (!reuse) clear();
}

bool KafkaHandles::reuse() const {
  std::lock_guard lock(mu_);
  return reuse_;
}

void KafkaHandles::clear() {
  std::vector<rd_kafka_t*> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, list] : idle_)
      for (auto* rk : list) doomed.push_back(rk);
    idle_.clear();
    alive_ -= doomed.size();
  }
  for (auto* rk : doomed) destroy_handle(rk);
}

std::size_t KafkaHandles::handles_made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t KafkaHandles::handles_alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void KafkaHandles::set_conf_hook_for_testing(std::function<void(rd_kafka_conf_t*)> hook) {
  std::lock_guard lock(mu_);
  conf_hook_ = std::move(hook);
}

bool brokers_down(rd_kafka_t* rk) {
  rd_kafka_poll(rk, 0);
  return down_flags().down(rk);
}

KafkaHandles& kafka_handles() {
  static KafkaHandles source;
  return source;
}

}  // namespace tarvo::kafka
