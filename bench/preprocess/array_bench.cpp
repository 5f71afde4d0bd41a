// The array form against plain value records, over the same 10,000 values.
//
//   build/bench/preprocess/array_bench
//
// BM_ValueRecords: parse the window of 10,000 value records of one tagged
// stream, take its lists and compute one statistic (the record built);
// BM_ArrayMessages: the same values as 10,000 array messages (one Row element
// each, as the produce endpoint writes one sub-topic). The target is the array form at most 1.5
// times the plain one.
#include <benchmark/benchmark.h>

#include <string>

#include "preprocess/array_window.hpp"
#include "preprocess/compute.hpp"

using namespace tarvo::preprocess;

namespace {

constexpr int kMessages = 10000;

RecordEnv env() {
  return {[] { return std::string("ZEK-0123456789abcdefghij0123456789"); },
          [] { return std::string("2024-03-05 10:00:00"); },
          [] { return std::int64_t{1709632800000000000}; }};
}

std::string value_window() {
  std::string reads;
  for (int i = 0; i < kMessages; ++i) {
    if (i) reads += ',';
    reads += "{\"hyperprediction\":\"" + std::to_string(20 + i % 100) +
             "\",\"Maintopic\":\"m\",\"Topic\":\"topicid3_temp\",\"Type\":\"External\","
             "\"TimeStamp\":\"2024-03-05 10:00:00\",\"Unixtime\":" +
             std::to_string(1709632800000000000LL + i * 1000000LL) + ",\"Identifier\":\"dev\"}";
  }
  return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"topicid3_temp\","
         "\"LastOffset\":0,\"TopicReads\":[" +
         reads + "]}}]}";
}

std::string array_window() {
  std::string reads;
  for (int i = 0; i < kMessages; ++i) {
    if (i) reads += ',';
    reads +=
        "{\"Maintopic\":\"m\",\"Topic\":\"_array_\",\"Topicid\":3,\"TimeStamp\":"
        "\"2024-03-05 10:00:00\",\"Unixtime\":" +
        std::to_string(1709632800000000000LL + i * 1000000LL) +
        ",\"Identifier\":\"dev\",\"Row\":[{\"hyperprediction\":\"" + std::to_string(20 + i % 100) +
        "\",\"Topic\":\"topicid3_temp\"}]}";
  }
  return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"topicid3_temp\","
         "\"LastOffset\":0,\"TopicReads\":[" +
         reads + "]}}]}";
}

ComputeRequest request() {
  ComputeRequest r;
  r.topic = "topicid3_temp";
  r.preprocesstype = "avg";
  r.maintopic = "m";
  r.topicid = 3;
  return r;
}

void BM_ValueRecords(benchmark::State& state) {
  const std::string w = value_window();
  const RecordEnv e = env();
  for (auto _ : state) {
    auto window = parse_window(w);
    const Computed c = compute_record(collect_lists(*window, "topicid3_temp"), request(), e);
    benchmark::DoNotOptimize(c.record.data());
  }
}
BENCHMARK(BM_ValueRecords)->Unit(benchmark::kMillisecond);

void BM_ArrayMessages(benchmark::State& state) {
  const std::string w = array_window();
  const RecordEnv e = env();
  for (auto _ : state) {
    const DopreprocessingResult out = preprocess_array_window(w, request(), "1", e);
    benchmark::DoNotOptimize(out.record.data());
  }
}
BENCHMARK(BM_ArrayMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
