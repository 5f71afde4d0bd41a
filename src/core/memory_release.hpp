// Giving back to the system the memory the allocator keeps but nothing uses.
//
// The C library's allocator gives each thread that allocates an arena of its
// own (up to eight per core) and returns freed memory to the system only from
// the top of an arena. A burst of requests, each on its own thread, leaves
// its freed buffers resident in those arenas, so the process stays as large
// as its busiest moment. A trim hands every whole free page of every arena
// back (the pages stay mapped and are faulted in again when reused).
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>

namespace tarvo::core {

// Bytes the allocator holds free in its arenas now (not counting blocks
// mapped on their own, which go back as soon as they are freed). Pages a trim
// gave back still count here.
std::size_t allocator_free_bytes();

// Trims every arena; returns the free bytes there were before.
std::size_t release_unused_memory();

// Until stop: every period, trims when at least threshold bytes were freed
// since the last trim. Trimming costs a walk of each arena under its lock, so
// it is done only when there is something worth giving back.
void release_unused_memory_every(std::stop_token stop, std::chrono::milliseconds period,
                                 std::size_t threshold);

inline constexpr std::chrono::milliseconds kMemoryReleasePeriod{5000};
inline constexpr std::size_t kMemoryReleaseThreshold = std::size_t{16} << 20;

}  // namespace tarvo::core
