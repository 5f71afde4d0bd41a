#include "core/batch_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

TEST(BatchIds, TrimmedWholeNumbersOrTheFirstBadItem) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> values;  // empty: refused
    const char* bad;
  } cases[] = {
      {"3,4", {3, 4}, ""},
      {" 3 , 4 ", {3, 4}, ""},
      {"-999", {-999}, ""},
      {"5, 6", {5, 6}, ""},  // a blank after the comma is trimmed, not read as 0
      {"3,,4", {}, ""},
      {"3,x", {}, "x"},
      {"3,,x", {}, ""},  // the first bad item is the empty one
      {"3, x ,y", {}, "x"},
      {"3,", {}, ""},
      {"1.5", {}, "1.5"},
      {"99999999999999999999", {}, "99999999999999999999"},
  };
  for (const auto& c : cases) {
    const auto got = parse_batch_ids(c.text);
    if (c.values.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.bad) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      std::vector<std::int64_t> values;
      for (const auto& id : *got) values.push_back(id.value);
      EXPECT_EQ(values, c.values) << c.text;
    }
  }
  const auto empty = parse_batch_ids("  ");
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);  // an empty list keeps the endpoint's own rule
  EXPECT_EQ((*empty)[0].text, "");
  EXPECT_EQ(invalid_id_text("x"), "Invalid topic id: x");
}

// Pauses return at once; each is recorded with the tasks running at that moment.
class FakeClock final : public BatchClock {
 public:
  void wait_for(std::chrono::milliseconds d, const std::function<bool()>& keep_waiting) override {
    std::lock_guard lock(mu);
    pauses.push_back(d.count());
    running_at_pause.push_back(running.load());
    total += d;
    if (on_pause) on_pause(pauses.size());
    (void)keep_waiting;
  }
  std::mutex mu;
  std::vector<long long> pauses;
  std::vector<int> running_at_pause;
  std::chrono::milliseconds total{0};
  std::atomic<int> running{0};
  std::function<void(std::size_t)> on_pause;
};

struct Recorder {
  std::mutex mu;
  std::vector<std::size_t> started;
  std::atomic<int> peak{0};
  std::atomic<int> cycles{0};
};

void run_recorded(FakeClock& clock, Recorder& rec, std::size_t i);

BatchWork recording_work(FakeClock& clock, Recorder& rec) {
  BatchWork work;
  work.begin_cycle = [&rec] { ++rec.cycles; };
  work.task_for = [&clock, &rec](std::size_t i) -> std::function<void()> {
    return [&clock, &rec, i] { run_recorded(clock, rec, i); };
  };
  return work;
}

void run_recorded(FakeClock& clock, Recorder& rec, std::size_t i) {
  {
    const int now = ++clock.running;
    int peak = rec.peak.load();
    while (now > peak && !rec.peak.compare_exchange_weak(peak, now)) {
    }
    {
      std::lock_guard lock(rec.mu);
      rec.started.push_back(i);
    }
    std::this_thread::sleep_for(60ms);
    --clock.running;
  }
}

std::vector<std::string> waits_in(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.find("[batchtest ", at)) != std::string::npos) {
    const auto end = out.find(']', at);
    lines.push_back(out.substr(at + 11, end - at - 11));
    at = end;
  }
  return lines;
}

TEST(BatchLoop, BoundOfTwoOverThreeIdsCarriesTheLastTaskIntoTheNextCycle) {
  TakeOver takeover;
  const auto generation = takeover.take();
  FakeClock clock;
  Recorder rec;
  // A newer call arrives during the second cycle's pause.
  clock.on_pause = [&](std::size_t n) {
    if (n == 8) takeover.take();
  };
  BatchLoopOptions options{.name = "batchtest", .width = 2, .cycle_pause = 5000ms, .clock = &clock};
  const auto out = test::captured(
      [&] { run_batch_loop(takeover, generation, 3, options, recording_work(clock, rec)); });
  // Cycle: 1 s, id 3, 1 s, id 4 (bound reached: wait), 1 s, id 5, timedelay.
  EXPECT_EQ(clock.pauses, (std::vector<long long>{1000, 1000, 1000, 5000, 1000, 1000, 1000, 5000}));
  EXPECT_EQ(clock.running_at_pause[2], 0);  // ids 3 and 4 were waited for
  // Id 5 still counts at the next cycle's first bound check: after id 3 of
  // cycle two both were waited for.
  EXPECT_EQ(clock.running_at_pause[5], 0);
  EXPECT_EQ(waits_in(out), (std::vector<std::string>{"Waiting for threads to finish",
                                                     "Waiting for threads to finish",
                                                     "Waiting for threads to finish"}));
  EXPECT_LE(rec.peak.load(), 2);
  EXPECT_EQ(rec.cycles.load(), 2);
  EXPECT_EQ(clock.running.load(), 0);  // the loop returned after its tasks ended
}

TEST(BatchLoop, EmptyBoundWaitsForEveryTask) {
  for (long long width : {0LL, 5LL}) {
    TakeOver takeover;
    const auto generation = takeover.take();
    FakeClock clock;
    Recorder rec;
    clock.on_pause = [&](std::size_t n) {
      if (n == 7) takeover.take();
    };
    BatchLoopOptions options{
        .name = "batchtest", .width = width, .cycle_pause = 0ms, .clock = &clock};
    const auto out = test::captured(
        [&] { run_batch_loop(takeover, generation, 3, options, recording_work(clock, rec)); });
    EXPECT_EQ(rec.peak.load(), 1) << width;
    for (int running : clock.running_at_pause) EXPECT_EQ(running, 0) << width;
    const auto lines = waits_in(out);
    // width 0: the bound is reached at every start; 5: the list is shorter than the bound.
    const std::string expected =
        width == 0 ? "Waiting for threads to finish" : "Waiting for threads to finish 2";
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l, expected);
    EXPECT_EQ(clock.total, 6000ms);  // six start pauses, cycle pauses of 0
  }
}

TEST(BatchLoop, NewerGenerationEndsTheLoopAtItsNextCheck) {
  TakeOver takeover;
  const auto first = takeover.take();
  FakeClock clock;
  Recorder rec;
  BatchWork work = recording_work(clock, rec);
  std::atomic<int> done{0};
  work.task_for = [&](std::size_t i) -> std::function<void()> {
    return [&, i] {
      run_recorded(clock, rec, i);
      if (++done == 2) takeover.take();  // a newer call arrives during the second task
    };
  };
  BatchLoopOptions options{.name = "batchtest", .width = 0, .clock = &clock};
  const auto out = test::captured([&] { run_batch_loop(takeover, first, 4, options, work); });
  EXPECT_EQ(rec.started.size(), 2u);  // ended at the check after the second start
  EXPECT_NE(out.find("[batchtest Second call is being made to preprocess batch..Breaking out of "
                     "this loop]"),
            std::string::npos);
  EXPECT_EQ(clock.running.load(), 0);
}

TEST(BatchLoop, PausesEndEarlyOnTakeOverAndOnStop) {
  // Real clock, a timedelay of an hour: the newer call still ends the loop at once.
  TakeOver takeover;
  const auto generation = takeover.take();
  std::atomic<int> tasks{0};
  BatchWork work;
  work.task_for = [&](std::size_t) -> std::function<void()> { return [&] { ++tasks; }; };
  BatchLoopOptions options{
      .name = "batchtest", .width = 1, .start_pause = 0ms, .cycle_pause = std::chrono::hours(1)};
  std::jthread loop([&] { run_batch_loop(takeover, generation, 1, options, work); });
  while (tasks.load() == 0) std::this_thread::sleep_for(5ms);
  const auto before = std::chrono::steady_clock::now();
  takeover.take();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  std::stop_source stop;
  const auto g2 = takeover.take();
  options.stop = stop.get_token();
  std::jthread second([&] { run_batch_loop(takeover, g2, 1, options, work); });
  stop.request_stop();
  second.join();
  EXPECT_TRUE(takeover.current(g2));  // ended by the stop token alone
}

}  // namespace
}  // namespace tarvo::core
