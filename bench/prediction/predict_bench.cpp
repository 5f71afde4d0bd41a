// Predictions against their floors. Needs the test services (cluster S):
//
//   eval "$(scripts/services.sh env)"; build/bench/prediction/prediction_bench
//
// BM_Predict200Rows: one prediction request as the handler runs it (the
// algorithm-key record read from Kafka, the 200-row window read and built,
// then per row the engine call to a loopback engine answering at once, the
// record built and produced with a sync send). BM_BareGet200 and
// BM_BareSend200: 200 bare libcurl GETs of the same URL on new handles, and
// 200 sync sends of the same record through the producers module. Target per
// row: at most 1.2 x (bare GET + bare send). BM_Predict200RowsReadsOnly is
// the same request with every engine call refused at once: the request's
// fixed part (two reads and the row build), so (BM_Predict200Rows -
// BM_Predict200RowsReadsOnly) / 200 is the per-row cost.
// BM_RowsFrom10000Records: rows built from a 10,000-record window text
// (5,000 values of each of two variables); "allocs" counts the allocations
// of one build. BM_Combine10000Rows / BM_PlainLoop10000Rows: 10,000 rows of
// 20 model records combined by max, min, median and avg, beside a plain loop
// over the same doubles (target: at most 3x); both go row by row, each row's
// four process types together. BM_CombineHotRow: the same calls over 8 rows
// that stay in cache, as a row's records are when its calls have just
// answered. BM_QueryEncoding20KB: the query of one call whose identifier is
// 20 KB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <new>
#include <thread>

#include "../loadavg.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "outbound/kolp/kolp.hpp"
#include "outbound/outbound_http.hpp"
#include "prediction/input_rows.hpp"
#include "prediction/predict.hpp"
#include "prediction/predictsend.hpp"
#include "prediction/process.hpp"
#include "support/fixtures.hpp"

// Allocations are counted by replacing the global operator new; the compiler
// sees the matching free() only through this replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

using namespace tarvo;

namespace {

constexpr int kRows = 200;

struct Engine {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Engine() {
    server.Get("/hyperpredict", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"Hyperprediction":12.5})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Engine() {
    server.stop();
    thread.join();
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

struct Topics {
  std::string keys, main, out;
};

// The cluster, the producers and the topics, once per run.
const Topics& setup() {
  static const Topics topics = [] {
    core::set_tarvodebug("0");
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tarvo_predict_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
    core::set_setting("ONPREM", "1");
    core::set_setting("MAXPREDICTIONROWS", "1000");
    kafka::make_startup_kafka_configs();
    if (!kafka::open_startup_producers()) std::abort();
    Topics t{test::unique_prefix("pbench_keys"), test::unique_prefix("pbench_main"),
             test::unique_prefix("pbench_out")};
    for (const auto& name : {t.keys, t.main, t.out}) test::create_topic(name, 1);
    const auto producer = kafka::request_producer(0);
    (void)kafka::Startproducerfast(
        producer, t.keys,
        R"({"Algokey":"StreamConsumer_topicid7_json","Topicid":7,"Algo":"linreg",)"
        R"("Fieldnames":"topicid7_y,topicid7_a,topicid7_b","DependentVariable":"topicid7_y"})",
        "k");
    for (int i = 0; i < kRows; ++i) {
      for (const char* v : {"a", "b"}) {
        (void)kafka::Startproducerfast(producer, t.main,
                                       std::string(R"({"Topic":"topicid7_)") + v +
                                           R"(","hyperprediction":")" + std::to_string(i) + "\"}",
                                       "k");
      }
    }
    return t;
  }();
  return topics;
}

training::KafkaCreateTrainingData request() {
  const auto& t = setup();
  training::KafkaCreateTrainingData r;
  r.consumefrom = t.keys;
  r.produceto = t.out;
  r.companyname = "acme";
  r.kolphost = "http://127.0.0.1";
  r.kolpport = engine().port;
  r.timeout = 120;
  r.partition = -1;
  r.topicid = 7;
  r.maxrows = 2 * kRows;
  r.maintopic = t.main;
  r.streamstojoin = "a,b";
  return r;
}

void BM_Predict200Rows(benchmark::State& state) {
  for (auto _ : state) {
    auto r = request();
    if (!prediction::run_prediction(r).empty()) state.SkipWithError("a call failed");
  }
}

// The same request with every engine call refused at once (port -1): the two
// reads and the row build, i.e. the request's fixed part.
void BM_Predict200RowsReadsOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto r = request();
    r.kolpport = -1;
    if (prediction::run_prediction(r).size() != kRows) state.SkipWithError("rows missing");
  }
}

std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

void BM_BareGet200(benchmark::State& state) {
  outbound::ensure_curl_global_init();
  prediction::PredictSend c;
  c.algokey = "StreamConsumer_topicid7_json";
  c.inputdata = "1,1";
  c.fieldnames = "topicid7_y,topicid7_a,topicid7_b";
  c.topicid = 7;
  outbound::kolp::KolpCall call{.kolphost = "http://127.0.0.1",
                                .kolpport = engine().port,
                                .path = outbound::kolp::KolpPath::hyperpredict,
                                .query = prediction::prediction_query(c),
                                .timeout = 120};
  const std::string url =
      outbound::kolp::call_url("http://127.0.0.1:" + std::to_string(engine().port), call);
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      CURL* h = curl_easy_init();
      std::string body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("GET failed");
      curl_easy_cleanup(h);
    }
  }
}

void BM_BareSend200(benchmark::State& state) {
  const auto& t = setup();
  const std::string record =
      R"({"Hyperprediction":12.5,"Unixtime":1797278591177559297,"ConsumeridKOLP":"",)"
      R"("Producerid":"","KOLPHOST":"http://127.0.0.1","KOLPPORT":40000,"Consumefrom":"keys",)"
      R"("Brokerhost":"127.0.0.1:9092","Brokerport":9092,)"
      R"("kafkakey":"ZEK-abcdefghijabcdefghijabcdefghij","DependentVariable":"topicid7_y"})";
  const auto producer = kafka::request_producer(0);
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      if (kafka::Startproducerfast(producer, t.out, record, "ZEK-abcdefghijabcdefghijabcdefghij")
              .failed())
        state.SkipWithError("send failed");
    }
  }
}

std::string window_of(int values_each) {
  std::string reads;
  for (const char* v : {"a", "b"}) {
    for (int i = 0; i < values_each; ++i) {
      if (!reads.empty()) reads += ',';
      reads += std::string(R"({"Topic":")") + v + R"(","hyperprediction":")" +
               std::to_string(i * 1.25) + R"(","Unixtime":1797278591177559297})";
    }
  }
  return R"([{"StreamTopicDetails":{"StreamTopic":"s","LastOffset":0,"TopicReads":[)" + reads +
         "]}}]";
}

void BM_RowsFrom10000Records(benchmark::State& state) {
  core::set_tarvodebug("0");
  const std::string w = window_of(5000);
  std::size_t allocs = 0;
  for (auto _ : state) {
    const auto before = g_allocs.load();
    auto rows = prediction::gethyperinputdata("y,a,b", w, 0);
    allocs = g_allocs.load() - before;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["window_MB"] = static_cast<double>(w.size()) / 1e6;
}

// One row's 20 records combined, for 10,000 rows, per process type, beside a
// plain loop over the same doubles (max, min, median by nth_element, mean).
std::vector<prediction::RowResults> rows_of_records() {
  std::vector<prediction::RowResults> rows;
  rows.reserve(10000);
  for (std::size_t r = 0; r < 10000; ++r) {
    std::vector<prediction::ModelRecord> records;
    for (int m = 1; m <= 20; ++m)
      records.push_back(
          {m,
           prediction::prediction_record(
               R"({"Hyperprediction":)" + std::to_string((r * 7 + m * 13) % 101) +
               R"(,"Unixtime":1797278591177559297,"kafkakey":"ZEK-x","DependentVariable":"y"})")});
    rows.push_back(prediction::ordered_results(std::move(records)));
  }
  return rows;
}

void BM_Combine10000Rows(benchmark::State& state) {
  core::set_tarvodebug("0");
  static const auto rows = rows_of_records();
  // Row by row, as the plain loop goes and as rows arrive.
  std::string out;
  for (auto _ : state) {
    for (const auto& row : rows)
      for (const std::string_view type : {"max", "min", "median", "avg"})
        benchmark::DoNotOptimize(prediction::combine_into(row, type, out));
  }
}

// The rows' records stay in cache: the cost of combining itself.
void BM_CombineHotRow(benchmark::State& state) {
  core::set_tarvodebug("0");
  static const auto rows = rows_of_records();
  std::string out;
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (const std::string_view type : {"max", "min", "median", "avg"})
        benchmark::DoNotOptimize(prediction::combine_into(rows[r % 8], type, out));
  }
}
void BM_PlainLoop10000Rows(benchmark::State& state) {
  std::vector<std::vector<double>> rows(10000, std::vector<double>(20));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int m = 0; m < 20; ++m) rows[r][m] = static_cast<double>((r * 7 + (m + 1) * 13) % 101);
  for (auto _ : state) {
    for (auto& row : rows) {
      benchmark::DoNotOptimize(*std::max_element(row.begin(), row.end()));
      benchmark::DoNotOptimize(*std::min_element(row.begin(), row.end()));
      auto copy = row;
      std::nth_element(copy.begin(), copy.begin() + 10, copy.end());
      benchmark::DoNotOptimize(copy[10]);
      double sum = 0;
      for (double x : row) sum += x;
      benchmark::DoNotOptimize(sum / 20);
    }
  }
}

// The two sides above in one loop, interleaved, with the check that they give
// the same answer: per row and type the combined record's chosen value (the
// "Hyperprediction" of the highest, lowest and middle record; "Calculated"
// of the mean) equals the plain loop's. Times are the thread's CPU time (on a
// shared machine wall time counts the other programs' turns too), best of
// the rounds. Prints both, the check, the ratio and the load.
void BM_CombineAgainstPlainLoop(benchmark::State& state) {
  core::set_tarvodebug("0");
  static const auto rows = rows_of_records();
  std::vector<std::vector<double>> plain(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) plain[r] = rows[r].values;
  const std::string_view types[] = {"max", "min", "median", "avg"};
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  for (auto _ : state) {
    std::printf("10,000 rows x 20 records x 4 types; load before: %s\n", bench::loadavg().c_str());
    // One answer per row and type: the chosen value's text, as "%.5f".
    std::vector<std::string> combined_answers, plain_answers;
    double combine_best = 1e300, plain_best = 1e300;
    for (int round = 0; round < 15; ++round) {
      const bool keep = round == 0;
      double t = cpu_now();
      // As a prediction worker combines its rows: into the one text it keeps.
      std::string out;
      for (const auto& row : rows) {
        for (const std::string_view type : types) {
          if (!prediction::combine_into(row, type, out)) out.clear();
          if (keep) combined_answers.push_back(out);
          benchmark::DoNotOptimize(out.data());
        }
      }
      combine_best = std::min(combine_best, cpu_now() - t);
      t = cpu_now();
      char text[64];
      for (auto& row : plain) {
        const double mx = *std::max_element(row.begin(), row.end());
        const double mn = *std::min_element(row.begin(), row.end());
        auto copy = row;
        std::nth_element(copy.begin(), copy.begin() + 10, copy.end());
        double sum = 0;
        for (double x : row) sum += x;
        benchmark::DoNotOptimize(mx);
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(copy[10]);
        benchmark::DoNotOptimize(sum);
        if (keep) {
          for (double v : {mx, mn, copy[10], sum / 20}) {
            std::snprintf(text, sizeof text, "%.5f", v);
            plain_answers.emplace_back(text);
          }
        }
      }
      plain_best = std::min(plain_best, cpu_now() - t);
    }
    // The combined side's answers read back from its records.
    std::size_t differ = 0;
    char text[64];
    for (std::size_t i = 0; i < combined_answers.size(); ++i) {
      const std::string& rec = combined_answers[i];
      std::string answer;
      if (i % 4 == 3) {
        const auto at = rec.find("\"Calculated\":");
        if (at != std::string::npos) answer = rec.substr(at + 13, rec.find(',', at) - at - 13);
      } else {
        std::snprintf(text, sizeof text, "%.5f",
                      prediction::prediction_record(rec).hyperprediction);
        answer = text;
      }
      if (answer != plain_answers[i]) ++differ;
    }
    std::printf(
        "combine_predictions %.2f ms, plain loop %.2f ms (thread CPU time, best of 15 interleaved "
        "rounds); answers equal: %s (%zu of %zu differ); combine / plain = %.2fx (target <= 3); "
        "load "
        "after: %s\n",
        combine_best * 1e3, plain_best * 1e3, differ == 0 ? "yes" : "NO", differ,
        combined_answers.size(), combine_best / plain_best, bench::loadavg().c_str());
    if (differ != 0) state.SkipWithError("the two sides differ");
  }
}

// The query of one engine call whose identifier is 20 KB.
void BM_QueryEncoding20KB(benchmark::State& state) {
  prediction::PredictSend c;
  c.algokey = "StreamConsumer_topicid7_json";
  c.inputdata = "1.5,2";
  c.identifier = std::string(20000, 'i');
  for (std::size_t i = 0; i < c.identifier.size(); i += 7) c.identifier[i] = ' ';
  for (auto _ : state)
    benchmark::DoNotOptimize(outbound::form_encode(prediction::prediction_query(c)));
}

BENCHMARK(BM_CombineAgainstPlainLoop)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Combine10000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CombineHotRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop10000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryEncoding20KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Predict200Rows)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Predict200RowsReadsOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareGet200)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareSend200)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RowsFrom10000Records)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
