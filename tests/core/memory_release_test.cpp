// Memory that threads freed inside the allocator's arenas goes back to the
// system when trimmed.
#include "core/memory_release.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::core {
namespace {

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Each thread fills its arena with small blocks and frees all but every
// sixteenth: the kept ones hold the freed runs between them inside the arena
// (a run at the top of an arena would go back on its own when freed).
using Kept = std::vector<std::vector<std::unique_ptr<char[]>>>;
Kept leave_freed_blocks(int threads, std::size_t bytes_each) {
  constexpr std::size_t kBlock = 4000;
  Kept kept(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t n = 0; n < bytes_each / kBlock; n++) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
      }
      for (std::size_t n = 0; n < blocks.size(); n++)
        if (n % 16 == 15) kept[static_cast<std::size_t>(t)].push_back(std::move(blocks[n]));
      blocks.clear();
    });
  for (auto& w : workers) w.join();
  return kept;
}

TEST(MemoryRelease, FreedBlocksOfManyThreadsGoBackWhenTrimmed) {
  constexpr std::size_t kEach = 24u << 20;
  constexpr int kThreads = 6;
  const long before = rss_kb();
  const auto kept = leave_freed_blocks(kThreads, kEach);
  const long held = rss_kb();
  const std::size_t free_bytes = allocator_free_bytes();
  ASSERT_GE(free_bytes, kThreads * kEach * 3 / 4) << "the blocks were not left in the arenas";
  ASSERT_GE(held - before, static_cast<long>(kThreads * kEach / 1024 / 2))
      << "the freed blocks did not stay resident: nothing to show";

  EXPECT_GE(release_unused_memory(), free_bytes / 2);
  const long after = rss_kb();
  // The kept sixteenth stays; the freed runs between them go back.
  EXPECT_LE(after - before, (held - before) / 4)
      << "RSS before " << before << " kB, holding " << held << " kB, after the trim " << after;
}

TEST(MemoryRelease, TheTimerTrimsAboveItsThresholdAndStopsWhenAsked) {
  constexpr std::size_t kEach = 24u << 20;
  const long before = rss_kb();
  const auto kept = leave_freed_blocks(4, kEach);
  const long held = rss_kb();
  {
    std::jthread timer([](std::stop_token st) {
      release_unused_memory_every(st, std::chrono::milliseconds(20), 1u << 20);
    });
    for (int i = 0; i < 200 && rss_kb() - before > (held - before) / 4; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }  // stops and joins
  EXPECT_LE(rss_kb() - before, (held - before) / 4);
}

}  // namespace
}  // namespace tarvo::core
