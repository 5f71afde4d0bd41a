// /writestreamtobrokers against MirrorMaker 2 on the same data, in one run.
//
// 500,000 messages of 1 KB on 6 partitions of cluster S are copied to cluster
// T twice: by /writestreamtobrokers (over HTTP on loopback, LOG records
// included) and by MirrorMaker 2 of the 3.9 line in dedicated mode with its
// default remote-topic name (a fresh topic on T). For each: the wall time to
// the last message on T, the steady rate (messages per second between 10 %
// and 90 % of the copy, from T's offsets sampled every 250 ms) and the peak
// resident memory of the copier (this process's growth for the stream writer,
// the JVM's peak for MirrorMaker). Then one more stream-writer call with
// nothing new, which must answer in under 2 seconds.
//
// Targets: stream-writer steady rate >= 1.0x MirrorMaker's; the resume call
// under 2 s; RSS growth under 256 MB.
//
// Needs the test services with cluster T (scripts/services.sh up t) and the
// MirrorMaker jars (scripts/install-deps.sh). TARVO_BENCH_MESSAGES overrides
// the message count.
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../loadavg.hpp"
#include "../topics.hpp"
#include "admin/endpoints.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "support/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPartitions = 6;
constexpr std::size_t kValueBytes = 1024;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmHWM / VmRSS of a process in kB.
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

rd_kafka_t* handle(rd_kafka_type_t type, const std::string& bootstrap) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "20", err, sizeof err);
  // Topics made after the handle (MirrorMaker's remote topic) are seen within a second.
  rd_kafka_conf_set(conf, "topic.metadata.refresh.interval.ms", "1000", err, sizeof err);
  rd_kafka_conf_set(conf, "queue.buffering.max.kbytes", "262144", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "%s\n", err);
    std::exit(1);
  }
  return rk;
}

// The sum of the newest offsets of a topic's partitions (0 while unknown).
std::int64_t total_on(rd_kafka_t* rk, const std::string& topic, int partitions) {
  std::int64_t sum = 0;
  for (int p = 0; p < partitions; p++) {
    std::int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 5000) == 0) sum += hi;
  }
  return sum;
}

struct Run {
  double wall = 0;
  double steady = 0;
};

// Samples T until `want` messages are there (or the deadline); the steady
// rate between 10 % and 90 %.
Run watch(rd_kafka_t* t, const std::string& topic, std::int64_t want, Clock::time_point start,
          const std::function<bool()>& still_running, double limit_seconds) {
  Run run;
  double t10 = -1, t90 = -1;
  while (seconds_since(start) < limit_seconds) {
    const std::int64_t n = total_on(t, topic, kPartitions);
    const double now = seconds_since(start);
    if (t10 < 0 && n >= want / 10) t10 = now;
    if (t90 < 0 && n >= want * 9 / 10) t90 = now;
    if (n >= want) {
      run.wall = now;
      break;
    }
    if (!still_running()) {
      std::fprintf(stderr, "the copier ended with %lld of %lld messages on T\n",
                   static_cast<long long>(n), static_cast<long long>(want));
      run.wall = now;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (t10 >= 0 && t90 > t10)
    run.steady = (want * 0.8) / (t90 - t10);
  else if (run.wall > 0)
    run.steady = want / run.wall;  // faster than the sampling: the whole copy
  return run;
}

// What one partition holds, in offset order: the count, the first and last
// offsets, whether each message's offset is one past the one before, and a
// digest of the keys and values in that order.
struct PartitionSummary {
  std::int64_t count = 0, first = -1, last = -1;
  bool consecutive = true;
  std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over key, value, key, value...
  bool operator==(const PartitionSummary&) const = default;
};

void mix(std::uint64_t& h, const void* data, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
  h = (h ^ 0xff) * 1099511628211ull;  // separator: ("ab","c") differs from ("a","bc")
}

// Reads partition p of a topic whole (up to its newest offset now), calling
// each(message) in offset order.
void read_partition(const std::string& bootstrap, const std::string& topic, int p,
                    const std::function<void(const rd_kafka_message_t*)>& each) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "bench-check", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  std::int64_t lo = 0, hi = 0;
  rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 10000);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = lo;
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  std::int64_t next = lo;
  auto idle = Clock::now();
  while (next < hi && seconds_since(idle) < 30) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 500);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      each(m);
      next = m->offset + 1;
      idle = Clock::now();
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
}

PartitionSummary summary_of(const std::string& bootstrap, const std::string& topic, int p) {
  PartitionSummary s;
  read_partition(bootstrap, topic, p, [&](const rd_kafka_message_t* m) {
    if (s.count > 0 && m->offset != s.last + 1) s.consecutive = false;
    if (s.count == 0) s.first = m->offset;
    s.last = m->offset;
    s.count++;
    mix(s.digest, m->key, m->key_len);
    mix(s.digest, m->payload, m->len);
  });
  return s;
}

// The LOG records of one partition: one per message, in source order, each
// naming the offset the message got on the target (the same on a fresh topic).
struct LogCheck {
  std::int64_t records = 0, in_order = 0, good = 0, same_offset = 0;
};
LogCheck log_check(const std::string& bootstrap, const std::string& log_topic) {
  LogCheck c;
  std::int64_t expect = 0;
  read_partition(bootstrap, log_topic, 0, [&](const rd_kafka_message_t* m) {
    c.records++;
    const auto doc =
        nlohmann::json::parse(static_cast<const char*>(m->payload),
                              static_cast<const char*>(m->payload) + m->len, nullptr, false);
    if (doc.is_discarded()) return;
    const std::int64_t from = doc.value("FromOffset", std::int64_t{-2});
    if (from == expect) c.in_order++;
    expect = from + 1;
    if (doc.value("ProducerStatus", "") == "GOOD-PRODUCED") c.good++;
    if (doc.value("ToOffset", std::int64_t{-3}) == from) c.same_offset++;
  });
  return c;
}

// Each partition of the copy against the source: "equal" or what differs.
std::string compare(const std::vector<PartitionSummary>& source, const std::string& bootstrap,
                    const std::string& topic) {
  std::string out;
  for (int p = 0; p < kPartitions; p++) {
    const PartitionSummary got = summary_of(bootstrap, topic, p);
    if (!(got == source[p]))
      out += " partition " + std::to_string(p) + ": " + std::to_string(got.count) + " of " +
             std::to_string(source[p].count) + " messages, offsets " + std::to_string(got.first) +
             ".." + std::to_string(got.last) + (got.consecutive ? "" : " with gaps") +
             (got.digest == source[p].digest ? "" : ", keys or values or order differ") + ";";
  }
  return out.empty() ? "equal" : "DIFFERENT:" + out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::int64_t messages = std::getenv("TARVO_BENCH_MESSAGES")
                                    ? std::atoll(std::getenv("TARVO_BENCH_MESSAGES"))
                                    : 500000;
  const std::string s = tarvo::test::kafka_plain().bootstrap;
  const std::string t_all = tarvo::test::kafka_t_plain().bootstrap;
  const std::string t = t_all.substr(0, t_all.find(','));
  const std::string jars = std::string(std::getenv("HOME")) + "/.cache/tarvo/kafka-jars-mirror-3.9";
  if (!std::filesystem::exists(jars)) {
    std::fprintf(stderr, "MirrorMaker jars missing in %s: run scripts/install-deps.sh\n",
                 jars.c_str());
    return 1;
  }
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::ofstream("admin.tok") << "ADMINTOKEN";
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", s);
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_log_sink([](std::string_view line) {
    if (line.find("ERROR") != std::string_view::npos)
      std::fwrite(line.data(), 1, line.size(), stderr);
  });

  // The source topic.
  const std::string topic = tarvo::test::unique_prefix("bsw");
  tarvo::test::create_topic(topic, kPartitions);
  {
    rd_kafka_t* rk = handle(RD_KAFKA_PRODUCER, s);
    std::mt19937_64 random(42);
    std::string value(kValueBytes, ' ');
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < messages; i++) {
      for (auto& c : value) c = static_cast<char>('a' + random() % 26);
      const std::string key = "k" + std::to_string(i);
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()),
                               RD_KAFKA_V_PARTITION(static_cast<int>(i % kPartitions)),
                               RD_KAFKA_V_VALUE(value.data(), value.size()),
                               RD_KAFKA_V_KEY(key.data(), key.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
      rd_kafka_poll(rk, 0);
    }
    rd_kafka_flush(rk, 120000);
    rd_kafka_destroy(rk);
    std::printf("source: %lld messages of %zu bytes on %d partitions of S (%.1f s to write)\n",
                static_cast<long long>(messages), kValueBytes, kPartitions, seconds_since(start));
  }
  std::vector<PartitionSummary> source;
  for (int p = 0; p < kPartitions; p++) source.push_back(summary_of(s, topic, p));
  rd_kafka_t* on_t = handle(RD_KAFKA_PRODUCER, t_all);

  // ---- the stream writer ----
  tarvo::http::CounterStore store;
  tarvo::admin::register_admin_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });
  auto call = [&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(3600, 0);
    auto r =
        c.Post("/writestreamtobrokers", httplib::Params{{"tarvotoken", "ADMINTOKEN"},
                                                        {"brokerlistfrom", s},
                                                        {"brokerlistto", t},
                                                        {"enabletlsfrom", "0"},
                                                        {"enabletlsto", "0"},
                                                        {"brokercloudusernamepassfrom", ":"},
                                                        {"brokercloudusernamepassto", ":"},
                                                        {"topiclist", topic},
                                                        {"partitions", std::to_string(kPartitions)},
                                                        {"replicationfactorfrom", "1"}});
    if (!r || r->status != 200 || !r->body.empty())
      std::fprintf(stderr, "/writestreamtobrokers: %s\n", r ? r->body.c_str() : "no reply");
  };
  const long rss_before = status_kb(0, "VmRSS:");
  std::atomic<bool> copying{true};
  const auto start = Clock::now();
  std::thread copier([&] {
    call();
    copying = false;
  });
  const Run ours = watch(
      on_t, topic, messages, start, [&] { return copying.load(); }, 3600);
  copier.join();
  const double call_seconds = seconds_since(start);
  const long rss_peak = status_kb(0, "VmHWM:");
  const auto resume_start = Clock::now();
  call();
  const double resume_seconds = seconds_since(resume_start);
  server.stop();
  serving.join();

  // ---- MirrorMaker 2 ----
  std::ofstream("mm2.properties") << "clusters = S, T\n"
                                  << "S.bootstrap.servers = " << s << "\n"
                                  << "T.bootstrap.servers = " << t_all << "\n"
                                  << "S->T.enabled = true\nT->S.enabled = false\n"
                                  << "S->T.topics = " << topic << "\n"
                                  << "tasks.max = " << kPartitions << "\n"
                                  << "replication.factor = 2\n"
                                  << "offset-syncs.topic.location = source\n"
                                  << "offset-syncs.topic.replication.factor = 1\n"
                                  << "checkpoints.topic.replication.factor = 1\n"
                                  << "heartbeats.topic.replication.factor = 1\n"
                                  << "config.storage.replication.factor = 1\n"
                                  << "offset.storage.replication.factor = 1\n"
                                  << "status.storage.replication.factor = 1\n"
                                  << "refresh.topics.interval.seconds = 5\n"
                                  << "sync.topic.acls.enabled = false\n";
  std::ofstream("log4j.properties") << "log4j.rootLogger=WARN, file\n"
                                    << "log4j.appender.file=org.apache.log4j.FileAppender\n"
                                    << "log4j.appender.file.File=mm2.log\n"
                                    << "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
                                    << "log4j.appender.file.layout.ConversionPattern=%d %p %m%n\n";
  const std::string remote = "S." + topic;
  const auto mm2_start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string cp = jars + "/*";
    const std::string log =
        "-Dlog4j.configuration=file:" + (dir.path() / "log4j.properties").string();
    execlp("java", "java", "-Xms256m", "-Xmx1g", log.c_str(), "-cp", cp.c_str(),
           "org.apache.kafka.connect.mirror.MirrorMaker", "mm2.properties", "--clusters", "T",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  long mm2_peak = 0;
  auto alive = [&] {
    mm2_peak = std::max(mm2_peak, status_kb(pid, "VmHWM:"));
    return waitpid(pid, nullptr, WNOHANG) == 0;
  };
  // MirrorMaker gets as long as it needs, up to 30 minutes (TARVO_BENCH_MM2_SECONDS).
  const double limit = std::getenv("TARVO_BENCH_MM2_SECONDS")
                           ? std::atof(std::getenv("TARVO_BENCH_MM2_SECONDS"))
                           : 1800;
  const Run theirs = watch(on_t, remote, messages, mm2_start, alive, limit);
  if (theirs.steady == 0) {
    std::ifstream log("mm2.log");
    std::string line;
    for (int shown = 0; shown < 60 && std::getline(log, line);)
      if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
        std::fprintf(stderr, "mm2: %s\n", line.c_str());
        shown++;
      }
  }
  mm2_peak = std::max(mm2_peak, status_kb(pid, "VmHWM:"));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  rd_kafka_destroy(on_t);

  // Both copies against the source: every message once, in source order,
  // with its key and value, at its source offset; ours also logged each one.
  const std::string ours_check = compare(source, t_all, topic);
  const std::string theirs_check = compare(source, t_all, remote);
  std::int64_t logged = 0, in_order = 0, good = 0, same_offset = 0;
  for (int p = 0; p < kPartitions; p++) {
    const LogCheck c = log_check(t_all, tarvo::admin::streamwriter::log_topic(topic, p, s, t));
    logged += c.records;
    in_order += c.in_order;
    good += c.good;
    same_offset += c.same_offset;
  }
  std::printf("load: %s\n", tarvo::bench::loadavg().c_str());
  std::printf(
      "check /writestreamtobrokers copy against the source (count, order, offsets, keys, "
      "values): %s\n",
      ours_check.c_str());
  std::printf("check MirrorMaker 2 copy against the source: %s\n", theirs_check.c_str());
  std::printf(
      "check LOG records: %lld for %lld messages, %lld in source order, %lld GOOD-PRODUCED, "
      "%lld naming the target offset: %s\n",
      static_cast<long long>(logged), static_cast<long long>(messages),
      static_cast<long long>(in_order), static_cast<long long>(good),
      static_cast<long long>(same_offset),
      logged == messages && in_order == messages && good == messages && same_offset == messages
          ? "equal"
          : "DIFFERENT");
  std::printf(
      "/writestreamtobrokers: %.1f s to the last message on T (call %.1f s), steady %.0f msg/s, "
      "RSS %ld MB -> peak %ld MB (growth %ld MB)\n",
      ours.wall, call_seconds, ours.steady, rss_before / 1024, rss_peak / 1024,
      (rss_peak - rss_before) / 1024);
  std::printf(
      "MirrorMaker 2 (dedicated):  %.1f s to the last message on T (JVM start included), "
      "steady %.0f msg/s, peak RSS %ld MB\n",
      theirs.wall, theirs.steady, mm2_peak / 1024);
  std::printf("steady rate ratio: %.2f (target >= 1.0)\n",
              theirs.steady > 0 ? ours.steady / theirs.steady : 0.0);
  std::printf("resume call with nothing new: %.2f s (target < 2 s)\n", resume_seconds);
  std::printf("load: %s\n", tarvo::bench::loadavg().c_str());

  // Everything this run wrote: the source, both copies, the LOG and exception
  // topics (all named after the source), and MirrorMaker's own topics.
  auto mirror_state = [](const std::string& name) {
    return name.ends_with(".internal") || name == "heartbeats" || name.ends_with(".heartbeats");
  };
  int deleted = tarvo::bench::delete_topics_containing(s, topic) +
                tarvo::bench::delete_topics_containing(t_all, topic);
  deleted += tarvo::bench::delete_topics(s, tarvo::bench::topics_where(s, mirror_state));
  deleted += tarvo::bench::delete_topics(t_all, tarvo::bench::topics_where(t_all, mirror_state));
  std::printf("topics deleted: %d\n", deleted);
  return 0;
}
