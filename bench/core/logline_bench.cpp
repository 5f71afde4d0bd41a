// Cost of a printed log line: the time text, the layout and the write of the
// whole line, with standard output on /dev/null (the write system call is
// still made), against formatting every line from scratch with
// localtime_r/strftime and writing a copy of it the same way.
//
//   build/bench/core/logline_bench
//
// "AgainstFromScratch" prints the load, checks that both sides give the same
// bytes for 200,000 time points spread over more than two days (every
// second's boundary crossed many times), and only then prints both rates and
// the ratio. "PrintedLine" is the always-printed line of the token check;
// "ClosedGate" a Quiet line with TARVODEBUG "0" (dropped unformatted).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../loadavg.hpp"
#include "core/logline.hpp"

namespace {

using Clock = std::chrono::system_clock;

using tarvo::bench::loadavg;

// Points standard output at /dev/null while it lives.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~StdoutToNull() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int saved_;
};

// The plain way: every line's time formatted from scratch, the line copied
// to add its end, written under one lock.
std::string from_scratch_line(std::string_view level, std::string_view message,
                              Clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto frac = duration_cast<microseconds>(since - secs).count() / 100;
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char head[64];
  std::strftime(head, sizeof head, "%a, %d %b %Y %H:%M:%S", &tm);
  char zone[32];
  std::strftime(zone, sizeof zone, "%Z", &tm);
  char time[128];
  std::snprintf(time, sizeof time, "%s.%04lld %s", head, static_cast<long long>(frac), zone);
  std::string line = "[";
  line += time;
  line += "] ";
  line += level;
  line += " [";
  line += message;
  line += ']';
  return line;
}

std::mutex g_scratch_mu;
void from_scratch_print(std::string_view message) {
  std::string line = from_scratch_line("INFO", message, Clock::now());
  std::string withnl = line;
  withnl += '\n';
  std::lock_guard lk(g_scratch_mu);
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, withnl.data(), withnl.size());
}

void PrintedLine(benchmark::State& state) {
  std::optional<StdoutToNull> null;  // one thread redirects; the loop waits for all
  if (state.thread_index() == 0) null.emplace();
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvo::core::log_info("Checktarvotoken", tarvo::core::LogGate::None));
}
BENCHMARK(PrintedLine)->Threads(1)->Threads(4)->UseRealTime();

void FromScratch(benchmark::State& state) {
  std::optional<StdoutToNull> null;  // one thread redirects; the loop waits for all
  if (state.thread_index() == 0) null.emplace();
  for (auto _ : state) from_scratch_print("Checktarvotoken");
}
BENCHMARK(FromScratch)->Threads(1)->Threads(4)->UseRealTime();

void ClosedGate(benchmark::State& state) {
  tarvo::core::set_tarvodebug("0");
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvo::core::log_info("getcreds", tarvo::core::LogGate::Quiet));
  tarvo::core::set_tarvodebug("");
}
BENCHMARK(ClosedGate);

void AgainstFromScratch(benchmark::State& state) {
  constexpr int kPoints = 200000;
  constexpr int kLines = 300000;
  for (auto _ : state) {
    std::printf("load before: %s\n", loadavg().c_str());
    // 200,000 points 0.97 s apart (and a few microseconds more each time), so
    // every fraction and many second and day boundaries come up.
    const Clock::time_point start = Clock::now();
    int mismatches = 0;
    std::string first_ours, first_theirs;
    for (int i = 0; i < kPoints; ++i) {
      auto when = start + std::chrono::microseconds(970000LL * i + 7 * i);
      std::string ours = tarvo::core::format_log_line(tarvo::core::LogLevel::Info, "m", when);
      std::string theirs = from_scratch_line("INFO", "m", when);
      if (ours != theirs && mismatches++ == 0) {
        first_ours = ours;
        first_theirs = theirs;
      }
    }
    double ours_best = 1e300, theirs_best = 1e300;
    using Steady = std::chrono::steady_clock;
    {
      StdoutToNull null;
      for (int round = 0; round < 5; ++round) {
        auto t = Steady::now();
        for (int i = 0; i < kLines; ++i)
          tarvo::core::log_info("Checktarvotoken", tarvo::core::LogGate::None);
        ours_best = std::min(ours_best, std::chrono::duration<double>(Steady::now() - t).count());
        t = Steady::now();
        for (int i = 0; i < kLines; ++i) from_scratch_print("Checktarvotoken");
        theirs_best =
            std::min(theirs_best, std::chrono::duration<double>(Steady::now() - t).count());
      }
    }
    std::printf(
        "printed lines to /dev/null, one thread: ours %.0f ns/line, from scratch %.0f ns/line"
        " (best of 5 interleaved rounds of %d)\n",
        ours_best / kLines * 1e9, theirs_best / kLines * 1e9, kLines);
    if (mismatches == 0)
      std::printf(
          "check: %d time points give the same line on both sides; ours / from scratch "
          "time %.2fx\n",
          kPoints, ours_best / theirs_best);
    else
      std::printf("check: %d MISMATCHES, no ratio\n  ours:   %s\n  theirs: %s\n", mismatches,
                  first_ours.c_str(), first_theirs.c_str());
    std::printf("load after: %s\n", loadavg().c_str());
  }
}
BENCHMARK(AgainstFromScratch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
