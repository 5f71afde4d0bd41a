// /streamcorr against its floor on cluster S, in one run:
//   1. 50 calls over a topic of 20 streams x 100 preprocessed records (all
//      four types, per-pair messages on): median and p95 latency, against
//      the anchor = kcat reading the same window + the correlation core's
//      in-process time for the same series (target: median at most 1.5x);
//   2. the raw path: getalltopicsunprocessed over 10,000 records in each of
//      12 partition reads (records per second).
//
//   eval "$(scripts/services.sh env)"; build/bench/correlation/streamcorr_load
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "correlation/endpoints.hpp"
#include "correlation/pairloop.hpp"
#include "correlation/raw_series.hpp"
#include "correlation/result.hpp"
#include "correlation/series.hpp"
#include "correlation/streamcorr.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/load_window.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;
using test::ms_since;
using test::quantile;

namespace {

// These two sizes set the topic, the maxrows of the request and the in-memory window together: 20
// x 100 = 2,000 records, which gives 20 * 19 / 2 = 190 stream pairs.
constexpr int kStreams = 20;
constexpr int kPerStream = 100;

// The i * 37 term steps through all 100 residues before it repeats, because 37 and 100 share no
// factor, and s * 0.01 * i adds a slope that grows with the stream number. For s = 3, i = 4: 181 %
// 100 = 81, so v = 20 + 8.1 + 0.12 = 28.22. Unixtime advances by 1e9 per value while TimeStamp
// stays fixed, so only Unixtime tells the order within a stream.
std::string record(int s, int i) {
  const double v = 20 + ((i * 37 + s * 11) % 100) / 10.0 + s * 0.01 * i;
  return "{\"hyperprediction\":\"" + std::to_string(v) + "\",\"Topic\":\"topicid7_s" +
         std::to_string(s) +
         "\",\"Type\":\"External\",\"TimeStamp\":\"2024-03-05 10:00:00\","
         "\"Unixtime\":" +
         std::to_string(1709632800000000000LL + i * 1000000000LL) +
         ",\"kafkakey\":\"ZEK-bench\",\"Identifier\":\"s" + std::to_string(s) +
         "\",\"Preprocesstype\":\"avg\",\"Numberofmessages\":10}";
}

// Builds its whole window in memory and calls the core directly, so neither Kafka nor HTTP is part
// of this figure.
void raw_path() {
  constexpr int kParts = 12, kPerPart = 10000, kSubjects = 20;
  const char* codes[] = {"pulse", "temp", "steps", "spo2", "resp"};
  std::string w = "{ \"Preprocessdata\":[";
  for (int p = 0; p < kParts; ++p) {
    w += std::string(p ? "," : "") +
         "{\"StreamTopicDetails\":{\"StreamTopic\":\"raw\",\"LastOffset\":0,\"TopicReads\":[";
    for (int i = 0; i < kPerPart; ++i) {
      // n runs on across the partition reads. Since 5 divides 20, a subject keeps one code: n = 7
      // and n = 27 are both p7 with steps, with values 67 and 87. That makes 20 subject and code
      // combinations, not 100.
      const int n = p * kPerPart + i;
      w += std::string(i ? "," : "") + "{\"kind\":\"obs\",\"subject\":\"p" +
           std::to_string(n % kSubjects) + "\",\"code\":\"" + codes[n % 5] +
           "\",\"value\":" + std::to_string(60 + n % 40) +
           ",\"device\":\"dev\",\"when\":\"2024-03-01T10:00:00Z\",\"site\":\"north\"}";
    }
    w += "]}}";
  }
  w += "]}";
  correlation::RawSeriesCall call;
  call.myjson = w;
  call.jsoncriteria =
      "uid=subject,filter:kind=obs~subtopics=code~values=value~identifiers=device~datetime=when~"
      "joinidentifiers=site";
  call.streamstojoin = {""};
  // The clock starts once the text is complete, so building the 120,000 records is not counted.
  const auto t = Clock::now();
  const auto m = correlation::getalltopicsunprocessed(call);
  const double ms = ms_since(t);
  std::printf(
      "raw path: %d records (%d partition reads x %d), %zu series, %.0f ms, %.0f records/s\n",
      kParts * kPerPart, kParts, kPerPart, m ? m->size() : 0, ms, kParts * kPerPart / (ms / 1000));
}

}  // namespace

int main() {
  // Locals are destroyed in reverse order, so cwd goes before dir; keep dir declared first.
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  if (!test::start_load_service()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }

  const std::string main_topic = test::unique_prefix("corrbenchmain");
  const std::string out = test::unique_prefix("corrbenchout");
  const std::string pairs = test::unique_prefix("corrbenchpairs");
  // With one partition, Kafka keeps the records in the order they were written.
  for (const auto& t : {main_topic, out, pairs}) test::create_topic(t, 1);
  std::string streams;
  // Gives "s0,s1,...,s19", the same names that record() writes as Identifier.
  for (int s = 0; s < kStreams; ++s) streams += (s ? "," : "") + ("s" + std::to_string(s));
  // Record n is the (n / kStreams)th value of stream n % kStreams.
  if (!test::produce_window(main_topic, kStreams * kPerStream,
                            [](int n) { return record(n % kStreams, n / kStreams); })) {
    std::fprintf(stderr, "cannot write the window\n");
    return 1;
  }

  correlation::register_correlation_routes();
  test::LoadServer server;
  if (!server.bound()) return 1;
  httplib::Client client = server.client();
  const httplib::Params params{
      {"topicname", main_topic},    {"topicid", "7"},
      {"streamstojoin", streams},   {"maxrows", std::to_string(kStreams * kPerStream)},
      {"preprocesstopic", out},     {"writecorrstotopic", pairs},
      {"tarvotoken", "bench-token"}};

  // The anchor: kcat reading the window, and the core over the same series.
  const std::string kcat = "kcat -C -q -e -b " + test::kafka_plain().bootstrap + " -t " +
                           main_topic + " -o beginning > /dev/null";
  // Holds the same records as the topic, but grouped by stream instead of interleaved, so
  // core_pass needs no read.
  std::string window = "{ \"Preprocessdata\":[";
  for (int s = 0; s < kStreams; ++s) {
    window += std::string(s ? "," : "") +
              "{\"StreamTopicDetails\":{\"StreamTopic\":\"s\",\"LastOffset\":0,\"TopicReads\":[";
    for (int i = 0; i < kPerStream; ++i) window += (i ? "," : "") + record(s, i);
    window += "]}}";
  }
  window += "]}";
  // Times parsing the window, the pair loops and building the result, all in this process.
  auto core_pass = [&] {
    const auto t = Clock::now();
    auto series = correlation::getalltopics(window, "", "", streams, 7);
    correlation::StreamcorrRequest r;
    r.topicid = 7;
    r.topic = main_topic;
    const auto th = correlation::thresholds(0, 0);
    const auto state = correlation::run_pair_loops(*series, r, th);
    const auto res = correlation::build_result(state, r, th, {"t", 1, "k"});
    // Both arms add 0: the term reads res without changing the time.
    return ms_since(t) + (res ? 0 : 0);
  };

  // Where a call's time goes: the window read as /streamcorr asks for it,
  // and one send of a result-sized record.
  correlation::WindowAsk ask;
  // The fields repeat the request's parameters, and the plan is made once, outside the time
  // read_pass takes.
  ask.fn = "streamcorr";
  ask.topic = main_topic;
  ask.streamstojoin = streams;
  ask.topicid = 7;
  ask.maxrows = kStreams * kPerStream;
  const auto plan = correlation::plan_window_read(ask, test::kafka_plain().bootstrap);
  auto read_pass = [&] {
    const auto t = Clock::now();
    const auto w = streams::consumetopicstream(
        plan.offset, plan.topics, plan.cluster, plan.enabletls, plan.delay, plan.maxrows,
        plan.option, plan.topicid, plan.streams, {}, "preprocessproducetotopicstream");
    if (w.text.empty()) std::printf("empty window\n");
    return ms_since(t);
  };
  // A plain letter needs no JSON escaping, so the record stays close to 20,000 bytes.
  const std::string sized(20000, 'x');
  auto send_pass = [&] {
    const auto t = Clock::now();
    const auto r = kafka::Startproducerfast(kafka::request_producer(0), out,
                                            "{\"v\":\"" + sized + "\"}", "bench");
    if (!r.error.empty()) std::printf("send failed: %s\n", r.error.c_str());
    return ms_since(t);
  };

  std::vector<double> calls, kcats, cores, reads, sends;
  // Each round takes all five measurements in turn, so a change in machine load falls on the call
  // and its anchor alike.
  for (int i = 0; i < 50; ++i) {
    reads.push_back(read_pass());
    sends.push_back(send_pass());
    auto t = Clock::now();
    // The time includes starting the shell and kcat, not just the read.
    if (std::system(kcat.c_str()) != 0) std::printf("kcat failed\n");
    kcats.push_back(ms_since(t));
    cores.push_back(core_pass());
    t = Clock::now();
    auto r = client.Post("/streamcorr", params);
    calls.push_back(ms_since(t));
    // Success is status 200 with an empty body. The time is already stored, so a failed call is
    // reported but still counts in the quantiles.
    if (!r || r->status != 200 || !r->body.empty())
      std::printf("streamcorr failed: %s\n", r ? r->body.c_str() : "no reply");
  }
  // Lets pair tasks finish before the server stops and raw_path is timed.
  correlation::wait_pair_tasks_for_testing();
  // The sum of two medians, not the median of per-round sums: 30 ms and 10 ms give 40, and a call
  // median of 50 then prints 1.25. The reads and sends do not enter it.
  const double anchor = quantile(kcats, 0.5) + quantile(cores, 0.5);
  std::printf("window: %d streams x %d records\n", kStreams, kPerStream);
  std::printf("kcat read median %.1f ms, core median %.1f ms, anchor %.1f ms\n",
              quantile(kcats, 0.5), quantile(cores, 0.5), anchor);
  std::printf(
      "parts of a call: window read median %.1f ms (p95 %.1f), result send median %.1f ms\n",
      quantile(reads, 0.5), quantile(reads, 0.95), quantile(sends, 0.5));
  // The target is only printed; missing it does not change the exit code.
  std::printf("/streamcorr median %.1f ms, p95 %.1f ms, median/anchor %.2f (target <= 1.5)\n",
              quantile(calls, 0.5), quantile(calls, 0.95), quantile(calls, 0.5) / anchor);
  server.stop();
  raw_path();
  return 0;
}
