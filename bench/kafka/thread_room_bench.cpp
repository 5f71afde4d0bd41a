// The thread-room check on the path that makes a Kafka client: where no
// limit binds, under a process limit far above the machine's threads (the
// user's threads need no count), under one the user's threads come near
// (counted at most every kUserCountLife, outside the lock, by one check at a
// time), the count itself, and the making and destroying of a client on
// cluster S with and without the check.
//
// The count reads every process's status file: run beside many processes to
// see its cost, e.g. bench/kafka/thread_room_crowd.sh 2000 with this binary
// and the one of an earlier build (it runs them in turns).
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "kafka/thread_room.hpp"
#include "support/fixtures.hpp"

namespace {

namespace kafka = tarvo::kafka;

void BM_CheckNoLimit(benchmark::State& state) {
  auto s = kafka::system_thread_room_sources();
  s.process_limit = [] { return -1L; };
  kafka::set_thread_room_sources_for_testing(s);
  for (auto _ : state) benchmark::DoNotOptimize(kafka::check_thread_room(1).has_value());
  kafka::set_thread_room_sources_for_testing(std::nullopt);
}
BENCHMARK(BM_CheckNoLimit);

// Checks in a row, as a burst of calls makes clients: most use the count
// taken at most kUserCountLife before.
void BM_CheckUnderAProcessLimit(benchmark::State& state) {
  auto s = kafka::system_thread_room_sources();
  s.process_limit = [] { return 1000000L; };
  kafka::set_thread_room_sources_for_testing(s);
  for (auto _ : state) benchmark::DoNotOptimize(kafka::check_thread_room(1).has_value());
  kafka::set_thread_room_sources_for_testing(std::nullopt);
}
BENCHMARK(BM_CheckUnderAProcessLimit);

// Checks of several calls at once under a limit the user's threads come near
// (the limit a little above their count now): a count is due every
// kUserCountLife and one check makes it while the others go on with the last
// count. "slowest_us" is the longest single check of the run (the wait a
// call that makes a client may meet), "mean_us" the mean, "slow_per_s" the
// checks a second that took over a millisecond (counting, or waiting for a
// count): one per kUserCountLife when only the counter pays.
std::atomic<long> g_slowest_ns{0};
std::atomic<long> g_total_ns{0};
std::atomic<long> g_checks{0};
std::atomic<long> g_slow_checks{0};  // over a millisecond: a count, or a wait for one
std::chrono::steady_clock::time_point g_started;

void BM_CheckNearALimitAtOnce(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto s = kafka::system_thread_room_sources();
    const long limit = s.user_threads() + 40;
    s.process_limit = [limit] { return limit; };
    kafka::set_thread_room_sources_for_testing(s);
    (void)kafka::check_thread_room(1);  // the first count
    g_slowest_ns = 0;
    g_total_ns = 0;
    g_checks = 0;
    g_slow_checks = 0;
    g_started = std::chrono::steady_clock::now();
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kafka::check_thread_room(1).has_value());
    const long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    long seen = g_slowest_ns.load();
    while (ns > seen && !g_slowest_ns.compare_exchange_weak(seen, ns)) {
    }
    g_total_ns += ns;
    g_checks++;
    if (ns > 1000000) g_slow_checks++;
  }
  if (state.thread_index() == 0) {
    state.counters["slowest_us"] = static_cast<double>(g_slowest_ns.load()) / 1000.0;
    state.counters["mean_us"] = static_cast<double>(g_total_ns.load()) / 1000.0 /
                                static_cast<double>(std::max(1L, g_checks.load()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
    state.counters["slow_per_s"] = static_cast<double>(g_slow_checks.load()) / seconds;
    kafka::set_thread_room_sources_for_testing(std::nullopt);
  }
}
BENCHMARK(BM_CheckNearALimitAtOnce)->Threads(1)->Threads(4)->MinTime(2.0)->UseRealTime();

// The same, several at once, under a limit far above the machine's threads.
void BM_CheckUnderAProcessLimitAtOnce(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto s = kafka::system_thread_room_sources();
    s.process_limit = [] { return 1000000L; };
    kafka::set_thread_room_sources_for_testing(s);
  }
  for (auto _ : state) benchmark::DoNotOptimize(kafka::check_thread_room(1).has_value());
  if (state.thread_index() == 0) kafka::set_thread_room_sources_for_testing(std::nullopt);
}
BENCHMARK(BM_CheckUnderAProcessLimitAtOnce)->Threads(4)->UseRealTime();

// The count of the user's threads from /proc, taken anew.
void BM_CountUserThreads(benchmark::State& state) {
  const auto s = kafka::system_thread_room_sources();
  for (auto _ : state) benchmark::DoNotOptimize(s.user_threads());
}
BENCHMARK(BM_CountUserThreads);

rd_kafka_conf_t* conf_on_s() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  rd_kafka_conf_set(conf, "bootstrap.servers", tarvo::test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  rd_kafka_conf_set(conf, "enable.metrics.push", "false", err, sizeof err);
  return conf;
}

// Making a client and destroying it at once: arg 0 without the check
// (rd_kafka_new), 1 with it (new_rd_handle) where no limit binds, 2 with it
// under a process limit.
void BM_MakeClient(benchmark::State& state) {
  auto s = kafka::system_thread_room_sources();
  if (state.range(0) == 2) s.process_limit = [] { return 1000000L; };
  if (state.range(0) == 1) s.process_limit = [] { return -1L; };
  kafka::set_thread_room_sources_for_testing(s);
  char err[512];
  for (auto _ : state) {
    rd_kafka_conf_t* conf = conf_on_s();
    rd_kafka_t* rk = state.range(0) == 0
                         ? rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err)
                         : kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk == nullptr) {
      rd_kafka_conf_destroy(conf);
      state.SkipWithError(err);
      break;
    }
    rd_kafka_destroy(rk);
  }
  kafka::set_thread_room_sources_for_testing(std::nullopt);
}
BENCHMARK(BM_MakeClient)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
