#include "kafka/handle_source.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/thread_name.hpp"
#include "kafka/client_closer.hpp"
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

// The handle's error callback runs only while its owner polls it, which
// nobody does once it is handed to the closer: its flag goes now.
void destroy_handle(rd_kafka_t* rk) {
  down_flags().forget(rk);
  close_in_background(rk);
}

}  // namespace

void HandleLease::spoil() {
  if (rk_ != nullptr) down_flags().mark(rk_);
}

KafkaHandles::KafkaHandles() {
  // The flags must outlive every source: its last handles are handed to the
  // closer (and their flags forgotten) when it ends.
  (void)down_flags();
}

KafkaHandles::~KafkaHandles() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  clear();
  // A program that ends normally (the service ends without this) lets the
  // closer finish first, within a bound, rather than exit under its destroys.
  wait_until_closed(std::chrono::seconds(5));
}

std::expected<HandleLease, std::string> KafkaHandles::acquire(const std::string& cluster,
                                                              const KafkaProperties& properties) {
  if (auto idle = acquire_idle(cluster, properties)) return std::move(*idle);
  std::string key = key_of(cluster, properties);
  char err[512] = {0};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const char* k, const std::string& v) -> bool {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) return false;
    return true;
  };
  if (auto listed = set_broker_list(conf, cluster); !listed) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(std::move(listed.error().message));
  }
  bool ok = true;
  // Reads name their partitions and offsets themselves: no group, no commits.
  ok = ok && set("client.id", "zunda-tarvo") && set("enable.partition.eof", "true") &&
       set("max.in.flight.requests.per.connection", "10") && set("log.connection.close", "false") &&
       set("socket.timeout.ms", "30000") &&
       set("fetch.wait.max.ms", std::to_string(kFetchWaitMs)) &&
       set("reconnect.backoff.ms", std::string(kReconnectBackoffMs)) &&
       // The library's own lines stay out of the output; reads report through their results.
       set("log_level", "0");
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
  bool hooked = false;
  {
    std::lock_guard lock(mu_);
    if (conf_hook_) conf_hook_(conf);
    hooked = static_cast<bool>(conf_hook_);
  }
  rd_kafka_t* rk = new_rd_handle(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) {
    // A handle that was not made leaves its configuration to the caller.
    rd_kafka_conf_destroy(conf);
    return std::unexpected(std::string(err));
  }
  down_flags().forget(rk);
  std::lock_guard lock(mu_);
  made_++;
  lent_++;
  if (hooked) hooked_.insert(rk);
  return HandleLease(this, std::move(key), rk);
}

std::optional<HandleLease> KafkaHandles::acquire_idle(const std::string& cluster,
                                                      const KafkaProperties& properties) {
  std::string key = key_of(cluster, properties);
  std::lock_guard lock(mu_);
  if (!reuse_) return std::nullopt;
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return std::nullopt;
  // The most recently used: its connections are the least likely to have
  // been closed by the broker meanwhile.
  rd_kafka_t* rk = it->second.back().rk;
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  lent_++;
  return HandleLease(this, std::move(key), rk);
}

void KafkaHandles::give_back(const std::string& key, rd_kafka_t* rk) {
  {
    std::unique_lock lock(mu_);
    lent_--;
    // A handle made under a test's connection hook serves that test only.
    const bool hooked = hooked_.erase(rk) != 0;
    if (reuse_ && !stopping_ && !hooked && !down_flags().down(rk) && ensure_reaper(lock)) {
      auto& list = idle_[key];
      if (list.size() < max_idle_) {
        list.push_back({rk, std::chrono::steady_clock::now()});
        return;
      }
    }
  }
  destroy_handle(rk);
}

bool KafkaHandles::ensure_reaper(std::unique_lock<std::mutex>& lock) {
  // A reaper that ended has left the lock for good; joining it is quick. The
  // lock is let go meanwhile, so another reaper may have started and even
  // ended again: look again until none has to be joined.
  while (!reaper_running_ && reaper_.joinable()) {
    std::thread done = std::move(reaper_);
    lock.unlock();
    done.join();
    lock.lock();
  }
  if (reaper_running_) return true;
  try {
    reaper_ = std::thread([this] { reap(); });
  } catch (const std::system_error&) {
    return false;  // no thread to bound the idle time: the handle is not kept
  }
  reaper_running_ = true;
  return true;
}

void KafkaHandles::reap() {
  core::name_this_thread("tarvo-reaper");
  std::unique_lock lock(mu_);
  while (!stopping_ && !idle_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + idle_life_;
    std::vector<rd_kafka_t*> doomed;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const Idle& h) {
        if (now - h.since < idle_life_) {
          next = std::min(next, h.since + idle_life_);
          return false;
        }
        doomed.push_back(h.rk);
        return true;
      });
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    if (!doomed.empty()) {
      lock.unlock();
      for (auto* rk : doomed) destroy_handle(rk);
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next);
  }
  reaper_running_ = false;
}

void KafkaHandles::set_reuse(bool reuse, std::size_t max_idle,
                             std::chrono::milliseconds idle_life) {
  {
    std::lock_guard lock(mu_);
    reuse_ = reuse;
    max_idle_ = max_idle;
    idle_life_ = idle_life;
  }
  wake_.notify_all();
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
      for (const auto& h : list) doomed.push_back(h.rk);
    idle_.clear();
  }
  for (auto* rk : doomed) destroy_handle(rk);
}

std::size_t KafkaHandles::handles_made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t KafkaHandles::handles_lent() const {
  std::lock_guard lock(mu_);
  return lent_;
}

std::size_t KafkaHandles::handles_idle() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [k, list] : idle_) n += list.size();
  return n;
}

void KafkaHandles::set_conf_hook_for_testing(std::function<void(rd_kafka_conf_t*)> hook) {
  {
    std::lock_guard lock(mu_);
    conf_hook_ = std::move(hook);
  }
  // Handles made before the hook changed must not serve the reads after it.
  clear();
}

bool brokers_down(rd_kafka_t* rk) {
  rd_kafka_poll(rk, 0);
  return down_flags().down(rk);
}

rd_kafka_resp_err_t query_watermarks(rd_kafka_t* rk, const std::string& topic,
                                     std::int32_t partition, std::int64_t* low, std::int64_t* high,
                                     std::chrono::milliseconds timeout) {
  const auto first = std::min(timeout, kFirstWatermarkTry);
  const rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
      rk, topic.c_str(), partition, low, high, static_cast<int>(first.count()));
  // A try that ran out of time says so, or, when no broker connection was up
  // by then (the case above), that every broker is down; or, on a starved
  // machine, that its request waited out the try in the client's queue
  // before it could even be sent ("Timed out in queue"), a report that can
  // reach the caller before its own time is up.
  if ((err != RD_KAFKA_RESP_ERR__TIMED_OUT && err != RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE &&
       err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) ||
      first >= timeout)
    return err;
  return rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, low, high,
                                          static_cast<int>((timeout - first).count()));
}

KafkaHandles& kafka_handles() {
  static KafkaHandles source;
  return source;
}

KafkaProperties read_handle_properties(const KafkaConfig& config) {
  KafkaProperties props = config.snapshot();
  props.erase("bootstrap.servers");
  return props;
}

rd_kafka_topic_t* read_topic(rd_kafka_t* rk, const std::string& topic) {
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  char err[256];
  rd_kafka_topic_conf_set(tconf, "auto.offset.reset", "error", err, sizeof err);
  return rd_kafka_topic_new(rk, topic.c_str(), tconf);
}

}  // namespace tarvo::kafka
