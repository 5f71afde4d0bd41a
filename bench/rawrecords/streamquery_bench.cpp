// The tasks of one stream query against the floor of parsing its window.
//
//   build/bench/rawrecords/streamquery_bench
//
// The window: 10,000 preprocessed records of 10 topic ids (temp and hum for
// each). BM_ParseWindow is the floor: reading the wrapper as every request
// does once. BM_IndexAndTasks indexes the parsed window and runs the 100
// filter-and-evaluate tasks of 10 conditions x 10 ids one after another (the
// CPU they cost, without the pool's parallelism). Target: at most 2 times
// the floor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "rawrecords/streamquery_conditions.hpp"
#include "rawrecords/streamquery_filter.hpp"
#include "streamquery_window.hpp"

using namespace tarvo;
using namespace tarvo::rawrecords;

namespace {

const std::string& window() {
  static const std::string w = [] {
    std::string reads;
    for (int i = 0; i < bench::kRecords; ++i) {
      if (i > 0) reads += ',';
      reads += bench::preprocessed_record("benchmain", i);
    }
    return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"benchmain\","
           "\"LastOffset\":0,\"TopicReads\":[" +
           reads + "]}}]}";
  }();
  return w;
}

void BM_ParseWindow(benchmark::State& state) {
  core::set_tarvodebug("0");
  for (auto _ : state) {
    auto doc = read_query_window("queryjsonformat", window());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * window().size()));
}
BENCHMARK(BM_ParseWindow)->Unit(benchmark::kMillisecond);

void BM_IndexAndTasks(benchmark::State& state) {
  core::set_tarvodebug("0");
  const json::Value parsed = *read_query_window("queryjsonformat", window());
  const std::vector<std::string> topics = {"temp", "hum"};
  const std::vector<std::string> where = {"n/a", "(dev"};
  const std::vector<std::string> conditions = common::split(bench::conditions(), ';');
  std::vector<std::string> keys;
  for (int id = 0; id < bench::kIds; ++id)
    for (const auto& t : topics) keys.push_back(stream_key(id, t));
  std::size_t matched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json::Value copy = parsed;
    state.ResumeTiming();
    const QueryWindow w(std::move(copy), keys, "Identifier", false);
    for (const std::string& c : conditions) {
      for (int id = 0; id < bench::kIds; ++id) {
        const auto kept = filter_records(w, {topics, id, where, false, false});
        if (!kept) continue;
        matched += evaluate_condition(kept->elements, c, id, "0").counts.size();
      }
    }
  }
  benchmark::DoNotOptimize(matched);
}
BENCHMARK(BM_IndexAndTasks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"index and 100 tasks / one parse of the window",
                                  "BM_IndexAndTasks", "BM_ParseWindow", "target: at most 2x"}});
}
