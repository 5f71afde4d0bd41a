// /tarvozundaoptimize end to end (HTTP on loopback, algorithm-server stand-in,
// record written to Kafka cluster S), once with one instantly answering server
// and once with a refusing server listed before it. Prints the time per
// request of both and the fail-over overhead ratio.
//
// Run with the test services up:  eval "$(scripts/services.sh env)"; build/bench/server/zunda_bench
// [requests] [rounds]
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/zunda/zunda.hpp"
#include "server/endpoints.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"

namespace {

// Starts the HTTP server inside this process and posts forms to it, so client, service and
// producer share one machine and one clock. Between timed runs, list_servers rewrites tarvo.env in
// the temporary directory, and that changes which algorithm servers the next run meets. Set-up
// comes first: working directory, admin token, producer, topic, routes, bind, and then the serving
// thread. Standard output points at a log file while the timing goes on and is put back before the
// results are printed.
constexpr const char* kAdmin = "A0123456789012345678901234567890123456789012345678901234567";

// Replaces the whole server list, since the file is truncated on opening. The settings are then
// reset and the servers read again, so a run sees only the ports given here.
void list_servers(const std::filesystem::path& dir, const std::vector<int>& ports) {
  std::ofstream out(dir / "tarvo.env", std::ios::trunc);
  for (std::size_t i = 0; i < ports.size(); i++) {
    // The first server's key has no number and later ones carry their index: {refused, fast} gives
    // ZUNDA_ALGORITHM_SERVER for the refusing port and ZUNDA_ALGORITHM_SERVER1 for the answering
    // one.
    const std::string k =
        i == 0 ? "ZUNDA_ALGORITHM_SERVER" : "ZUNDA_ALGORITHM_SERVER" + std::to_string(i);
    out << k << "=http://127.0.0.1\n" << k << "_PORT=" << ports[i] << "\n";
  }
  // Closing flushes the stream. Without it the text could still sit in the buffer when
  // getzundaservers runs, because the destructor comes only at the end of the function.
  out.close();
  tarvo::core::reset_settings_for_testing();
  tarvo::core::set_tarvodebug("0");
  tarvo::outbound::getzundaservers();
}

// Microseconds per request for n sequential requests.
double run(int port, const std::string& topic, int n) {
  httplib::Params form{{"tarvotoken", kAdmin}, {"topic", topic}, {"producerid", "ProducerId-1"},
                       {"zundatoken", "zt"},   {"algo1", "lin"}, {"objeq", "a+b"}};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    // A new client for each request, so the time to connect is part of the result in both cases.
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/tarvozundaoptimize", form);
    // A reply counts only if it carries an offset other than -1. One failure ends the whole
    // program, so a median never mixes in failed requests. The message goes to stderr because
    // stdout is redirected during the runs.
    if (!r || r->body.find("\"Offset\":") == std::string::npos ||
        r->body.find("\"Offset\":-1") != std::string::npos) {
      std::fprintf(stderr, "request failed: %s\n", r ? r->body.c_str() : "no reply");
      std::exit(1);
    }
  }
  const auto us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
  return us.count() / n;
}

// Takes a copy, so the caller's order stays as it was. Seven values give index 3, the middle one;
// an even count gives the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before its mode is changed. It holds the same token that run sends.
  std::ofstream(dir.path() / "admin.tok") << kAdmin;
  ::chmod((dir.path() / "admin.tok").c_str(), 0600);
  std::filesystem::create_directory(dir.path() / "tarvologs");

  tarvo::kafka::KafkaSecuritySettings s;
  s.onprem = "1";
  auto config = tarvo::kafka::build_kafka_config(s, 0);
  auto p = tarvo::kafka::InitKafkaEventClient(
      tarvo::kafka::split_brokers(tarvo::test::kafka_plain().bootstrap), *config, 0);
  if (!p) {
    std::fprintf(stderr, "no producer: %s\n", p.error().c_str());
    return 1;
  }
  tarvo::kafka::MainProducers mp;
  // Both slots share one producer, the same one that is used for the separate send timing below.
  mp.Mainproducersync = *p;
  mp.Mainproducerconn0 = *p;
  tarvo::kafka::set_main_producers(mp);
  const std::string topic = tarvo::test::unique_prefix("zbench");
  tarvo::test::create_topic(topic, 1);

  tarvo::http::CounterStore store;
  tarvo::server::register_server_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  // Binding before the thread starts makes the port known to the client and lets a failure return
  // while there is no thread to join.
  if (auto b = server.bind(o); !b) {
    std::fprintf(stderr, "bind: %s\n", b.error().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(); });

  tarvo::test::AlgoServerStandIn fast;
  const int refused = tarvo::test::refused_port();

  // Log lines go to a file: the measurement is of the service, not the terminal.
  const int saved = ::dup(1);
  const int logfd = ::open((dir.path() / "bench.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(logfd, 1);

  // The two parts that dominate a request, measured alone.
  list_servers(dir.path(), {fast.port()});
  const std::string hostport = "http://127.0.0.1:" + std::to_string(fast.port());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++)
    (void)tarvo::outbound::callzundalist(hostport, "", "t", [](tarvo::outbound::ZundaError) {});
  // This reading ends the algorithm-server loop and starts the Kafka loop, so the two parts are
  // timed back to back.
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; i++) (void)tarvo::kafka::Startproducerfast(*p, topic, "{}", "k");
  auto t2 = std::chrono::steady_clock::now();
  const double call_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / 200;
  const double send_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / 200;

  std::vector<double> direct, failover;
  list_servers(dir.path(), {fast.port()});
  // With the default 300 this is 61 requests; the added one keeps the warm-up from being empty
  // when n is below 5.
  run(server.port(), topic, n / 5 + 1);  // warm-up
  // The two cases take turns within a round, so a slow drift of the machine falls on both and not
  // on one side of the ratio.
  for (int r = 0; r < rounds; r++) {
    list_servers(dir.path(), {fast.port()});
    direct.push_back(run(server.port(), topic, n));
    list_servers(dir.path(), {refused, fast.port()});
    failover.push_back(run(server.port(), topic, n));
  }
  // Text still buffered must leave while descriptor 1 is the log file; flushed after the switch,
  // it would land among the results.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(logfd);

  const double d = median(direct), f = median(failover);
  std::printf(
      "tarvozundaoptimize, one answering server:          %8.1f us/request (median of %d rounds x "
      "%d)\n",
      d, rounds, n);
  std::printf("tarvozundaoptimize, first server refusing:         %8.1f us/request\n", f);
  std::printf("  parts alone: algorithm-server call %.1f us, Kafka send %.1f us\n", call_us,
              send_us);
  // The target is only printed; the exit code does not depend on it. 120 us against 100 us would
  // show 1.200.
  std::printf("fail-over overhead ratio:                          %8.3f (target <= 1.2)\n", f / d);
  // The server is stopped before the join, since the thread ends only when serve returns. The
  // producers are cleared after that, when the serving thread no longer runs.
  server.stop();
  serving.join();
  tarvo::kafka::set_main_producers({});
  return 0;
}
