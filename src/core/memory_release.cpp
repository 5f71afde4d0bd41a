#include "core/memory_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tarvo::core {

std::size_t allocator_free_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

std::size_t release_unused_memory() {
  const std::size_t free_before = allocator_free_bytes();
  malloc_trim(0);
  return free_before;
}

void release_unused_memory_every(std::stop_token stop, std::chrono::milliseconds period,
                                 std::size_t threshold) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Trimmed pages still count as free in the arenas, so what matters is how
  // much was freed since the last trim (the low mark follows reuse down).
  std::size_t low = 0;
  for (;;) {
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) return;
    const std::size_t free_now = allocator_free_bytes();
    if (free_now >= low + threshold) {
      malloc_trim(0);
      low = free_now;
    } else {
      low = std::min(low, free_now);
    }
  }
}

}  // namespace tarvo::core
