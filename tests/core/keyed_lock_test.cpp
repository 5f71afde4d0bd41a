#include "core/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// Many threads on a few keys: never two inside one key at a time, and the
// table is empty once all are done.
TEST(KeyedLocks, HoldersOfOneKeyTakeTurnsAndTheTableEmptiesAfter) {
  KeyedLocks locks;
  constexpr int kKeys = 3;
  constexpr int kThreads = 12;
  std::atomic<int> inside[kKeys] = {};
  std::atomic<int> overlaps{0};
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int round = 0; round < 200; round++) {
          const int k = (t + round) % kKeys;
          auto held = locks.hold("key" + std::to_string(k));
          if (inside[k].fetch_add(1) != 0) overlaps++;
          std::this_thread::yield();
          inside[k].fetch_sub(1);
        }
      });
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(locks.entries(), 0u);
}

// A held key keeps only its own callers waiting.
TEST(KeyedLocks, OtherKeysDoNotWait) {
  KeyedLocks locks;
  auto a = locks.hold("a");
  auto other = std::async(std::launch::async, [&] { auto b = locks.hold("b"); });
  EXPECT_EQ(other.wait_for(60s), std::future_status::ready);
  auto same = std::async(std::launch::async, [&] { auto again = locks.hold("a"); });
  // Not taken while held (a wrong pass here would only make the check weak).
  EXPECT_NE(same.wait_for(200ms), std::future_status::ready) << "a held key was taken again";
  a = KeyedLocks::Held();  // released by moving an empty hold over it
  EXPECT_EQ(same.wait_for(60s), std::future_status::ready);
  same.get();
  EXPECT_EQ(locks.entries(), 0u);
}

// Sets that overlap, asked in opposite orders and with repeats, never leave
// two callers each waiting for the other.
TEST(KeyedLocks, SetsTakenTogetherNeverWaitOnEachOther) {
  KeyedLocks locks;
  const std::vector<std::vector<std::string>> sets{
      {"x", "y", "z"}, {"z", "y", "x"}, {"y", "x", "y"}, {"z", "z"}};
  std::latch start(static_cast<std::ptrdiff_t>(sets.size()));
  std::vector<std::future<void>> runs;
  for (const auto& set : sets)
    runs.push_back(std::async(std::launch::async, [&, set] {
      start.arrive_and_wait();
      for (int round = 0; round < 500; round++) {
        auto held = locks.hold_all(set);
        std::this_thread::yield();
      }
    }));
  for (auto& r : runs) ASSERT_EQ(r.wait_for(120s), std::future_status::ready) << "deadlocked";
  EXPECT_EQ(locks.entries(), 0u);
}

// One caller may hold many keys at once (a creation of a thousand topics
// names a thousand): they are taken, keep their callers waiting, and all go
// back when the holds end.
TEST(KeyedLocks, AThousandKeysHeldByOneCaller) {
  KeyedLocks locks;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; i++) keys.push_back("topic-" + std::to_string(i));
  auto held = locks.hold_all(keys);
  EXPECT_EQ(held.size(), 1000u);
  EXPECT_EQ(locks.entries(), 1000u);
  auto waiter = std::async(std::launch::async, [&] { auto again = locks.hold("topic-999"); });
  EXPECT_NE(waiter.wait_for(200ms), std::future_status::ready) << "a held key was taken again";
  held.clear();
  EXPECT_EQ(waiter.wait_for(60s), std::future_status::ready);
  waiter.get();
  EXPECT_EQ(locks.entries(), 0u);
}

}  // namespace
}  // namespace tarvo::core
