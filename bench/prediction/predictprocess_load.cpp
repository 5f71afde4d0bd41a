// /tarvokolppredictprocess end to end beside the schedule its fan-out keeps,
// in one run, on cluster S:
//
//   eval "$(scripts/services.sh env)"; build/bench/prediction/predictprocess_load
//
// 20 model-info files with the same field names, 50 rows of two variables on
// the main topic, the engine stand-in answering every call after 5 ms, the
// request over loopback HTTP with "max" (one combined record per row).
//
// BM_ScheduleBound: the schedule alone on this machine, as the fan-out is
// described: per row 20 waits of 10 ms, a call started after each, and the
// last call's 5 ms answer; 50 rows one after another. With exact sleeps it is
// 50 x (20 x 10 ms + 5 ms) = 10.25 s.
// BM_PredictProcess20x50: the whole request (window read, rows, 1,000 engine
// calls, 50 combined records produced). Its "x_bound" counter is its time
// over BM_ScheduleBound's; target at most 1.1.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "prediction/endpoints.hpp"
#include "prediction/model_details.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/load_window.hpp"
#include "support/read_topic.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kModels = 20;
constexpr int kRows = 50;
constexpr auto kStagger = std::chrono::milliseconds(10);
constexpr auto kEngineAnswer = std::chrono::milliseconds(5);

double g_bound_seconds = 0;

struct Setup {
  std::string main, out;
  test::KolpStandIn* kolp = nullptr;
  test::LoadServer* server = nullptr;
};

// The service, the stand-in, the models and the rows, once per run.
const Setup& setup() {
  static const Setup s = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarvo_predictprocess_load_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "algos");
    std::filesystem::create_directories(dir / "tarvologs");
    std::filesystem::current_path(dir);
    if (!test::start_load_service()) std::abort();
    // The call lines the request always prints would bury the figures.
    core::set_log_sink([](std::string_view) {});
    core::set_setting("MAXPREDICTIONROWS", "1000");
    Setup out;
    out.kolp = new test::KolpStandIn();
    out.kolp->set("/hyperpredict", {.delay = kEngineAnswer});
    for (int m = 1; m <= kModels; ++m) {
      const std::string key = "model_" + std::to_string(m);
      test::spit(dir / "algos" / prediction::model_info_file_name(m),
                 R"({"Algokey":")" + key +
                     R"(","Fieldnames":"topicid1_y,topicid1_temp,topicid1_flow",)"
                     R"("DependentVariable":"y","Algo":"linreg","HasConstantTerm":1})");
      out.kolp->set_prediction(key, (m * 37) % 23);
    }
    out.main = test::unique_prefix("ppload_main");
    out.out = test::unique_prefix("ppload_out");
    test::create_topic(out.main, 1);
    test::create_topic(out.out, 1);
    // Row i is the i-th temp and flow value.
    if (!test::produce_window(out.main, 2 * kRows, [](int i) {
          return std::string(R"({"Topic":"topicid9_)") + (i % 2 == 0 ? "temp" : "flow") +
                 R"(","hyperprediction":")" + std::to_string(10 + i / 2) + "\"}";
        }))
      std::abort();
    prediction::register_prediction_routes();
    out.server = new test::LoadServer();
    if (!out.server->bound()) std::abort();
    return out;
  }();
  return s;
}

void BM_ScheduleBound(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int row = 0; row < kRows; ++row) {
      for (int m = 0; m < kModels; ++m) std::this_thread::sleep_for(kStagger);
      std::this_thread::sleep_for(kEngineAnswer);
    }
    g_bound_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["seconds"] = g_bound_seconds;
}

void BM_PredictProcess20x50(benchmark::State& state) {
  const Setup& s = setup();
  httplib::Params p{{"tarvotoken", test::kLoadToken},
                    {"consumefrom", "c"},
                    {"produceto", s.out},
                    {"companyname", "acme"},
                    {"kolphost", test::KolpStandIn::kHost},
                    {"kolpport", std::to_string(s.kolp->port())},
                    {"pathtoalgos", "./algos"},
                    {"processtype", "max"},
                    {"maintopic", s.main},
                    {"streamstojoin", "temp,flow"},
                    {"maxrows", std::to_string(2 * kRows)}};
  double seconds = 0;
  for (auto _ : state) {
    const auto calls_before = s.kolp->received().size();
    const auto start = Clock::now();
    auto r = s.server->client().Post("/tarvokolppredictprocess", p);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || r->status != 200 || !r->body.empty()) state.SkipWithError("request failed");
    if (s.kolp->received().size() - calls_before != kModels * kRows)
      state.SkipWithError("not every model was asked for every row");
  }
  if (test::read_topic(s.out, kRows).size() != kRows) state.SkipWithError("records missing");
  state.counters["seconds"] = seconds;
  if (g_bound_seconds > 0) state.counters["x_bound"] = seconds / g_bound_seconds;
  // Against the bound with exact sleeps, which a loaded machine overshoots.
  state.counters["x_exact"] =
      seconds / (kRows * std::chrono::duration<double>(kModels * kStagger + kEngineAnswer).count());
}

BENCHMARK(BM_ScheduleBound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredictProcess20x50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
