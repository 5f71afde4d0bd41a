// The closer of Kafka client handles when the system refuses its threads:
// handles handed over then are closed once a thread can be had again, with
// no further hand-over or call, and the closer's threads leave afterwards.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kafka/client_closer.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/thread_room.hpp"
#include "support/eventually.hpp"
#include "support/process_threads.hpp"

namespace {

using namespace std::chrono_literals;
namespace kafka = tarvo::kafka;

// Ample for the keeper's first retry (kCloserRetryFirst), however busy the
// machine.
constexpr std::chrono::seconds kRetryBound{10};

using tarvo::test::eventually;

// A client that needs no cluster: made through the one maker the service
// uses, so that its closing is seen to as in the service.
rd_kafka_t* new_client() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  EXPECT_NE(rk, nullptr) << err;
  if (rk == nullptr) rd_kafka_conf_destroy(conf);
  return rk;
}

class ClientCloser : public testing::Test {
 protected:
  void SetUp() override {
    kafka::set_closer_thread_starter_for_testing([this](std::function<void()> run) {
      if (refuse_.load()) {
        refused_++;
        return false;
      }
      std::thread(std::move(run)).detach();
      return true;
    });
  }
  void TearDown() override { kafka::set_closer_thread_starter_for_testing({}); }

  std::atomic<bool> refuse_{false};
  std::atomic<int> refused_{0};
};

// Every closer thread refused while clients are handed over, as under a
// thread limit the clients themselves filled: they wait (threads and pipes
// kept) and nobody calls again. Once threads may start, they are closed
// within the keeper's retry pause, and once idle the closer's threads and the
// clients' are gone.
TEST_F(ClientCloser, HandlesLeftWhileThreadsAreRefusedAreClosedOnceThreadsReturn) {
  const long threads_before = tarvo::test::thread_count();
  std::vector<rd_kafka_t*> clients;
  for (int i = 0; i < 3; i++) clients.push_back(new_client());
  ASSERT_EQ(kafka::closer_counts().open, 3u);
  EXPECT_TRUE(kafka::closer_counts().keeper) << "clients made with nothing to see to their closing";
  const std::size_t closed_before = kafka::closer_counts().closed;

  refuse_ = true;
  for (auto* rk : clients) kafka::close_in_background(rk);
  const int refused_at_hand_over = refused_.load();
  // The keeper asks again on its own, with no hand-over or call.
  EXPECT_TRUE(eventually([&] { return refused_.load() > refused_at_hand_over; }, kRetryBound))
      << "a refused thread was not asked for again";
  auto counts = kafka::closer_counts();
  EXPECT_EQ(counts.waiting, 3u);
  EXPECT_EQ(counts.threads, 0u);
  EXPECT_EQ(counts.open, 0u);

  // Room again: no call follows.
  refuse_ = false;
  EXPECT_TRUE(kafka::wait_until_closed(kafka::kCloserRetryMax + 5s))
      << kafka::closer_counts().waiting << " handles still wait";
  EXPECT_EQ(kafka::closer_counts().closed, closed_before + 3);
  // The closer threads, the keeper and the clients' own threads all leave.
  EXPECT_LE(tarvo::test::thread_count_down_to(threads_before, 2 * kafka::kCloserIdle + 5s),
            threads_before);
  EXPECT_FALSE(kafka::closer_counts().keeper);
}

// The keeper outlives idle closer threads for as long as a client is open:
// a client closed long after the last closer thread left, while threads are
// refused, is still closed once they return.
TEST_F(ClientCloser, AClientOpenLongerThanTheIdleTimeIsStillSeenTo) {
  rd_kafka_t* early = new_client();
  rd_kafka_t* late = new_client();
  kafka::close_in_background(early);
  ASSERT_TRUE(kafka::wait_until_closed(5s));
  // The closer thread leaves after its idle time; the keeper stays for `late`.
  ASSERT_TRUE(eventually([] { return kafka::closer_counts().threads == 0; },
                         std::chrono::ceil<std::chrono::seconds>(kafka::kCloserIdle) + 5s));
  EXPECT_TRUE(kafka::closer_counts().keeper);
  refuse_ = true;
  const int refused_before = refused_.load();
  kafka::close_in_background(late);
  // Its closer thread refused: the handle waits.
  EXPECT_TRUE(eventually([&] { return refused_.load() > refused_before; }, kRetryBound));
  EXPECT_EQ(kafka::closer_counts().waiting, 1u);
  refuse_ = false;
  EXPECT_TRUE(kafka::wait_until_closed(kafka::kCloserRetryMax + 5s));
}

// The end of a process while a client it handed over is being closed. The
// flags are relaxed on purpose: an order between the end and the destroy
// would hide from a sanitizer the very use it is to see, and in a service
// nothing orders them either.
std::atomic<bool> g_process_ends{false};
std::atomic<bool> g_hooks_ran{false};

// Waits for `flag` at most a few seconds (a thread of a process that ends).
void spin_until(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!flag.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

// Registered with atexit before the client is made, so it runs once the
// static objects made since (those the client's hooks use among them) are
// destroyed: only then may the destroy go on, and the end waits for it.
void end_after_the_destroy() {
  g_process_ends.store(true, std::memory_order_relaxed);
  spin_until(g_hooks_ran);
}

// The first of the client's destroy hooks (before the service's): holds the
// destroy until the process ends.
rd_kafka_resp_err_t hold_destroy(rd_kafka_t*, void*) {
  spin_until(g_process_ends);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
// The last: the service's hooks are through.
rd_kafka_resp_err_t note_destroyed(rd_kafka_t*, void*) {
  g_hooks_ran.store(true, std::memory_order_relaxed);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}
rd_kafka_resp_err_t add_hold(rd_kafka_t* rk, const rd_kafka_conf_t*, void*, char*, std::size_t) {
  return rd_kafka_interceptor_add_on_destroy(rk, "test-hold", hold_destroy, nullptr);
}
rd_kafka_resp_err_t add_note(rd_kafka_t* rk, const rd_kafka_conf_t*, void*, char*, std::size_t) {
  return rd_kafka_interceptor_add_on_destroy(rk, "test-note", note_destroyed, nullptr);
}

// A process that ends (exit, which runs the static destructors) while the
// closer's thread destroys a client it was handed: that destroy still runs
// the service's hooks, which keep a process-wide table of each client's
// broker connections. Nothing they reach may be destroyed by the end. A
// sanitizer build sees a use of what was (its report fails the child's exit
// status); a plain build may not.
TEST(ClientCloserAtExit, AClientClosedWhileTheProcessEndsFindsWhatItsHooksUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(end_after_the_destroy);
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        char err[512];
        rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
        rd_kafka_conf_interceptor_add_on_new(conf, "test-hold", add_hold, nullptr);
        kafka::set_handle_defaults(conf);
        rd_kafka_conf_interceptor_add_on_new(conf, "test-note", add_note, nullptr);
        rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_PRODUCER, conf, err, sizeof err);
        if (rk == nullptr) std::_Exit(3);
        kafka::close_in_background(rk);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
