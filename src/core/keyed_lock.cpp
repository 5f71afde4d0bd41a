/*
 * Locks by key through one set guarded by one mutex: hold waits until its key is absent and
 * inserts it, and the returned Held erases it and wakes the waiters when destroyed. A Held keeps a
 * plain pointer to its table, so the table must outlive it.
 */
#include "core/keyed_lock.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::core {

KeyedLocks::Held::Held(Held&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}

KeyedLocks::Held& KeyedLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

KeyedLocks::Held::~Held() {
  release();
}

void KeyedLocks::Held::release() {
  if (table_ == nullptr) return;
  // Clearing table_ first makes a second release, or one on a moved-from Held, do nothing.
  KeyedLocks* table = std::exchange(table_, nullptr);
  {
    std::lock_guard g(table->mu_);
    table->held_.erase(key_);
  }
  // Waiters of other keys wake too and wait again: keys are held briefly.
  table->freed_.notify_all();
}

KeyedLocks::Held KeyedLocks::hold(const std::string& key) {
  std::unique_lock g(mu_);
  freed_.wait(g, [&] { return !held_.contains(key); });
  held_.insert(key);
  return Held(this, key);
}

std::vector<KeyedLocks::Held> KeyedLocks::hold_all(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  // hold would wait forever on a key this call already holds, so b, a, b becomes a, b.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (const std::string& key : keys) held.push_back(hold(key));
  return held;
}

std::size_t KeyedLocks::entries() const {
  std::lock_guard g(mu_);
  return held_.size();
}

}  // namespace tarvo::core
