/*
 * Passes records through one mutex-guarded queue; pushers and poppers wait on the same condition
 * variable, so each change wakes all of them.
 */
#include "kafka/copy_records.hpp"

#include <chrono>
#include <utility>

namespace tarvo::kafka {

bool BrokerChannel::push_for(Brokersname& rec, int wait_ms) {
  std::unique_lock lock(mu_);
  // On false, rec has not been moved from, so push can offer the same record again.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                    [&] { return closed_ || q_.size() < capacity_; }))
    return false;
  if (closed_) return false;
  q_.push_back(std::move(rec));
  cv_.notify_all();
  return true;
}

bool BrokerChannel::try_push(Brokersname rec) {
  std::lock_guard lock(mu_);
  if (closed_ || q_.size() >= capacity_) return false;
  q_.push_back(std::move(rec));
  cv_.notify_all();
  return true;
}

bool BrokerChannel::pop(Brokersname& out, int timeout_ms) {
  std::unique_lock lock(mu_);
  // The wait does not look at closed_, so records queued before close() can still be taken.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !q_.empty(); }))
    return false;
  out = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return true;
}

void BrokerChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t BrokerChannel::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace tarvo::kafka
