// The thread-room check on the path that makes a Kafka client: where no
// limit binds, under a process limit (the user's threads counted at most
// every kUserCountLife, carried forward by this process's own count
// meanwhile), the count itself, and the making and destroying of a client
// on cluster S with and without the check.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>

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
