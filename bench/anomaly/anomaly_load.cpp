// /tarvoanomalytrain on the raw path against its floor on cluster S, in one
// run:
//   1. 50 calls over a topic of 1,000 value records on 4 partitions, the
//      engine stand-in answering at once: median and p95, against the anchor
//      doing the same I/O with tools (kcat reading the window the call reads,
//      kcat producing the dataset, curl calling the stand-in with the call's
//      query); target: median at most 1.5x the anchor;
//   2. one batch pass over 100 ids with BATCHTHREADS 8 (pauses injected to
//      zero) against 100 single calls / 8 (when the batch endpoint exists).
//
//   eval "$(scripts/services.sh env)"; build/bench/anomaly/anomaly_load
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/endpoints.hpp"
#include "core/batch_loop.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/kolp_standin.hpp"
#include "support/load_window.hpp"
#include "support/read_topic.hpp"
#include "training/batch.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPartitions = 4;
constexpr int kRecords = 1000;
constexpr int kCalls = 50;

using test::ms_since;
using test::quantile;

// One message of joined streams (a window element holding a temp and a
// pressure record), the form the raw path collects values from.
std::string record(int i) {
  auto value = [i](const char* topic, double v) {
    return "{\"hyperprediction\":" + std::to_string(v) + ",\"Topic\":\"" + topic +
           "\",\"Type\":\"External\",\"TimeStamp\":\"2024-03-05 10:00:00\",\"Identifier\":"
           "\"plant\"}";
  };
  return "[{\"StreamTopicDetails\":{\"StreamTopic\":\"joined\",\"LastOffset\":0,\"TopicReads\":[" +
         value("temp", 20 + (i * 37) % 100 / 10.0) + "," + value("pressure", 1 + i % 7) + "]}}]";
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// The batch loop's pauses injected to zero.
class NoPause : public core::BatchClock {
 public:
  void wait_for(std::chrono::milliseconds, const std::function<bool()>&) override {}
};

std::size_t engine_calls(const test::KolpStandIn& kolp) {
  return kolp.received().size();
}

// One pass of 100 ids with BATCHTHREADS 8 against 100 single calls / 8.
void batch_pass(test::LoadServer& server, const test::KolpStandIn& kolp,
                const std::string& main_topic) {
  httplib::Client client = server.client();
  constexpr int kIds = 100;
  std::ofstream("tarvo.env") << "BATCHTHREADS=8\n";
  NoPause clock;
  training::set_batch_clock(&clock);
  httplib::Params base{{"tarvotoken", test::kLoadToken},
                       {"companyname", "acme"},
                       {"maintopic", main_topic},
                       {"streamstoanalyse", "temp"},
                       {"kolphost", test::KolpStandIn::kHost},
                       {"kolpport", std::to_string(kolp.port())}};
  auto t = Clock::now();
  for (int id = 1; id <= kIds; ++id) {
    auto p = base;
    p.emplace("topicid", std::to_string(id));
    auto r = client.Post("/tarvoanomalytrain", p);
    if (!r || r->status != 200) std::printf("single call %d failed\n", id);
  }
  const double singles = ms_since(t);
  std::string ids;
  for (int id = 1; id <= kIds; ++id) ids += (id > 1 ? "," : "") + std::to_string(id);
  auto p = base;
  p.emplace("topicid", ids);
  const std::size_t before = engine_calls(kolp);
  t = Clock::now();
  std::thread loop([&] { (void)server.client().Post("/tarvoanomalytrainbatch", p); });
  while (engine_calls(kolp) < before + kIds)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double pass = ms_since(t);
  training::stop_batches();
  loop.join();
  training::set_batch_clock(nullptr);
  std::printf(
      "100 single calls %.0f ms (/8 = %.1f ms); one batch pass of 100 ids, BATCHTHREADS 8: "
      "%.0f ms, ratio %.2f\n",
      singles, singles / 8, pass, pass / (singles / 8));
}

}  // namespace

int main() {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  if (!test::start_load_service()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }
  core::set_setting("WRITETOTARVODB", "0");
  const std::string bootstrap = test::kafka_plain().bootstrap;
  const std::string from = test::unique_prefix("anomalybenchfrom");
  const std::string to = test::unique_prefix("anomalybenchto");
  const std::string anchor_to = test::unique_prefix("anomalybenchanchor");
  test::create_topic(from, kPartitions);
  test::create_topic(to, 1);
  test::create_topic(anchor_to, 1);
  for (int p = 0; p < kPartitions; ++p) {
    std::vector<std::string> part;
    for (int i = p; i < kRecords; i += kPartitions) part.push_back(record(i));
    if (streams::testutil::produce(from, p, part).size() != part.size()) {
      std::fprintf(stderr, "cannot write the window\n");
      return 1;
    }
  }

  test::KolpStandIn kolp;
  kolp.set("/tarvoanomalytrainkolp", {.body = "{\"Peergroups\":[[1,2],[3]]}"});
  anomaly::register_peergroup_routes();
  test::LoadServer server;
  if (!server.bound()) return 1;
  httplib::Client client = server.client();
  const httplib::Params params{{"tarvotoken", test::kLoadToken},
                               {"consumefrom", from},
                               {"produceto", to},
                               {"streamstoanalyse", "temp,pressure"},
                               {"consumerid", "ConsumerId-bench"},
                               {"producerid", "ProducerId-bench"},
                               {"companyname", "acme"},
                               {"kolphost", test::KolpStandIn::kHost},
                               {"kolpport", std::to_string(kolp.port())}};

  // The anchor's dataset and engine query: the ones the first call made.
  auto first = client.Post("/tarvoanomalytrain", params);
  if (!first || first->status != 200) {
    std::fprintf(stderr, "first call failed\n");
    return 1;
  }
  const auto sent = test::read_topic(to, 1);
  if (sent.empty()) {
    std::fprintf(stderr, "no dataset produced\n");
    return 1;
  }
  std::ofstream(dir.path() / "dataset.json") << sent[0].value;
  const std::string query = kolp.received().back().query;
  // The same window the call reads: the newest record of every partition.
  const std::string kcat_read =
      "kcat -C -q -e -b " + bootstrap + " -t " + from + " -o -1 > /dev/null";
  const std::string kcat_write = "kcat -P -q -b " + bootstrap + " -t " + anchor_to + " -k " +
                                 sent[0].key + " " + (dir.path() / "dataset.json").string();
  const std::string curl = "curl -s -o /dev/null -H 'Content-Type: application/json' '" +
                           std::string(test::KolpStandIn::kHost) + ":" +
                           std::to_string(kolp.port()) + "/tarvoanomalytrainkolp?" + query + "'";

  std::vector<double> calls, anchors;
  for (int i = 0; i < kCalls; ++i) {
    auto t = Clock::now();
    if (!run(kcat_read) || !run(kcat_write) || !run(curl)) std::printf("anchor step failed\n");
    anchors.push_back(ms_since(t));
    t = Clock::now();
    auto r = client.Post("/tarvoanomalytrain", params);
    calls.push_back(ms_since(t));
    if (!r || r->status != 200 || r->body.find("Peergroups") == std::string::npos)
      std::printf("call failed: %s\n", r ? r->body.c_str() : "no reply");
  }
  std::printf("window: %d records on %d partitions (the call reads the newest of each)\n", kRecords,
              kPartitions);
  std::printf("anchor (kcat read + kcat produce + curl) median %.1f ms, p95 %.1f ms\n",
              quantile(anchors, 0.5), quantile(anchors, 0.95));
  std::printf(
      "/tarvoanomalytrain median %.1f ms, p95 %.1f ms, median/anchor %.2f (target <= 1.5)\n",
      quantile(calls, 0.5), quantile(calls, 0.95), quantile(calls, 0.5) / quantile(anchors, 0.5));
  batch_pass(server, kolp, from);
  server.stop();
  return 0;
}
