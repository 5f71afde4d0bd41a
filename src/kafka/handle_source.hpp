// The one place where partition reads get their Kafka handles.
//
// A handle is a librdkafka consumer that can query a partition's offsets and
// read partitions from explicit offsets (no consumer group). By default each
// lease makes a new handle and destroys it when released, as every read opens
// and closes its own client. With reuse switched on, released handles go back
// to an idle list per cluster and client settings and serve later reads; what
// the reads return is the same either way.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <functional>

#include "kafka/kafkaconfig.hpp"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_conf_s rd_kafka_conf_t;

namespace tarvo::kafka {

class KafkaHandles;

// A handle lent to one read; given back (or destroyed) when the lease ends.
class HandleLease {
 public:
  HandleLease() = default;
  HandleLease(HandleLease&&) noexcept;
  HandleLease& operator=(HandleLease&&) noexcept;
  ~HandleLease();
  rd_kafka_t* get() const { return rk_; }
  explicit operator bool() const { return rk_ != nullptr; }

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
  KafkaHandles() = default;
  ~KafkaHandles();
  KafkaHandles(const KafkaHandles&) = delete;
  KafkaHandles& operator=(const KafkaHandles&) = delete;

  // A handle on the brokers of cluster (comma-separated host:port) with the
  // given client properties; an error text when the client cannot be made.
  std::expected<HandleLease, std::string> acquire(const std::string& cluster,
                                                  const KafkaProperties& properties);

  // Keep released handles for later reads (at most max_idle per cluster).
  void set_reuse(bool reuse, std::size_t max_idle = 16);
  bool reuse() const;
  // Destroys every idle handle.
  void clear();

  std::size_t handles_made() const;
  std::size_t handles_alive() const;

  // Applied to every client configuration before a handle is made (tests).
  void set_conf_hook_for_testing(std::function<void(rd_kafka_conf_t*)> hook);

 private:
  friend class HandleLease;
  void give_back(const std::string& key, rd_kafka_t* rk);

  mutable std::mutex mu_;
  bool reuse_ = false;
  std::size_t max_idle_ = 16;
  std::map<std::string, std::vector<rd_kafka_t*>> idle_;
  std::function<void(rd_kafka_conf_t*)> conf_hook_;
  std::size_t made_ = 0;
  std::size_t alive_ = 0;
};

// The process-wide source every partition read uses.
KafkaHandles& kafka_handles();

// True once the client of a handle reported that every broker is down (served
// by rd_kafka_poll on the handle).
bool brokers_down(rd_kafka_t* rk);

}  // namespace tarvo::kafka
