// /producetotopic under load against cluster S, and the same sends made
// in-process, in one run.
//
//   produce_load [seconds per phase (5)] [clients (16)]
//
// Phase 1: `clients` threads each write one value per request to
// /producetotopic over loopback HTTP with keep-alive off (a new connection per
// request), on an in-process server with the start-up producers.
// Phase 2: the same number of threads build the same records and make the same
// synchronous sends on the same producer, without HTTP.
// Prints requests (sends) per second of both and their ratio. Log lines go to
// /dev/null with TARVODEBUG=0, as a quiet production service would run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "streams/produced_records.hpp"
#include "streams/producetotopic.hpp"
#include "support/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One HTTP/1.1 request on a fresh connection; true when the reply is a 200
// with an empty body.
bool post_once(int port, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::string req =
      "POST /producetotopic HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200") &&
         reply.find("Content-Length: 0\r\n") != std::string::npos;
}

// CPU time of the whole process so far (user and system), in seconds. Per
// request it shows the work of a phase even on a machine other jobs load,
// where requests/s mostly shows how much CPU was left over.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Work>
std::pair<long, long> run_phase(int threads, std::chrono::seconds length, Work work) {
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, failed{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      long i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (work(t, i++))
          ok++;
        else
          failed++;
      }
    });
  std::this_thread::sleep_for(length);
  stop = true;
  pool.clear();
  return {ok.load(), failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  // The service's log lines go nowhere; the report goes to the original stdout.
  int saved = ::dup(1);
  std::FILE* null = std::freopen("/dev/null", "w", stdout);
  (void)null;
  std::FILE* out = ::fdopen(saved, "w");

  const std::string token = "bench-user-token";
  std::ofstream("user.tok") << token;
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", tarvo::test::kafka_plain().bootstrap);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::core::set_tarvodebug("0");
  tarvo::kafka::make_startup_kafka_configs();
  if (!tarvo::kafka::open_startup_producers()) {
    std::fprintf(out, "cannot open the producers\n");
    return 1;
  }
  const std::string topic = tarvo::test::unique_prefix("bench");
  tarvo::test::create_topic(topic, 3);

  tarvo::streams::register_streams_routes();
  tarvo::http::CounterStore store;
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (auto b = server.bind(o); !b) {
    std::fprintf(out, "bind: %s\n", b.error().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(); });
  const int port = server.port();

  auto http = [&](int t, long i) {
    std::string body = "tarvotoken=" + token + "&topic=" + topic + "&producerid=ProducerId-" +
                       std::to_string(t) +
                       "&topicid=5&identifier=bench&externalprediction=" + std::to_string(i) + "." +
                       std::to_string(t);
    return post_once(port, body);
  };
  auto producer = tarvo::kafka::request_producer(0);
  auto direct = [&](int t, long i) {
    std::string key = tarvo::core::GenerateRandomStringConsumer(tarvo::core::kIdLength);
    tarvo::streams::RecordCommon common = tarvo::streams::record_common("bench");
    std::string record = tarvo::streams::value_record(
        std::to_string(i) + "." + std::to_string(t), topic, "ProducerId-" + std::to_string(t),
        tarvo::streams::unix_nanos_now(), key, common);
    return !tarvo::kafka::Startproducerfastone(producer, {topic, key, record, -1}).failed();
  };

  run_phase(clients, std::chrono::seconds(1), http);  // warm-up
  const double cpu0 = cpu_seconds();
  auto [http_ok, http_failed] = run_phase(clients, std::chrono::seconds(seconds), http);
  const double http_cpu = cpu_seconds() - cpu0;
  run_phase(clients, std::chrono::seconds(1), direct);
  const double cpu1 = cpu_seconds();
  auto [direct_ok, direct_failed] = run_phase(clients, std::chrono::seconds(seconds), direct);
  const double direct_cpu = cpu_seconds() - cpu1;

  double http_rate = static_cast<double>(http_ok) / seconds;
  double direct_rate = static_cast<double>(direct_ok) / seconds;
  std::fprintf(out, "clients=%d seconds=%d cores=%u\n", clients, seconds,
               std::thread::hardware_concurrency());
  std::fprintf(out, "/producetotopic over HTTP (keep-alive off): %.0f requests/s (%ld failed)\n",
               http_rate, http_failed);
  std::fprintf(out, "in-process synchronous sends:              %.0f sends/s (%ld failed)\n",
               direct_rate, direct_failed);
  std::fprintf(out, "ratio HTTP / in-process: %.2f\n",
               direct_rate > 0 ? http_rate / direct_rate : 0.0);
  // Client and server share the process: the HTTP figure holds both ends.
  std::fprintf(out, "CPU per request: HTTP %.0f us, in-process %.0f us\n",
               http_ok > 0 ? http_cpu * 1e6 / static_cast<double>(http_ok) : 0.0,
               direct_ok > 0 ? direct_cpu * 1e6 / static_cast<double>(direct_ok) : 0.0);
  server.stop();
  serving.join();
  tarvo::kafka::set_main_producers({});
  return http_failed + direct_failed == 0 ? 0 : 1;
}
