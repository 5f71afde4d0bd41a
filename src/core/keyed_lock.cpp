#include "core/keyed_lock.hpp"

#include <algorithm>
#include <utility>

namespace tarvo::core {

KeyedLocks::Held::Held(Held&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), it_(other.it_) {}

KeyedLocks::Held& KeyedLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

KeyedLocks::Held::~Held() {
  release();
}

void KeyedLocks::Held::release() {
  if (table_ == nullptr) return;
  KeyedLocks* table = std::exchange(table_, nullptr);
  it_->second->mu.unlock();
  std::lock_guard g(table->mu_);
  if (--it_->second->users == 0) table->entries_.erase(it_);
}

KeyedLocks::Held KeyedLocks::hold(const std::string& key) {
  std::map<std::string, std::unique_ptr<Entry>>::iterator it;
  {
    std::lock_guard g(mu_);
    it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, std::make_unique<Entry>()).first;
    // Counted before the wait: the entry stays while anyone waits on it.
    it->second->users++;
  }
  it->second->mu.lock();
  return Held(this, it);
}

std::vector<KeyedLocks::Held> KeyedLocks::hold_all(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<Held> held;
  held.reserve(keys.size());
  for (const std::string& key : keys) held.push_back(hold(key));
  return held;
}

std::size_t KeyedLocks::entries() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace tarvo::core
