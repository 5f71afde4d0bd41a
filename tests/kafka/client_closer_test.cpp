// The closer of Kafka client handles when the system refuses its threads:
// handles handed over then are closed once a thread can be had again, with
// no further hand-over or call, and the closer's threads leave afterwards.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kafka/client_closer.hpp"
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

}  // namespace
