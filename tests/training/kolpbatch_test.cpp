// /tarvokolptrainingbatch in process: the batch handler with its real checks,
// the shared batch loop on a clock without pauses, and either the real
// training handler (whose refusals stream into the batch reply) or a
// recording handler in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "support/batch_harness.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/process_threads.hpp"
#include "training/batch.hpp"
#include "training/endpoints.hpp"

namespace tarvo::training {
namespace {

constexpr const char* kToken = "user-token-for-kolp-batch";

using test::Call;
using test::eventually;
using test::NoPauseClock;
using test::Recorder;

http::Request request(const std::string& query, const std::string& body = "") {
  return test::batch_request("/tarvokolptrainingbatch", query, body);
}

class KolpBatch : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    reset_batch_stop_for_testing();
    set_batch_clock(&clock_);
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
  }
  void TearDown() override {
    stop_batches();
    set_batch_clock(nullptr);
    core::reset_settings_for_testing();
  }
  void batch(Call& c, const std::string& query, BatchKind kind, const http::Handler& run) {
    kolp_batch(batch_member(kind), run, request(query), c.reply);
    c.start();
  }

  NoPauseClock clock_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
};

std::string q(const std::string& rest) {
  return std::string("tarvotoken=") + kToken + rest;
}

TEST_F(KolpBatch, EachRunGetsItsOwnQueryInByteOrder) {
  Recorder rec;
  Call c;
  batch(c,
        "zeta=1&topicid=%205,%206&" + q("&alpha=a%20b&topicidbatch=old&x%26y=%C3%A9/&timedelay=0"),
        BatchKind::training, rec.handler());
  ASSERT_TRUE(eventually([&] { return rec.runs_of("6") >= 2; }));
  stop_batches();
  ASSERT_TRUE(c.ends_within(std::chrono::seconds(10)));
  const auto want = [](const char* id) {
    return "alpha=a+b&tarvotoken=" + std::string(kToken) + "&timedelay=0&topicidbatch=" + id +
           "&x%26y=%C3%A9%2F&zeta=1";
  };
  std::lock_guard lock(rec.mu);
  ASSERT_GE(rec.queries.size(), 2u);
  // Trimmed ids, topicid gone, the old topicidbatch replaced. 5 and 6 run
  // together (BATCHTHREADS 2), so either may record first.
  std::vector<std::string> pass(rec.queries.begin(), rec.queries.begin() + 2);
  std::sort(pass.begin(), pass.end());
  EXPECT_EQ(pass[0], want("5"));
  EXPECT_EQ(pass[1], want("6"));
  EXPECT_TRUE(c.reply.body.empty());
  const auto chunks = c.out.chunks();
  ASSERT_GE(chunks.size(), 2u);
  for (const auto& chunk : chunks)
    EXPECT_TRUE(chunk == R"({"ran":"5"})" || chunk == R"({"ran":"6"})") << chunk;
}

// No topicid: one run per pass with an empty topicidbatch, so the re-run
// handler keeps its own default id.
TEST_F(KolpBatch, NoIdsRunOnceWithTheDefaultId) {
  Recorder rec;
  Call c;
  batch(c, q(""), BatchKind::training, rec.handler());
  ASSERT_TRUE(eventually([&] { return rec.total() >= 3; }));
  stop_batches();
  ASSERT_TRUE(c.ends_within(std::chrono::seconds(10)));
  EXPECT_EQ(rec.total(), rec.runs_of(""));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.queries[0], "tarvotoken=" + std::string(kToken) + "&topicidbatch=");
}

TEST_F(KolpBatch, NewerCallTakesOverAndOtherMembersGoOn) {
  Recorder first, second, third, other;
  Call a, b, c, opt;
  batch(opt, q("&topicid=9"), BatchKind::optimize, other.handler());
  batch(a, q("&topicid=5,6"), BatchKind::training, first.handler());
  ASSERT_TRUE(eventually([&] { return first.runs_of("6") >= 2; }));

  // Three calls close together leave only the newest running.
  batch(b, q("&topicid=7"), BatchKind::training, second.handler());
  batch(c, q("&topicid=8"), BatchKind::training, third.handler());
  EXPECT_TRUE(a.ends_within(std::chrono::seconds(10)));
  EXPECT_TRUE(b.ends_within(std::chrono::seconds(10)));
  const int before = third.runs_of("8");
  ASSERT_TRUE(eventually([&] { return third.runs_of("8") > before + 3; }));
  EXPECT_FALSE(c.ended);

  // The training take-overs never ended the optimisation batch.
  const int opt_runs = other.runs_of("9");
  ASSERT_TRUE(eventually([&] { return other.runs_of("9") > opt_runs + 3; }));
  EXPECT_FALSE(opt.ended);

  // The stop ends every loop.
  stop_batches();
  EXPECT_TRUE(c.ends_within(std::chrono::seconds(10)));
  EXPECT_TRUE(opt.ends_within(std::chrono::seconds(10)));
}

TEST_F(KolpBatch, LoopOutlivesItsCallerUntilANewerCall) {
  Recorder first, second;
  Call a, b;
  batch(a, q("&topicid=5"), BatchKind::training, first.handler());
  ASSERT_TRUE(a.out.wait_for_count(1));
  a.out.close();  // the caller has gone
  const int runs = first.total();
  ASSERT_TRUE(eventually([&] { return first.total() > runs + 3; }));
  EXPECT_FALSE(a.ended);
  const auto written = a.out.chunks().size();
  batch(b, q("&topicid=6"), BatchKind::training, second.handler());
  EXPECT_TRUE(a.ends_within(std::chrono::seconds(10)));
  // Nothing more was written to the caller that left.
  EXPECT_EQ(a.out.chunks().size(), written);
}

// Refused calls answer at once, start no loop and end no running loop.
TEST_F(KolpBatch, BadInputStartsNothingAndEndsNothing) {
  Recorder running, refused;
  Call a;
  batch(a, q("&topicid=5"), BatchKind::training, running.handler());
  ASSERT_TRUE(eventually([&] { return running.total() > 0; }));

  const std::string wrong_token(http::kWrongTokenReply);
  struct Case {
    std::string query;
    int status;
    std::string body;  // exact, or the prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {q("&topicid=5,,6"), 400, R"({"ERROR":"Invalid topic id: "})"},
      {q("&topicid=5,x"), 400, R"({"ERROR":"Invalid topic id: x"})"},
      {q("&topicid=5,99999999999999999999"), 400,
       R"({"ERROR":"Invalid topic id: 99999999999999999999"})"},
      {q("&topicid=5&timedelay=1x"), 400, "invalid integer for timedelay: \"1x\"*"},
      {"tarvotoken=nope&topicid=5", 200, wrong_token},
      {q("&topicid=5&enabletls=1"), 200, "{\"ERROR\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto generation = INPREPROCESSTRAINING.newest();
    http::Reply reply;
    kolp_batch(batch_member(BatchKind::training), refused.handler(), request(c.query), reply);
    EXPECT_EQ(reply.status, c.status);
    if (c.body.ends_with('*'))
      EXPECT_TRUE(reply.body.starts_with(c.body.substr(0, c.body.size() - 1))) << reply.body;
    else
      EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(reply.streamer);
    EXPECT_EQ(INPREPROCESSTRAINING.newest(), generation);
  }
  EXPECT_EQ(refused.total(), 0);
  const int runs = running.total();
  ASSERT_TRUE(eventually([&] { return running.total() > runs + 2; }));
  EXPECT_FALSE(a.ended);
}

// The real training handler: every run is refused for the missing produceto
// and its error object reaches the one reply whole, with eight runs at once.
TEST_F(KolpBatch, ParallelRefusalsStreamWhole) {
  std::ofstream(dir_.path() / "tarvo.env", std::ios::trunc) << "BATCHTHREADS=8\n";
  Call a;
  http::Request req = request(
      "", "tarvotoken=" + std::string(kToken) + "&companyname=acme&topicid=1,2,3,4,5,6,7,8");
  kolp_batch(batch_member(BatchKind::training), tarvokolptraining, req, a.reply);
  a.start();
  ASSERT_TRUE(a.out.wait_for_count(40));
  stop_batches();
  ASSERT_TRUE(a.ends_within(std::chrono::seconds(10)));
  for (const std::string& chunk : a.out.chunks())
    EXPECT_EQ(chunk, R"({"ERROR":"Produceto, companyname."})");
}

// Samples the thread count until destroyed; keeps the peak.
class PeakThreads {
 public:
  PeakThreads() {
    sampler_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        peak_ = std::max(peak_.load(), test::thread_count());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  long peak() const { return peak_; }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;
};

// 10,000 ids under a thread bound of 10^9: the list is shorter than the
// bound, so every run is waited for before the next starts; ids run in order
// and the loop never holds more than one run's thread.
TEST_F(KolpBatch, TenThousandIdsUnderAHugeThreadBoundRunOneAtATime) {
  std::ofstream(dir_.path() / "tarvo.env", std::ios::trunc) << "BATCHTHREADS=1000000000\n";
  std::string ids;
  for (int i = 1; i <= 10000; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  Recorder rec;
  const long idle = test::thread_count();
  Call a;
  {
    PeakThreads peak;
    batch(a, q("&topicid=" + ids), BatchKind::training, rec.handler());
    ASSERT_TRUE(eventually([&] { return rec.total() >= 200; }));
    // The call's own thread, the sampler and at most one run.
    EXPECT_LE(peak.peak() - idle, 3);
  }
  EXPECT_EQ(core::setting("BATCHTHREADS"), "1000000000");
  {
    std::lock_guard lock(rec.mu);
    for (std::size_t i = 0; i < 200; ++i) {
      http::Form f;
      (void)http::parse_urlencoded(rec.queries[i], f);
      EXPECT_EQ(f.first("topicidbatch"), std::to_string(i + 1));
    }
  }
  Recorder newer;
  Call b;
  batch(b, q("&topicid=1"), BatchKind::training, newer.handler());
  EXPECT_TRUE(a.ends_within(std::chrono::seconds(10)));
}

// 100 accepted calls in a row, the first one's caller gone at once: every
// older loop ends, only the newest runs, and no threads pile up.
TEST_F(KolpBatch, HundredTakeOversInARowLeaveOnlyTheNewestLoop) {
  const long idle = test::thread_count();
  Recorder gone_rec;
  Call gone;
  batch(gone, q("&topicid=1"), BatchKind::training, gone_rec.handler());
  gone.out.close();  // the caller left before anything was written
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 100; ++i) {
    recs.push_back(std::make_unique<Recorder>());
    calls.push_back(std::make_unique<Call>());
    batch(*calls.back(), q("&topicid=" + std::to_string(i + 2) + "," + std::to_string(i + 3)),
          BatchKind::training, recs.back()->handler());
  }
  EXPECT_TRUE(gone.ends_within(std::chrono::seconds(20)));
  for (int i = 0; i < 99; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(calls[i]->ends_within(std::chrono::seconds(20)));
  }
  Recorder& newest = *recs.back();
  const int before = newest.total();
  ASSERT_TRUE(eventually([&] { return newest.total() > before + 4; }));
  EXPECT_FALSE(calls.back()->ended);
  // Left: the newest loop's thread and its runs (BATCHTHREADS 2).
  EXPECT_LE(test::thread_count() - idle, 1 + 2);
  // Nothing ran after an older loop ended: the counts stay put.
  const int older = recs[50]->total();
  const int newest_now = newest.total();
  ASSERT_TRUE(eventually([&] { return newest.total() > newest_now + 2; }));
  EXPECT_EQ(recs[50]->total(), older);
}

TEST(UrlEncoding, KeysInByteOrderValuesEscaped) {
  http::Form f;
  f.add("b", "2");
  f.add("B", "x y");
  f.add("a", "1");
  f.add("b", "1");
  f.add("é", "~-_.!*'()");
  EXPECT_EQ(http::encode_urlencoded(f), "B=x+y&a=1&b=2&b=1&%C3%A9=~-_.%21%2A%27%28%29");
  http::Form back;
  ASSERT_FALSE(http::parse_urlencoded(http::encode_urlencoded(f), back));
  EXPECT_EQ(back.first("B"), "x y");
  EXPECT_EQ(back.first("é"), "~-_.!*'()");
}

}  // namespace
}  // namespace tarvo::training
