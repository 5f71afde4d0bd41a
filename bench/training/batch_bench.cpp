// The training batch's schedule against its floors.
//
//   build/bench/training/training_batch_bench            (in process)
//   eval "$(scripts/services.sh env)"; build/bench/training/training_batch_bench --end-to-end
//
// Schedule: one pass of /tarvokolptrainingbatch over 1,000 ids with
// BATCHTHREADS 8, the pauses at zero and a handler that sleeps 1 ms, beside
// the ideal schedule (125 groups x 1 ms) both computed and measured here (125
// sleeps of 1 ms on one thread). Target: at most 1.2 times the ideal.
//
// End to end (cluster S, the engine stand-in answering in 500 ms): one pass
// over 8 ids with BATCHTHREADS 4 and the real 1 s start pauses, against the
// lower bound 8 x 1 s + 2 x one run's measured time (both groups of four are
// waited for). Target: at most 1.05 times the bound.
//
// Both report the peak thread count of the process during the pass (at most
// BATCHTHREADS plus a small constant above the idle count).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/batch_loop.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/process_threads.hpp"
#include "training/batch.hpp"
#include "training/endpoints.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "bench-batch-token";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class NoPause : public core::BatchClock {
 public:
  void wait_for(std::chrono::milliseconds, const std::function<bool()>&) override {}
};

class Discard : public http::ReplyStream {
 public:
  bool write(std::string_view) override { return true; }
};

// Samples the process's thread count until stopped; keeps the peak.
class PeakThreads {
 public:
  PeakThreads() {
    sampler_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        peak_ = std::max(peak_.load(), test::thread_count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  long stop() {
    sampler_.request_stop();
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;
};

http::Request batch_request(const std::string& form) {
  http::Request r;
  r.method = "POST";
  r.path = "/tarvokolptrainingbatch";
  r.body = form;
  r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

// One pass of the batch: every run goes through `run`, and the run that
// completes the pass takes a new generation, so the loop ends at the check
// right after it (the last group is waited for, as both passes here end on
// a full group). Returns the pass's milliseconds and the peak thread count.
std::pair<double, long> one_pass(const std::string& form, int ids, const http::Handler& run) {
  std::atomic<int> done{0};
  http::Handler counted = [&](http::CounterStore& cs, const http::Request& req,
                              http::Reply& reply) {
    run(cs, req, reply);
    if (++done == ids) training::INPREPROCESSTRAINING.take();
  };
  http::Reply reply;
  const long idle = test::thread_count();
  PeakThreads peak;
  const auto start = Clock::now();
  training::kolp_batch(training::batch_member(training::BatchKind::training), counted,
                       batch_request(form), reply);
  if (!reply.streamer) {
    std::fprintf(stderr, "batch refused: %s\n", reply.body.c_str());
    std::exit(1);
  }
  Discard out;
  reply.streamer(out);
  const double ms = ms_since(start);
  return {ms, peak.stop() - idle};
}

void schedule() {
  NoPause no_pause;
  training::set_batch_clock(&no_pause);
  std::ofstream("tarvo.env", std::ios::trunc) << "BATCHTHREADS=8\n";
  std::string ids;
  for (int i = 1; i <= 1000; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  const std::string form = std::string("tarvotoken=") + kToken + "&topicid=" + ids;
  const http::Handler sleeper = [](http::CounterStore&, const http::Request&, http::Reply&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<double> pass_ms, ideal_ms, thread_floor_ms;
  long peak = 0;
  for (int round = 0; round < 7; ++round) {
    const auto [ms, threads] = one_pass(form, 1000, sleeper);
    pass_ms.push_back(ms);
    peak = std::max(peak, threads);
    const auto t = Clock::now();
    for (int g = 0; g < 125; ++g) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ideal_ms.push_back(ms_since(t));
    // The same groups on fresh threads with nothing else: what starting and
    // joining eight threads per group costs on this machine right now.
    const auto f = Clock::now();
    for (int g = 0; g < 125; ++g) {
      std::vector<std::jthread> group;
      for (int k = 0; k < 8; ++k)
        group.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    thread_floor_ms.push_back(ms_since(f));
  }
  training::set_batch_clock(nullptr);
  const double p = median(pass_ms), i = median(ideal_ms);
  std::printf(
      "schedule, 1,000 ids, BATCHTHREADS 8, 1 ms runs (median of 7):\n"
      "  pass %.1f ms, ideal measured %.1f ms, ideal computed 125.0 ms\n"
      "  ratio to measured ideal %.2f (target <= 1.2), to computed %.2f\n"
      "  125 groups of 8 fresh threads sleeping 1 ms: %.1f ms (pass / that %.2f)\n"
      "  peak threads above idle %ld (BATCHTHREADS 8)\n",
      p, i, p / i, p / 125.0, median(thread_floor_ms), p / median(thread_floor_ms), peak);
}

int end_to_end() {
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
  core::set_setting("ONPREM", "1");
  kafka::make_startup_kafka_configs();
  if (!kafka::open_startup_producers()) {
    std::fprintf(stderr, "no producer on cluster S\n");
    return 1;
  }
  http::unbind_all_routes_for_testing();
  streams::register_streams_routes();
  http::CounterStore store;
  http::HttpServer server(store);
  http::ServeOptions options;
  options.host = "127.0.0.1";
  if (!server.bind(options)) return 1;
  std::jthread serving([&] { (void)server.serve(); });
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(60, 0);

  std::filesystem::create_directory("algos");
  test::KolpStandIn kolp(std::filesystem::current_path() / "algos");
  kolp.set("/tarvotraining", {.delay = std::chrono::milliseconds(500)});
  const std::string main_topic = test::unique_prefix("bench_batch_main");
  test::create_topic(main_topic, 1);
  for (int id = 1; id <= 8; ++id) {
    for (int i = 0; i < 8; ++i) {
      const std::string v = std::to_string(i * 1.5 + id) + "," + std::to_string(10 + i * i % 7) +
                            "," + std::to_string(-i * 2 + 3);
      auto r = client.Post("/producetotopic", httplib::Params{{"tarvotoken", kToken},
                                                              {"topic", main_topic},
                                                              {"producerid", "p"},
                                                              {"topicid", std::to_string(id)},
                                                              {"identifier", "line"},
                                                              {"subtopics", "y,a,b"},
                                                              {"externalprediction", v}});
      if (!r || r->status != 200 || !r->body.empty()) {
        std::fprintf(stderr, "produce failed: %s\n", r ? r->body.c_str() : "no reply");
        return 1;
      }
    }
  }
  core::set_setting("WRITETOTARVODB", "1");
  const std::string form = std::string("tarvotoken=") + kToken +
                           "&produceto=" + test::unique_prefix("bench_batch_models") +
                           "&companyname=acme&dependentvariable=y&independentvariables=a,b" +
                           "&kolphost=http://127.0.0.1&kolpport=" + std::to_string(kolp.port()) +
                           "&rollbackoffsets=192&maintopic=" + main_topic;

  // One run alone, as the batch makes it (the run's own query names the id).
  std::vector<double> run_ms;
  for (int k = 0; k < 3; ++k) {
    http::Request r = batch_request(form);
    r.path = "/tarvokolptraining";
    r.query = "topicidbatch=1";
    http::CounterStore cs;
    http::Reply reply;
    const auto t = Clock::now();
    training::tarvokolptraining(cs, r, reply);
    run_ms.push_back(ms_since(t));
    if (!reply.body.empty()) {
      std::fprintf(stderr, "run failed: %s\n", reply.body.c_str());
      return 1;
    }
  }
  const double run = median(run_ms);
  std::ofstream("tarvo.env", std::ios::trunc) << "BATCHTHREADS=4\n";
  const auto calls_before = kolp.received().size();
  const auto [pass, threads] =
      one_pass(form + "&topicid=1,2,3,4,5,6,7,8", 8, training::tarvokolptraining);
  const double bound = 8 * 1000.0 + 2 * run;
  std::printf(
      "end to end, 8 ids, BATCHTHREADS 4, engine answering in 500 ms:\n"
      "  one run %.1f ms (median of 3), pass %.1f ms, bound %.1f ms\n"
      "  ratio %.3f (target <= 1.05), engine calls %zu, peak threads above idle %ld\n",
      run, pass, bound, pass / bound, kolp.received().size() - calls_before, threads);
  server.stop();
  kafka::set_main_producers({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  core::set_tarvodebug((std::getenv("BENCH_DEBUG") ? "1" : "0"));
  core::set_setting("TARVODEBUG", (std::getenv("BENCH_DEBUG") ? "1" : "0"));
  std::ofstream("user.tok") << kToken;
  const bool e2e = argc > 1 && std::string(argv[1]) == "--end-to-end";
  if (!e2e) {
    schedule();
    return 0;
  }
  return end_to_end();
}
