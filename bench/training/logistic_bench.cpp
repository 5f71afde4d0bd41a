// formatforlogistic on 100,000 rows x 4 bounded variables, beside the same
// labelling, balancing and shuffle written with numpy (JSON text in, JSON
// text out), run from this program on the same dataset.
//
//   build/bench/training/training_logistic_bench
//
// Target: at most 1.0 times numpy's time. The numpy time is reported as the
// counter numpy_ms of BM_Logistic (0 when python3 or numpy is missing).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/logline.hpp"
#include "json/json.hpp"
#include "training/logistic.hpp"

using namespace tarvo;

namespace {

constexpr int kRows = 100000;
constexpr const char* kLogic = "t1=20,40:t2=-n,3.5:t3=0.2,n:t4=-5,5:classification_name=alarm";

std::string dataset() {
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::string out =
      "{\"RowsAlignedData\":[ {\"Consumerid\":\"StreamConsumer\",\"Topicid\":7,"
      "\"Producerid\":\"StreamProducer\",\"Hostport\":\"h:9092\",\"TrainingData\":["
      "{\"Dependentvariable\":\"__placeholder\",\"rows\":0,\"Values\":[]}";
  const double scale[] = {60, 7, 1, 20};
  const double shift[] = {0, 0, 0, -10};
  for (int v = 0; v < 4; ++v) {
    out += ",{\"Independentvariable\":\"topicid7_t" + std::to_string(v + 1) +
           "\",\"rows\":" + std::to_string(kRows) + ",\"Values\":[";
    for (int i = 0; i < kRows; ++i) {
      if (i) out += ',';
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6f", shift[v] + u(g) * scale[v]);
      out += buf;
    }
    out += "]}";
  }
  return out + "]}]}";
}

const std::string& the_dataset() {
  static const std::string d = dataset();
  return d;
}

double numpy_ms() {
  const auto file = std::filesystem::temp_directory_path() / "tarvo_logistic_bench.json";
  std::ofstream(file) << the_dataset();
  const std::string cmd = "/usr/bin/python3 " TARVO_BENCH_DIR "/logistic_numpy.py " +
                          file.string() + " '" + kLogic + "' 7 5 2>/dev/null";
  double ms = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ms) != 1) ms = 0;
    ::pclose(p);
  }
  std::filesystem::remove(file);
  return ms;
}

void BM_Logistic(benchmark::State& state) {
  core::set_tarvodebug("0");
  const std::string& d = the_dataset();
  const std::vector<std::string> names = {"t1", "t2", "t3", "t4"};
  for (auto _ : state) {
    auto out = training::formatforlogistic(d, kLogic, 7, "0", names);
    if (out.second != 1) state.SkipWithError("not labelled");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
  state.counters["numpy_ms"] = numpy_ms();
}

}  // namespace

BENCHMARK(BM_Logistic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
