// A map from text keys to values, split into SHARD_COUNT shards so that
// lookups of different keys rarely meet on one lock.
//
// Contract: each shard has its own lock, taken by every call (a lookup
// marks its entry as recently used). Bounded when asked: at most `capacity`
// entries in all (spread over the shards; the least recently used entry of a
// full shard makes room) and none answered once older than `max_age` (by the
// clock `now`, the steady clock unless a test gives its own). The shard of a key is the
// 32-bit FNV-1 hash of its bytes modulo SHARD_COUNT. Callers that need a
// wider guard around stores (the topic-activity cache) hold it themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/lru_cache.hpp"

namespace tarvo::concurrentmap {

inline constexpr std::size_t SHARD_COUNT = 100;

// 32-bit FNV-1: multiply, then exclusive-or each byte.
std::uint32_t fnv1_32(std::string_view bytes);

// The shard index of a key.
inline std::size_t shard_index(std::string_view key) {
  return fnv1_32(key) % SHARD_COUNT;
}

template <typename Value>
struct ConcurrentMapShared {
  ConcurrentMapShared(std::size_t capacity, std::chrono::steady_clock::duration max_age,
                      typename core::LruCache<Value>::Now now)
      : items(capacity, max_age, std::move(now)) {}
  core::LruCache<Value> items;
  mutable std::mutex lock;
};

template <typename Value = std::string>
class ConcurrentMap {
 public:
  explicit ConcurrentMap(
      std::size_t capacity = std::numeric_limits<std::size_t>::max(),
      std::chrono::steady_clock::duration max_age = std::chrono::steady_clock::duration::max(),
      typename core::LruCache<Value>::Now now = {}) {
    const std::size_t per_shard = capacity / SHARD_COUNT + (capacity % SHARD_COUNT == 0 ? 0 : 1);
    for (auto& shard : shards_)
      shard = std::make_unique<ConcurrentMapShared<Value>>(per_shard, max_age, now);
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Stores value under key, replacing any earlier value.
  void Set(const std::string& key, Value value) {
    auto& shard = *shards_[shard_index(key)];
    std::lock_guard guard(shard.lock);
    shard.items.put(key, std::move(value));
  }

  // The value stored under key, or nothing when the key was never stored.
  std::optional<Value> Get(const std::string& key) const {
    auto& shard = *shards_[shard_index(key)];
    std::lock_guard guard(shard.lock);
    return shard.items.get(key);
  }

  // Removes key; true when it was there.
  bool Erase(const std::string& key) {
    auto& shard = *shards_[shard_index(key)];
    std::lock_guard guard(shard.lock);
    return shard.items.erase(key);
  }

  // Removes every entry whose key satisfies pred, shard by shard; returns the
  // number removed. Meant for rare invalidations, not for hot paths.
  std::size_t EraseIf(const std::function<bool(const std::string&)>& pred) {
    std::size_t removed = 0;
    for (auto& shard : shards_) {
      std::lock_guard guard(shard->lock);
      removed += shard->items.erase_if(pred);
    }
    return removed;
  }

  // Number of entries in one shard (for tests and diagnostics).
  std::size_t ShardSize(std::size_t index) const {
    const auto& shard = *shards_.at(index);
    std::lock_guard guard(shard.lock);
    return shard.items.size();
  }

 private:
  std::array<std::unique_ptr<ConcurrentMapShared<Value>>, SHARD_COUNT> shards_;
};

}  // namespace tarvo::concurrentmap
