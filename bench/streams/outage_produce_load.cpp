// Produce calls while the broker is dead (SIGKILL): how long each call takes
// to answer, to a topic the service wrote before the outage and to one it has
// not written yet (the service asks the cluster about such a topic before its
// first value). The calls: /producetotopicbulk of 10 and of 20 values, and
// /producetotopic of one value with and without topicid; all of one build's
// calls are made at once in the same outage, each to a topic of its own.
//
//   outage_produce_load [runs] <tarvo binary> [<tarvo binary> ...]
//
// Several binaries (the build before and the one after, say) take turns run
// by run, each started afresh on the same broker, which is started again
// before each turn. Runs a broker of its own (tests/support/local_kafka.sh),
// so cluster S is not touched.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/local_kafka.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "user-token-for-outage-load";
constexpr const char* kAdminToken = "admin-token-for-outage-load";

struct Reply {
  int status = -1;
  std::string body;
};

Reply post(int port, const std::string& path, const httplib::Params& params) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  auto r = c.Post(path, params);
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

// A topic made and registered through /createtopics; its producer id ("" on failure).
std::string registered_topic(int port, const std::string& topic) {
  const Reply r = post(port, "/createtopics",
                       {{"topic", topic},
                        {"location", "lab"},
                        {"companyname", "acme"},
                        {"contactname", "ann"},
                        {"contactemail", "a@b.c"},
                        {"description", "outage"},
                        {"replicationfactor", "1"},
                        {"numpartitions", "1"},
                        {"tarvotoken", kAdminToken}});
  const std::string key = "\"ProducerId\":\"";
  const auto at = r.body.find(key);
  if (r.status != 200 || at == std::string::npos) return {};
  const auto from = at + key.size();
  return r.body.substr(from, r.body.find('"', from) - from);
}

struct Call {
  std::string name;
  bool written_before = false;
  int values = 0;        // bulk values; 0: /producetotopic of one value
  bool topicid = false;  // /producetotopic with topicid
  std::string topic, producerid;
};

Reply make_call(int port, const Call& c) {
  if (c.values > 0) {
    std::string text;
    for (int i = 0; i < c.values; ++i) text += (i > 0 ? ",v" : "v") + std::to_string(i);
    return post(port, "/producetotopicbulk",
                {{"topic", c.topic},
                 {"producerid", c.producerid},
                 {"externalprediction", text},
                 {"tarvotoken", kToken}});
  }
  httplib::Params params{{"topic", c.topic},
                         {"producerid", c.producerid},
                         {"externalprediction", "7"},
                         {"tarvotoken", kToken}};
  if (c.topicid) params.emplace("topicid", "5");
  return post(port, "/producetotopic", params);
}

// One turn of one binary: the seconds each call took, by name; empty on failure.
std::map<std::string, double> run_once(const tarvo::test::OwnBroker& broker,
                                       const std::string& binary) {
  broker.start();
  tarvo::test::TempDir dir;
  std::ofstream(dir.path() / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << broker.bootstrap() << "\nONPREM=1\nTARVODEBUG=0\n";
  std::ofstream(dir.path() / "user.tok") << kToken;
  std::ofstream(dir.path() / "admin.tok") << kAdminToken;
  const int port = tarvo::test::free_port();
  tarvo::test::TarvoProcess service(binary, dir.path(), {"127.0.0.1", std::to_string(port)});
  if (!service.areyoubusy("127.0.0.1", port)) {
    std::fprintf(stderr, "%s did not start\n%s\n", binary.c_str(), service.out().c_str());
    return {};
  }
  std::vector<Call> calls;
  for (bool written : {true, false}) {
    const std::string where = written ? "topic written before" : "topic not written yet";
    calls.push_back({"/producetotopicbulk, 10 values, " + where, written, 10});
    calls.push_back({"/producetotopicbulk, 20 values, " + where, written, 20});
    calls.push_back({"/producetotopic, one value, " + where, written, 0});
    calls.push_back({"/producetotopic with topicid, one value, " + where, written, 0, true});
  }
  for (Call& c : calls) {
    c.topic = tarvo::test::unique_prefix("outage");
    c.producerid = registered_topic(port, c.topic);
    if (c.producerid.empty()) {
      std::fprintf(stderr, "no topic made\n%s\n", service.out().c_str());
      return {};
    }
    // A bulk call while the broker is there: the service's sync producer
    // knows the topic before the outage.
    if (c.written_before &&
        make_call(port, {.values = 1, .topic = c.topic, .producerid = c.producerid}).body != "") {
      std::fprintf(stderr, "the first write failed\n%s\n", service.out().c_str());
      return {};
    }
  }
  broker.crash();
  std::vector<std::future<std::pair<Reply, double>>> open;
  for (const Call& c : calls)
    open.push_back(std::async(std::launch::async, [port, c] {
      const auto start = std::chrono::steady_clock::now();
      Reply r = make_call(port, c);
      return std::make_pair(
          r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }));
  std::map<std::string, double> took;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto [reply, seconds] = open[i].get();
    if (reply.status != 200 || reply.body.empty())
      std::fprintf(stderr, "%s: unexpected reply %d %s\n", calls[i].name.c_str(), reply.status,
                   reply.body.c_str());
    took[calls[i].name] = seconds;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int runs = 1;
  if (argc > 2 && std::atoi(argv[1]) > 0) {
    runs = std::atoi(argv[1]);
    first = 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [runs] <tarvo binary> [<tarvo binary> ...]\n", argv[0]);
    return 2;
  }
  tarvo::test::OwnBroker broker;
  if (broker.bootstrap().empty()) {
    std::fprintf(stderr, "no broker of its own\n");
    return 1;
  }
  std::map<std::string, std::vector<std::vector<double>>> table;  // call -> binary -> seconds
  for (int r = 0; r < runs; ++r)
    for (int b = first; b < argc; ++b) {
      const auto took = run_once(broker, argv[b]);
      if (took.empty()) return 1;
      for (const auto& [call, seconds] : took) {
        auto& row = table[call];
        row.resize(static_cast<std::size_t>(argc - first));
        row[static_cast<std::size_t>(b - first)].push_back(seconds);
        std::printf("run %d, %s: %s %.1f s\n", r + 1, argv[b], call.c_str(), seconds);
      }
      std::fflush(stdout);
    }
  std::printf("\n| call |");
  for (int b = first; b < argc; ++b) std::printf(" %s |", argv[b]);
  std::printf("\n|---|");
  for (int b = first; b < argc; ++b) std::printf("---|");
  std::printf("\n");
  for (const auto& [call, row] : table) {
    std::printf("| %s |", call.c_str());
    for (const auto& seconds : row) {
      std::printf(" ");
      for (std::size_t i = 0; i < seconds.size(); ++i)
        std::printf("%s%.1f s", i > 0 ? ", " : "", seconds[i]);
      std::printf(" |");
    }
    std::printf("\n");
  }
  return 0;
}
