// /streamquery with 10 conditions x 10 topic ids over a window of 10,000
// preprocessed records, against /consumefromtopic of the same window (the
// read every query pays). Median of 7 alternating runs; target: at most 1.3
// times the read.
//
//   eval "$(scripts/services.sh env)"; build/bench/rawrecords/streamquery_load
#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "rawrecords/endpoints.hpp"
#include "streamquery_window.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool produce_window(const std::string& topic) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) return false;
  for (int i = 0; i < bench::kRecords; ++i) {
    const std::string v = bench::preprocessed_record(topic, i);
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                             RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                             RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 10);
    }
  }
  const bool ok = rd_kafka_flush(rk, 60000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_destroy(rk);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  core::set_tarvodebug("0");
  core::set_setting("TARVODEBUG", "0");
  std::ofstream("user.tok") << "bench-token";
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
  core::set_setting("ONPREM", "1");
  kafka::make_startup_kafka_configs();
  if (!kafka::open_startup_producers()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }
  const std::string main_topic = test::unique_prefix("sqbenchmain");
  const std::string out = test::unique_prefix("sqbenchout");
  test::create_topic(main_topic, 1);
  test::create_topic(out, 1);
  if (!produce_window(main_topic)) {
    std::fprintf(stderr, "cannot write the window\n");
    return 1;
  }
  http::CounterStore store;
  streams::register_streams_routes();
  rawrecords::register_rawrecords_routes();
  http::HttpServer server(store);
  http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(300, 0);
  const std::string consume = "/consumefromtopic?topic=" + main_topic +
                              "&companyname=bench&tarvotoken=bench-token&rollbackoffsets=" +
                              std::to_string(bench::kRecords - 1);
  const httplib::Params params{{"topicname", main_topic},
                               {"topicid", "-1"},
                               {"streamstojoin", "temp,hum"},
                               {"wherecondition", "n/a,(dev"},
                               {"wheresearchkey", "Identifier"},
                               {"preprocessconditions", bench::conditions()},
                               {"maxrows", std::to_string(bench::kRecords - 1)},
                               {"preprocesstopic", out},
                               {"tarvotoken", "bench-token"}};
  std::vector<double> reads, queries;
  std::size_t read_bytes = 0;
  for (int i = 0; i < 7; ++i) {
    auto t = Clock::now();
    auto r = client.Get(consume);
    reads.push_back(ms_since(t));
    if (r) read_bytes = r->body.size();
    t = Clock::now();
    auto q = client.Post("/streamquery", params);
    queries.push_back(ms_since(t));
    if (!q || q->status != 200 || !q->body.empty())
      std::printf("stream query failed: %s\n", q ? q->body.c_str() : "no reply");
  }
  std::printf("window: %d records, /consumefromtopic reply %zu bytes\n", bench::kRecords,
              read_bytes);
  std::printf("/consumefromtopic median %.1f ms\n", median(reads));
  std::printf("/streamquery (10 conditions x %d ids, 100 records) median %.1f ms, ratio %.2f\n",
              bench::kIds, median(queries), median(queries) / median(reads));
  server.stop();
  serving.join();
  kafka::set_main_producers({});
  std::fflush(nullptr);
  std::_Exit(0);
}
