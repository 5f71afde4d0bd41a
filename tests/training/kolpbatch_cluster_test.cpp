// /tarvokolptrainingbatch over loopback HTTP with real pauses: windows on
// cluster S, the engine stand-in on loopback recording which ids each pass
// trained.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kolp_fixture.hpp"
#include "support/process_threads.hpp"
#include "training/batch.hpp"

namespace tarvo::training {
namespace {

using namespace kolptest;

bool eventually(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A batch call whose open reply is read on a thread of its own until the
// server ends it (the loop was taken over or stopped).
class StreamedCall {
 public:
  StreamedCall(const test::LoopbackServer& server, const httplib::Params& form) {
    thread_ = std::thread([this, port = server.port(), form] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      auto r = c.Get("/tarvokolptrainingbatch", form, httplib::Headers{},
                     [this](const char* data, std::size_t n) {
                       std::lock_guard lock(mu_);
                       body_.append(data, n);
                       return true;
                     });
      std::lock_guard lock(mu_);
      status_ = r ? r->status : -1;
      ended_ = true;
    });
  }
  ~StreamedCall() {
    stop_batches();
    if (thread_.joinable()) thread_.join();
  }
  bool ends_within(std::chrono::seconds limit) {
    return eventually(
        [&] {
          std::lock_guard lock(mu_);
          return ended_;
        },
        limit);
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  std::mutex mu_;
  std::string body_;
  int status_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

class KolpBatchOnS : public KolpFixture {
 protected:
  void SetUp() override {
    KolpFixture::SetUp();
    reset_batch_stop_for_testing();
    set_batch_clock(nullptr);  // the real 1 s start pauses
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
  }
  void TearDown() override {
    stop_batches();
    KolpFixture::TearDown();
  }
  // Training calls the engine received for one topic id.
  int calls_for(int id) const {
    int n = 0;
    for (const auto& r : kolp_.received())
      if (r.path == "/tarvotraining" && value_in(r.query, "topicid") == std::to_string(id)) ++n;
    return n;
  }
};

TEST_F(KolpBatchOnS, EveryPassTrainsEachIdUntilANewerCallTakesOver) {
  const std::string main = test::unique_prefix("kolpbatch_main");
  test::create_topic(main, 1);
  produce_window(main, 5);
  produce_window(main, 6);

  StreamedCall first(http_, params({{"topicid", "5,6"}, {"timedelay", "1"}, {"maintopic", main}}));
  ASSERT_TRUE(
      eventually([&] { return calls_for(5) >= 2 && calls_for(6) >= 2; }, std::chrono::seconds(40)));
  // Every run carried the batch's other parameters.
  for (const auto& r : kolp_.received()) {
    EXPECT_EQ(value_in(r.query, "produceto"), produceto_);
    EXPECT_EQ(value_in(r.query, "companyname"), "acme");
    EXPECT_EQ(value_in(r.query, "maintopic"), main);
    EXPECT_EQ(value_in(r.query, "consumerid"), "StreamConsumer");
  }
  // The two ids of a pass train at once (two batch threads) and each run
  // stores its model when the engine has answered it, so either may be the
  // last to store, whatever order the engine received them in.
  const std::string algokey = stored("TopicId-" + produceto_, "Algokey").value_or("");
  EXPECT_TRUE(algokey == "StreamConsumer_topicid5_json" ||
              algokey == "StreamConsumer_topicid6_json")
      << algokey;

  // The engine now answers after 3 s: the take-over lands while runs of the
  // first loop are still waiting for it.
  kolp_.set("/tarvotraining", {.delay = std::chrono::seconds(3)});
  const int fives = calls_for(5);
  StreamedCall second(http_, params({{"topicid", "6"}, {"timedelay", "1"}, {"maintopic", main}}));
  // The first loop ends after its runs have ended; they wrote nothing into
  // the reply that has gone, and the reply ends cleanly.
  ASSERT_TRUE(first.ends_within(std::chrono::seconds(30)));
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body(), "");
  const int fives_after = calls_for(5);
  EXPECT_LE(fives_after, fives + 1);
  const int sixes = calls_for(6);
  ASSERT_TRUE(eventually([&] { return calls_for(6) > sixes; }, std::chrono::seconds(30)));
  EXPECT_EQ(calls_for(5), fives_after);
  EXPECT_FALSE(second.ended());

  kolp_.set("/tarvotraining", {});
  stop_batches();
  EXPECT_TRUE(second.ends_within(std::chrono::seconds(30)));
  EXPECT_EQ(second.body(), "");
}

TEST_F(KolpBatchOnS, WrongTokenStartsNoLoopAndCallsNoEngine) {
  const long before = test::thread_count();
  auto r = http_.client(20).Get("/tarvokolptrainingbatch",
                                params({{"tarvotoken", "nope"}, {"topicid", "5,6"}}),
                                httplib::Headers{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, http::kWrongTokenReply);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a loop would have run by now
  EXPECT_TRUE(kolp_.received().empty());
  // No loop thread is left; the edge may keep its connection thread a while.
  EXPECT_LE(test::thread_count(), before + 2);
}

}  // namespace
}  // namespace tarvo::training
