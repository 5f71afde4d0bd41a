// Window-sized JSON work: normalising a window of 10,000 records (about
// 2 MB) against the document model's own parse+dump of the same text, and
// the Topic filter for 50 names over it.
//
//   build/bench/json/json_bench
//
// Compare "Normalise" with "ModelParseDump" (bytes_per_second): the layer's
// canonical round trip should be no slower than the plain one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/json.hpp"

namespace {

constexpr int kRecords = 10000;
constexpr int kNames = 50;

std::string name_of(int k) {
  return "topicid5_sensor" + std::to_string(k);
}

const std::string& window_text() {
  static const std::string text = [] {
    std::string reads;
    for (int i = 0; i < kRecords; ++i) {
      if (i) reads += ',';
      reads += R"({"Topic":")" + name_of(i % kNames) + R"(","hyperprediction":")" +
               std::to_string(20 + (i * 37) % 1000 / 10.0) + R"(","Identifier":"device-)" +
               std::to_string(i % 97) + R"(","Unixtime":)" +
               std::to_string(1709633229123456768LL + i * 1000003LL) +
               R"(,"TimeStamp":"2024-03-05T10:07:09.123+00:00","Offset":)" + std::to_string(i) +
               R"(,"Consumerid":"StreamConsumer","Partition":)" + std::to_string(i % 3) + "}";
    }
    return R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"sensors","LastOffset":0,"TopicReads":[)" +
           reads + "]}}]}";
  }();
  return text;
}

void Normalise(benchmark::State& state) {
  const std::string& text = window_text();
  for (auto _ : state) {
    auto out = tarvo::json::normalise(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["window_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(Normalise)->Unit(benchmark::kMillisecond);

void ModelParseDump(benchmark::State& state) {
  const std::string& text = window_text();
  for (auto _ : state) {
    auto out = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(ModelParseDump)->Unit(benchmark::kMillisecond);

void LenientNormalise(benchmark::State& state) {
  const std::string& text = window_text();
  for (auto _ : state) {
    auto out = tarvo::json::normalise_lenient(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(LenientNormalise)->Unit(benchmark::kMillisecond);

void Validate(benchmark::State& state) {
  const std::string& text = window_text();
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::json::is_valid(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(Validate)->Unit(benchmark::kMillisecond);

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int k = 0; k < kNames; ++k) out.push_back(name_of(k));
  return out;
}

// The values of 50 names with one scan of the window's records.
void Filter50OneScan(benchmark::State& state) {
  const tarvo::json::Value doc = *tarvo::json::parse(window_text());
  const auto wanted = names();
  const tarvo::json::Path reads =
      tarvo::json::Path::of("Preprocessdata.0.StreamTopicDetails.TopicReads");
  const tarvo::json::Path value = tarvo::json::Path().key("hyperprediction");
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    const auto groups = tarvo::json::select_equal(*get(doc, reads).value(),
                                                  tarvo::json::Path().key("Topic"), wanted);
    for (const auto& g : groups) {
      for (const auto* rec : g) {
        auto text = get(*rec, value).text();
        found += !text.empty();
        benchmark::DoNotOptimize(text);
      }
    }
  }
  state.counters["values"] = static_cast<double>(found);
}
BENCHMARK(Filter50OneScan)->Unit(benchmark::kMillisecond);

// The same through 50 separate "#(Topic==NAME)#.hyperprediction" queries,
// one pass per name, for comparison.
void Filter50PerNameQuery(benchmark::State& state) {
  const tarvo::json::Value doc = *tarvo::json::parse(window_text());
  const auto wanted = names();
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& name : wanted) {
      tarvo::json::Path p = tarvo::json::Path::of("Preprocessdata.0.StreamTopicDetails.TopicReads");
      p.all_where(tarvo::json::equals(tarvo::json::Path().key("Topic"), name))
          .key("hyperprediction");
      const auto texts = get(doc, p).texts();
      found += texts.size();
      benchmark::DoNotOptimize(texts);
    }
  }
  state.counters["values"] = static_cast<double>(found);
}
BENCHMARK(Filter50PerNameQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
