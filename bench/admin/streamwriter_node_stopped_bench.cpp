// /writestreamtobrokers to a three-node target with one node stopped, two
// builds side by side in one run.
//
// A target cluster of three nodes of the bench's own (tests/support/
// local_kafka.sh); the call names node 1. For each call a fresh topic of 3
// partitions x 2,000 values on cluster S is copied with replication factor 3
// on the target; node 2 is stopped (SIGSTOP) as the call starts and let go
// after it answered, and the cluster is let settle before the next call.
// The builds take turns call by call (before, after, before, ...), at a send
// bound of 8 s and at the default 60 s. Then the case of every node frozen
// while the call creates its topics (bound 8 s), which must answer one bound
// after the freeze as before. For each call: the time to the answer and
// whether it was cut ("Copying stopped ..." or another error).
//
// The before build is TARVO_BENCH_BEFORE (a tarvo binary); the after build
// is this tree's. TARVO_BENCH_RUNS sets the calls per build and bound (3).
// Needs the test services (cluster S).
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/load_service.hpp"
#include "support/local_kafka.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 3;
constexpr int kValues = 2000;

void produce(const std::string& topic) {
  rd_kafka_t* rk = tarvo::test::client_on_s();
  for (int p = 0; p < kPartitions; p++)
    for (int i = 0; i < kValues; i++) {
      const std::string v =
          "v" + std::to_string(p) + "-" + std::to_string(i) + std::string(90, 'x');
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  rd_kafka_flush(rk, 60000);
  rd_kafka_destroy(rk);
}

std::string copy(const tarvo::test::LoadService& service, const std::string& to,
                 const std::string& topic) {
  const httplib::Params form = {{"tarvotoken", "ADMINTOKEN"},
                                {"enabletlsfrom", "0"},
                                {"enabletlsto", "0"},
                                {"brokercloudusernamepassfrom", ":"},
                                {"brokercloudusernamepassto", ":"},
                                {"brokerlistfrom", tarvo::test::kafka_plain().bootstrap},
                                {"brokerlistto", to},
                                {"topiclist", topic},
                                {"partitions", std::to_string(kPartitions)},
                                {"replicationfactorfrom", "3"}};
  auto r = service.client(900).Post("/writestreamtobrokers", form);
  return r ? std::to_string(r->status) + " " + r->body : std::string("<no reply>");
}

// A service of one build: the before build through TARVO_LOAD_BINARY.
std::unique_ptr<tarvo::test::LoadService> service_of(const char* before, const std::string& env) {
  if (before != nullptr)
    ::setenv("TARVO_LOAD_BINARY", before, 1);
  else
    ::unsetenv("TARVO_LOAD_BINARY");
  auto s = std::make_unique<tarvo::test::LoadService>(tarvo::test::TarvoLimits{}, env);
  ::unsetenv("TARVO_LOAD_BINARY");
  return s;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main() {
  const char* before = std::getenv("TARVO_BENCH_BEFORE");
  if (before == nullptr || *before == '\0') {
    std::fprintf(stderr, "TARVO_BENCH_BEFORE must name the tarvo binary of the build before\n");
    return 2;
  }
  const int runs = std::getenv("TARVO_BENCH_RUNS") ? std::atoi(std::getenv("TARVO_BENCH_RUNS")) : 3;
  tarvo::test::TempDir dir;
  const auto folder = dir.path() / "target";
  const std::string bootstrap = tarvo::test::local_kafka("up", folder, "3");
  if (bootstrap.empty()) return 1;
  const std::string to = bootstrap.substr(0, bootstrap.find(','));
  struct Down {
    std::filesystem::path folder;
    ~Down() {
      tarvo::test::local_kafka("thaw", folder);
      tarvo::test::local_kafka("crash", folder);
    }
  } down{folder};
  auto settle = [&] {
    tarvo::test::local_kafka("thaw", folder);
    tarvo::test::local_kafka("up", folder);
    // The node just let go rejoins the partitions' in-sync sets.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  };

  for (int bound : {8, 60}) {
    const std::string env = "STREAMWRITERSENDSECONDS=" + std::to_string(bound) + "\n";
    auto old_service = service_of(before, env);
    auto new_service = service_of(nullptr, env);
    for (int run = 0; run < runs; run++)
      for (int side = 0; side < 2; side++) {
        const auto& service = side == 0 ? *old_service : *new_service;
        const std::string topic = tarvo::test::unique_prefix("swbenchstop");
        tarvo::test::create_topic(topic, kPartitions);
        produce(topic);
        tarvo::test::local_kafka("freeze", folder, "2");
        const auto start = Clock::now();
        const std::string reply = copy(service, to, topic);
        const double took = seconds_since(start);
        std::printf("one node stopped, bound %d s, %s, run %d: %.1f s, %s\n", bound,
                    side == 0 ? "before" : "after", run + 1, took,
                    reply == "200 " ? "whole" : ("cut: " + reply).c_str());
        std::fflush(stdout);
        settle();
      }
  }

  // Every node frozen as the call creates its topics: one bound after the freeze.
  const std::string env = "TARVODEBUG=1\nSTREAMWRITERSENDSECONDS=8\n";
  auto old_service = service_of(before, env);
  auto new_service = service_of(nullptr, env);
  for (int run = 0; run < runs; run++)
    for (int side = 0; side < 2; side++) {
      const auto& service = side == 0 ? *old_service : *new_service;
      const std::string topic = tarvo::test::unique_prefix("swbenchfrozen");
      tarvo::test::create_topic(topic, kPartitions);
      produce(topic);
      const std::size_t seen = service.process->out().size();
      std::string reply;
      Clock::time_point answered{};
      std::thread call([&] {
        reply = copy(service, to, topic);
        answered = Clock::now();
      });
      const auto until = Clock::now() + std::chrono::seconds(120);
      while (service.process->out().find("Createtopicbroker - Custom topic=", seen) ==
                 std::string::npos &&
             Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      tarvo::test::local_kafka("freeze", folder);
      const auto frozen = Clock::now();
      call.join();
      std::printf(
          "every node frozen at topic creation, bound 8 s, %s, run %d: %.1f s after the "
          "freeze, %s\n",
          side == 0 ? "before" : "after", run + 1,
          std::chrono::duration<double>(answered - frozen).count(),
          reply == "200 " ? "whole" : ("cut: " + reply).c_str());
      std::fflush(stdout);
      settle();
    }
  return 0;
}
