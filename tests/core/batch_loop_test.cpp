#include "core/batch_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/request_gone.hpp"
#include "support/log_capture.hpp"
#include "support/process_threads.hpp"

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

// The same rule for a value that holds one id, in either width: blank is no
// id, several whole numbers are not one id and are named as a whole.
TEST(BatchIds, OneIdByTheSameRule) {
  struct Case {
    const char* text;
    TopicIdWidth width;
    std::optional<std::int64_t> id;  // when accepted
    const char* refused;             // nullptr: accepted
  } cases[] = {
      {"", TopicIdWidth::int32, std::nullopt, nullptr},
      {" \t", TopicIdWidth::int32, std::nullopt, nullptr},
      {" 7\n", TopicIdWidth::int32, 7, nullptr},
      {"-999", TopicIdWidth::int32, -999, nullptr},
      {"4294967301", TopicIdWidth::int64, 4294967301, nullptr},
      {"4294967301", TopicIdWidth::int32, std::nullopt, "4294967301"},
      {"99999999999999999999", TopicIdWidth::int64, std::nullopt, "99999999999999999999"},
      {"x", TopicIdWidth::int32, std::nullopt, "x"},
      {" 3 , x ", TopicIdWidth::int64, std::nullopt, "x"},
      {"3,,4", TopicIdWidth::int32, std::nullopt, ""},
      {" 3,4 ", TopicIdWidth::int32, std::nullopt, "3,4"},
  };
  for (const auto& c : cases) {
    const auto got = parse_one_topic_id(c.text, c.width);
    if (c.refused != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.refused) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.id) << c.text;
    }
  }
  const auto wide = parse_topic_ids("5000000000, -1", TopicIdWidth::int64);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ((*wide)[0].value, 5000000000);
  EXPECT_EQ((*wide)[1].text, "-1");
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

// How many runs the current thread has made; a fresh thread starts at 0.
thread_local int runs_on_this_thread = 0;

TEST(BatchLoop, RunsReuseTheLoopsWorkersAndNoThreadOutlivesTheLoop) {
  // bound, ids: the most tasks at once, and so the most threads, is the bound
  // when it fits the list, else 1.
  struct Case {
    long long width;
    std::size_t ids;
    int threads;
  } cases[] = {{4, 8, 4}, {2, 3, 2}, {0, 3, 1}, {9, 3, 1}};
  for (const auto& c : cases) {
    TakeOver takeover;
    const auto generation = takeover.take();
    FakeClock clock;
    std::atomic<int> tasks{0}, most_on_one_thread{0};
    std::atomic<long> peak_threads{0};
    const long idle = test::thread_count();
    const int total = static_cast<int>(c.ids) * 5;  // five cycles
    BatchWork work;
    work.task_for = [&](std::size_t) -> std::function<void()> {
      return [&] {
        const int mine = ++runs_on_this_thread;
        int most = most_on_one_thread.load();
        while (mine > most && !most_on_one_thread.compare_exchange_weak(most, mine)) {
        }
        long now = test::thread_count();
        long peak = peak_threads.load();
        while (now > peak && !peak_threads.compare_exchange_weak(peak, now)) {
        }
        std::this_thread::sleep_for(2ms);
        if (++tasks == total) takeover.take();
      };
    };
    BatchLoopOptions options{.name = "batchtest", .width = c.width, .clock = &clock};
    (void)test::captured([&] { run_batch_loop(takeover, generation, c.ids, options, work); });
    // A task carried over from the last cycle may start beside the one that takes over.
    EXPECT_GE(tasks.load(), total) << c.width;
    EXPECT_LE(peak_threads.load() - idle, c.threads) << c.width;
    // At most `threads` threads shared every run, so one of them made at
    // least its share; a thread per run would have made one each.
    EXPECT_GE(most_on_one_thread.load(), total / c.threads) << c.width;
    // A joined thread may linger in the process's count for a moment.
    EXPECT_EQ(test::thread_count_down_to(idle, 20s), idle)
        << c.width << ": the workers end with the loop";
  }
}

TEST(BatchLoop, ARunThatThrowsIsLoggedAndTheLoopGoesOn) {
  TakeOver takeover;
  const auto generation = takeover.take();
  FakeClock clock;
  std::atomic<int> tasks{0};
  BatchWork work;
  work.task_for = [&](std::size_t i) -> std::function<void()> {
    return [&, i] {
      const int n = ++tasks;
      if (n == 5) takeover.take();
      if (i == 0) throw std::runtime_error("library text: engine reply unreadable");
      if (i == 1) throw 7;
      if (i == 2) throw std::bad_alloc();
    };
  };
  BatchLoopOptions options{.name = "batchtest", .width = 2, .clock = &clock};
  const auto out = test::captured([&] { run_batch_loop(takeover, generation, 3, options, work); });
  EXPECT_GE(tasks.load(), 5);  // the ids of the failed runs again in the second cycle
  // The line names the kind of failure in the service's own words, never the
  // thrown text.
  EXPECT_NE(out.find("[batchtest Run ended with an error: an unexpected failure]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[batchtest Run ended with an error: out of memory]"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("library text"), std::string::npos) << out;
  EXPECT_NE(out.find("[batchtest Run ended with an error: unknown exception]"), std::string::npos)
      << out;
}

// The caller leaves while the first run reads. A loop whose results go
// elsewhere keeps running, and neither its cycle reads (on the loop's thread)
// nor its runs (on its workers) are told of the caller; a loop whose only
// result is the reply ends, and the run in flight is told, so its reads stop.
TEST(BatchLoop, ACallerThatLeavesEndsOnlyALoopThatAnswersIt) {
  struct Case {
    WhenCallerLeaves when;
    bool reads_told;  // what request_gone() says to the loop's reads once the caller has left
    bool loop_ends;   // the loop ends by itself, with the line, its generation still current
  };
  for (const Case c : {Case{WhenCallerLeaves::loop_goes_on, false, false},
                       Case{WhenCallerLeaves::loop_ends, true, true}}) {
    SCOPED_TRACE(c.loop_ends ? "loop_ends" : "loop_goes_on");
    TakeOver takeover;
    const auto generation = takeover.take();
    FakeClock clock;
    std::atomic<bool> gone{false};
    std::mutex mu;
    std::vector<bool> cycle_told, run_told;  // only what was asked after the caller left
    BatchWork work;
    work.begin_cycle = [&] {
      if (!gone) return;
      std::lock_guard lock(mu);
      cycle_told.push_back(request_gone());
    };
    work.task_for = [&](std::size_t) -> std::function<void()> {
      return [&] {
        gone = true;  // the caller leaves while this run reads
        std::lock_guard lock(mu);
        run_told.push_back(request_gone());
        // A loop that goes on is ended by a newer call after a few runs.
        if (run_told.size() == 3) takeover.take();
      };
    };
    BatchLoopOptions options{
        .name = "batchtest", .width = 1, .clock = &clock, .when_caller_leaves = c.when};
    bool told_after = false;
    const auto out = test::captured([&] {
      // The thread the call came on, with its caller's check.
      const RequestGoneScope request([&] { return gone.load(); });
      run_batch_loop(takeover, generation, 1, options, work);
      told_after = request_gone();
    });
    EXPECT_TRUE(told_after) << "the call's own check is back once the loop has returned";
    std::lock_guard lock(mu);
    ASSERT_FALSE(run_told.empty());
    for (bool told : run_told) EXPECT_EQ(told, c.reads_told);
    for (bool told : cycle_told) EXPECT_FALSE(told);
    const bool logged =
        out.find("[batchtest The caller has gone: the loop ends]") != std::string::npos;
    EXPECT_EQ(logged, c.loop_ends) << out;
    EXPECT_EQ(takeover.current(generation), c.loop_ends);
    if (c.loop_ends) {
      EXPECT_EQ(run_told.size(), 1u) << "no run starts after the caller has gone";
    } else {
      EXPECT_EQ(run_told.size(), 3u);
      EXPECT_EQ(cycle_told.size(), 2u) << "the cycles after the caller left read all the same";
    }
  }
}

TEST(BatchLoop, StoppingAllLoopsEndsRunningAndLaterOnesAndWaitsForTheirRuns) {
  reset_batch_loops_stop_for_testing();
  // Two loops of different endpoints in long pauses, one of them with a run
  // still going when the stop comes.
  TakeOver a, b;
  const auto ga = a.take(), gb = b.take();
  std::atomic<int> a_runs{0}, b_runs{0};
  std::atomic<bool> b_running{false}, b_finished{false};
  BatchWork wa, wb;
  wa.task_for = [&](std::size_t) -> std::function<void()> { return [&] { ++a_runs; }; };
  wb.task_for = [&](std::size_t) -> std::function<void()> {
    return [&] {
      ++b_runs;
      b_running = true;
      std::this_thread::sleep_for(300ms);
      b_finished = true;
    };
  };
  BatchLoopOptions pa{
      .name = "batchtest", .width = 1, .start_pause = 0ms, .cycle_pause = std::chrono::hours(1)};
  BatchLoopOptions pb{
      .name = "batchtest", .width = 2, .start_pause = 0ms, .cycle_pause = std::chrono::hours(1)};
  std::atomic<bool> b_returned{false};
  std::jthread la([&] { run_batch_loop(a, ga, 1, pa, wa); });
  std::jthread lb([&] {
    run_batch_loop(b, gb, 3, pb, wb);
    b_returned = true;
    EXPECT_TRUE(b_finished.load()) << "the loop returned before its run ended";
  });
  while (a_runs.load() == 0 || !b_running.load()) std::this_thread::sleep_for(5ms);
  stop_all_batch_loops();
  la.join();
  lb.join();
  EXPECT_TRUE(b_returned.load());
  EXPECT_TRUE(a.current(ga));  // ended by the stop, not by a newer call
  EXPECT_TRUE(b.current(gb));
  EXPECT_TRUE(batch_loops_stopped());

  // A loop that starts after the stop ends before its first run.
  const auto later = a.take();
  const int before = a_runs.load();
  run_batch_loop(a, later, 1, pa, wa);
  EXPECT_EQ(a_runs.load(), before);
  reset_batch_loops_stop_for_testing();
}

}  // namespace
}  // namespace tarvo::core
