#include "core/shared_workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/background_queue.hpp"
#include "support/process_threads.hpp"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// Many calls at once share the workers: never more tasks run at once than
// the budget, every task of every call runs once, and the threads stay at the
// budget however many calls come.
TEST(SharedWorkers, ConcurrentCallsShareOneBudget) {
  SharedWorkers pool(3, "test-pool");
  const long before = test::thread_count();
  std::mutex mu;
  int running = 0, peak = 0;
  long peak_threads = 0;
  constexpr int kCalls = 12, kTasks = 25;
  std::vector<std::vector<std::atomic<int>>> runs(kCalls);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kTasks);
  std::vector<std::future<std::size_t>> calls;
  for (int c = 0; c < kCalls; c++)
    calls.push_back(std::async(std::launch::async, [&, c] {
      return pool
          .run(kTasks,
               [&, c](std::size_t i) {
                 {
                   std::lock_guard lock(mu);
                   peak = std::max(peak, ++running);
                   peak_threads = std::max(peak_threads, test::thread_count());
                 }
                 std::this_thread::sleep_for(200us);
                 runs[c][i]++;
                 std::lock_guard lock(mu);
                 --running;
               })
          .size();
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), 0u);
  EXPECT_EQ(peak, 3);
  // The callers' own threads plus the three workers.
  EXPECT_LE(peak_threads, before + kCalls + 3);
  for (int c = 0; c < kCalls; c++)
    for (int i = 0; i < kTasks; i++) ASSERT_EQ(runs[c][i].load(), 1) << c << "/" << i;
}

// Waiting calls take turns, one task each, in the order they came: with one
// worker, a call queued behind a started one runs its first task after the
// next task of the earlier call, not after all of them.
TEST(SharedWorkers, WaitingCallsTakeTurnsInTheOrderTheyCame) {
  SharedWorkers pool(1, "test-pool");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, first_started = false;
  std::vector<std::string> order;
  auto first = std::async(std::launch::async, [&] {
    return pool.run(4, [&](std::size_t i) {
      std::unique_lock lock(mu);
      if (i == 0) {
        first_started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      order.push_back("a" + std::to_string(i));
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_started; });
  }
  auto second = std::async(std::launch::async, [&] {
    return pool.run(3, [&](std::size_t i) {
      std::lock_guard lock(mu);
      order.push_back("b" + std::to_string(i));
    });
  });
  std::this_thread::sleep_for(50ms);  // the second call is queued by now
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get().empty());
  EXPECT_TRUE(second.get().empty());
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "b0", "a2", "b1", "a3", "b2"}));
}

// Tasks not yet started are passed over once the call says so (its client has
// gone); failures come back by index and do not stop the other tasks.
TEST(SharedWorkers, SkippedAndFailingTasks) {
  SharedWorkers pool(2, "test-pool");
  std::atomic<int> ran{0};
  std::atomic<bool> gone{false};
  const auto none = pool.run(
      100,
      [&](std::size_t i) {
        if (++ran == 10) gone = true;
        std::this_thread::sleep_for(1ms);
        (void)i;
      },
      [&] { return gone.load(); });
  EXPECT_TRUE(none.empty());
  EXPECT_GE(ran.load(), 10);
  EXPECT_LE(ran.load(), 12) << "tasks went on after the call was given up";

  std::vector<std::atomic<int>> runs(30);
  const auto failures = pool.run(30, [&](std::size_t i) {
    runs[i]++;
    if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i));
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  ASSERT_EQ(failures.size(), 4u);
  const std::size_t expected[] = {3, 10, 17, 24};
  for (std::size_t k = 0; k < failures.size(); k++) EXPECT_EQ(failures[k].index, expected[k]);
  EXPECT_TRUE(pool.run(0, [](std::size_t) {}).empty());
}

// The workers of a burst leave once idle: the process goes back to its
// thread count, and the next call starts workers again.
TEST(SharedWorkers, IdleWorkersLeave) {
  SharedWorkers pool(6, "test-pool");
  const long before = test::thread_count();
  for (int round = 0; round < 2; round++) {
    std::atomic<int> ran{0};
    EXPECT_TRUE(pool.run(60,
                         [&](std::size_t) {
                           std::this_thread::sleep_for(1ms);
                           ran++;
                         })
                    .empty());
    EXPECT_EQ(ran.load(), 60);
    // At most: run as one program, the workers of an earlier test's pool may
    // still have been on their way out when `before` was read.
    EXPECT_LE(test::thread_count_down_to(before, 10s), before) << "round " << round;
  }
}

// A thread starts with its maker's name. Pools are first used from requests,
// whose threads are named as the HTTP edge's connection threads: their
// workers must carry the pool's own name instead, and a queue's workers are
// all there from its first task on.
TEST(SharedWorkers, WorkersCarryTheirPoolsNameNotTheirMakers) {
  auto own_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  auto named = [](const std::string& name) {
    return test::thread_count_where([&](const std::string& comm) { return comm == name; });
  };
  SharedWorkers pool(2, "test-reads");
  BackgroundQueue queue(8, 3, "test-queue-with-a-long-name");
  std::vector<std::string> seen;
  std::mutex mu;
  std::thread maker([&] {
    pthread_setname_np(pthread_self(), "tarvo-http");
    (void)pool.run(4, [&](std::size_t) {
      std::lock_guard lock(mu);
      seen.push_back(own_name());
    });
    queue.post([&] {
      std::lock_guard lock(mu);
      seen.push_back(own_name());
    });
    queue.wait_idle();
  });
  maker.join();
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 4; i++) EXPECT_EQ(seen[i], "test-reads");
  EXPECT_EQ(seen[4], "test-queue-with");  // cut at Linux's 15 bytes
  // All three started on the first task; those that took none may still be
  // on their way to naming themselves.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (named("test-queue-with") < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(named("test-queue-with"), 3);
}

}  // namespace
}  // namespace tarvo::core
