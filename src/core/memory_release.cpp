#include "core/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

// Present only when the process runs on jemalloc (the service binary links it;
// tests and sanitizer builds run on the C library's allocator).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));
extern "C" void malloc_stats_print(void (*write)(void*, const char*), void* opaque,
                                   const char* opts) __attribute__((weak));

namespace tarvo::core {
namespace {

std::atomic<std::uint64_t> g_activity{0};

// jemalloc's statistics are a snapshot taken when the epoch is advanced.
std::size_t decay_allocator_stat(const char* name) {
  std::uint64_t epoch = 1;
  std::size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  std::size_t value = 0;
  len = sizeof value;
  if (mallctl(name, &value, &len, nullptr, 0) != 0) return 0;
  return value;
}

}  // namespace

bool allocator_returns_by_decay() {
  return mallctl != nullptr;
}

void hold_allocator_thresholds() {
  if (allocator_returns_by_decay()) return;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

std::size_t allocator_free_bytes() {
  if (allocator_returns_by_decay()) {
    const std::size_t resident = decay_allocator_stat("stats.resident");
    const std::size_t allocated = decay_allocator_stat("stats.allocated");
    return resident > allocated ? resident - allocated : 0;
  }
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

std::size_t release_unused_memory() {
  const std::size_t free_before = allocator_free_bytes();
  if (allocator_returns_by_decay()) {
    // Every arena's freed pages, whatever their age ("arena.4096" names all).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
  return free_before;
}

void print_allocator_statistics_if_asked() {
  if (mallctl == nullptr || malloc_stats_print == nullptr) return;
  bool asked = false;
  std::size_t len = sizeof asked;
  if (mallctl("opt.stats_print", &asked, &len, nullptr, 0) != 0 || !asked) return;
  const char* opts = nullptr;
  len = sizeof opts;
  if (mallctl("opt.stats_print_opts", &opts, &len, nullptr, 0) != 0) opts = nullptr;
  malloc_stats_print(nullptr, nullptr, opts);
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
  const bool risen = free_now >= low_ && free_now - low_ >= threshold_;
  const bool due = risen || (quiet && active_since_trim_);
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
  // A decaying allocator gives back what a busy service freed on its own,
  // page by page as it ages; a release then would only take pages the next
  // requests are about to reuse. It waits for the service to turn idle.
  if (allocator_returns_by_decay()) threshold = std::numeric_limits<std::size_t>::max();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  TrimSchedule schedule(threshold);
  for (;;) {
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    if (schedule.due(allocator_free_bytes(), activity_count())) release_unused_memory();
  }
}

}  // namespace tarvo::core
