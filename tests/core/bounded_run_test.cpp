#include "core/bounded_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/background_queue.hpp"
#include "core/shared_workers.hpp"
#include "support/thread_limit.hpp"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(BoundedRun, EveryTaskRunsExactlyOnceWhateverTheThreadCount) {
  struct Case {
    std::size_t n;
    std::size_t threads;
  } cases[] = {{0, 4}, {1, 4}, {5, 0}, {7, 1}, {3, 16}, {1000, 3}, {1000, 16}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.n);
    const auto failures = run_bounded(c.n, c.threads, [&](std::size_t i) { runs[i]++; });
    EXPECT_TRUE(failures.empty());
    for (std::size_t i = 0; i < c.n; i++)
      ASSERT_EQ(runs[i].load(), 1) << "n=" << c.n << " threads=" << c.threads << " i=" << i;
  }
}

// Tasks hold until as many are running as the bound allows: the run reaches
// its bound and never passes it.
TEST(BoundedRun, RunsUpToTheBoundAtOnceAndNeverMore) {
  for (std::size_t bound : {1u, 3u, 8u}) {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0, peak = 0;
    const auto failures = run_bounded(40, bound, [&](std::size_t) {
      std::unique_lock lock(mu);
      running++;
      peak = std::max(peak, running);
      cv.notify_all();
      // Bounded wait: a run that never reaches the bound fails the peak check below.
      cv.wait_for(lock, 2s, [&] { return peak >= bound; });
      // Stay a moment so a thread beyond the bound would be seen running too.
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
      running--;
    });
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(peak, bound);
  }
}

TEST(BoundedRun, TheCallingThreadIsOneOfTheWorkers) {
  const auto caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::thread::id> ids;
  (void)run_bounded(20, 1, [&](std::size_t) {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(ids, std::set<std::thread::id>{caller});
}

TEST(BoundedRun, AThrowingTaskIsReportedAndTheOthersStillRun) {
  std::vector<std::atomic<int>> runs(50);
  const auto failures = run_bounded(50, 4, [&](std::size_t i) {
    runs[i]++;
    if (i == 31) throw 31;
    if (i % 10 == 7) throw std::runtime_error("task " + std::to_string(i));
  });
  for (std::size_t i = 0; i < runs.size(); i++) EXPECT_EQ(runs[i].load(), 1) << i;
  ASSERT_EQ(failures.size(), 6u);  // 7, 17, 27, 31, 37, 47 in index order
  const std::size_t expected[] = {7, 17, 27, 31, 37, 47};
  for (std::size_t k = 0; k < failures.size(); k++) {
    EXPECT_EQ(failures[k].index, expected[k]);
    try {
      std::rethrow_exception(failures[k].error);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "task " + std::to_string(expected[k]));
    } catch (int v) {
      EXPECT_EQ(v, 31);
      EXPECT_EQ(expected[k], 31u);
    }
  }
  try {
    rethrow_first(failures);
    ADD_FAILURE() << "nothing rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 7");
  }
  EXPECT_NO_THROW(rethrow_first({}));
}

// When the run returns every task has finished and every helper thread is gone,
// also after failures.
TEST(BoundedRun, NoThreadOutlivesTheRun) {
  const std::size_t before = live_threads();
  for (int round = 0; round < 20; round++) {
    std::atomic<int> done{0};
    const auto failures = run_bounded(64, 8, [&](std::size_t i) {
      std::this_thread::sleep_for(100us);
      done++;
      if (i % 9 == 0) throw std::runtime_error("x");
    });
    ASSERT_EQ(done.load(), 64);
    ASSERT_EQ(failures.size(), 8u);
  }
  // A joined thread may stay listed for a moment while the kernel reaps it.
  std::size_t after = live_threads();
  for (int i = 0; i < 200 && after > before; i++) {
    std::this_thread::sleep_for(10ms);
    after = live_threads();
  }
  EXPECT_EQ(after, before);
}

// Under a thread limit (a low `ulimit -u`) the runners lose their helpers, not
// their tasks: every task still runs once, on the threads there are, and
// nothing ends the process. Run in a child that becomes an ordinary user.
TEST(BoundedRunDeathTest, AThreadTheSystemRefusesSlowsTheRunDownInsteadOfEndingIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    long more_threads;
  } cases[] = {{"no thread at all", 0}, {"two threads", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (!test::limit_threads_in_child(c.more_threads)) ::_exit(3);
          if (c.more_threads == 0) {
            // The limit binds: not one more thread.
            try {
              std::thread([] {}).join();
              ::_exit(6);
            } catch (const std::system_error&) {
            }
          }
          std::vector<std::atomic<int>> runs(200);
          (void)run_bounded(runs.size(), 16, [&](std::size_t i) { runs[i]++; });
          SharedWorkers shared(8, "test-shared");
          (void)shared.run(runs.size(), [&](std::size_t i) { runs[i]++; });
          BackgroundQueue queue(4, 4, "test-queue");
          std::atomic<int> posted{0};
          for (int i = 0; i < 10; i++) queue.post([&] { posted++; });
          queue.wait_idle();
          for (const auto& r : runs)
            if (r.load() != 2) ::_exit(4);
          ::_exit(posted.load() == 10 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tarvo::core
