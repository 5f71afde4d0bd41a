// The dataset builders against the floor of one plain pass over the window.
//
//   build/bench/training/training_dataset_bench
//
// The window: 10,000 value records spread over 3 or 20 variables (plain
// records), or 10,000 array-form records with one row per variable. The plain
// pass reads the window leniently, encodes it again, walks it once collecting
// "hyperprediction" per "Topic" into vectors and writes them with "%.6f"
// (for array-form windows: collects each row's value text per "Topic").
// Target: each builder at most 1.5 times the plain pass at 20 variables.
// BM_ArrayBuilderAgainstPlainPass runs the array-form builder and its plain
// pass interleaved, checks that the dataset holds the same values and prints
// both, the ratio and the load.
//
// Beside the times (CPU) and MB/s, each benchmark reports what one call
// allocates, from one extra call after the timed ones (the counting stays out
// of the timed loop): "allocs" (operator new calls), "alloc_MB" (bytes asked
// for) and "peak_MB" (the most heap held at once by the call, above what was
// held when it started).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "../loadavg.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"

using namespace tarvo;

namespace {

// Heap accounting of the counting call; off while timing.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_allocs{0};
std::atomic<std::int64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t n, std::size_t align) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                       std::memory_order_relaxed) +
                      static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

struct HeapUse {
  std::int64_t allocs = 0;
  std::int64_t bytes = 0;
  std::int64_t peak = 0;
};

// One call of fn with the heap counted. Memory freed during the call that was
// taken before it counts as a negative live amount, so the peak is measured
// from the start of the call.
template <class Fn>
HeapUse heap_use(Fn&& fn) {
  g_allocs = 0;
  g_bytes = 0;
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  fn();
  g_counting = false;
  return {g_allocs.load(), g_bytes.load(), g_peak.load()};
}

void report_heap(benchmark::State& state, const HeapUse& h) {
  state.counters["allocs"] = static_cast<double>(h.allocs);
  state.counters["alloc_MB"] = static_cast<double>(h.bytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(h.peak) / 1e6;
}

constexpr int kRecords = 10000;

std::string name_of(int v) {
  return "topicid7_v" + std::to_string(v);
}

std::string names_after_first(int vars) {
  std::string out;
  for (int v = 1; v < vars; ++v) out += (v > 1 ? "," : "") + name_of(v);
  return out;
}

std::string plain_window(int vars) {
  std::string reads;
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) reads += ',';
    reads += "{\"Identifier\":\"dev\",\"Topic\":\"" + name_of(i % vars) +
             "\",\"hyperprediction\":\"" + std::to_string(20 + (i * 37 % 1000) / 10.0) +
             "\",\"TimeStamp\":\"2024-03-05 10:00:00\"}";
  }
  return "{\"TopicReads\":{\"topicid7_Dataset_-1_-1\":[{\"StreamTopicDetails\":{\"TopicReads\":[" +
         reads + "]}}]}}";
}

std::string array_window(int vars) {
  std::string reads;
  for (int i = 0; i < kRecords / vars; ++i) {
    if (i > 0) reads += ',';
    reads += "{\"Identifier\":\"rec\",\"Row\":[";
    for (int v = 0; v < vars; ++v) {
      reads += (v ? "," : "");
      reads += "{\"Identifier\":\"r\",\"Topic\":\"" + name_of(v) +
               "\",\"hyperprediction\":" + std::to_string(20 + ((i + v) * 37 % 1000) / 10.0) + "}";
    }
    reads += "]}";
  }
  return "{\"TopicReads\":{\"topicid7_Dataset_-1_-1\":[{\"StreamTopicDetails\":{\"TopicReads\":[" +
         reads + "]}}]}}";
}

void plain_pass(const std::string& text) {
  auto doc = json::parse_lenient(text);
  auto encoded = json::write(*doc);
  benchmark::DoNotOptimize(encoded);
  std::map<std::string, std::vector<double>> by_topic;
  for (const auto& member : doc->at("TopicReads")) {
    for (const auto& element : member) {
      for (const auto& rec : element.at("StreamTopicDetails").at("TopicReads")) {
        const auto& hp = rec.at("hyperprediction");
        by_topic[rec.at("Topic").get<std::string>()].push_back(
            hp.is_string() ? std::stod(hp.get<std::string>()) : hp.get<double>());
      }
    }
  }
  std::string out;
  char buf[64];
  for (const auto& [topic, values] : by_topic) {
    for (double v : values) {
      const int n = std::snprintf(buf, sizeof buf, "%.6f,", v);
      out.append(buf, n);
    }
  }
  benchmark::DoNotOptimize(out);
}

training::TrainingRequest request(std::string window, int vars) {
  training::TrainingRequest r;
  r.myjson = std::move(window);
  r.dependentvariable = name_of(0);
  r.independentvariables = names_after_first(vars);
  r.consumer = "c";
  r.producer = "p";
  r.hostport = "h";
  r.topicid = 7;
  return r;
}

void quiet() {
  core::set_tarvodebug("0");
}

void BM_PlainPass(benchmark::State& state) {
  quiet();
  const std::string w = plain_window(static_cast<int>(state.range(0)));
  for (auto _ : state) plain_pass(w);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size()));
  report_heap(state, heap_use([&] { plain_pass(w); }));
}

void BM_Training(benchmark::State& state) {
  quiet();
  const int vars = static_cast<int>(state.range(0));
  const auto r = request(plain_window(vars), vars);
  for (auto _ : state) {
    auto out = training::parsejsonfortraining(r);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.myjson.size()));
  report_heap(state,
              heap_use([&] { benchmark::DoNotOptimize(training::parsejsonfortraining(r)); }));
}

void BM_PlainPassArrayWindow(benchmark::State& state) {
  quiet();
  const std::string w = array_window(static_cast<int>(state.range(0)));
  auto pass = [&] {
    auto doc = json::parse_lenient(w);
    auto encoded = json::write(*doc);
    benchmark::DoNotOptimize(encoded);
    std::map<std::string, std::vector<std::string>> by_topic;
    for (const auto& member : doc->at("TopicReads")) {
      for (const auto& element : member) {
        for (const auto& rec : element.at("StreamTopicDetails").at("TopicReads")) {
          for (const auto& row : rec.at("Row")) {
            by_topic[row.at("Topic").get<std::string>()].push_back(
                json::write(row.at("hyperprediction")).value_or(""));
          }
        }
      }
    }
    benchmark::DoNotOptimize(by_topic);
  };
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size()));
  report_heap(state, heap_use(pass));
}

void BM_TrainingArray(benchmark::State& state) {
  quiet();
  const int vars = static_cast<int>(state.range(0));
  const auto r = request(array_window(vars), vars);
  for (auto _ : state) {
    auto out = training::parsejsonfortrainingarray(r);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.myjson.size()));
  report_heap(state,
              heap_use([&] { benchmark::DoNotOptimize(training::parsejsonfortrainingarray(r)); }));
}

// The plain pass over an array-form window, returning each variable's value
// texts in window order.
std::map<std::string, std::vector<std::string>> plain_array_pass(const std::string& w) {
  auto doc = json::parse_lenient(w);
  auto encoded = json::write(*doc);
  benchmark::DoNotOptimize(encoded);
  std::map<std::string, std::vector<std::string>> by_topic;
  for (const auto& member : doc->at("TopicReads")) {
    for (const auto& element : member) {
      for (const auto& rec : element.at("StreamTopicDetails").at("TopicReads")) {
        for (const auto& row : rec.at("Row")) {
          by_topic[row.at("Topic").get<std::string>()].push_back(
              json::write(row.at("hyperprediction")).value_or(""));
        }
      }
    }
  }
  return by_topic;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The array-form builder and the plain pass on the same 20-variable window,
// interleaved (thread CPU time, best of 15 rounds), with the check that every
// variable's "Values" in the dataset are the plain pass's texts in the same
// order. Prints both, the check, the ratio and the load.
void BM_ArrayBuilderAgainstPlainPass(benchmark::State& state) {
  quiet();
  constexpr int kVars = 20;
  const auto r = request(array_window(kVars), kVars);
  for (auto _ : state) {
    std::printf("array-form window: %d records x %d variables, %zu bytes; load before: %s\n",
                kRecords / kVars, kVars, r.myjson.size(), bench::loadavg().c_str());
    double builder_best = 1e300, plain_best = 1e300;
    std::string dataset;
    std::map<std::string, std::vector<std::string>> plain;
    for (int round = 0; round < 15; ++round) {
      double t = thread_cpu_seconds();
      auto out = training::parsejsonfortrainingarray(r);
      builder_best = std::min(builder_best, thread_cpu_seconds() - t);
      if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
      }
      dataset = std::move(out->dataset);
      t = thread_cpu_seconds();
      plain = plain_array_pass(r.myjson);
      plain_best = std::min(plain_best, thread_cpu_seconds() - t);
    }
    // Each variable's values in the dataset against the plain pass's texts.
    std::size_t compared = 0, differ = 0;
    const auto doc = json::parse(dataset);
    for (const auto& entry : doc->at("RowsAlignedData").at(0).at("TrainingData")) {
      const std::string name = entry.contains("Dependentvariable")
                                   ? entry.at("Dependentvariable").get<std::string>()
                                   : entry.at("Independentvariable").get<std::string>();
      std::vector<std::string> values;
      for (const auto& v : entry.at("Values")) values.push_back(json::write(v).value_or(""));
      ++compared;
      if (values != plain[name]) ++differ;
    }
    const bool equal = differ == 0 && compared == static_cast<std::size_t>(kVars);
    std::printf(
        "parsejsonfortrainingarray %.2f ms, plain pass %.2f ms (thread CPU time, best of 15 "
        "interleaved rounds); values equal: %s (%zu variables compared, %zu differ); builder / "
        "plain = %.2fx (target <= 1.5); load after: %s\n",
        builder_best * 1e3, plain_best * 1e3, equal ? "yes" : "NO", compared, differ,
        builder_best / plain_best, bench::loadavg().c_str());
    if (!equal) state.SkipWithError("the two sides differ");
  }
}

void BM_PeerGroup(benchmark::State& state) {
  quiet();
  const int vars = static_cast<int>(state.range(0));
  const std::string w = plain_window(vars);
  const std::string names = name_of(0) + "," + names_after_first(vars);
  auto call = [&] { return training::parsejsonforanomaly(w, names, "c", "p", "h", "k"); };
  for (auto _ : state) {
    auto out = call();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size()));
  report_heap(state, heap_use([&] { benchmark::DoNotOptimize(call()); }));
}

}  // namespace

BENCHMARK(BM_ArrayBuilderAgainstPlainPass)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainPass)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Training)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerGroup)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPassArrayWindow)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrainingArray)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Every allocation of the process goes through the counting pair above.
void* operator new(std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
