// /createtrainingdata on a window of 10,000 joined-stream messages (each the
// window elements of streams y, a and b with five values) against
// consumetopicstreamtraining alone on the same window (the read every call
// pays). Both in process, median of 7 alternating runs; target: at most 1.3
// times the read.
//
//   eval "$(scripts/services.sh env)"; build/bench/training/training_createtrainingdata_load
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../loadavg.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/load_window.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/dataset.hpp"
#include "training/endpoints.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

using test::median;
using test::ms_since;

// The same number is used for the messages produced, the row limit of the direct read and the
// form's maxrows, so the two timed sides ask for the same window. Change it here only.
constexpr int kRecords = 10000;
// The string written to admin.tok and the tarvotoken sent in the form must be the same, so both
// come from this constant.
constexpr const char* kAdmin = "bench-admin-token";

// One stream's window element holding five values.
std::string element(const std::string& tag, int i) {
  std::string reads;
  for (int k = 0; k < 5; ++k) {
    reads += (k ? "," : "");
    // The value is quoted text whose whole and decimal parts cycle separately: i = 100, k = 1
    // gives 113 % 101 = 12 and 101 % 7 = 3, so "12.3". Values stay between 0.0 and 100.6.
    reads += R"({"Identifier":"unit-9","Topic":")" + tag + R"(","hyperprediction":")" +
             std::to_string((i + k * 13) % 101) + "." + std::to_string((i + k) % 7) +
             R"(","TimeStamp":"2026-01-02 03:04:05"})";
  }
  return R"({"StreamTopicDetails":{"StreamTopic":")" + tag + R"(","LastOffset":0,"TopicReads":[)" +
         reads + "]}}";
}

// Registers the topic and subscribes a consumer to it; the consumer id.
std::string consumer_for(const std::string& topic) {
  // Left open on purpose: the text stops inside the Algotopic string, and both calls below close
  // the quote and add their own last members.
  const std::string details =
      R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
      R"("Description":"d","Algotopic":")" +
      topic;
  (void)tarvodb::Opendb("tarvo.db", topic, 51,
                        details + R"(","Partitions":1,"Replicationfactor":1})");
  const std::string reply =
      tarvodb::Opendb("tarvo.db", "", 5, details + R"(","Producerid":"p"})").text();
  const auto start = reply.find("ConsumerId-");
  // Takes 45 characters, the 11 of "ConsumerId-" and the 34 after it, or fewer if the reply ends
  // sooner. An empty result means that no id was found, which main treats as a failed set-up.
  return start == std::string::npos ? "" : reply.substr(start, 45);
}

}  // namespace

// Fills a fresh topic once, then in each round times the read, the builder on that read and the
// endpoint, in that order. The builder's result is also the reference for checking the endpoint's
// reply.
int main() {
  test::TempDir dir;
  // The relative names used below (admin.tok, tarvologs, tarvo.db) depend on this directory
  // change, so it has to come before them. Being declared after dir, cwd is destroyed first.
  test::ScopedCwd cwd(dir.path());
  std::ofstream("admin.tok") << kAdmin;
  std::filesystem::create_directory("tarvologs");
  core::set_setting("WRITETOTARVODB", "1");
  const std::string cluster = test::kafka_plain().bootstrap;
  if (!test::start_load_service()) {
    std::fprintf(stderr, "no producer on cluster S\n");
    return 1;
  }
  const std::string source = test::unique_prefix("bench_ctd_src");
  const std::string sink = test::unique_prefix("bench_ctd_sink");
  test::create_topic(source, 1);
  // The endpoint produces to this topic. Its message limit is raised to 8,000,000 bytes, well
  // above Kafka's default of about 1 MB.
  test::create_topic(sink, 1, {{"max.message.bytes", "8000000"}});
  const std::string consumer = consumer_for(source);
  // One message is a JSON array of three stream elements. The factors 1, 3 and 5 keep the streams
  // apart: for i = 1 their first values are "1.1", "3.3" and "5.5".
  const bool produced = test::produce_window(source, kRecords, [](int i) {
    return "[" + element("topicid7_y", i) + "," + element("topicid7_a", i * 3) + "," +
           element("topicid7_b", i * 5) + "]";
  });
  if (consumer.empty() || !produced) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  // Variables, consumer and producer id must agree with the builder's inputs in the loop, because
  // the reply is compared with that dataset.
  const std::string form = std::string("tarvotoken=") + kAdmin + "&consumefrom=" + source +
                           "&produceto=" + sink +
                           "&dependentvariable=topicid7_y&independentvariables=topicid7_a," +
                           "topicid7_b&companyname=acme&consumerid=" + consumer +
                           "&producerid=ProducerId-p&maxrows=" + std::to_string(kRecords);
  std::vector<double> endpoint_ms, read_ms, build_ms;
  std::size_t reply_bytes = 0, read_bytes = 0, differ = 0;
  std::printf("load before: %s\n", bench::loadavg().c_str());
  // Eight rounds give seven timings, as round 0 is left out of the medians.
  for (int round = 0; round < 8; ++round) {
    auto t = Clock::now();
    const std::string read = streams::consumetopicstreamtraining(
        -1, source, cluster, consumer, 0, 100, kRecords, -1, kafka::kAllTopics);
    const double r = ms_since(t);
    read_bytes = read.size();
    // The dataset builder alone on that read, to show where the rest goes.
    training::TrainingRequest build;
    build.myjson = read;
    build.dependentvariable = "topicid7_y";
    build.independentvariables = "topicid7_a,topicid7_b";
    build.consumer = consumer;
    build.producer = "ProducerId-p";
    build.hostport = cluster;
    build.consumefrom = source;
    build.topicid = kafka::kAllTopics;
    build.partition = -1;
    t = Clock::now();
    auto built = training::parsejsonfortraining(build);
    const double b = ms_since(t);
    if (!built) return 1;

    // Request, store and reply are made anew in each round and before the clock starts, so
    // building them is not timed and the reply starts empty.
    http::Request req;
    req.method = "POST";
    req.path = "/createtrainingdata";
    req.body = form;
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    http::CounterStore cs;
    http::Reply reply;
    t = Clock::now();
    training::createtrainingdata(cs, req, reply);
    const double e = ms_since(t);
    reply_bytes = reply.body.size();
    if (reply.body.find("\"Createdon\"") == std::string::npos) {
      std::fprintf(stderr, "call failed: %.300s\n", reply.body.c_str());
      return 1;
    }
    // Both sides carry the same data: the reply is the dataset built from
    // the read, with the send's members after it.
    const auto tail = reply.body.find(",\"Createdon\"");
    // Cutting at the comma removes the object's closing brace as well, so one is added back:
    // {"a":1,"Createdon":...} becomes {"a":1} before the comparison.
    if (tail == std::string::npos || reply.body.substr(0, tail) + "}" != built->dataset) ++differ;
    // Skipped only after the comparison, so the warm-up round still counts in differ, hence "of 8
    // rounds" in the report.
    if (round == 0) continue;  // warm-up
    read_ms.push_back(r);
    endpoint_ms.push_back(e);
    build_ms.push_back(b);
  }
  const double e = median(endpoint_ms), r = median(read_ms);
  std::printf(
      "/createtrainingdata, %d joined-stream messages (median of 7):\n"
      "  endpoint %.1f ms (reply %zu bytes), consumetopicstreamtraining alone %.1f ms (%zu "
      "bytes)\n"
      "  reply holds the dataset built from the read: %s (%zu of 8 rounds differ)\n"
      "  ratio %.2f (target <= 1.3); the dataset builder alone on the read %.1f ms\n"
      "  load after: %s\n",
      kRecords, e, reply_bytes, r, read_bytes, differ == 0 ? "yes" : "NO", differ, e / r,
      median(build_ms), bench::loadavg().c_str());
  kafka::set_main_producers({});
  // The exit code reflects whether the data matched; a ratio above the target is only printed.
  return differ == 0 ? 0 : 1;
}
