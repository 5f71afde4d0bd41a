// A map from text keys to values, split into SHARD_COUNT shards so that
// lookups of different keys rarely meet on one lock.
//
// Contract: each shard has its own reader/writer lock; Get takes the shard's
// read side, Set/Erase/EraseIf its write side. The shard of a key is the
// 32-bit FNV-1 hash of its bytes modulo SHARD_COUNT. Callers that need a
// wider guard around stores (the topic-activity cache) hold it themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  std::unordered_map<std::string, Value> items;
  mutable std::shared_mutex lock;
};

template <typename Value = std::string>
class ConcurrentMap {
 public:
  ConcurrentMap() {
    for (auto& shard : shards_) shard = std::make_unique<ConcurrentMapShared<Value>>();
  }
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Stores value under key, replacing any earlier value.
  void Set(const std::string& key, Value value) {
    auto& shard = *shards_[shard_index(key)];
    std::unique_lock guard(shard.lock);
    shard.items.insert_or_assign(key, std::move(value));
  }

  // The value stored under key, or nothing when the key was never stored.
  std::optional<Value> Get(const std::string& key) const {
    const auto& shard = *shards_[shard_index(key)];
    std::shared_lock guard(shard.lock);
    auto it = shard.items.find(key);
    if (it == shard.items.end()) return std::nullopt;
    return it->second;
  }

  // Removes key; true when it was there.
  bool Erase(const std::string& key) {
    auto& shard = *shards_[shard_index(key)];
    std::unique_lock guard(shard.lock);
    return shard.items.erase(key) > 0;
  }

  // Removes every entry whose key satisfies pred, shard by shard; returns the
  // number removed. Meant for rare invalidations, not for hot paths.
  std::size_t EraseIf(const std::function<bool(const std::string&)>& pred) {
    std::size_t removed = 0;
    for (auto& shard : shards_) {
      std::unique_lock guard(shard->lock);
      for (auto it = shard->items.begin(); it != shard->items.end();) {
        if (pred(it->first)) {
          it = shard->items.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  // Number of entries in one shard (for tests and diagnostics).
  std::size_t ShardSize(std::size_t index) const {
    const auto& shard = *shards_.at(index);
    std::shared_lock guard(shard.lock);
    return shard.items.size();
  }

 private:
  std::array<std::unique_ptr<ConcurrentMapShared<Value>>, SHARD_COUNT> shards_;
};

}  // namespace tarvo::concurrentmap
