// /writestreamtobrokers to a three-node target with one node stopped (or
// every node frozen), two builds side by side in one run.
//
// A target cluster of three nodes of the bench's own (tests/support/
// local_kafka.sh); the call names node 1. For each call a fresh topic on
// cluster S is copied with replication factor 3 on the target. A node stops
// (SIGSTOP) before the call, or at a set-up step: as soon as the service
// prints the line of that step. It is let go after the answer, and the
// cluster is let settle before the next call. The builds take turns call
// by call (before, after, before, ...). For each call: the time from the
// stop to the answer and whether the call was cut ("Copying stopped ..."
// or another error).
//
// The cases:
//   stopped-before-call-8, stopped-before-call-60: node 2 stopped as the
//     call starts, at send bounds of 8 and 60 s (3 partitions);
//   other-at-creation-20: node 2 stopped as the call creates its topics, 20 s;
//   other-at-log-creation-60: node 2 stopped as it creates its LOG topics;
//   other-at-raise-60: node 2 stopped as it raises the target topic from 2
//     to 3 partitions (the target topic made beforehand with 2);
//   log-leader-at-reads-60: a LOG topic's leader (node 2 or 3) stopped as a
//     resume call of 30 partitions reads its LOG topics;
//   named-before-producer-60: node 1 stopped as the call creates its topics,
//     before the copy producer opens;
//   named-at-reads-60: node 1 stopped as a resume call reads its LOG topics;
//   all-frozen-at-creation-8: every node frozen as the call creates its
//     topics, 8 s;
//   all-frozen-at-leaders-60, all-frozen-at-leaders-64-60: every node frozen
//     once its LOG topics are made, as it waits for their leaders (3 and 64
//     partitions);
//   healthy-8, healthy-60: no node stopped, 3 partitions of 40,000 values
//     (the time is from the call's start);
//   mid-copy-8, mid-copy-60: a node neither named nor the quorum's leader
//     stopped mid-copy, once the target holds 2,000 values of partition 0
//     (3 partitions of 40,000 values);
//   controller-at-creation-8, controller-at-creation-20, controller-at-creation-60,
//   controller-at-log-creation-20, controller-at-log-creation-60: the
//     cluster's active controller (its quorum's leader, read before the
//     call) stopped as the call creates its topics, or its LOG topics.
//
// The before build is TARVO_BENCH_BEFORE (a tarvo binary); the after build
// is this tree's. TARVO_BENCH_RUNS sets the calls per build and case (2);
// TARVO_BENCH_CASES, a ","-list of case names, runs only those (the driver
// of the turns is copy_turns.hpp's).
// Needs the test services (cluster S).
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/streamwriter/streamwriter.hpp"
#include "copy_turns.hpp"
#include "support/fixtures.hpp"
#include "support/load_service.hpp"
#include "support/local_kafka.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void produce(const std::string& topic, int partitions, int values) {
  rd_kafka_t* rk = tarvo::test::client_on_s();
  for (int p = 0; p < partitions; p++)
    for (int i = 0; i < values; i++) {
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
                 const std::string& topic, int partitions) {
  const httplib::Params form = {{"tarvotoken", "ADMINTOKEN"},
                                {"enabletlsfrom", "0"},
                                {"enabletlsto", "0"},
                                {"brokercloudusernamepassfrom", ":"},
                                {"brokercloudusernamepassto", ":"},
                                {"brokerlistfrom", tarvo::test::kafka_plain().bootstrap},
                                {"brokerlistto", to},
                                {"topiclist", topic},
                                {"partitions", std::to_string(partitions)},
                                {"replicationfactorfrom", "3"}};
  auto r = service.client(900).Post("/writestreamtobrokers", form);
  return r ? std::to_string(r->status) + " " + r->body : std::string("<no reply>");
}

// The node a LOG topic of the topic names as its leader, when it is node 2
// or 3 (else 2).
int log_leader(const std::string& bootstrap, const std::string& topic, int partitions,
               const std::string& to) {
  rd_kafka_t* rk = tarvo::test::client_on_s(bootstrap);
  int stop = 2;
  for (int p = 0; p < partitions && stop == 2; p++) {
    const std::string logt =
        tarvo::admin::streamwriter::log_topic(topic, p, tarvo::test::kafka_plain().bootstrap, to);
    rd_kafka_topic_t* t = rd_kafka_topic_new(rk, logt.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk, 0, t, &md, 10000) == 0) {
      if (md->topic_cnt == 1 && md->topics[0].partition_cnt > 0) {
        const int l = md->topics[0].partitions[0].leader;
        if (l == 3) stop = 3;
        if (l == 2) break;
      }
      rd_kafka_metadata_destroy(md);
    }
    rd_kafka_topic_destroy(t);
  }
  rd_kafka_destroy(rk);
  return stop;
}

struct Case {
  const char* name;
  int bound;
  int partitions = 3;
  int values = 2000;
  enum Which { another, named, log_leader, all, none, controller } which = another;
  const char* step = nullptr;    // the line at which the node stops (none: before the call)
  bool step_names_logs = false;  // the line names a LOG or EXCEPTION topic of the call
  bool resume = false;           // a first call with every node up comes before
  bool raise = false;            // the target topic made beforehand with one partition fewer
  bool mid_copy = false;         // stopped once the target holds values of partition 0
};

// The values partition 0 of a topic holds on the target (-1: none yet).
std::int64_t held(rd_kafka_t* rk, const std::string& topic) {
  std::int64_t lo = 0, hi = -1;
  if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &lo, &hi, 1000) != 0) return -1;
  return hi;
}

}  // namespace

int main() {
  const auto settings = tarvo::bench::copy::Settings::read(900);
  if (!settings) return 2;
  const std::vector<Case> cases = {
      {"stopped-before-call-8", 8},
      {"stopped-before-call-60", 60},
      {"other-at-creation-20", 20, 3, 2000, Case::another, "Createtopicbroker - Custom topic="},
      {"other-at-log-creation-60", 60, 3, 2000, Case::another,
       "Createtopicbroker - Custom topic=", true},
      {"other-at-raise-60", 60, 3, 2000, Case::another, "already exists", false, false, true},
      {"log-leader-at-reads-60", 60, 30, 200, Case::log_leader, "Consumebrokerlog: ", false, true},
      {"named-before-producer-60", 60, 3, 2000, Case::named, "Createtopicbroker - Custom topic="},
      {"named-at-reads-60", 60, 3, 2000, Case::named, "Consumebrokerlog: ", false, true},
      {"all-frozen-at-creation-8", 8, 3, 2000, Case::all, "Createtopicbroker - Custom topic="},
      {"all-frozen-at-leaders-60", 60, 3, 2000, Case::all,
       "Createtopicbroker - Success Created Topic=", true},
      {"all-frozen-at-leaders-64-60", 60, 64, 100, Case::all,
       "Createtopicbroker - Success Created Topic=", true},
      {"controller-at-creation-8", 8, 3, 2000, Case::controller,
       "Createtopicbroker - Custom topic="},
      {"controller-at-creation-20", 20, 3, 2000, Case::controller,
       "Createtopicbroker - Custom topic="},
      {"controller-at-creation-60", 60, 3, 2000, Case::controller,
       "Createtopicbroker - Custom topic="},
      {"controller-at-log-creation-20", 20, 3, 2000, Case::controller,
       "Createtopicbroker - Custom topic=", true},
      {"controller-at-log-creation-60", 60, 3, 2000, Case::controller,
       "Createtopicbroker - Custom topic=", true},
      {"healthy-8", 8, 3, 40000, Case::none},
      {"healthy-60", 60, 3, 40000, Case::none},
      {"mid-copy-8", 8, 3, 40000, Case::another, nullptr, false, false, false, true},
      {"mid-copy-60", 60, 3, 40000, Case::another, nullptr, false, false, false, true},
  };
  tarvo::test::TempDir dir;
  const auto folder = dir.path() / "target";
  const std::string bootstrap = tarvo::test::local_kafka("up", folder, "3");
  if (bootstrap.empty()) return 1;
  const std::string to = bootstrap.substr(0, bootstrap.find(','));
  // A node stopped mid-copy is neither the named one nor the quorum's leader.
  const int quorum_leader = std::atoi(tarvo::test::local_kafka("leader", folder).c_str());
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
  // One pair of services per bound, INFO lines on (the steps are found by them).
  std::map<int, std::pair<std::unique_ptr<tarvo::test::LoadService>,
                          std::unique_ptr<tarvo::test::LoadService>>>
      services;
  tarvo::bench::copy::Steps<Case> steps;
  steps.begin_case = [&](const Case& c) {
    if (!services.contains(c.bound)) {
      const std::string env =
          "TARVODEBUG=1\nSTREAMWRITERSENDSECONDS=" + std::to_string(c.bound) + "\n";
      services[c.bound] = {tarvo::test::service_of_build(settings->before, env),
                           tarvo::test::service_of_build(nullptr, env)};
    }
  };
  steps.call = [&](const Case& c, const tarvo::bench::copy::Turn& turn) {
    const auto& service = turn.side == 0 ? *services[c.bound].first : *services[c.bound].second;
    const std::string topic = tarvo::test::unique_prefix("swbenchstop");
    tarvo::test::create_topic(topic, c.partitions);
    produce(topic, c.partitions, c.values);
    if (c.raise) {
      // The target topic exists with one partition fewer: the call raises it.
      rd_kafka_t* rk = tarvo::test::client_on_s(bootstrap);
      char err[256];
      rd_kafka_NewTopic_t* nt =
          rd_kafka_NewTopic_new(topic.c_str(), c.partitions - 1, 3, err, sizeof err);
      rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
      rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000)) rd_kafka_event_destroy(ev);
      rd_kafka_queue_destroy(q);
      rd_kafka_NewTopic_destroy(nt);
      rd_kafka_destroy(rk);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (c.resume) {
      copy(service, to, topic, c.partitions);
      produce(topic, c.partitions, c.values);
    }
    const int node = c.which == Case::named        ? 1
                     : c.which == Case::log_leader ? log_leader(bootstrap, topic, c.partitions, to)
                     : c.which == Case::controller
                         ? std::atoi(tarvo::test::local_kafka("leader", folder).c_str())
                     : c.mid_copy && quorum_leader == 2 ? 3
                                                        : 2;
    auto stop = [&] {
      if (c.which == Case::none) return;
      if (c.which == Case::all)
        tarvo::test::local_kafka("freeze", folder);
      else
        tarvo::test::local_kafka("freeze", folder, std::to_string(node));
    };
    const std::size_t seen = service.process->out().size();
    std::string reply;
    Clock::time_point answered{};
    if (c.step == nullptr && !c.mid_copy) stop();
    Clock::time_point stopped = Clock::now();
    std::thread call([&] {
      reply = copy(service, to, topic, c.partitions);
      answered = Clock::now();
    });
    if (c.step != nullptr) {
      const std::string step =
          std::string(c.step) + (c.step_names_logs ? topic + "_" : std::string());
      const auto until = Clock::now() + std::chrono::seconds(120);
      while (service.process->out().find(step, seen) == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      stop();
      stopped = Clock::now();
    } else if (c.mid_copy) {
      rd_kafka_t* watcher = tarvo::test::client_on_s(bootstrap);
      const auto until = Clock::now() + std::chrono::seconds(120);
      while (held(watcher, topic) < 2000 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rd_kafka_destroy(watcher);
      stop();
      stopped = Clock::now();
    }
    call.join();
    std::printf("%s, %s, run %d, node %s stopped: %.1f s, %s\n", c.name, turn.build(), turn.run,
                c.which == Case::all    ? "every"
                : c.which == Case::none ? "no"
                                        : std::to_string(node).c_str(),
                std::chrono::duration<double>(answered - stopped).count(),
                reply == "200 " ? "whole" : ("cut: " + reply).c_str());
    std::fflush(stdout);
    if (c.which != Case::none) settle();
    return tarvo::bench::copy::Figures{};
  };
  tarvo::bench::copy::run_in_turns(*settings, cases, steps);
  return 0;
}
