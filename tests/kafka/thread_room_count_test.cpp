// The count of the user's threads that the room check makes before a client
// under a process limit, when the count itself fails: the checks after it
// (and those that waited for it) count again instead of waiting for a count
// that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "kafka/thread_room.hpp"

namespace {

namespace kafka = tarvo::kafka;

// A check that never returns fails the program (its thread cannot be taken
// back) instead of holding ctest until its own time-out.
kafka::ThreadRoom room_within(std::chrono::seconds bound) {
  auto room = std::make_shared<std::promise<kafka::ThreadRoom>>();
  std::future<kafka::ThreadRoom> ended = room->get_future();
  std::thread([room] { room->set_value(kafka::thread_room()); }).detach();
  if (ended.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the room check waits without end for a count that failed\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return ended.get();
}

class ThreadRoomCount : public testing::Test {
 protected:
  void TearDown() override { kafka::set_thread_room_sources_for_testing(std::nullopt); }
};

TEST_F(ThreadRoomCount, ACountThatThrowsLeavesTheNextCheckToCountAgain) {
  constexpr long kLimit = 100000;
  constexpr long kUser = 500;
  constexpr long kOwn = 40;
  struct NotAStdException {};
  // What the first count throws: one the room check names, and one it cannot.
  for (bool std_type : {true, false}) {
    SCOPED_TRACE(std_type ? "std::runtime_error" : "a type of its own");
    std::atomic<int> counts{0};
    kafka::ThreadRoomSources sources;
    sources.process_limit = [] { return kLimit; };
    sources.own_threads = [] { return kOwn; };
    // No machine count: the user's threads are counted.
    sources.user_threads = [&]() -> long {
      if (counts++ > 0) return kUser;
      if (std_type) throw std::runtime_error("no /proc");
      throw NotAStdException{};
    };
    kafka::set_thread_room_sources_for_testing(sources);

    if (std_type)
      EXPECT_THROW(kafka::thread_room(), std::runtime_error);
    else
      EXPECT_THROW(kafka::thread_room(), NotAStdException);
    const kafka::ThreadRoom room = room_within(std::chrono::seconds(60));
    EXPECT_EQ(counts, 2);
    EXPECT_TRUE(room.limited);
    EXPECT_EQ(room.free, kLimit - kUser);
    EXPECT_EQ(room.which, "the user's thread limit");
  }
}

}  // namespace
