// /producetotopicbulk throughput against an in-process loop that sends the
// same records asynchronously on the same producer, on cluster S.
//
//   eval "$(scripts/services.sh env)"; build/bench/streams/bulk_produce_bench
//
// 10,000 values over 3 topics, partitionsize 10, 100 and 1,000, in one run.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "streams/produced_records.hpp"
#include "streams/producetotopicbulk.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

// Measures values per second two ways over the same topics and values: a direct loop on the
// producer, and one HTTP request holding all of them. The server runs in this process and is set
// up first, with its settings, producers, routes and bound port, before the serving thread starts.
// Topics, registry ids and value groups are kept in parallel vectors, and both sides rely on their
// shared index. Each bulk run is compared with a baseline taken just before it, so both see
// similar load.
int main() {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  core::set_tarvodebug("0");
  std::ofstream("user.tok") << "bench-token";
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
  core::set_setting("ONPREM", "1");
  kafka::make_startup_kafka_configs();
  if (!kafka::open_startup_producers()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }
  streams::register_streams_routes();
  http::CounterStore store;
  http::HttpServer server(store);
  http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });

  constexpr int kValues = 10000;
  std::vector<std::string> topics, ids;
  for (int i = 0; i < 3; ++i) {
    topics.push_back(test::unique_prefix("bulkbench"));
    test::create_topic(topics.back(), 3);
    ids.push_back(
        tarvodb::Opendb("tarvo.db", topics.back(), 51,
                        R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})")
            .text());
  }
  std::vector<std::vector<std::string>> groups(3);
  // Deals the values out in turn: 0.5, 3.5 and so on go to the first topic, 1.5 and 4.5 to the
  // second. With 10,000 values the groups hold 3334, 3333 and 3333.
  for (int v = 0; v < kValues; ++v) groups[v % 3].push_back(std::to_string(v) + ".5");
  std::string values;
  for (int g = 0; g < 3; ++g) {
    // Commas part the values of one topic and a tilde parts the topics, giving
    // 0.5,3.5,...~1.5,4.5,...~2.5,5.5,... in the order of the topics list.
    if (g) values += "~";
    for (std::size_t i = 0; i < groups[g].size(); ++i) values += (i ? "," : "") + groups[g][i];
  }

  // Baseline: the same records sent asynchronously from one loop.
  const kafka::ProducerPtr producer = kafka::request_producer(0);
  // Returns values per second, counted until the last send has reported back and not just until
  // the loop has queued them.
  auto baseline = [&] {
    std::mutex m;
    std::condition_variable cv;
    int pending = kValues, failed = 0;
    const std::string ts = streams::record_timestamp();
    const auto start = Clock::now();
    for (int g = 0; g < 3; ++g) {
      for (const auto& v : groups[g]) {
        kafka::PreparedMessage msg;
        msg.topic = topics[g];
        // The key is drawn before the value is built, because the record text takes it as well.
        msg.key = core::GenerateRandomStringConsumer(30);
        msg.value =
            streams::bulk_record(v, topics[g], ids[g], ts, streams::unix_nanos_now(), msg.key);
        // The callback holds references to the locals of this lambda, so baseline must not return
        // before all callbacks have run; the pending count sees to that.
        producer->send_then(msg, [&](kafka::SendResult r) {
          std::lock_guard g2(m);
          if (r.failed()) ++failed;
          // Failed sends count down too, otherwise the wait would never end. Notifying under the
          // lock keeps the waiter from returning, and destroying the condition variable, while it
          // is still in use here.
          if (--pending == 0) cv.notify_all();
        });
      }
    }
    std::unique_lock lock(m);
    // The predicate covers the case where the last callback ran before the wait began: with
    // pending already 0 it returns at once.
    cv.wait(lock, [&] { return pending == 0; });
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::printf("baseline: %d failed sends\n", failed);
    return kValues / s;
  };

  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(300, 0);
  auto bulk = [&](int partitionsize) {
    httplib::Params p{{"topic", topics[0] + "," + topics[1] + "," + topics[2]},
                      {"producerid", ids[0] + "," + ids[1] + "," + ids[2]},
                      {"externalprediction", values},
                      {"partitionsize", std::to_string(partitionsize)},
                      {"tarvotoken", "bench-token"}};
    const auto start = Clock::now();
    auto r = client.Post("/producetotopicbulk", p);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Success here is status 200 with an empty body; text in the body is treated as an error
    // message and printed, cut to 200 characters.
    if (!r || r->status != 200 || !r->body.empty()) {
      std::printf("bulk request failed: %s\n", r ? r->body.substr(0, 200).c_str() : "no reply");
    }
    return kValues / s;
  };

  baseline();  // warm-up: metadata, connections
  std::printf("%-28s %12s %8s\n", "run", "values/s", "ratio");
  for (int size : {10, 100, 1000}) {
    const double base = baseline();
    const double got = bulk(size);
    std::printf("%-28s %12.0f\n", "async loop (baseline)", base);
    // The ratio is bulk over baseline, so 0.50 means the endpoint moved half as many values a
    // second as the direct loop.
    std::printf("bulk partitionsize=%-9d %12.0f %8.2f\n", size, got, got / base);
  }
  server.stop();
  serving.join();
  kafka::set_main_producers({});
  // _Exit runs no destructors or exit handlers and need not flush stdio, so the buffered results
  // are written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}
