// The one place where partition reads get their Kafka handles; topic
// listings lease their extra connections here too (with their own settings,
// so in lists of their own).
//
// A handle is a librdkafka consumer that can query a partition's offsets and
// read partitions from explicit offsets (no consumer group). Released handles
// go back to an idle list per cluster and client settings and serve later
// reads (at most max_idle per list); a handle left idle for idle_life is
// destroyed by a reaper thread that runs only while some handle is idle, so a
// burst of reads leaves neither clients nor threads behind. A handle that saw
// every broker down is never lent again. With reuse switched off, each lease
// makes a new handle and destroys it when released. What the reads return is
// the same either way.
//
// Why reuse pays only with a short fetch wait: a read stops at the newest
// offset it was asked for, while the client has one more fetch of the
// partition on its way, which the broker holds for up to fetch.wait.max.ms
// because nothing newer exists. A broker answers the requests of one
// connection in order, so the next read's offset query on the same handle
// waited behind that fetch (a 100 ms wait made reused handles slower than new
// ones). Handles therefore ask the broker to hold a fetch for at most
// kFetchWaitMs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <functional>
#include <thread>

#include <librdkafka/rdkafka.h>

#include "kafka/kafkaconfig.hpp"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_conf_s rd_kafka_conf_t;
typedef struct rd_kafka_topic_s rd_kafka_topic_t;

namespace tarvo::kafka {

class KafkaHandles;

// How long the broker may hold a fetch of a read handle (see above).
inline constexpr int kFetchWaitMs = 5;

// A handle lent to one read; given back (or destroyed) when the lease ends.
class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(HandleLease&&) noexcept;
  HandleLease& operator=(HandleLease&&) noexcept;
  ~HandleLease();
  rd_kafka_t* get() const { return rk_; }
  explicit operator bool() const { return rk_ != nullptr; }
  // A query on the handle failed (a time-out, a broker thread the system
  // would not start): it is destroyed when the lease ends instead of serving
  // the next read, which would wait out the same failure.
  void spoil();

 private:
  friend class KafkaHandles;
  HandleLease(KafkaHandles* owner, std::string key, rd_kafka_t* rk)
      : owner_(owner), key_(std::move(key)), rk_(rk) {}
  void release();
  KafkaHandles* owner_ = nullptr;
  std::string key_;
  rd_kafka_t* rk_ = nullptr;
};

class KafkaHandles {
 public:
  KafkaHandles();
  ~KafkaHandles();
  KafkaHandles(const KafkaHandles&) = delete;
  KafkaHandles& operator=(const KafkaHandles&) = delete;

  // A handle on the brokers of cluster (comma-separated host:port) with the
  // given client properties; an error text when the client cannot be made.
  std::expected<HandleLease, std::string> acquire(const std::string& cluster,
                                                  const KafkaProperties& properties);
  // An idle handle of these settings that has served a read, without making
  // one: nothing when none is idle (or reuse is off).
  std::optional<HandleLease> acquire_idle(const std::string& cluster,
                                          const KafkaProperties& properties);

  // Keep released handles for later reads (at most max_idle per cluster, each
  // for at most idle_life after its release).
  void set_reuse(bool reuse, std::size_t max_idle = kMaxIdle,
                 std::chrono::milliseconds idle_life = kIdleLife);
  bool reuse() const;
  // Destroys every idle handle.
  void clear();

  // As many as the largest default budget of partition reads: a burst at that
  // budget finds a handle for every read.
  static constexpr std::size_t kMaxIdle = 64;
  static constexpr std::chrono::milliseconds kIdleLife{5000};

  std::size_t handles_made() const;
  // Handles lent to reads now; idle ones are not counted (they are reaped).
  std::size_t handles_lent() const;
  std::size_t handles_idle() const;

  // Applied to every client configuration before a handle is made (tests);
  // idle handles are destroyed, and handles made under a hook are never kept.
  void set_conf_hook_for_testing(std::function<void(rd_kafka_conf_t*)> hook);

 private:
  friend class HandleLease;
  void give_back(const std::string& key, rd_kafka_t* rk);

  struct Idle {
    rd_kafka_t* rk;
    std::chrono::steady_clock::time_point since;
  };
  // Destroys handles idle for longer than idle_life_; ends when none is idle.
  void reap();
  // Starts the reaper unless it runs; false when no thread could be made.
  bool ensure_reaper(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool reuse_ = true;
  bool stopping_ = false;
  bool reaper_running_ = false;
  std::thread reaper_;
  std::size_t max_idle_ = kMaxIdle;
  std::chrono::milliseconds idle_life_ = kIdleLife;
  std::map<std::string, std::vector<Idle>> idle_;
  std::function<void(rd_kafka_conf_t*)> conf_hook_;
  std::set<rd_kafka_t*> hooked_;
  std::size_t made_ = 0;
  std::size_t lent_ = 0;
};

// The process-wide source every partition read uses.
KafkaHandles& kafka_handles();

// The client properties read handles of a configuration are made with (and
// found by): its values without the broker list.
KafkaProperties read_handle_properties(const KafkaConfig& config);

// The topic object through which a read handle reads or asks about a topic.
// A handle keeps the first object made for a name and its settings, so every
// user of read handles makes it here: an offset that has gone meanwhile is a
// consumer error, not a silent jump. Destroy it with rd_kafka_topic_destroy.
rd_kafka_topic_t* read_topic(rd_kafka_t* rk, const std::string& topic);

// True once the client of a handle reported that every broker is down (served
// by rd_kafka_poll on the handle).
bool brokers_down(rd_kafka_t* rk);

// A partition's oldest and next offsets, asked on a read handle within
// `timeout`. A new client closes its bootstrap connection once it has learnt
// the brokers, and a first question asked in that moment finds no broker to
// go to: the client asks again only after its own back-off, half a second or
// more later. So the first try is short (kFirstWatermarkTry) and a second one
// has the rest of the time. An answer on loopback takes a few milliseconds;
// one in twenty new handles lost its first question, and a first try of
// 100 ms made each of those reads (and the call holding it) 100 ms slower. A
// first try that runs out on a slow broker only costs one more question.
rd_kafka_resp_err_t query_watermarks(rd_kafka_t* rk, const std::string& topic,
                                     std::int32_t partition, std::int64_t* low, std::int64_t* high,
                                     std::chrono::milliseconds timeout);
inline constexpr std::chrono::milliseconds kFirstWatermarkTry{25};

}  // namespace tarvo::kafka
