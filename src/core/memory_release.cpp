#include "core/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarvo::core {
namespace {

std::atomic<std::uint64_t> g_activity{0};

}  // namespace

void hold_allocator_thresholds() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

std::size_t allocator_free_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

std::size_t release_unused_memory() {
  const std::size_t free_before = allocator_free_bytes();
  malloc_trim(0);
  return free_before;
}

void note_activity() {
  g_activity.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t activity_count() {
  return g_activity.load(std::memory_order_relaxed);
}

bool TrimSchedule::due(std::size_t free_now, std::uint64_t activity) {
  const bool quiet = activity == last_activity_;
  last_activity_ = activity;
  const bool due = free_now >= low_ + threshold_ || (quiet && active_since_trim_);
  if (due) {
    low_ = free_now;
    active_since_trim_ = false;
  } else {
    low_ = std::min(low_, free_now);
    active_since_trim_ = active_since_trim_ || !quiet;
  }
  return due;
}

void release_unused_memory_every(std::stop_token stop, std::chrono::milliseconds period,
                                 std::size_t threshold) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  TrimSchedule schedule(threshold);
  for (;;) {
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    if (schedule.due(allocator_free_bytes(), activity_count())) malloc_trim(0);
  }
}

}  // namespace tarvo::core
