// The shared batch loop with its pauses shortened through the injectable clock.
//
//   build/bench/preprocess/batch_loop_bench
//
// BM_ThousandCycles runs 1,000 cycles over three ids with a bound of 2 and
// reports the process's threads and resident memory before and after (they
// must not grow). BM_TakeOver starts a loop, takes it over and reports how
// many ids the older loop started after the newer generation existed (at
// most one: the loop ends within one id step).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/batch_loop.hpp"

using namespace tarvo::core;

namespace {

long status_value(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

class NoWait final : public BatchClock {
 public:
  void wait_for(std::chrono::milliseconds, const std::function<bool()>&) override {}
};

void BM_ThousandCycles(benchmark::State& state) {
  NoWait clock;
  long threads_before = 0, threads_after = 0, rss_before = 0, rss_after = 0;
  for (auto _ : state) {
    TakeOver takeover;
    const auto generation = takeover.take();
    std::atomic<int> cycles{0};
    BatchWork work;
    work.begin_cycle = [&] {
      if (++cycles > 1000) takeover.take();
    };
    work.task_for = [](std::size_t) -> std::function<void()> {
      return [] { benchmark::DoNotOptimize(std::string(64, 'x')); };
    };
    BatchLoopOptions options;
    options.name = "bench";
    options.width = 2;
    options.clock = &clock;
    threads_before = status_value("Threads:");
    rss_before = status_value("VmRSS:");
    run_batch_loop(takeover, generation, 3, options, work);
    threads_after = status_value("Threads:");
    rss_after = status_value("VmRSS:");
  }
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_after"] = static_cast<double>(threads_after);
  state.counters["rss_kb_before"] = static_cast<double>(rss_before);
  state.counters["rss_kb_after"] = static_cast<double>(rss_after);
}
BENCHMARK(BM_ThousandCycles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TakeOver(benchmark::State& state) {
  NoWait clock;
  int worst = 0;
  for (auto _ : state) {
    TakeOver takeover;
    const auto generation = takeover.take();
    std::atomic<bool> taken{false};
    std::atomic<int> started_after{0};
    std::atomic<int> started{0};
    BatchWork work;
    work.task_for = [&](std::size_t) -> std::function<void()> {
      if (taken) ++started_after;
      if (++started == 50) {  // a newer call arrives in the middle of a cycle
        taken = true;
        takeover.take();
      }
      return [] {};
    };
    BatchLoopOptions options;
    options.name = "bench";
    options.width = 2;
    options.clock = &clock;
    run_batch_loop(takeover, generation, 7, options, work);
    worst = std::max(worst, started_after.load());
  }
  state.counters["ids_started_after_takeover"] = worst;
}
BENCHMARK(BM_TakeOver)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
