// Giving back to the system the memory the allocator keeps but nothing uses.
//
// The service binary runs on jemalloc. It keeps the pages of freed blocks for
// reuse and gives them back as they age (over ten seconds, as the service
// allocates), so a busy service reuses them without faulting them in again;
// an idle one would keep them until its next allocation, so the release below
// hands them all back once the service turns idle. Its settings:
// src/jemalloc_conf.cpp.
//
// Tests and sanitizer builds run on the C library's allocator. It gives each
// thread that allocates an arena of its own (up to eight per core) and returns
// freed memory to the system only from the top of an arena. A burst of
// requests, each on its own thread, leaves its freed buffers resident in those
// arenas, so the process stays as large as its busiest moment. A trim hands
// every whole free page of every arena back (the pages stay mapped and are
// faulted in again when reused).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace tarvo::core {

// True when jemalloc runs the process's heap.
bool allocator_returns_by_decay();

// The C library's allocator only (nothing under jemalloc): holds its
// thresholds at fixed values. Left to itself, the allocator raises them
// after a large block is freed (up to 32 MB blocks mapped on their own,
// twice that kept on top of each arena), and the top of a thread's arena is
// given back only at a free past the raised mark: a trim never reaches it.
// With each of dozens of arenas keeping a few MB on top, an idle service
// stayed tens of MB above what it used. Held, a block of kMmapThreshold or
// more is mapped on its own and unmapped when freed, and an arena's top is
// cut back once it passes kTrimThreshold.
void hold_allocator_thresholds();

// Bytes the allocator holds free in its arenas now (not counting blocks
// mapped on their own, which go back as soon as they are freed). Pages a trim
// gave back still count here. Under jemalloc: its resident bytes that hold no
// block.
std::size_t allocator_free_bytes();

// Trims every arena (under jemalloc, purges every arena's freed pages);
// returns the free bytes there were before.
std::size_t release_unused_memory();

// Under jemalloc with its stats_print setting on (MALLOC_CONF=stats_print:true),
// writes its statistics to standard error, as jemalloc does at exit() for
// other programs; the service ends without running exit handlers, so it calls
// this as it ends. Nothing otherwise.
void print_allocator_statistics_if_asked();

// Marks a request served. The periodic trim tells a busy service from an
// idle one by these marks; one costs an atomic increment.
void note_activity();
// How many marks there have been.
std::uint64_t activity_count();

// When the periodic trim runs, asked once a period with the allocator's free
// bytes and the activity count:
// - when at least `threshold` bytes were freed since the last trim (trimmed
//   pages still count as free, so what matters is the rise; the low mark
//   follows reuse down);
// - once when the service turns idle: there were marks since the last trim
//   and none during the last period. Free bytes alone cannot show memory a
//   burst reused and freed again after a trim (the count barely moves while
//   the pages are resident again), so what any burst left goes back once it
//   is over, and an idle service is not walked again and again.
class TrimSchedule {
 public:
  explicit TrimSchedule(std::size_t threshold) : threshold_(threshold) {}
  bool due(std::size_t free_now, std::uint64_t activity);

 private:
  std::size_t threshold_;
  std::size_t low_ = 0;
  std::uint64_t last_activity_ = 0;
  bool active_since_trim_ = false;
};

// Until stop: every period, trims when the schedule says so. Trimming costs a
// walk of each arena under its lock, so it is done only when there is
// something worth giving back. Under jemalloc, only once the service turns
// idle: while it is busy, decay gives back what it does not reuse.
void release_unused_memory_every(std::stop_token stop, std::chrono::milliseconds period,
                                 std::size_t threshold);

inline constexpr std::chrono::milliseconds kMemoryReleasePeriod{5000};
inline constexpr std::size_t kMemoryReleaseThreshold = std::size_t{16} << 20;
inline constexpr std::size_t kMmapThreshold = std::size_t{128} << 10;
inline constexpr std::size_t kTrimThreshold = std::size_t{128} << 10;

}  // namespace tarvo::core
