// Preprocessing against its floors on cluster S, in one run:
//   1. the raw type writing 10,000 records through the request producer,
//      against an in-process async send loop of the same records on the same
//      producer (records per second; target: at least 0.8 of the loop);
//   2. /preprocessproducetotopicstream with topic id -1 over a window of
//      10,000 value records (about 200 bytes each) of 10 topic ids, against
//      /consumefromtopic of the same window (median time; target: at most
//      1.3 times the read).
//
//   eval "$(scripts/services.sh env)"; build/bench/preprocess/preprocess_load
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/gentoken/gentoken.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/endpoints.hpp"
#include "preprocess/kafka_sink.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/load_window.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;
using test::median;

namespace {

// Shared by both parts: the raw pass turns this many records into its window, and the endpoint
// part writes the same number to Kafka and asks for kRecords - 1 = 9999 in both requests, so
// changing it rescales the two comparisons together.
constexpr int kRecords = 10000;
constexpr int kIds = 10;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string value_record(const std::string& main, int i) {
  const double v = 20 + (i * 37 % 1000) / 10.0;
  return "{\"hyperprediction\":\"" + std::to_string(v) + "\",\"Maintopic\":\"" + main +
         "\",\"Topic\":\"topicid" + std::to_string(i % kIds) +
         "_temp\",\"Type\":\"External\",\"ProducerId\":\"ProducerId-bench\",\"TimeStamp\":"
         "\"2024-03-05 10:00:00\",\"Unixtime\":" +
         std::to_string(1709632800000000000LL + i * 1000000LL) +
         ",\"kafkakey\":\"ZEK-0123456789abcdefghij0123456789\",\"Identifier\":\"dev\"}";
}

}  // namespace

int main() {
  test::TempDir dir;
  // Entered before the service starts, so files opened by relative path land in the temporary
  // directory. Declared after dir, it is destroyed first on an early return, which restores the
  // working directory before dir goes.
  test::ScopedCwd cwd(dir.path());
  if (!test::start_load_service()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }

  // ---- 1. raw records against an async send loop ----
  const std::string raw_out = test::unique_prefix("ppbenchraw");
  test::create_topic(raw_out, 3);
  std::string window =
      "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"w\","
      "\"LastOffset\":0,\"TopicReads\":[";
  for (int i = 0; i < kRecords; ++i) {
    if (i) window += ',';
    // Whole-topic records: "Topic" is the topic itself.
    std::string r = value_record("w", i);
    // Swaps the whole member from its opening quote to the closing one: the + 6 is the length of
    // _temp" with its quote, so "Topic":"topicid7_temp" becomes "Topic":"w". The search text
    // starts with a quote and a capital T, so it cannot match inside "Maintopic".
    const std::size_t at = r.find("\"Topic\":\"topicid");
    r.replace(at, r.find("_temp\"", at) + 6 - at, "\"Topic\":\"w\"");
    window += r;
  }
  // Closes, in order, TopicReads, StreamTopicDetails, the single element, the Preprocessdata array
  // and the root object opened above.
  window += "]}}]}";
  preprocess::PassRequest pass;
  pass.jsonbuf = window;
  pass.topics = {"w"};
  pass.preprocess = {"raw"};
  pass.TARVODEBUG = "0";
  pass.maintopic = "w";
  pass.preprocesstopic = raw_out;
  const preprocess::RecordEnv env = preprocess::RecordEnv::system();

  // The records the raw pass writes, for the loop to send.
  struct Capture : preprocess::RecordSink {
    std::vector<Keyed> records;
    // Keeps topic, record and key in the order the pass produced them and answers at once with a
    // fixed result, so the pass runs through without touching the producer. The vector is filled
    // by one pass and then stays unchanged, which lets the send loop and the raw writes use
    // identical input.
    preprocess::SinkResult send(const std::string& t, const std::string& r,
                                const std::string& k) override {
      records.push_back({t, r, k});
      return {"", "0", "0"};
    }
    void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                    std::int64_t) override {}
  } capture;
  {
    // Times parsing and record building without any sending, which helps to tell how much of the
    // whole-pass figure further down is not producer work.
    const auto start = Clock::now();
    preprocess::run_pass(pass, capture, env);
    std::printf("raw pass building its records only: %.1f ms\n", seconds_since(start) * 1000);
  }
  const kafka::ProducerPtr producer = kafka::request_producer(0);
  // Sends the captured records without waiting for each one and stops the clock when the last
  // callback has run. The callbacks hold references to m, cv, pending and failed on this frame, so
  // the lambda must not return before pending reaches zero. pending starts at the full count, not
  // at zero with an increment per send, because an early callback could otherwise end the wait
  // while records are still being queued.
  auto loop = [&] {
    std::mutex m;
    std::condition_variable cv;
    std::size_t pending = capture.records.size();
    int failed = 0;
    const auto start = Clock::now();
    for (const auto& k : capture.records) {
      producer->send_then({k.topic, k.key, k.record, -1}, [&](kafka::SendResult r) {
        // The lock is held across the notify as well, so the waiter cannot leave and destroy cv
        // while notify_all is still running on it.
        std::lock_guard g(m);
        if (r.failed()) ++failed;
        if (--pending == 0) cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pending == 0; });
    if (failed) std::printf("loop: %d failed sends\n", failed);
    return static_cast<double>(capture.records.size()) / seconds_since(start);
  };
  auto raw_pass = [&] {
    // The sink is made before the clock starts, so its setup stays out of the rate; raw_writes
    // does the same.
    const auto sink = preprocess::request_sink(0);
    const auto start = Clock::now();
    preprocess::run_pass(pass, *sink, env);
    return static_cast<double>(kRecords) / seconds_since(start);
  };
  // The raw type's writing: the records of a pass handed to its sink.
  auto raw_writes = [&] {
    const auto sink = preprocess::request_sink(0);
    const auto start = Clock::now();
    const auto results = sink->send_many(capture.records);
    const double s = seconds_since(start);
    const auto failed = std::count_if(results.begin(), results.end(),
                                      [](const preprocess::SinkResult& r) { return r.failed(); });
    if (failed) std::printf("raw writes: %ld failed\n", static_cast<long>(failed));
    return static_cast<double>(capture.records.size()) / s;
  };
  loop();  // warm-up: metadata, connections
  std::printf("raw records: %zu per pass\n", capture.records.size());
  std::printf("%-40s %12s %8s\n", "run", "records/s", "ratio");
  // Each round takes its own base just before the two raw runs, so a ratio compares neighbours in
  // time and not a figure from an earlier load. With a base of 100,000 and writes of 85,000
  // records per second the line shows 0.85, above the 0.8 target.
  for (int i = 0; i < 3; ++i) {
    const double base = loop();
    const double writes = raw_writes();
    const double whole = raw_pass();
    std::printf("%-40s %12.0f\n", "async send loop", base);
    std::printf("%-40s %12.0f %8.2f\n", "raw type writing its records", writes, writes / base);
    std::printf("%-40s %12.0f %8.2f\n", "raw type pass (window read included)", whole,
                whole / base);
  }

  // ---- 2. the endpoint against /consumefromtopic of the same window ----
  const std::string main_topic = test::unique_prefix("ppbenchmain");
  const std::string out = test::unique_prefix("ppbenchout");
  test::create_topic(main_topic, 1);
  test::create_topic(out, 1);
  if (!test::produce_window(main_topic, kRecords,
                            [&](int i) { return value_record(main_topic, i); })) {
    std::fprintf(stderr, "cannot write the window\n");
    return 1;
  }
  streams::register_streams_routes();
  preprocess::register_preprocess_routes();
  test::LoadServer server;
  if (!server.bound()) return 1;
  httplib::Client client = server.client();
  const std::string consume =
      "/consumefromtopic?topic=" + main_topic +
      "&companyname=bench&tarvotoken=bench-token&rollbackoffsets=" + std::to_string(kRecords - 1);
  const httplib::Params params{{"topicname", main_topic},
                               {"topicid", "-1"},
                               {"streamstojoin", "temp"},
                               {"preprocesslogic", "max"},
                               {"maxrows", std::to_string(kRecords - 1)},
                               {"preprocesstopic", out},
                               {"tarvotoken", "bench-token"}};
  std::vector<double> reads, preprocessing;
  std::size_t read_bytes = 0;
  // Read and preprocessing alternate over the same client, so drift in the machine's load reaches
  // both. With seven samples the median is the fourth smallest, which up to three slow rounds
  // cannot drag to their own level.
  for (int i = 0; i < 7; ++i) {
    auto t = Clock::now();
    auto r = client.Get(consume);
    reads.push_back(seconds_since(t) * 1000);
    if (r) read_bytes = r->body.size();
    t = Clock::now();
    auto p = client.Post("/preprocessproducetotopicstream", params);
    preprocessing.push_back(seconds_since(t) * 1000);
    // p is tested first because httplib gives an empty result when no reply arrived. A 200 with
    // text in its body also counts as a failure here, and the text is printed.
    if (!p || p->status != 200 || !p->body.empty()) {
      std::printf("preprocess request failed: %s\n", p ? p->body.c_str() : "no reply");
    }
  }
  std::printf("window: %d records, /consumefromtopic reply %zu bytes\n", kRecords, read_bytes);
  std::printf("/consumefromtopic median %.1f ms\n", median(reads));
  std::printf("/preprocessproducetotopicstream (topic id -1, %d ids) median %.1f ms, ratio %.2f\n",
              kIds, median(preprocessing), median(preprocessing) / median(reads));
  server.stop();
  kafka::set_main_producers({});
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the results must be
  // flushed by hand, or a redirected run could lose its buffered output.
  std::fflush(nullptr);
  std::_Exit(0);
}
