// Produce calls while the broker is dead (SIGKILL): how long each call takes
// to answer, to a topic the service wrote before the outage and to one it has
// not written yet (the service asks the cluster about such a topic before its
// first value). The calls: /producetotopicbulk of 10 and of 20 values, and
// /producetotopic of one value with and without topicid; all of one build's
// calls are made at once in the same outage, each to a topic of its own.
//
//   outage_produce_load [runs] <tarvo binary> [<tarvo binary> ...]
//
// With --started-down first, each binary is started while the broker is down
// instead: a bulk, a pass-through and a sync /producetotopic call are made in
// that outage (how long each takes to answer), then the broker is started and
// the three calls are made again, together, every half second to topics of
// their own, until each kind has been written (read back from its topic) or
// 30 s have passed since the broker answered: the time from the broker's
// start to the first call of each kind that was written.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/local_kafka.hpp"
#include "support/read_topic.hpp"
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

// The binary started on the bench's broker, in a folder of its own.
struct Started {
  tarvo::test::TempDir dir;
  int port = tarvo::test::free_port();
  std::unique_ptr<tarvo::test::TarvoProcess> service;
};
// Null when the service did not answer.
std::unique_ptr<Started> start_tarvo(const tarvo::test::OwnBroker& broker,
                                     const std::string& binary) {
  auto s = std::make_unique<Started>();
  std::ofstream(s->dir.path() / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << broker.bootstrap() << "\nONPREM=1\nTARVODEBUG=0\n";
  std::ofstream(s->dir.path() / "user.tok") << kToken;
  std::ofstream(s->dir.path() / "admin.tok") << kAdminToken;
  s->service = std::make_unique<tarvo::test::TarvoProcess>(
      binary, s->dir.path(), std::vector<std::string>{"127.0.0.1", std::to_string(s->port)});
  if (!s->service->areyoubusy("127.0.0.1", s->port)) {
    std::fprintf(stderr, "%s did not start\n%s\n", binary.c_str(), s->service->out().c_str());
    return nullptr;
  }
  return s;
}

// One turn of one binary: the seconds each call took, by name; empty on failure.
std::map<std::string, double> run_once(const tarvo::test::OwnBroker& broker,
                                       const std::string& binary) {
  broker.start();
  const auto started = start_tarvo(broker, binary);
  if (!started) return {};
  const int port = started->port;
  tarvo::test::TarvoProcess& service = *started->service;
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

// One turn of one binary started while the broker is down; the seconds, by name.
std::map<std::string, double> run_started_down(const tarvo::test::OwnBroker& broker,
                                               const std::string& binary) {
  broker.stop();
  const auto started = start_tarvo(broker, binary);
  if (!started) return {};
  const int port = started->port;
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  // The three kinds: bulk of 3 values, pass-through object, sync one value.
  const char* kinds[] = {"bulk", "pass-through", "sync"};
  auto call = [port](int kind, const std::string& topic) {
    if (kind == 0)
      return post(port, "/producetotopicbulk",
                  {{"topic", topic},
                   {"producerid", "p"},
                   {"externalprediction", "1,2,3"},
                   {"tarvotoken", kToken}});
    httplib::Params params{{"topic", topic},
                           {"producerid", "p"},
                           {"externalprediction", kind == 1 ? "{\"up\":1}" : "7"},
                           {"tarvotoken", kToken}};
    if (kind == 2) params.emplace("topicid", "5");
    return post(port, "/producetotopic", params);
  };
  std::map<std::string, double> took;
  {
    std::vector<std::future<double>> open;
    for (int k = 0; k < 3; ++k)
      open.push_back(std::async(std::launch::async, [&, k] {
        const auto start = Clock::now();
        (void)call(k, tarvo::test::unique_prefix("down"));
        return seconds_since(start);
      }));
    for (int k = 0; k < 3; ++k)
      took[std::string("in the outage: ") + kinds[k] + " call answered"] = open[k].get();
  }
  broker.start();
  const auto up = Clock::now();
  bool written[3] = {false, false, false};
  while (seconds_since(up) < 30 && !(written[0] && written[1] && written[2])) {
    const auto round = Clock::now();
    std::string topics[3];
    for (int k = 0; k < 3; ++k) {
      if (written[k]) continue;
      topics[k] = tarvo::test::unique_prefix("up");
      tarvo::test::create_topic(topics[k], 1, {}, broker.bootstrap());
    }
    std::vector<std::future<Reply>> open(3);
    for (int k = 0; k < 3; ++k)
      if (!written[k]) open[k] = std::async(std::launch::async, call, k, topics[k]);
    for (int k = 0; k < 3; ++k) {
      if (written[k]) continue;
      const Reply r = open[k].get();
      if (r.status != 200 || !r.body.empty()) continue;
      const std::size_t want = k == 0 ? 3 : 1;
      if (tarvo::test::read_topic(topics[k], want, 10s, broker.bootstrap()).size() == want) {
        written[k] = true;
        took[std::string("broker started: first ") + kinds[k] + " call written"] =
            seconds_since(up);
      }
    }
    std::this_thread::sleep_until(round + 500ms);
  }
  for (int k = 0; k < 3; ++k)
    if (!written[k]) took[std::string("broker started: first ") + kinds[k] + " call written"] = -1;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int runs = 1;
  bool started_down = false;
  if (argc > 1 && std::string(argv[1]) == "--started-down") {
    started_down = true;
    ++first;
  }
  if (argc > first + 1 && std::atoi(argv[first]) > 0) {
    runs = std::atoi(argv[first]);
    ++first;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--started-down] [runs] <tarvo binary> [<tarvo binary> ...]\n",
                 argv[0]);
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
      const auto took =
          started_down ? run_started_down(broker, argv[b]) : run_once(broker, argv[b]);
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
        if (seconds[i] < 0)
          std::printf("%snot within 30 s", i > 0 ? ", " : "");
        else
          std::printf("%s%.1f s", i > 0 ? ", " : "", seconds[i]);
      std::printf(" |");
    }
    std::printf("\n");
  }
  return 0;
}
