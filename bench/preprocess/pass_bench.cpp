// One preprocessing pass against the floor of reading the window once.
//
//   build/bench/preprocess/preprocess_pass_bench
//
// The window: 10,000 value records of about 200 bytes over 10 tagged streams
// of topic id 7. BM_ParseAndNormalise is the floor (parse the wrapper and
// encode it again); BM_Pass28Types computes the 28 statistics of the engine
// for all 10 streams in one pass (280 records built, none sent). The target
// is a pass at most 1.5 times the floor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/types/type.hpp"

using namespace tarvo;
using namespace tarvo::preprocess;

namespace {

constexpr int kRecords = 10000;
constexpr int kStreams = 10;

std::string make_window() {
  std::string reads;
  reads.reserve(kRecords * 210);
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) reads += ',';
    const int s = i % kStreams;
    const double v = 20 + (i * 37 % 1000) / 10.0;
    reads += "{\"hyperprediction\":\"" + std::to_string(v) + "\",\"Maintopic\":\"benchmain\"," +
             "\"Topic\":\"topicid7_stream" + std::to_string(s) +
             "\",\"Type\":\"External\",\"ProducerId\":\"ProducerId-bench\",\"TimeStamp\":"
             "\"2024-03-05 10:00:00\",\"Unixtime\":" +
             std::to_string(1709632800000000000LL + i * 1000000LL) +
             ",\"kafkakey\":\"ZEK-0123456789abcdefghij0123456789\",\"Identifier\":\"dev\"}";
  }
  return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"benchmain\","
         "\"LastOffset\":0,\"TopicReads\":[" +
         reads + "]}}]}";
}

const std::string& window() {
  static const std::string w = make_window();
  return w;
}

class NullSink : public RecordSink {
 public:
  SinkResult send(const std::string&, const std::string& record, const std::string&) override {
    bytes += record.size();
    return {"", "0", "0"};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  std::size_t bytes = 0;
};

void BM_ParseAndNormalise(benchmark::State& state) {
  for (auto _ : state) {
    auto text = json::normalise_object(window());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(window().size()));
}
BENCHMARK(BM_ParseAndNormalise)->Unit(benchmark::kMillisecond);

void BM_Pass28Types(benchmark::State& state) {
  PassRequest pass;
  pass.jsonbuf = window();
  pass.TARVODEBUG = "0";
  pass.topicid = 7;
  pass.maintopic = "benchmain";
  for (const TypeRow& row : type_table()) {
    if (row.kind != RowKind::statistic) continue;
    for (int s = 0; s < kStreams; ++s) {
      pass.topics.push_back("stream" + std::to_string(s));
      pass.preprocess.push_back(std::string(row.name));
    }
  }
  const RecordEnv env{[] { return std::string("ZEK-0123456789abcdefghij0123456789"); },
                      [] { return std::string("2024-03-05 10:00:00"); },
                      [] { return std::int64_t{1709632800000000000}; }};
  std::size_t records = 0;
  for (auto _ : state) {
    NullSink sink;
    run_pass(pass, sink, env);
    records = sink.bytes;
  }
  state.counters["types_x_streams"] = static_cast<double>(pass.topics.size());
  state.counters["record_bytes"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(window().size()));
}
BENCHMARK(BM_Pass28Types)->Unit(benchmark::kMillisecond);

// The raw type over one stream of the window: one record per number (1,000),
// keys from the system's random source.
void BM_RawPassRecordsOnly(benchmark::State& state) {
  PassRequest pass;
  pass.jsonbuf = window();
  pass.TARVODEBUG = "0";
  pass.topicid = 7;
  pass.maintopic = "benchmain";
  pass.topics = {"stream0"};
  pass.preprocess = {"raw"};
  const RecordEnv env = RecordEnv::system();
  for (auto _ : state) {
    NullSink sink;
    run_pass(pass, sink, env);
  }
}
BENCHMARK(BM_RawPassRecordsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
