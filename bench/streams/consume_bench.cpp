// /consumefromtopic against kcat on the same windows.
//
// Writes 1,200 messages of 200 bytes to each of 8 partitions of a fresh topic
// on cluster S, then times, in the same run, taking turns:
//   - /consumefromtopic (rollbackoffsets 999: the newest 1,000 per partition)
//     over HTTP on loopback, with handles reused (as the service runs), with a
//     new Kafka handle per partition read, and with reused handles whose
//     broker holds a fetch up to 100 ms (which made reuse the slower way);
//   - kcat -C -o -1000 -e, one process per partition, all 8 at once.
// Every run of each side must return the 8,000 records. It prints the median
// and every run of each, the ratios, the load, and the peak threads and
// broker connections of this process during one read.
// Then, five times: 7 s idle (the kept handles are dropped after five), one
// read, and three reads right after it.
// Also: 1,000 reads of bad input (unknown topic, missing partition, offsets out
// of range) must leave no handle or thread behind.
//
// Needs the test services (scripts/services.sh env).
#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loadavg.hpp"
#include "../topics.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 8;
constexpr int kPerPartition = 1200;
constexpr int kWindow = 1000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Connected TCP sockets of this process whose peer is the given port.
int connections_to(int port) {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
      int peer = -1;
      if (ss.ss_family == AF_INET) peer = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      if (ss.ss_family == AF_INET6) peer = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      if (peer == port) count++;
    }
    closedir(d);
  }
  return count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void produce_all(const std::string& brokers, const std::string& topic) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "20", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  for (int p = 0; p < kPartitions; p++) {
    for (int i = 0; i < kPerPartition; i++) {
      std::string v = R"({"Topic":")" + topic + R"(","Unixtime":)" +
                      std::to_string(1700000000000000000LL + p * 100000LL + i) + R"(,"n":)" +
                      std::to_string(i) + R"(,"pad":")";
      v += std::string(200 - v.size() - 2, 'x') + "\"}";
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_VALUE(v.data(), v.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  }
  rd_kafka_flush(rk, 60000);
  rd_kafka_destroy(rk);
}

double kcat_once(const std::string& brokers, const std::string& topic, long* bytes,
                 const std::string& extra = "", long* lines = nullptr) {
  const auto t = Clock::now();
  std::vector<FILE*> pipes;
  for (int p = 0; p < kPartitions; p++) {
    const std::string cmd = "kcat -C -q -b " + brokers + " -t " + topic + " -p " +
                            std::to_string(p) + " -o -" + std::to_string(kWindow) + " -e" + extra;
    pipes.push_back(popen(cmd.c_str(), "r"));
  }
  long total = 0, newlines = 0;
  char buf[65536];
  for (FILE* f : pipes) {
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      total += static_cast<long>(n);
      newlines += std::count(buf, buf + n, '\n');
    }
    pclose(f);
  }
  if (bytes) *bytes = total;
  if (lines) *lines = newlines;
  return ms_since(t);
}

}  // namespace

int main() {
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  const int broker_port = std::stoi(brokers.substr(brokers.rfind(':') + 1));
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", brokers);
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_setting("MAXPREPROCESSMESSAGES",
                           "100000");  // no trim: the whole windows come back
  tarvo::kafka::make_startup_kafka_configs();
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::ofstream("admin.tok") << "ADMINTOKEN";
  std::ofstream("user.tok") << "USERTOKEN";

  const std::string topic = tarvo::test::unique_prefix("bench");
  tarvo::test::create_topic(topic, kPartitions);
  produce_all(brokers, topic);

  tarvo::http::CounterStore store;
  tarvo::streams::register_streams_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });
  const std::string target =
      "/consumefromtopic?topic=" + topic +
      "&companyname=bench&tarvotoken=USERTOKEN&rollbackoffsets=" + std::to_string(kWindow - 1);

  auto read_once = [&](std::size_t* bytes, int* records) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(120, 0);
    const auto t = Clock::now();
    auto r = c.Get(target);
    const double ms = ms_since(t);
    if (!r) return -1.0;
    if (bytes) *bytes = r->body.size();
    if (records) {
      int n = 0;
      for (std::size_t pos = 0; (pos = r->body.find("\"Offset\":", pos)) != std::string::npos;
           pos++)
        n++;
      *records = n;
    }
    return ms;
  };

  // Each read's check: every partition's newest 1,000 records, as kcat gives them.
  auto checked = [&](int records_read, long kcat_lines) {
    return records_read == kPartitions * kWindow && kcat_lines == kPartitions * kWindow;
  };
  constexpr int kRuns = 11;
  std::vector<double> fresh, reused, reused_long_wait, kcat, kcat_fast;
  std::size_t bytes = 0;
  int records = 0;
  long kbytes = 0, klines = 0;
  bool all_equal = true;
  read_once(nullptr, nullptr);  // warm-up
  kcat_once(brokers, topic, nullptr);
  auto config = tarvo::kafka::kafkaconfig(0);
  for (int i = 0; i < kRuns; i++) {
    // A new handle per partition read.
    tarvo::kafka::kafka_handles().set_reuse(false);
    fresh.push_back(read_once(&bytes, &records));
    all_equal = all_equal && records == kPartitions * kWindow;
    // Reused handles with the broker holding a fetch up to 100 ms (the old
    // setting, a property of the shared configuration here).
    tarvo::kafka::kafka_handles().set_reuse(true);
    config->set("fetch.wait.max.ms", "100");
    read_once(nullptr, nullptr);  // fills the idle list of these settings
    reused_long_wait.push_back(read_once(nullptr, &records));
    all_equal = all_equal && records == kPartitions * kWindow;
    // Reused handles with the service's own fetch wait.
    config->set("fetch.wait.max.ms", std::to_string(tarvo::kafka::kFetchWaitMs));
    read_once(nullptr, nullptr);
    reused.push_back(read_once(nullptr, &records));
    all_equal = all_equal && records == kPartitions * kWindow;
    kcat.push_back(kcat_once(brokers, topic, &kbytes, "", &klines));
    all_equal = all_equal && checked(records, klines);
    kcat_fast.push_back(kcat_once(brokers, topic, nullptr, " -X fetch.wait.max.ms=100"));
  }

  // The first read after an idle spell, against the reads right after it: the
  // idle handles are gone by then (kept five seconds), so the first read makes
  // its clients anew, as the first call after a quiet spell does in service.
  tarvo::kafka::kafka_handles().set_reuse(true);
  constexpr int kIdleRounds = 5;
  constexpr auto kIdle = std::chrono::seconds(7);
  std::vector<double> after_idle, right_after;
  std::size_t made_after_idle = 0;
  for (int i = 0; i < kIdleRounds; i++) {
    std::this_thread::sleep_for(kIdle);
    const std::size_t made = tarvo::kafka::kafka_handles().handles_made();
    after_idle.push_back(read_once(nullptr, &records));
    made_after_idle += tarvo::kafka::kafka_handles().handles_made() - made;
    all_equal = all_equal && records == kPartitions * kWindow;
    for (int k = 0; k < 3; k++) {
      right_after.push_back(read_once(nullptr, &records));
      all_equal = all_equal && records == kPartitions * kWindow;
    }
  }

  auto sorted = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (double x : v) out += " " + std::to_string(static_cast<int>(x + 0.5));
    return out;
  };
  // Peak threads and broker connections during one read (handles per read).
  tarvo::kafka::kafka_handles().set_reuse(false);
  std::atomic<bool> sampling{true};
  int base_threads = thread_count() + 2, peak_threads = 0, peak_conns = 0;
  int samples = 0, conn_samples = 0;
  std::thread sampler([&] {
    while (sampling) {
      samples++;
      peak_threads = std::max(peak_threads, thread_count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread conn_sampler([&] {
    while (sampling) {
      conn_samples++;
      peak_conns = std::max(peak_conns, connections_to(broker_port));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  read_once(nullptr, nullptr);
  sampling = false;
  sampler.join();
  conn_sampler.join();
  base_threads = std::max(base_threads - 2, 0);  // the two samplers are not part of the read

  std::printf("load: %s\n", tarvo::bench::loadavg().c_str());
  std::printf(
      "records returned by /consumefromtopic: %d (%zu bytes); kcat: %ld records (%ld bytes); "
      "every run of both sides %d records: %s\n",
      records, bytes, klines, kbytes, kPartitions * kWindow, all_equal ? "equal" : "DIFFERENT");
  std::printf("/consumefromtopic, handles reused (the service): median %.1f ms, runs:%s\n",
              median(reused), sorted(reused).c_str());
  std::printf("/consumefromtopic, handle per partition read:    median %.1f ms, runs:%s\n",
              median(fresh), sorted(fresh).c_str());
  std::printf("/consumefromtopic, reused, fetch.wait.max.ms=100: median %.1f ms, runs:%s\n",
              median(reused_long_wait), sorted(reused_long_wait).c_str());
  std::printf("kcat -o -%d -e, 8 partitions in parallel:        median %.1f ms\n", kWindow,
              median(kcat));
  std::printf("kcat as above with -X fetch.wait.max.ms=100:       median %.1f ms\n",
              median(kcat_fast));
  std::printf(
      "ratio (reused / kcat): %.3f; (per-read handles / kcat): %.3f; target: reused <= 30 ms\n",
      median(reused) / median(kcat), median(fresh) / median(kcat));
  std::printf("/consumefromtopic, first read after %lld s idle:  median %.1f ms, runs:%s\n",
              static_cast<long long>(kIdle.count()), median(after_idle),
              sorted(after_idle).c_str());
  std::printf("/consumefromtopic, the reads right after it:     median %.1f ms, runs:%s\n",
              median(right_after), sorted(right_after).c_str());
  std::printf(
      "ratio (first after idle / right after): %.2f (target: at most 2); read handles "
      "made per first read: %.1f\n",
      median(after_idle) / median(right_after), static_cast<double>(made_after_idle) / kIdleRounds);
  std::printf(
      "during one read (%d/%d samples): threads before %d, peak %d (2 of them samplers); peak "
      "broker "
      "connections %d\n",
      samples, conn_samples, base_threads, peak_threads, peak_conns);

  // Bad input, 1,000 reads: nothing may be left behind.
  tarvo::kafka::kafka_handles().set_reuse(false);
  auto lease = tarvo::kafka::kafka_handles().acquire(brokers, {});
  const int threads_before = thread_count();
  const auto handles_before = tarvo::kafka::kafka_handles().handles_lent();
  const auto t = Clock::now();
  for (int i = 0; i < 1000; i++) {
    tarvo::kafka::StartconsumerArgs a;
    a.master = lease->get();
    a.TARVODEBUG = "0";
    a.kafkacluster = brokers;
    switch (i % 3) {
      case 0:
        a.topic = topic + "_missing";
        a.offset = 0;
        a.smainoffset = 10;
        break;
      case 1:
        a.topic = topic;
        a.partition = 99;
        a.offset = 0;
        a.smainoffset = 10;
        break;
      default:
        a.topic = topic;
        a.partition = i % kPartitions;
        a.offset = 5000;
        a.smainoffset = 5010;
        break;
    }
    (void)tarvo::kafka::Startconsumer(a);
  }
  lease = {};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("1000 bad-input reads: %.0f ms; threads %d -> %d; handles alive %zu -> %zu\n",
              ms_since(t), threads_before, thread_count(), handles_before,
              tarvo::kafka::kafka_handles().handles_lent());

  server.stop();
  serving.join();
  std::printf("topics deleted: %d\n", tarvo::bench::delete_topics_containing(brokers, topic));
  return 0;
}
