// One preprocessing pass against the floor of reading the window once.
//
//   build/bench/preprocess/preprocess_pass_bench
//
// The window: 10,000 value records of about 200 bytes over 10 tagged streams
// of topic id 7. BM_ParseAlone is the floor: json::parse of the window and
// nothing else. BM_PassAllStatistics computes every statistic of the type
// table (the rows of kind "statistic", listed by name when it starts) for all
// 10 streams in one pass (one record per statistic and stream built, none
// sent). BM_PassAgainstParse runs the two interleaved in one loop and prints
// both, the ratio and the load; the target is a pass at most 1.5 times the
// floor. BM_ParseAndReencode (parse and write again, what readers of windows
// start with) is shown for reference only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../loadavg.hpp"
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

// Keeps every record's bytes.
class KeepSink : public RecordSink {
 public:
  SinkResult send(const std::string&, const std::string& record, const std::string&) override {
    records.push_back(record);
    return {"", "0", "0"};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  std::vector<std::string> records;
};

std::uint64_t digest(const std::vector<std::string>& records) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the records, each ended by a 0 byte
  for (const std::string& r : records) {
    for (const unsigned char c : r) h = (h ^ c) * 1099511628211ULL;
    h *= 1099511628211ULL;
  }
  return h;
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

void BM_ParseAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = json::parse(window());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(window().size()));
}
BENCHMARK(BM_ParseAlone)->Unit(benchmark::kMillisecond);

void BM_ParseAndReencode(benchmark::State& state) {
  for (auto _ : state) {
    auto text = json::normalise_object(window());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(window().size()));
}
BENCHMARK(BM_ParseAndReencode)->Unit(benchmark::kMillisecond);

std::vector<std::string> statistic_names() {
  std::vector<std::string> out;
  for (const TypeRow& row : type_table())
    if (row.kind == RowKind::statistic) out.emplace_back(row.name);
  return out;
}

PassRequest all_statistics_pass() {
  PassRequest pass;
  pass.jsonbuf = window();
  pass.TARVODEBUG = "0";
  pass.topicid = 7;
  pass.maintopic = "benchmain";
  for (const std::string& name : statistic_names()) {
    for (int s = 0; s < kStreams; ++s) {
      pass.topics.push_back("stream" + std::to_string(s));
      pass.preprocess.push_back(name);
    }
  }
  return pass;
}

const RecordEnv& fixed_env() {
  static const RecordEnv env{[] { return std::string("ZEK-0123456789abcdefghij0123456789"); },
                             [] { return std::string("2024-03-05 10:00:00"); },
                             [] { return std::int64_t{1709632800000000000}; }};
  return env;
}

void BM_PassAllStatistics(benchmark::State& state) {
  const PassRequest pass = all_statistics_pass();
  const RecordEnv& env = fixed_env();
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
BENCHMARK(BM_PassAllStatistics)->Unit(benchmark::kMillisecond);

using tarvo::bench::loadavg;

// The records of one statistic alone over one stream, from lists read
// afresh from the window.
std::vector<std::string> alone(const std::string& name, int stream) {
  PassRequest one;
  one.jsonbuf = window();
  one.TARVODEBUG = "0";
  one.topicid = 7;
  one.maintopic = "benchmain";
  one.topics = {"stream" + std::to_string(stream)};
  one.preprocess = {name};
  KeepSink sink;
  run_pass(one, sink, fixed_env());
  return sink.records;
}

// The floor and the pass alternate in one loop, so both see the same load;
// the best round of each is compared.
void BM_PassAgainstParse(benchmark::State& state) {
  const PassRequest pass = all_statistics_pass();
  const auto names = statistic_names();
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : " ") + n;
  KeepSink together;
  run_pass(pass, together, fixed_env());
  std::vector<std::string> separately;
  for (const std::string& name : names)
    for (int s = 0; s < kStreams; ++s)
      for (std::string& r : alone(name, s)) separately.push_back(std::move(r));
  const bool same = together.records == separately;
  std::printf(
      "check: %zu records of the pass, %zu of the statistics one at a time, %s; records digest "
      "%016llx\n",
      together.records.size(), separately.size(), same ? "byte for byte equal" : "DIFFERENT",
      static_cast<unsigned long long>(digest(together.records)));
  if (!same) {
    state.SkipWithError("the pass's records differ from the statistics computed one at a time");
    return;
  }
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::printf("%zu statistics x %d streams = %zu records per pass: %s\nload before: %s\n",
                names.size(), kStreams, pass.topics.size(), listed.c_str(), loadavg().c_str());
    double parse_best = 1e300, pass_best = 1e300;
    for (int round = 0; round < 20; ++round) {
      auto t = Clock::now();
      auto doc = json::parse(window());
      benchmark::DoNotOptimize(doc);
      parse_best = std::min(parse_best, std::chrono::duration<double>(Clock::now() - t).count());
      NullSink sink;
      t = Clock::now();
      run_pass(pass, sink, fixed_env());
      pass_best = std::min(pass_best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    std::printf(
        "json::parse alone %.2f ms, pass %.2f ms (best of 20 interleaved rounds): pass "
        "/ parse = %.2fx (target <= 1.5); load after: %s\n",
        parse_best * 1e3, pass_best * 1e3, pass_best / parse_best, loadavg().c_str());
  }
}
BENCHMARK(BM_PassAgainstParse)->Iterations(1)->Unit(benchmark::kSecond);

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
