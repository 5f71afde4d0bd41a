// Building produced records in-process: layout, cleaning and escaping of the
// caller's texts, and the message key.
#include <benchmark/benchmark.h>

#include "core/gentoken/gentoken.hpp"
#include "streams/produced_records.hpp"

namespace {

const tarvo::streams::RecordCommon kCommon{"2026-12-14 10:00:00", "bench-identifier", "NONE",
                                           "PLAIN"};

// A value record with a new key, as a produce worker builds it.
void BM_ValueRecordWithKey(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    std::string key = tarvo::core::GenerateRandomStringConsumer(tarvo::core::kIdLength);
    std::string r =
        tarvo::streams::value_record(std::to_string(i++) + ".25", "sensor-topic",
                                     "ProducerId-abcdef", 1797241160171767181, key, kCommon);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueRecordWithKey);

// The same without the key (the random source is a system call per key).
void BM_ValueRecordLayoutOnly(benchmark::State& state) {
  long i = 0;
  const std::string key = "ZEK-0123456789ABCDEFGHIJKLMNOPQRST";
  for (auto _ : state) {
    std::string r =
        tarvo::streams::value_record(std::to_string(i++) + ".25", "sensor-topic",
                                     "ProducerId-abcdef", 1797241160171767181, key, kCommon);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueRecordLayoutOnly);

void BM_SubtopicRecordWithKey(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    std::string key = tarvo::core::GenerateRandomStringConsumer(tarvo::core::kIdLength);
    std::string r = tarvo::streams::subtopic_record(
        std::to_string(i++), "main-topic", tarvo::streams::stream_tag(5, "temp"),
        "ProducerId-abcdef", 1797241160171767181, key, kCommon);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubtopicRecordWithKey);

// A caller text that needs cleaning and escaping (quotes, controls, non-ASCII).
void BM_ValueRecordHostileText(benchmark::State& state) {
  const std::string value = "temp \"outside\"\t\\x41 \xC3\xA9t\xC3\xA9 <ok> & done";
  const std::string key = "ZEK-0123456789ABCDEFGHIJKLMNOPQRST";
  for (auto _ : state) {
    std::string r = tarvo::streams::value_record(value, "sensor-topic", "ProducerId-abcdef",
                                                 1797241160171767181, key, kCommon);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueRecordHostileText);

// The array form with 100 rows.
void BM_ArrayRecord100Rows(benchmark::State& state) {
  std::vector<std::string> names, values;
  for (int i = 0; i < 100; i++) {
    names.push_back("sub" + std::to_string(i));
    values.push_back(std::to_string(i * 1.5));
  }
  const std::string key = "ZEK-0123456789ABCDEFGHIJKLMNOPQRST";
  for (auto _ : state) {
    std::string r =
        tarvo::streams::formatjsonforproducer(5, key, "id", "main-topic", names, values);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArrayRecord100Rows);

}  // namespace

BENCHMARK_MAIN();
