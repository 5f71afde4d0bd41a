// /producetotopicstream against what its parts cost on their own.
//
// Two topics of 1,000 value records each on cluster S, joined into one topic.
// One side: /producetotopicstream over HTTP on loopback (read both newest
// windows of 1,000 messages, write one message holding them). Other side, in
// the same run: /consumefromtopic of the same two windows over HTTP, plus one
// Startproducerfast of a message of the same size on the same producer.
// Target: at most 1.2x. Each side runs several times, alternating; the medians
// and their ratio are printed.
//
// Needs the test services (scripts/services.sh env).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/endpoints.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 1000;
constexpr int kRuns = 7;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::filesystem::create_directory("tarvologs");
  std::ofstream("admin.tok") << "ADMINTOKEN";
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", brokers);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_log_sink([](std::string_view) {});
  tarvo::kafka::make_startup_kafka_configs();
  if (!tarvo::kafka::open_startup_producers()) {
    std::fprintf(stderr, "cannot open the start-up producers\n");
    return 1;
  }

  // Two topics of value records.
  const std::string t1 = tarvo::test::unique_prefix("bj1"), t2 = tarvo::test::unique_prefix("bj2");
  for (const auto& t : {t1, t2}) {
    tarvo::test::create_topic(t, 1);
    std::vector<std::string> values;
    for (int i = 0; i < kMessages; i++)
      values.push_back(R"({"hyperprediction":")" + std::to_string(i * 0.5) + R"(","Topic":")" + t +
                       R"(","Type":"External","Identifier":"bench"})");
    tarvo::streams::testutil::produce(t, 0, values);
  }
  const std::string join = tarvo::test::unique_prefix("bjoin");
  const std::string plain = tarvo::test::unique_prefix("bjplain");
  tarvo::test::create_topic(plain, 1);

  tarvo::http::CounterStore store;
  tarvo::admin::register_admin_routes();
  tarvo::streams::register_streams_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });
  auto post = [&](const std::string& path, httplib::Params params, std::string* body) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(300, 0);
    params.emplace("tarvotoken", "ADMINTOKEN");
    params.emplace("enabletls", "0");
    const auto t = Clock::now();
    auto r = c.Post(path.c_str(), params);
    const double ms = ms_since(t);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s failed\n", path.c_str());
      std::exit(1);
    }
    if (body) *body = r->body;
    return ms;
  };
  std::string created;
  post("/createjointopicstreams",
       {{"topicname", join},
        {"topicstojoin", t1 + "," + t2},
        {"companyname", "c"},
        {"contactname", "n"},
        {"contactemail", "e"},
        {"description", "d"},
        {"location", "l"},
        {"replicationfactor", "1"},
        {"numpartitions", "1"}},
       &created);
  std::printf("join topic: %s\n", created.c_str());

  const std::string rows = std::to_string(kMessages - 1);  // maxrows + 1 per partition
  std::vector<double> joined, parts;
  std::string reply, window;
  for (int run = 0; run < kRuns; run++) {
    joined.push_back(
        post("/producetotopicstream", {{"topicname", join}, {"maxrows", rows}}, &reply));
    if (reply.find("\"Partition\":-1") != std::string::npos ||
        reply.find("ERROR") != std::string::npos) {
      std::fprintf(stderr, "snapshot failed: %s\n", reply.c_str());
      return 1;
    }
    // `partition` 0 (each topic has one): the handler then counts no
    // partitions of the list text, which names no topic; the same two
    // windows are read.
    double ms = post("/consumefromtopic",
                     {{"topic", t1 + "," + t2},
                      {"companyname", "c"},
                      {"topicid", "-999"},
                      {"partition", "0"},
                      {"rollbackoffsets", rows}},
                     &window);
    if (window.find(t1) == std::string::npos || window.find(t2) == std::string::npos) {
      std::fprintf(stderr, "the windows were not read: %s\n", window.substr(0, 200).c_str());
      return 1;
    }
    // The same size as the joined message: "[" + the windows + "]".
    const std::string message = "[" + window + "]";
    const auto t = Clock::now();
    auto sent = tarvo::kafka::Startproducerfast(tarvo::kafka::request_producer(0), plain, message,
                                                tarvo::core::GenerateRandomStringConsumer(30));
    ms += ms_since(t);
    if (sent.failed()) {
      std::fprintf(stderr, "plain send failed: %s\n", sent.error.c_str());
      return 1;
    }
    parts.push_back(ms);
    if (run == 0)
      std::printf("window bytes: %zu, joined reply: %s\n", window.size(), reply.c_str());
  }
  std::printf("/producetotopicstream, 2 x %d messages:          median %.1f ms\n", kMessages,
              median(joined));
  std::printf("/consumefromtopic of the windows + one send:      median %.1f ms\n", median(parts));
  std::printf("ratio: %.2f (target <= 1.2)\n", median(joined) / median(parts));
  server.stop();
  serving.join();
  tarvo::kafka::set_main_producers({});
  return 0;
}
