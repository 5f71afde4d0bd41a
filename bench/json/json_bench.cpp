// Window-sized JSON work: normalising a window of 10,000 records (about
// 2 MB) against the document model's own parse+dump of the same text, and
// the Topic filter for 50 names over it.
//
//   build/bench/json/json_bench
//
// Compare "Normalise" with "ModelParseDump" (bytes_per_second): the layer's
// canonical round trip should be no slower than the plain one.
// "AgainstModel" runs both interleaved in one loop, prints the load, checks
// that both give the same text (the window holds no text the two write
// differently: no floats, no characters the layer escapes and the model does
// not) and prints the ratio only when they do; otherwise it shows the first
// difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../loadavg.hpp"
#include "json/json.hpp"

namespace {

constexpr int kRecords = 10000;
constexpr int kNames = 50;

// Shared by window_text() and names(), so the names the filters ask for are spelled as those in
// the records.
std::string name_of(int k) {
  return "topicid5_sensor" + std::to_string(k);
}

// The text is built on the first call and kept in a static; later calls return the same string.
// The benchmarks call this before their timed loops, so building it is not measured.
const std::string& window_text() {
  static const std::string text = [] {
    std::string reads;
    for (int i = 0; i < kRecords; ++i) {
      if (i) reads += ',';
      // The prediction is written as a quoted string, so the window holds no JSON float: i=1 gives
      // 20 + 37/10.0, stored as "23.700000". Topics repeat every 50 records, which leaves 200
      // records per name.
      reads += R"({"Topic":")" + name_of(i % kNames) + R"(","hyperprediction":")" +
               std::to_string(20 + (i * 37) % 1000 / 10.0) + R"(","Identifier":"device-)" +
               std::to_string(i % 97) + R"(","Unixtime":)" +
               std::to_string(1709633229123456768LL + i * 1000003LL) +
               R"(,"TimeStamp":"2024-03-05T10:07:09.123+00:00","Offset":)" + std::to_string(i) +
               R"(,"Consumerid":"StreamConsumer","Partition":)" + std::to_string(i % 3) + "}";
    }
    // The blank after the first brace and the keys out of alphabetical order mean that nlohmann's
    // parse and dump() give back other bytes than they were given.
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
  // The rate counts input bytes, not the bytes of the normalised text, so it can be compared with
  // the other benchmarks over the same window.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["window_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(Normalise)->Unit(benchmark::kMillisecond);

using tarvo::bench::loadavg;

// Does its own timing inside a single benchmark iteration. Taking turns within each round exposes
// both sides to the same changes in load, and the best of the 20 rounds is kept as the one least
// disturbed.
void AgainstModel(benchmark::State& state) {
  const std::string& text = window_text();
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::printf("window %zu bytes, load before: %s\n", text.size(), loadavg().c_str());
    double ours_best = 1e300, model_best = 1e300;
    std::string ours, model;
    for (int round = 0; round < 20; ++round) {
      auto t = Clock::now();
      // A failed normalise becomes an empty string, which cannot equal the model's dump, so it
      // shows up as a mismatch below and not as a fast result.
      ours = tarvo::json::normalise(text).value_or("");
      ours_best = std::min(ours_best, std::chrono::duration<double>(Clock::now() - t).count());
      t = Clock::now();
      model = nlohmann::json::parse(text).dump();
      model_best = std::min(model_best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    // Megabytes of 1e6 bytes: a window of 2 MB done in 0.01 s prints as 200 MB/s.
    const double mb = static_cast<double>(text.size()) / 1e6;
    std::printf("normalise %.0f MB/s, model parse+dump %.0f MB/s (best of 20 interleaved)\n",
                mb / ours_best, mb / model_best);
    // The ratio is time over time, so a figure below 1 means normalise was the faster.
    if (ours == model) {
      std::printf("check: outputs equal (%zu bytes); normalise / model time %.2fx\n", ours.size(),
                  ours_best / model_best);
    } else {
      // The four-iterator mismatch stops at the end of the shorter text, so when one text is the
      // beginning of the other, the position is the shorter one's length.
      const auto at = static_cast<std::size_t>(
          std::mismatch(ours.begin(), ours.end(), model.begin(), model.end()).first - ours.begin());
      // Starts the excerpt 40 bytes before the difference: at=100 shows bytes 60 to 139. The test
      // for at < 40 keeps the unsigned subtraction from wrapping, and from never passes the end of
      // either text, as substr requires.
      const std::size_t from = at < 40 ? 0 : at - 40;
      std::printf("check: MISMATCH at byte %zu, no ratio\n  ours:  ...%s...\n  model: ...%s...\n",
                  at, ours.substr(from, 80).c_str(), model.substr(from, 80).c_str());
    }
    std::printf("load after: %s\n", loadavg().c_str());
  }
}
// One iteration, since the function repeats the work itself and prints its report once per
// iteration.
BENCHMARK(AgainstModel)->Iterations(1)->Unit(benchmark::kSecond);

// The baseline for Normalise: nlohmann builds its whole tree from the text and writes it out
// again.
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

// The window is well-formed JSON, so this gives the cost of the lenient entry point on input that
// needs no leniency.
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

// Yields only a verdict and no text; set beside Normalise, it shows how much of the time goes
// beyond checking.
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
  // Parsed once outside the loop, so the figures cover the selection and the reading of values but
  // not the parse.
  const tarvo::json::Value doc = *tarvo::json::parse(window_text());
  const auto wanted = names();
  const tarvo::json::Path reads =
      tarvo::json::Path::of("Preprocessdata.0.StreamTopicDetails.TopicReads");
  // Relative to a single record, unlike reads, which starts at the document's root.
  const tarvo::json::Path value = tarvo::json::Path().key("hyperprediction");
  std::size_t found = 0;
  for (auto _ : state) {
    // Reset in each iteration so that the counter reports one pass. With 50 names of 200 records
    // each, a full match gives 10000.
    found = 0;
    const auto groups = tarvo::json::select_equal(*get(doc, reads).value(),
                                                  tarvo::json::Path().key("Topic"), wanted);
    for (const auto& g : groups) {
      // The groups hold pointers to the records, not copies, so doc has to outlive them.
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
      // The path carries the name to match, so it is built anew for each name and its construction
      // is part of the measured time.
      tarvo::json::Path p = tarvo::json::Path::of("Preprocessdata.0.StreamTopicDetails.TopicReads");
      p.all_where(tarvo::json::equals(tarvo::json::Path().key("Topic"), name))
          .key("hyperprediction");
      const auto texts = get(doc, p).texts();
      // Adds up the values over the 50 queries; on this window a full match is again 10000, the
      // figure to compare with Filter50OneScan.
      found += texts.size();
      benchmark::DoNotOptimize(texts);
    }
  }
  state.counters["values"] = static_cast<double>(found);
}
BENCHMARK(Filter50PerNameQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
