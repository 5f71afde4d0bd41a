// In-process shaping of partition reads and the time-ordered trimming.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kafka/kafkaconsumer/message_shapes.hpp"

namespace {

using tarvo::kafka::ShapeContext;
using tarvo::kafka::ShapeMessage;

// For n = 10000 the step 7919 shares no factor with n, so the Unixtime offsets run 0, 7919, 5838,
// 3757 and so on, and each of 0 to 9999 comes up once. The time-ordered trimming thus gets
// unsorted input without equal times, the same on every run.
std::vector<std::string> values(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) {
    std::string v = R"({"hyperprediction":")" + std::to_string(i * 7 % 1000) +
                    R"(","Topic":"orders","Type":"External","ProducerId":"ProducerId-ABCDEFGHIJ",)"
                    R"("TimeStamp":"2024-05-01 13:45:07","Unixtime":)" +
                    std::to_string(1700000000000000000LL + (i * 7919) % n) +
                    R"(,"kafkakey":"ZEK-x"})";
    out.push_back(std::move(v));
  }
  return out;
}

ShapeContext ctx() {
  ShapeContext c;
  c.formattype = 0;
  c.topic = "orders";
  c.consumerid = "StreamConsumerpred3";
  c.generated = "2024-05-01T13:45:07.123+02:00";
  c.smainoffset = 10000;
  return c;
}

void BM_Shape10000(benchmark::State& state) {
  const auto vs = values(10000);
  const auto c = ctx();
  for (auto _ : state) {
    // A new string on each pass, so shaping starts from empty and the cost of growing the text to
    // 10000 messages is part of the time.
    std::string acc;
    for (std::size_t i = 0; i < vs.size(); i++)
      tarvo::kafka::shape_message(c, ShapeMessage{vs[i], static_cast<std::int64_t>(i), 0, true},
                                  acc);
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_Shape10000)->Unit(benchmark::kMillisecond);

void BM_SortJsonarray10000(benchmark::State& state) {
  const auto vs = values(10000);
  const auto c = ctx();
  // Shaped once ahead of the timed loop, so that only SortJsonarray is measured.
  std::string acc;
  for (std::size_t i = 0; i < vs.size(); i++)
    tarvo::kafka::shape_message(c, ShapeMessage{vs[i], static_cast<std::int64_t>(i), 0, true}, acc);
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::kafka::SortJsonarray(acc, 2000));
}
BENCHMARK(BM_SortJsonarray10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
