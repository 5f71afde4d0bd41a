// A second signal during a stop while the producers hold many values (the
// broker is down): how long from the second signal until every value held is
// dropped and named (the WARN line with the count, by the service's own log
// clock), and until the process has ended (seen from outside). The values are
// JSON objects passed through /producetotopic, each acknowledged at once and
// held by the async producer.
//
//   second_signal_load [values] [runs]     (default 20000 values, 3 runs)
//
// Runs a broker of its own (tests/support/local_kafka.sh), so cluster S is
// not touched.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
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

constexpr const char* kToken = "user-token-for-second-signal";
constexpr int kSenders = 8;
constexpr int kStopSeconds = 300;

// Seconds since midnight of a log line's time stamp ("... 16:39:49.1234 ..."),
// by the local clock, as the service writes it.
std::optional<double> stamp_of(const std::string& line) {
  static const std::regex re(R"((\d\d):(\d\d):(\d\d)\.(\d{4}))");
  std::smatch m;
  const std::string head = line.substr(0, 48);
  if (!std::regex_search(head, m, re)) return std::nullopt;
  return std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stoi(m[3]) +
         std::stoi(m[4]) / 10000.0;
}

double seconds_of_day_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const auto frac =
      std::chrono::duration<double>(now.time_since_epoch()).count() - static_cast<double>(t);
  return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + frac;
}

// The first line of the output holding `what`.
std::string line_with(const std::string& out, const std::string& what) {
  const auto at = out.find(what);
  if (at == std::string::npos) return {};
  const auto begin = out.rfind('\n', at);
  const auto end = out.find('\n', at);
  return out.substr(
      begin == std::string::npos ? 0 : begin + 1,
      (end == std::string::npos ? out.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool pass(int port, const std::string& topic, const std::string& object) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  auto r = c.Post("/producetotopic", httplib::Params{{"topic", topic},
                                                     {"producerid", "p"},
                                                     {"externalprediction", object},
                                                     {"tarvotoken", kToken}});
  return r && r->status == 200 && r->body.empty();
}

int run_once(const tarvo::test::OwnBroker& broker, int values) {
  broker.start();
  tarvo::test::TempDir dir;
  std::ofstream(dir.path() / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << broker.bootstrap()
      << "\nONPREM=1\nTARVODEBUG=0\nSTOPDELIVERYSECONDS=" << kStopSeconds << "\n";
  std::ofstream(dir.path() / "user.tok") << kToken;
  std::ofstream(dir.path() / "admin.tok") << "admin-token-for-second-signal";
  const int port = tarvo::test::free_port();
  tarvo::test::TarvoProcess service(TARVO_BINARY, dir.path(), {"127.0.0.1", std::to_string(port)});
  if (!service.areyoubusy("127.0.0.1", port)) {
    std::fprintf(stderr, "the service did not start\n%s\n", service.out().c_str());
    return 1;
  }
  const std::string topic = tarvo::test::unique_prefix("secondsignal");
  tarvo::test::create_topic(topic, 1, {}, broker.bootstrap());
  // Written once while the broker is there, so the producer knows the topic.
  if (!pass(port, topic, "{\"ready\":1}") ||
      tarvo::test::read_topic(topic, 1, 60s, broker.bootstrap()).size() != 1) {
    std::fprintf(stderr, "the first value was not written\n");
    return 1;
  }
  broker.stop();

  std::atomic<int> next{0}, acknowledged{0};
  const auto fill_start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&] {
        for (int i; (i = next++) < values;)
          if (pass(port, topic, "{\"held\":" + std::to_string(i) + "}")) ++acknowledged;
      });
  }
  const double fill_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

  service.send(SIGTERM);
  if (!service.wait_for_output("waiting up to " + std::to_string(kStopSeconds), 60s)) {
    std::fprintf(stderr, "no delivery wait\n%s\n", service.out().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const double second_at = seconds_of_day_now();
  const auto second = std::chrono::steady_clock::now();
  service.send(SIGTERM);
  if (!service.wait(60s)) {
    std::fprintf(stderr, "still running a minute after the second signal\n");
    service.send(SIGKILL);
    service.wait(30s);
    return 1;
  }
  const double ended_ms =
      std::chrono::duration<double, std::milli>(service.ended_at() - second).count();
  const std::string out = service.out();
  const auto noticed = stamp_of(line_with(out, "Stopping at once on a second signal"));
  const auto named = stamp_of(line_with(out, "not delivered in time were dropped"));
  const std::size_t lines = occurrences(out, "- not delivered before the producer closed]");
  if (!noticed || !named) {
    std::fprintf(stderr, "lines missing\n%s\n", out.c_str());
    return 1;
  }
  std::printf(
      "%d values acknowledged in %.1f s, %zu named in ERROR lines; from the second signal: "
      "noticed %.1f ms, all named %.1f ms (%.1f ms after it was noticed), process ended %.1f "
      "ms\n",
      acknowledged.load(), fill_s, lines, (*noticed - second_at) * 1000,
      (*named - second_at) * 1000, (*named - *noticed) * 1000, ended_ms);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int values = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  tarvo::test::OwnBroker broker;
  if (broker.bootstrap().empty()) {
    std::fprintf(stderr, "no broker of its own\n");
    return 1;
  }
  for (int r = 0; r < runs; ++r)
    if (int failed = run_once(broker, values)) return failed;
  return 0;
}
