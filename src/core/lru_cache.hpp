// A cache of answers bounded in size and in age.
//
// Holds at most `capacity` entries: storing one more evicts the entry used
// least recently. An entry older than `max_age` is not answered any more (the
// caller asks again and stores the fresh answer). Not thread-safe: callers
// hold their own lock. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarvo::core {

template <typename Value>
class LruCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  LruCache(std::size_t capacity, Clock::duration max_age, Now now = {})
      : capacity_(capacity == 0 ? 1 : capacity), max_age_(max_age), now_(std::move(now)) {}

  // The value stored under key while it is young enough; a hit becomes the
  // most recently used entry, an expired entry is dropped.
  std::optional<Value> get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (now() - it->second->stored > max_age_) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Stores value under key (replacing an earlier one) as the most recently
  // used entry, evicting the least recently used beyond the capacity.
  void put(const std::string& key, Value value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->stored = now();
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front({key, std::move(value), now()});
    index_.emplace(key, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Removes every entry whose key satisfies pred; the number removed.
  std::size_t erase_if(const std::function<bool(const std::string&)>& pred) {
    std::size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->key)) {
        index_.erase(it->key);
        it = order_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    Value value;
    Clock::time_point stored;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::size_t capacity_;
  Clock::duration max_age_;
  Now now_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace tarvo::core
