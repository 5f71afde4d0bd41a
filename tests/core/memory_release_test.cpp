// Memory that threads freed inside the allocator's arenas goes back to the
// system when trimmed: when much was freed, and once the service turns idle.
// Built twice: on the C library's allocator (as tests and sanitizer builds
// run) and on jemalloc (as the service runs).
#include "core/memory_release.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <atomic>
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

// Threads that each fill their arena with small blocks and free all but every
// sixteenth: the kept ones hold the freed runs between them inside the arena
// (a run at the top of an arena would go back on its own when freed). The
// threads stay until the burst is dropped, as connection threads wait for the
// next connection (jemalloc gives an arena's pages back when its threads end).
class Burst {
 public:
  // `served` runs on each thread once its blocks are freed.
  Burst(int threads, std::size_t bytes_each, void (*served)() = nullptr)
      : kept_(static_cast<std::size_t>(threads)) {
    constexpr std::size_t kBlock = 4000;
    for (int t = 0; t < threads; t++)
      workers_.emplace_back([this, t, bytes_each, served] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t n = 0; n < bytes_each / kBlock; n++) {
          blocks.emplace_back(new char[kBlock]);
          std::memset(blocks.back().get(), 1, kBlock);
        }
        for (std::size_t n = 0; n < blocks.size(); n++)
          if (n % 16 == 15) kept_[static_cast<std::size_t>(t)].push_back(std::move(blocks[n]));
        blocks.clear();
        if (served != nullptr) served();
        freed_.fetch_add(1);
        freed_.notify_all();
        end_.wait(false);
      });
    for (int done = freed_.load(); done < threads; done = freed_.load()) freed_.wait(done);
  }
  ~Burst() {
    end_.store(true);
    end_.notify_all();
  }

 private:
  std::vector<std::vector<std::unique_ptr<char[]>>> kept_;
  std::atomic<int> freed_{0};
  std::atomic<bool> end_{false};
  std::vector<std::jthread> workers_;  // joined first, before the blocks go
};

TEST(MemoryRelease, FreedBlocksOfManyThreadsGoBackWhenTrimmed) {
  constexpr std::size_t kEach = 24u << 20;
  constexpr int kThreads = 6;
  const long before = rss_kb();
  const Burst burst(kThreads, kEach);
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
  if (allocator_returns_by_decay())
    GTEST_SKIP() << "a decaying allocator is released only once the service turns idle";
  constexpr std::size_t kEach = 24u << 20;
  const long before = rss_kb();
  const Burst burst(4, kEach);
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

// Each check of the schedule, in order: the free bytes and activity count it
// sees, and whether it trims.
TEST(MemoryRelease, TheScheduleTrimsOnARiseAndOnceWhenTheServiceTurnsIdle) {
  constexpr std::size_t kMb = std::size_t{1} << 20;
  struct Check {
    std::size_t free_mb;
    std::uint64_t activity;
    bool trim;
    const char* what;
  };
  const Check checks[] = {
      {0, 0, false, "nothing yet"},
      {20, 0, true, "20 MB freed: past the threshold"},
      {20, 0, false, "idle, nothing served since the trim"},
      {20, 0, false, "still idle"},
      // A burst reuses the trimmed pages (resident again) and frees them
      // between two checks: the free bytes barely move.
      {19, 40, false, "busy"},
      {20, 90, false, "busy, 1 MB more free"},
      {20, 90, true, "turned idle: what the burst left goes back"},
      {20, 90, false, "idle: trimmed once only"},
      {20, 90, false, "still idle"},
      {4, 95, false, "reuse takes the free bytes down"},
      {21, 99, true, "17 MB above the low mark: trimmed while busy"},
      {21, 99, false, "idle right after that trim: nothing served since"},
      {30, 99, false, "still idle: a rise under the threshold waits for a request"},
  };
  TrimSchedule schedule(16 * kMb);
  for (const Check& c : checks)
    EXPECT_EQ(schedule.due(c.free_mb * kMb, c.activity), c.trim) << c.what;
}

// A sanitizer's allocator is not the C library's: it keeps freed blocks in
// quarantine, and neither thresholds nor trims reach it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Keeps the compiler from leaving out an allocation whose block nobody reads.
void escape(void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

// Once a large block has been freed, the allocator would keep the top of
// each thread's arena up to twice its size, out of a trim's reach. Held
// thresholds let those tops go back as their blocks are freed.
TEST(MemoryRelease, ArenaTopsGoBackOnceTheThresholdsAreHeld) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  if (allocator_returns_by_decay()) GTEST_SKIP() << "the C library's thresholds only";
  hold_allocator_thresholds();
  {
    // A block the allocator maps on its own; freeing it would raise the
    // thresholds to its size.
    auto large = std::make_unique<char[]>(4u << 20);
    std::memset(large.get(), 1, 4u << 20);
    escape(large.get());
  }
  constexpr int kThreads = 8;
  constexpr std::size_t kBlock = 100000, kBlocks = 30;  // 3 MB a thread
  const long before = rss_kb();
  std::atomic<int> holding{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++)
    workers.emplace_back([&] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t n = 0; n < kBlocks; n++) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
        escape(blocks.back().get());
      }
      // All hold their blocks at once, each in an arena of its own.
      holding++;
      while (holding.load() < kThreads) std::this_thread::yield();
      for (auto& b : blocks) b.reset();
    });
  for (auto& w : workers) w.join();
  release_unused_memory();
  EXPECT_LE(rss_kb() - before, static_cast<long>(kThreads * kBlock * kBlocks / 1024 / 4))
      << "RSS before " << before << " kB";
}

// With a threshold no rise reaches, only the turn to idle trims: what the
// served burst left goes back once the marks stop.
TEST(MemoryRelease, TheTimerGivesBackWhatABurstLeftOnceRequestsStop) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  constexpr std::size_t kEach = 24u << 20;
  constexpr int kThreads = 4;
  const long before = rss_kb();
  std::jthread timer([](std::stop_token st) {
    release_unused_memory_every(st, std::chrono::milliseconds(50), std::size_t{1} << 40);
  });
  const Burst burst(kThreads, kEach, note_activity);
  // The kept sixteenth stays; the freed runs between them go back.
  const long bound = static_cast<long>(kThreads * kEach / 1024 / 4);
  for (int i = 0; i < 600 && rss_kb() - before > bound; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(rss_kb() - before, bound) << "RSS before " << before << " kB";
}

// A body or reply of a few MB is taken and freed on every request: its pages
// are reused while the service is busy, not faulted in anew each time (the C
// library's allocator with held thresholds maps such a block afresh at every
// request: about 500 faults per 2 MB). So are blocks past 8 MiB (bodies near
// the 10 MiB limit, larger replies), which jemalloc by default gives back as
// soon as they are freed. On a thread of its own, as requests are served.
TEST(MemoryRelease, ALargeBlockFreedAndTakenAgainIsNotFaultedInAgain) {
  if (!allocator_returns_by_decay())
    GTEST_SKIP()
        << "the C library's allocator maps large blocks anew; the service runs on jemalloc";
  std::thread([] {
    auto minor_faults = [] {
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      return u.ru_minflt;
    };
    for (const std::size_t kb : {200, 2048, 12288}) {
      SCOPED_TRACE(std::to_string(kb) + " kB");
      const std::size_t bytes = kb << 10;
      auto request = [bytes] {
        auto body = std::make_unique<char[]>(bytes);
        std::memset(body.get(), 'a', bytes);
        escape(body.get());
      };
      request();
      constexpr int kRequests = 20;
      const long before = minor_faults();
      for (int i = 0; i < kRequests; i++) request();
      // Each 4 kB page faulted in anew would be one.
      EXPECT_LE((minor_faults() - before) / kRequests, static_cast<long>(kb / 4 / 20))
          << "fresh page faults per block";
    }
  }).join();
}

}  // namespace
}  // namespace tarvo::core
