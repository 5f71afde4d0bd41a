// /writestreamtobrokers when the target refuses what it is sent, and healthy
// copies beside them: two builds side by side in one run, taking turns call
// by call (before, after, before, ...), each copying to cluster T of the
// test services.
//
// The cases:
//   refused-values-8, refused-values-60: 3 partitions of 20,000 values of
//     170 bytes, every 500th value of partition 0 of 3,000 bytes, to a
//     target topic made beforehand with max.message.bytes 2000, at send
//     bounds of 8 and 60 s;
//   refused-log-60: 24 partitions of 3,000 values of 100 bytes, partition
//     0's LOG topic made beforehand with max.message.bytes 100;
//   healthy-60: 3 partitions of 100,000 values of 100 bytes, nothing refused.
// For each call: the time to the answer (at most TARVO_BENCH_ANSWER_SECONDS,
// 180), whether it was whole, cut or unanswered, the values on the target
// (and how many of them twice), the partitions whose LOG and EXCEPTION
// records name every source offset, and the copy's rate.
//
// The before build is TARVO_BENCH_BEFORE (a tarvo binary); the after build
// is this tree's. TARVO_BENCH_RUNS sets the calls per build and case (2);
// TARVO_BENCH_CASES, a ","-list of case names, runs only those (the driver
// of the turns is copy_turns.hpp's).
// Needs the test services with cluster T.
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/streamwriter/streamwriter.hpp"
#include "copy_clusters.hpp"
#include "copy_turns.hpp"
#include "support/fixtures.hpp"
#include "support/load_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::bench::copy::client_of;
using tarvo::bench::copy::create_on_t;
using tarvo::bench::copy::produce;
namespace sw = tarvo::admin::streamwriter;

// The values of one partition of T, or the "FromOffset"s of its records.
std::vector<std::string> read_t(const std::string& topic, int partition) {
  rd_kafka_t* rk = client_of(tarvo::test::kafka_t_plain().bootstrap, RD_KAFKA_CONSUMER);
  std::vector<std::string> out;
  std::int64_t lo = 0, hi = 0;
  if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &lo, &hi, 10000) == 0 &&
      hi > lo) {
    rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(l, topic.c_str(), partition)->offset = lo;
    rd_kafka_assign(rk, l);
    rd_kafka_topic_partition_list_destroy(l);
    std::int64_t last = lo - 1;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (last < hi - 1 && Clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
      if (!m) continue;
      if (m->err == 0) {
        out.emplace_back(static_cast<const char*>(m->payload), m->len);
        last = m->offset;
      }
      rd_kafka_message_destroy(m);
    }
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

std::set<std::int64_t> offsets_of(const std::string& topic) {
  std::set<std::int64_t> out;
  for (const auto& r : read_t(topic, 0)) {
    auto doc = nlohmann::json::parse(r, nullptr, false);
    if (doc.is_object() && doc.contains("FromOffset"))
      out.insert(doc["FromOffset"].get<std::int64_t>());
  }
  return out;
}

struct Case {
  const char* name;
  int bound;
  int partitions;
  int values;
  std::size_t bytes;
  bool refuse_values = false;
  bool refuse_log = false;
};

}  // namespace

int main() {
  const auto settings = tarvo::bench::copy::Settings::read(180);
  if (!settings) return 2;
  const std::string from = tarvo::bench::copy::source_address();
  const std::string to = tarvo::bench::copy::target_address();
  const std::vector<Case> cases = {
      {"refused-values-8", 8, 3, 20000, 170, true},
      {"refused-values-60", 60, 3, 20000, 170, true},
      {"refused-log-60", 60, 24, 3000, 100, false, true},
      {"healthy-60", 60, 3, 100000, 100},
  };
  tarvo::bench::copy::Steps<Case> steps;
  steps.call = [&](const Case& c, const tarvo::bench::copy::Turn& turn) {
    // A fresh service for each call: one a hung call holds is not asked again.
    auto service = tarvo::test::service_of_build(
        turn.binary, "STREAMWRITERSENDSECONDS=" + std::to_string(c.bound) + "\n");
    const std::string topic = tarvo::test::unique_prefix("swbenchrefuse");
    tarvo::test::create_topic(topic, c.partitions);
    produce(topic, c.partitions, c.values, c.bytes, c.refuse_values ? 500 : 0);
    if (c.refuse_values) create_on_t(topic, c.partitions, "max.message.bytes", "2000");
    if (c.refuse_log) create_on_t(sw::log_topic(topic, 0, from, to), 1, "max.message.bytes", "100");
    const httplib::Params form = tarvo::bench::copy::form_of(topic, c.partitions, from, to);
    const auto started = Clock::now();
    auto r = service->client(settings->answer_seconds).Post("/writestreamtobrokers", form);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string reply = !r ? "unanswered" : r->body.empty() ? "whole" : "cut: " + r->body;
    // What the target holds: values (and those twice), and the partitions
    // whose LOG and EXCEPTION records name every source offset.
    std::size_t values = 0, twice = 0;
    int logged_whole = 0;
    for (int p = 0; p < c.partitions; p++) {
      std::set<std::string> seen;
      for (auto& v : read_t(topic, p)) {
        values++;
        if (!seen.insert(v).second) twice++;
      }
      auto logged = offsets_of(sw::log_topic(topic, p, from, to));
      for (auto o : offsets_of(sw::exception_topic(topic, p, from, to))) logged.insert(o);
      if (logged.size() == static_cast<std::size_t>(c.values)) logged_whole++;
    }
    std::printf(
        "%s, %s, run %d: %.1f s, %s; %zu values on the target (%zu twice), %d of %d "
        "partitions with a record of every offset, %.0f values/s\n",
        c.name, turn.build(), turn.run, took, reply.substr(0, 160).c_str(), values, twice,
        logged_whole, c.partitions, static_cast<double>(c.partitions) * c.values / took);
    // A call cut short says why in the service's own lines.
    if (reply != "whole") {
      const std::string out = service->process->out();
      std::size_t shown = 0;
      for (std::size_t at = 0; at < out.size() && shown < 12;) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if ((line.find("] ERROR [") != std::string::npos ||
             line.find("] WARN [") != std::string::npos) &&
            line.find("startmainstreamwrite") != std::string::npos) {
          std::printf("    %s\n", line.substr(0, 300).c_str());
          shown++;
        }
        at = end + 1;
      }
    }
    std::fflush(stdout);
    return tarvo::bench::copy::Figures{};
  };
  tarvo::bench::copy::run_in_turns(*settings, cases, steps);
  return 0;
}
