// /producetotopic under load against cluster S, and the same sends made
// in-process, in one run.
//
//   produce_load [seconds per phase (5)] [clients (16)]
//
// The server side (the HTTP server, the producers' own threads and, in phase
// 2, the sending threads) runs on the cores SERVER_CPUS names (default
// "0-1"), the HTTP clients of phase 1 on CLIENT_CPUS (default the other
// cores), so the clients do not take the server's cores.
//
// Phase 1: `clients` threads each write one value per request to
// /producetotopic over loopback HTTP with keep-alive off (a new connection per
// request), on an in-process server with the start-up producers.
// Phase 2: the same number of threads build the same records and make the same
// synchronous sends on the same producer, without HTTP.
// After a second of each to warm up, the two phases take turns, one second
// each, for the given seconds each.
// Prints requests (sends) per second of both and their ratio, and where a
// request's time went: the CPU and the time spent waiting for a core (ready
// to run while others held it) of the server's connection threads, of the
// Kafka client's threads with the rest of the process, and of the generator's
// or sending threads, per request, from the kernel's per-thread accounting.
// Each phase
// writes to a topic of its own, and the messages found in it afterwards must
// be exactly the acknowledged ones (a 200 reply, a send with an offset).
// Log lines go to /dev/null with TARVODEBUG=0, as a quiet production service
// would run.
#include <arpa/inet.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "../loadavg.hpp"
#include "../topics.hpp"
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
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A thread's time on a core and its time ready to run but waiting for one,
// in nanoseconds, as /proc/.../schedstat gives them.
struct CoreTimes {
  long long on_core = 0, waiting = 0;
  CoreTimes& operator+=(const CoreTimes& o) {
    on_core += o.on_core;
    waiting += o.waiting;
    return *this;
  }
};

std::optional<CoreTimes> core_times(const std::string& schedstat_path) {
  std::ifstream f(schedstat_path);
  CoreTimes t;
  if (!(f >> t.on_core >> t.waiting)) return std::nullopt;
  return t;
}

// The threads of the server's side, by the part they play.
enum class Part { Connection, KafkaAndRest, Generator };

// Every thread of the process but the phase's own (they measure themselves:
// they end with the phase), keyed by thread id.
std::map<long, std::pair<Part, CoreTimes>> server_threads() {
  std::map<long, std::pair<Part, CoreTimes>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.starts_with("bench-")) continue;
    auto t = core_times(base + "/schedstat");
    if (!t) continue;
    out[std::atol(e->d_name)] = {
        name.starts_with("tarvo-http") ? Part::Connection : Part::KafkaAndRest, *t};
  }
  ::closedir(dir);
  return out;
}

// What each part of the server's side spent between two snapshots (a thread
// that started meanwhile counts from zero).
std::map<Part, CoreTimes> spent_between(const std::map<long, std::pair<Part, CoreTimes>>& before,
                                        const std::map<long, std::pair<Part, CoreTimes>>& after) {
  std::map<Part, CoreTimes> out;
  for (const auto& [tid, now] : after) {
    CoreTimes d = now.second;
    if (auto it = before.find(tid); it != before.end()) {
      d.on_core -= it->second.second.on_core;
      d.waiting -= it->second.second.waiting;
    }
    out[now.first] += d;
  }
  return out;
}

// A core list as taskset takes it ("0-1", "2,4-7").
std::optional<cpu_set_t> cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int from = std::atoi(part.substr(0, dash).c_str());
    int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    if (part.empty() || from < 0 || to < from) return std::nullopt;
    for (int c = from; c <= to; c++) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

void pin_this_thread(const cpu_set_t& cores) {
  ::pthread_setaffinity_np(::pthread_self(), sizeof cores, &cores);
}

// Messages in the topic: the sum of its partitions' high watermarks.
long messages_in(const std::string& topic, int partitions) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", tarvo::test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) return -1;
  long total = 0;
  for (int p = 0; p < partitions; p++) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, 10000) !=
        RD_KAFKA_RESP_ERR_NO_ERROR) {
      total = -1;
      break;
    }
    total += high;
  }
  rd_kafka_destroy(rk);
  return total;
}

struct PhaseResult {
  long ok = 0, failed = 0;
  double worker_cpu = 0;             // CPU seconds of the phase's own threads
  CoreTimes workers;                 // the phase's own threads, from the kernel's accounting
  std::map<Part, CoreTimes> server;  // the rest of the process meanwhile
};

template <class Work>
PhaseResult run_phase(int threads, std::chrono::seconds length, const cpu_set_t& cores,
                      const char* name, Work work) {
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, failed{0};
  std::mutex cpu_mu;
  double cpu = 0;
  CoreTimes workers;
  const auto server_before = server_threads();
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      pin_this_thread(cores);
      ::pthread_setname_np(::pthread_self(), name);
      const std::optional<CoreTimes> times_before = core_times("/proc/thread-self/schedstat");
      const double start = cpu_seconds(RUSAGE_THREAD);
      long i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (work(t, i++))
          ok++;
        else
          failed++;
      }
      const double spent = cpu_seconds(RUSAGE_THREAD) - start;
      const std::optional<CoreTimes> times_after = core_times("/proc/thread-self/schedstat");
      std::lock_guard lock(cpu_mu);
      cpu += spent;
      if (times_before && times_after) {
        workers.on_core += times_after->on_core - times_before->on_core;
        workers.waiting += times_after->waiting - times_before->waiting;
      }
    });
  std::this_thread::sleep_for(length);
  stop = true;
  pool.clear();
  return {ok.load(), failed.load(), cpu, workers, spent_between(server_before, server_threads())};
}

// The time of each part per request, in microseconds: "on a core / waiting".
std::string per_request(const CoreTimes& t, long requests) {
  if (requests <= 0) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f / %.1f us",
                static_cast<double>(t.on_core) / 1e3 / requests,
                static_cast<double>(t.waiting) / 1e3 / requests);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  const unsigned ncpu = std::thread::hardware_concurrency();
  const char* server_env = std::getenv("SERVER_CPUS");
  const char* client_env = std::getenv("CLIENT_CPUS");
  const std::string server_text = server_env != nullptr ? server_env : "0-1";
  const std::string client_text = client_env != nullptr ? client_env
                                  : ncpu > 2            ? "2-" + std::to_string(ncpu - 1)
                                                        : "0-" + std::to_string(ncpu - 1);
  const auto server_cores = cpu_list(server_text);
  const auto client_cores = cpu_list(client_text);
  if (!server_cores || !client_cores) {
    std::fprintf(stderr, "SERVER_CPUS and CLIENT_CPUS take core lists such as 0-1 or 2,4-7\n");
    return 2;
  }
  // Threads made from here on (the producers', the server's) start on the
  // server's cores.
  pin_this_thread(*server_cores);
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
  constexpr int kPartitions = 3;
  const std::string http_topic = tarvo::test::unique_prefix("bench-http");
  const std::string direct_topic = tarvo::test::unique_prefix("bench-direct");
  tarvo::test::create_topic(http_topic, kPartitions);
  tarvo::test::create_topic(direct_topic, kPartitions);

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
    std::string body = "tarvotoken=" + token + "&topic=" + http_topic + "&producerid=ProducerId-" +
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
        std::to_string(i) + "." + std::to_string(t), direct_topic,
        "ProducerId-" + std::to_string(t), tarvo::streams::unix_nanos_now(), key, common);
    return !tarvo::kafka::Startproducerfastone(producer, {direct_topic, key, record, -1}).failed();
  };

  const std::string load_before = tarvo::bench::loadavg();
  const PhaseResult http_warm =
      run_phase(clients, std::chrono::seconds(1), *client_cores, "bench-http", http);
  // The in-process loop runs where the server ran: the same cores do the same sends.
  const PhaseResult direct_warm =
      run_phase(clients, std::chrono::seconds(1), *server_cores, "bench-direct", direct);
  // The two sides take turns, one second each, so that a change in the load
  // of a shared machine during the run weighs on both alike instead of on
  // whichever side ran while it lasted.
  long http_ok = 0, http_failed = 0, direct_ok = 0, direct_failed = 0;
  double http_cpu = 0, direct_cpu = 0, generator_cpu = 0;
  CoreTimes generator, senders;
  std::map<Part, CoreTimes> http_server, direct_server;
  std::vector<double> round_ratios;
  for (int round = 0; round < seconds; round++) {
    const double cpu0 = cpu_seconds();
    const PhaseResult h =
        run_phase(clients, std::chrono::seconds(1), *client_cores, "bench-http", http);
    // What the process spent besides its HTTP clients: the server's side.
    http_cpu += cpu_seconds() - cpu0 - h.worker_cpu;
    const double cpu1 = cpu_seconds();
    const PhaseResult d =
        run_phase(clients, std::chrono::seconds(1), *server_cores, "bench-direct", direct);
    direct_cpu += cpu_seconds() - cpu1;
    generator_cpu += h.worker_cpu;
    generator += h.workers;
    senders += d.workers;
    for (const auto& [part, t] : h.server) http_server[part] += t;
    for (const auto& [part, t] : d.server) direct_server[part] += t;
    http_ok += h.ok;
    http_failed += h.failed;
    direct_ok += d.ok;
    direct_failed += d.failed;
    round_ratios.push_back(d.ok > 0 ? static_cast<double>(h.ok) / static_cast<double>(d.ok) : 0.0);
  }
  std::sort(round_ratios.begin(), round_ratios.end());
  const std::string load_after = tarvo::bench::loadavg();
  const long http_acked = http_warm.ok + http_ok, direct_acked = direct_warm.ok + direct_ok;
  const long http_found = messages_in(http_topic, kPartitions);
  const long direct_found = messages_in(direct_topic, kPartitions);
  const bool delivered_as_acked = http_found == http_acked && direct_found == direct_acked;

  double http_rate = static_cast<double>(http_ok) / seconds;
  double direct_rate = static_cast<double>(direct_ok) / seconds;
  std::fprintf(out, "load before: %s\n", load_before.c_str());
  std::fprintf(out, "clients=%d seconds=%d cores=%u: server on %s, HTTP clients on %s\n", clients,
               seconds, ncpu, server_text.c_str(), client_text.c_str());
  std::fprintf(out, "/producetotopic over HTTP (keep-alive off): %.0f requests/s (%ld failed)\n",
               http_rate, http_failed);
  std::fprintf(out, "in-process synchronous sends:              %.0f sends/s (%ld failed)\n",
               direct_rate, direct_failed);
  std::fprintf(out, "ratio HTTP / in-process: %.2f (rounds of one second each: %.2f to %.2f)\n",
               direct_rate > 0 ? http_rate / direct_rate : 0.0,
               round_ratios.empty() ? 0.0 : round_ratios.front(),
               round_ratios.empty() ? 0.0 : round_ratios.back());
  // The HTTP clients' own threads are left out: the server's side only.
  std::fprintf(out,
               "server-side CPU per request: HTTP %.0f us (%.2f cores busy), in-process %.0f us "
               "(%.2f cores busy)\n",
               http_ok > 0 ? http_cpu * 1e6 / static_cast<double>(http_ok) : 0.0,
               http_cpu / seconds,
               direct_ok > 0 ? direct_cpu * 1e6 / static_cast<double>(direct_ok) : 0.0,
               direct_cpu / seconds);
  std::fprintf(out,
               "where the time went, per request (on a core / ready but waiting for one):\n"
               "  HTTP: connection threads %s, Kafka client and the rest %s, generator %s "
               "(generator CPU %.0f us per request)\n"
               "  in-process: sending threads %s, Kafka client and the rest %s\n",
               per_request(http_server[Part::Connection], http_ok).c_str(),
               per_request(http_server[Part::KafkaAndRest], http_ok).c_str(),
               per_request(generator, http_ok).c_str(),
               http_ok > 0 ? generator_cpu * 1e6 / static_cast<double>(http_ok) : 0.0,
               per_request(senders, direct_ok).c_str(),
               per_request(direct_server[Part::KafkaAndRest], direct_ok).c_str());
  std::fprintf(out,
               "delivered = acknowledged: HTTP %ld acknowledged, %ld in its topic; in-process %ld "
               "acknowledged, %ld in its topic: %s\n",
               http_acked, http_found, direct_acked, direct_found,
               delivered_as_acked ? "equal" : "NOT EQUAL");
  std::fprintf(out, "load after: %s\n", load_after.c_str());
  server.stop();
  serving.join();
  tarvo::kafka::set_main_producers({});
  const std::string cluster = tarvo::test::kafka_plain().bootstrap;
  std::fprintf(out, "topics deleted: %d\n",
               tarvo::bench::delete_topics(cluster, {http_topic, direct_topic}));
  return http_failed + direct_failed + http_warm.failed + direct_warm.failed == 0 &&
                 delivered_as_acked
             ? 0
             : 1;
}
