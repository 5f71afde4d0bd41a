#include "core/memory_release.hpp"

#include <malloc.h>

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
  while (!cv.wait_for(lock, stop, period, [] { return false; })) {
    if (allocator_free_bytes() >= threshold) malloc_trim(0);
  }
}

}  // namespace tarvo::core
