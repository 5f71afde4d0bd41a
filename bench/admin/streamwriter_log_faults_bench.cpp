// /writestreamtobrokers when the migration LOG on the target refuses its
// records or loses a topic, and healthy copies beside them: two builds side
// by side in one run, taking turns call by call (before, after, before, ...),
// each copying from cluster S to cluster T of the test services.
//
// The cases (TARVO_BENCH_CASES, a ","-list of names, runs only those):
//   all-log-refusing    200 partitions x 300 values, every partition's LOG
//                       topic made beforehand with max.message.bytes 100, so
//                       every LOG record is refused; default send bound.
//   healthy-200         the same 200 x 300 with nothing refused.
//   log-refuse-mid-8    12 partitions x 100,000 values at a send bound of 8 s;
//                       one second after partition 1's LOG topic holds its
//                       first record, max.message.bytes=100 is set on the LOG
//                       topics of partitions 1 and 7 (IncrementalAlterConfigs).
//   log-delete-mid-8    the same, but partition 1's LOG topic is deleted.
//   log-none-8          the same 12 x 100,000 at 8 s with nothing refused: the
//                       reference for how cut such a copy is without a fault.
//   one-of-24-two-calls 24 partitions x 3,000 values, partition 0's LOG topic
//                       made beforehand with max.message.bytes 100; two calls
//                       to the same service.
//   healthy-3x100k      3 partitions x 100,000 values, default send bound.
//   healthy-30x10k      30 partitions x 10,000 values, default send bound.
// Values are 100 bytes. Each call has a fresh service and fresh topics (the
// two calls of one-of-24-two-calls share theirs). For each call: the time to
// the answer, the answer (whole, or cut and which partitions it names), the
// service's thread count before the call and its peak during the call
// (/proc/<pid>/task, every 50 ms), the longest run in which one thread of the
// service used more than 90% of a core (utime + stime of each thread, every
// 150 ms), per partition whether its LOG holds one record of every source
// offset, the values on the target (and those twice), and the load average.
// A call whose answer names other partitions than the case expects prints its
// answer and the service's last "startmainstreamwrite" lines.
//
// The before build is TARVO_BENCH_BEFORE (a tarvo binary); the after build is
// this tree's. TARVO_BENCH_RUNS sets the calls per build and case (default 3
// for the healthy-3x100k and healthy-30x10k, 1 for the others);
// TARVO_BENCH_ANSWER_SECONDS bounds the wait for an answer (900); TARVO_BENCH_BOUND
// runs every case at that send bound instead (0: the default); the driver
// of the turns is copy_turns.hpp's. Needs the test services with cluster T.
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../loadavg.hpp"
#include "../topics.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "copy_clusters.hpp"
#include "copy_turns.hpp"
#include "support/fixtures.hpp"
#include "support/load_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace sw = tarvo::admin::streamwriter;
namespace cc = tarvo::bench::copy;

using cc::load1;
using cc::seconds_between;

// ---- the service seen from outside: its threads and their CPU ----

// A run of more than 90% of a core by one thread of the service.
struct HotRun {
  std::string thread;
  double start = 0;  // seconds after the call began
  double length = 0;
};

// Samples the service's thread count every 50 ms, keeping the peak, and each
// thread's CPU time every third sample, keeping its runs above 90% of a core
// of at least 0.3 s.
class ServiceWatch {
 public:
  ServiceWatch(pid_t pid, Clock::time_point origin)
      : task_("/proc/" + std::to_string(pid) + "/task"),
        origin_(origin),
        hz_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        thread_([this] { run(); }) {}
  ~ServiceWatch() { stop(); }
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads() const { return peak_; }
  // At the peak: the threads by name, digits at the end left out
  // ("rdk:broker" for every broker thread of every client), most first.
  // Readable once stopped.
  std::string peak_kinds() const { return peak_kinds_; }
  // Readable once stopped.
  const std::vector<HotRun>& runs() const { return runs_; }

 private:
  struct ThreadCpu {
    std::string name;
    long ticks = 0;
    Clock::time_point at;
    Clock::time_point run_start;
    double run = 0;  // seconds of the current run
  };

  void run() {
    for (int tick = 0; !stop_; tick++) {
      long n = 0;
      std::error_code ec;
      for (std::filesystem::directory_iterator it(task_, ec), end; !ec && it != end;
           it.increment(ec))
        n++;
      if (n > peak_) {
        peak_ = n;
        peak_kinds_ = kinds();
      }
      if (tick % 3 == 0) sweep();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& [tid, t] : threads_) close(t);
  }

  std::string kinds() const {
    std::map<std::string, int> count;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(task_, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::ifstream in(it->path() / "comm");
      std::string name;
      if (!std::getline(in, name)) continue;
      while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())))
        name.pop_back();
      count[name]++;
    }
    std::vector<std::pair<int, std::string>> most;
    for (const auto& [name, n] : count) most.emplace_back(n, name);
    std::sort(most.rbegin(), most.rend());
    std::string out;
    for (std::size_t i = 0; i < most.size() && i < 5; i++)
      out += (i ? ", " : "") + most[i].second + " " + std::to_string(most[i].first);
    return out;
  }

  void close(ThreadCpu& t) {
    if (t.run >= 0.3) runs_.push_back({t.name, seconds_between(origin_, t.run_start), t.run});
    t.run = 0;
  }

  void sweep() {
    const auto now = Clock::now();
    std::set<long> present;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(task_, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::ifstream in(it->path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      const auto open = stat.find('('), shut = stat.rfind(')');
      if (open == std::string::npos || shut == std::string::npos) continue;
      // After the name: state (field 3) ... utime (14), stime (15).
      std::istringstream fields(stat.substr(shut + 2));
      std::string f;
      long utime = 0, stime = 0;
      for (int field = 3; field <= 15 && (fields >> f); field++) {
        if (field == 14) utime = std::atol(f.c_str());
        if (field == 15) stime = std::atol(f.c_str());
      }
      const long tid = std::atol(it->path().filename().c_str());
      present.insert(tid);
      auto [at, fresh] = threads_.try_emplace(tid);
      ThreadCpu& t = at->second;
      t.name = stat.substr(open + 1, shut - open - 1);
      const long ticks = utime + stime;
      if (!fresh) {
        const double dt = seconds_between(t.at, now);
        const double share = dt > 0 ? (ticks - t.ticks) / hz_ / dt : 0;
        if (share > 0.9) {
          if (t.run == 0) t.run_start = t.at;
          t.run += dt;
        } else {
          close(t);
        }
      }
      t.ticks = ticks;
      t.at = now;
    }
    for (auto it = threads_.begin(); it != threads_.end();)
      if (!present.count(it->first)) {
        close(it->second);
        it = threads_.erase(it);
      } else {
        ++it;
      }
  }

  const std::filesystem::path task_;
  const Clock::time_point origin_;
  const double hz_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::string peak_kinds_;
  std::map<long, ThreadCpu> threads_;
  std::vector<HotRun> runs_;
  std::thread thread_;
};

// ---- the cases ----

enum class Fault { none, refuse_log_1_7, delete_log_1 };

struct Case {
  const char* name;
  int partitions;
  int values;
  int bound = 0;  // STREAMWRITERSENDSECONDS; 0: the default
  int default_runs = 1;
  std::vector<int> log_refusing;  // partitions whose LOG topic refuses from the start
  bool all_log_refusing = false;
  Fault fault = Fault::none;
  int calls = 1;
  // The rows of its table.
  std::vector<std::string> rows;
};

std::set<int> expected_cut(const Case& c) {
  std::set<int> out;
  if (c.all_log_refusing)
    for (int p = 0; p < c.partitions; p++) out.insert(p);
  for (int p : c.log_refusing) out.insert(p);
  if (c.fault == Fault::refuse_log_1_7) out = {1, 7};
  if (c.fault == Fault::delete_log_1) out = {1};
  return out;
}

// What one partition's LOG holds: a record of every source offset (whole),
// some twice, or only up to an offset (cut), or records above a missing one
// (hole), or no topic at all (gone).
struct LogState {
  bool known = false;
  std::int64_t records = 0;
  std::vector<std::uint16_t> seen;  // records per source offset
  std::int64_t first_missing() const {
    for (std::size_t i = 0; i < seen.size(); i++)
      if (seen[i] == 0) return static_cast<std::int64_t>(i);
    return static_cast<std::int64_t>(seen.size());
  }
  std::int64_t twice() const {
    std::int64_t n = 0;
    for (auto s : seen) n += s > 1 ? s - 1 : 0;
    return n;
  }
  bool whole() const { return known && first_missing() == static_cast<std::int64_t>(seen.size()); }
  bool once() const { return whole() && twice() == 0; }
  std::string text() const {
    if (!known) return "gone";
    const auto missing = first_missing();
    std::int64_t above = 0;
    for (std::size_t i = missing; i < seen.size(); i++) above += seen[i] > 0;
    std::string t = missing == static_cast<std::int64_t>(seen.size()) ? "whole"
                    : above > 0 ? "hole@" + std::to_string(missing)
                                : "cut@" + std::to_string(missing);
    if (twice() > 0) t += "+" + std::to_string(twice()) + "x2";
    return t;
  }
};

struct CallResult {
  std::string side;
  int run = 0, call = 1;
  double seconds = 0;
  std::optional<double> begun, fault_at;  // seconds after the call began
  std::string kind;                       // whole, cut, unanswered, error, status <n>
  std::string body;
  std::optional<std::set<int>> cut;  // partitions the answer names
  long threads_before = 0, threads_peak = 0;
  std::string peak_kinds;
  std::vector<HotRun> hot;
  std::vector<LogState> logs;
  std::int64_t exceptions = 0;
  std::int64_t values = 0, values_twice = 0;
  std::string load_start, load_end;
};

// The fault, applied to T's LOG topics of the call's topic.
bool apply_fault(Fault fault, const std::string& topic, const std::string& from,
                 const std::string& to) {
  rd_kafka_t* rk = cc::client_of(tarvo::test::kafka_t_plain().bootstrap);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  bool ok = false;
  if (fault == Fault::refuse_log_1_7) {
    std::vector<rd_kafka_ConfigResource_t*> res;
    for (int p : {1, 7}) {
      res.push_back(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC,
                                                sw::log_topic(topic, p, from, to).c_str()));
      if (rd_kafka_error_t* e = rd_kafka_ConfigResource_add_incremental_config(
              res.back(), "max.message.bytes", RD_KAFKA_ALTER_CONFIG_OP_TYPE_SET, "100"))
        rd_kafka_error_destroy(e);
    }
    rd_kafka_IncrementalAlterConfigs(rk, res.data(), res.size(), nullptr, q);
    if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000)) {
      ok = rd_kafka_event_error(ev) == RD_KAFKA_RESP_ERR_NO_ERROR;
      std::size_t n = 0;
      if (const auto* r = rd_kafka_event_IncrementalAlterConfigs_result(ev)) {
        const auto** done = rd_kafka_IncrementalAlterConfigs_result_resources(r, &n);
        for (std::size_t i = 0; i < n; i++)
          if (rd_kafka_ConfigResource_error(done[i]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            std::printf("    the limit of %s was not set: %s\n",
                        rd_kafka_ConfigResource_name(done[i]),
                        rd_kafka_ConfigResource_error_string(done[i]));
            ok = false;
          }
      }
      rd_kafka_event_destroy(ev);
    }
    rd_kafka_ConfigResource_destroy_array(res.data(), res.size());
  } else if (fault == Fault::delete_log_1) {
    rd_kafka_DeleteTopic_t* doomed =
        rd_kafka_DeleteTopic_new(sw::log_topic(topic, 1, from, to).c_str());
    rd_kafka_DeleteTopics(rk, &doomed, 1, nullptr, q);
    if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000)) {
      std::size_t n = 0;
      const auto** done =
          rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
      ok = n == 1 && rd_kafka_topic_result_error(done[0]) == RD_KAFKA_RESP_ERR_NO_ERROR;
      if (!ok && n == 1)
        std::printf("    the LOG topic was not deleted: %s\n",
                    rd_kafka_topic_result_error_string(done[0]));
      rd_kafka_event_destroy(ev);
    }
    rd_kafka_DeleteTopic_destroy(doomed);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  return ok;
}

// One call, watched from outside; with a fault, a thread of the bench waits
// until partition 1's LOG topic holds a record (the copy has begun: the
// migration topics exist and the first values are on the target), then one
// second more, and applies it.
CallResult call_once(const Case& c, tarvo::test::LoadService& service, const std::string& topic,
                     const std::string& from, const std::string& to, int answer_seconds) {
  CallResult out;
  out.load_start = load1();
  out.threads_before = service.process->threads();
  const auto started = Clock::now();
  ServiceWatch watch(service.process->pid(), started);
  std::atomic<bool> answered{false};
  std::optional<Clock::time_point> begun, fault_at;
  std::thread faulting;
  if (c.fault != Fault::none)
    faulting = std::thread([&] {
      rd_kafka_t* rk = cc::client_of(tarvo::test::kafka_t_plain().bootstrap, RD_KAFKA_CONSUMER);
      const std::string log1 = sw::log_topic(topic, 1, from, to);
      while (!answered) {
        std::int64_t lo = 0, hi = 0;
        if (rd_kafka_query_watermark_offsets(rk, log1.c_str(), 0, &lo, &hi, 1000) == 0 && hi > 0) {
          begun = Clock::now();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      rd_kafka_destroy(rk);
      if (!begun) return;
      // The fault comes a fixed time into the copy: here the wait is the point.
      while (!answered && Clock::now() < *begun + std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (answered) return;
      fault_at = Clock::now();
      if (!apply_fault(c.fault, topic, from, to)) std::printf("    the fault was not applied\n");
    });
  auto r = service.client(answer_seconds)
               .Post("/writestreamtobrokers", cc::form_of(topic, c.partitions, from, to));
  const auto ended = Clock::now();
  answered = true;
  if (faulting.joinable()) faulting.join();
  watch.stop();
  out.seconds = seconds_between(started, ended);
  if (begun) out.begun = seconds_between(started, *begun);
  if (fault_at) out.fault_at = seconds_between(started, *fault_at);
  out.threads_peak = watch.peak_threads();
  out.peak_kinds = watch.peak_kinds();
  out.hot = watch.runs();
  out.load_end = load1();
  cc::Reply reply = cc::reply_of(r, topic);
  out.kind = std::move(reply.kind);
  out.body = std::move(reply.body);
  out.cut = std::move(reply.cut);
  return out;
}

std::int64_t number_after(std::string_view record, std::string_view key) {
  const auto at = record.find(key);
  if (at == std::string_view::npos) return -1;
  return std::strtoll(record.data() + at + key.size(), nullptr, 10);
}

// What T holds after the call: each partition's LOG records, the EXCEPTION
// records, and the values (named "v<p>-<i>-...") with those there twice.
void inspect(const Case& c, const std::string& topic, const std::string& from,
             const std::string& to, CallResult& out) {
  std::vector<cc::PartitionOf> logs, exceptions;
  for (int p = 0; p < c.partitions; p++) {
    logs.push_back({sw::log_topic(topic, p, from, to), 0});
    exceptions.push_back({sw::exception_topic(topic, p, from, to), 0});
  }
  out.logs.assign(c.partitions, LogState{});
  for (auto& l : out.logs) l.seen.assign(c.values, 0);
  const auto known = cc::read_partitions_t(logs, [&](std::size_t i, std::string_view record) {
    out.logs[i].records++;
    const auto o = number_after(record, "\"FromOffset\":");
    if (o >= 0 && o < c.values) out.logs[i].seen[o]++;
  });
  for (int p = 0; p < c.partitions; p++) out.logs[p].known = known[p];
  out.exceptions = 0;
  cc::read_partitions_t(exceptions, [&](std::size_t, std::string_view) { out.exceptions++; });
  std::vector<cc::PartitionOf> target;
  for (int p = 0; p < c.partitions; p++) target.push_back({topic, p});
  std::vector<std::vector<std::uint8_t>> seen(c.partitions, std::vector<std::uint8_t>(c.values, 0));
  out.values = out.values_twice = 0;
  cc::read_partitions_t(target, [&](std::size_t, std::string_view v) {
    out.values++;
    if (v.size() < 2 || v[0] != 'v') return;
    char* end = nullptr;
    const long p = std::strtol(v.data() + 1, &end, 10);
    if (end == nullptr || *end != '-') return;
    const long i = std::strtol(end + 1, nullptr, 10);
    if (p < 0 || p >= c.partitions || i < 0 || i >= c.values) return;
    if (seen[p][i]++ > 0) out.values_twice++;
  });
}

// Partitions whose LOG is whole (and once), those cut, and the rest, over the
// partitions not in `besides`.
std::string logs_summary(const CallResult& r, const std::set<int>& besides) {
  int whole = 0, once = 0, n = 0;
  std::set<int> cut;
  for (std::size_t p = 0; p < r.logs.size(); p++) {
    if (besides.count(static_cast<int>(p))) continue;
    n++;
    if (r.logs[p].whole()) whole++;
    if (r.logs[p].once()) once++;
    if (!r.logs[p].whole()) cut.insert(static_cast<int>(p));
  }
  std::string t = std::to_string(whole) + "/" + std::to_string(n) + " whole";
  if (once != whole) t += ", " + std::to_string(once) + " once";
  if (!cut.empty()) t += ", not: " + cc::runs_of(cut);
  return t;
}

const HotRun* longest(const CallResult& r) {
  const HotRun* best = nullptr;
  for (const auto& h : r.hot)
    if (best == nullptr || h.length > best->length) best = &h;
  return best;
}

// The service's last "startmainstreamwrite" lines, whole: a stop's reason
// stands at the end of its line.
void print_service_lines(const tarvo::test::LoadService& service, std::size_t count) {
  const std::string out = service.process->out();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (std::string_view(out).substr(at, end - at).find("startmainstreamwrite") !=
        std::string_view::npos)
      lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  for (std::size_t i = from; i < lines.size(); i++) std::printf("      | %s\n", lines[i].c_str());
}

// One line per call as it ends, and its partitions' LOGs.
void print_call(const Case& c, const CallResult& r) {
  std::printf("%s, %s, run %d%s: %.1f s, %s", c.name, r.side.c_str(), r.run,
              c.calls > 1 ? (", call " + std::to_string(r.call)).c_str() : "", r.seconds,
              r.kind.c_str());
  if (r.cut && !r.cut->empty()) std::printf(" (partitions %s)", cc::runs_of(*r.cut).c_str());
  if (r.begun) std::printf("; copy begun at %.1f s", *r.begun);
  if (r.fault_at)
    std::printf(", fault at %.1f s, answer %.1f s after it", *r.fault_at, r.seconds - *r.fault_at);
  std::printf("; threads %ld before, peak %ld (%s)", r.threads_before, r.threads_peak,
              r.peak_kinds.c_str());
  // The three longest runs above 90% of a core.
  std::vector<HotRun> hot = r.hot;
  std::sort(hot.begin(), hot.end(),
            [](const HotRun& a, const HotRun& b) { return a.length > b.length; });
  for (std::size_t i = 0; i < hot.size() && i < 3; i++)
    std::printf("%s%.1f s (%s, from %.1f s)", i == 0 ? "; runs >90%: " : ", ", hot[i].length,
                hot[i].thread.c_str(), hot[i].start);
  std::printf("; %lld values on T (%lld twice), %lld EXCEPTION records; load %s -> %s\n",
              static_cast<long long>(r.values), static_cast<long long>(r.values_twice),
              static_cast<long long>(r.exceptions), r.load_start.c_str(), r.load_end.c_str());
  // Few partitions one by one; many grouped by what their LOG holds.
  std::string parts;
  if (r.logs.size() <= 24) {
    for (std::size_t p = 0; p < r.logs.size(); p++)
      parts += " p" + std::to_string(p) + "=" + r.logs[p].text();
  } else {
    std::map<std::string, std::set<int>> by_state;
    for (std::size_t p = 0; p < r.logs.size(); p++)
      by_state[r.logs[p].text()].insert(static_cast<int>(p));
    for (const auto& [state, ps] : by_state) parts += " " + state + ": " + cc::runs_of(ps) + ";";
  }
  std::printf("    LOGs:%s\n", parts.substr(0, 2000).c_str());
  std::fflush(stdout);
}

// The call's figures for the case's table.
cc::Figures figures_of(const Case& c, const CallResult& r) {
  const std::set<int> faulted = expected_cut(c);
  using Row = std::function<std::string(const CallResult&)>;
  const std::map<std::string, Row> rows = {
      {"answer s", [](const CallResult& r) { return cc::fixed(r.seconds); }},
      {"answer", [](const CallResult& r) { return r.kind; }},
      {"named", [](const CallResult& r) { return r.cut ? cc::runs_of(*r.cut) : std::string("?"); }},
      {"all named",
       [&](const CallResult& r) {
         return std::string(
             r.cut && r.cut->size() == static_cast<std::size_t>(c.partitions) ? "yes" : "no");
       }},
      {"expected named",
       [&](const CallResult& r) { return std::string(r.cut && *r.cut == faulted ? "yes" : "no"); }},
      {"copy begun s",
       [](const CallResult& r) { return r.begun ? cc::fixed(*r.begun) : std::string("-"); }},
      {"fault at s",
       [](const CallResult& r) { return r.fault_at ? cc::fixed(*r.fault_at) : std::string("-"); }},
      {"answer after fault s",
       [](const CallResult& r) {
         return r.fault_at ? cc::fixed(r.seconds - *r.fault_at) : std::string("-");
       }},
      {"threads before", [](const CallResult& r) { return std::to_string(r.threads_before); }},
      {"peak threads", [](const CallResult& r) { return std::to_string(r.threads_peak); }},
      {"longest >90% s",
       [](const CallResult& r) {
         const auto* h = longest(r);
         return h ? cc::fixed(h->length) + " " + h->thread : std::string("<0.3");
       }},
      {"a run >= 2 s",
       [](const CallResult& r) {
         const auto* h = longest(r);
         return std::string(h && h->length >= 2.0 ? "YES" : "no");
       }},
      {"other LOGs", [&](const CallResult& r) { return logs_summary(r, faulted); }},
      {"LOGs", [&](const CallResult& r) { return logs_summary(r, {}); }},
      {"values on T",
       [](const CallResult& r) {
         return std::to_string(r.values) + " (" + std::to_string(r.values_twice) + " x2)";
       }},
      {"values/s",
       [&](const CallResult& r) {
         return cc::fixed(static_cast<double>(c.partitions) * c.values / r.seconds, 0);
       }},
      {"load 1 min", [](const CallResult& r) { return r.load_start + "->" + r.load_end; }},
  };
  cc::Figures out;
  for (const auto& name : c.rows) out[name] = rows.at(name)(r);
  return out;
}

using cc::Side;

// A started service of one build with a fresh topic of values on S (and the
// LOG topics on T that refuse from the start).
Side prepare(const Case& c, int bound, const char* binary, const std::string& from,
             const std::string& to) {
  Side s;
  std::string env = "TARVODEBUG=1\n";
  if (bound > 0) env += "STREAMWRITERSENDSECONDS=" + std::to_string(bound) + "\n";
  s.service = tarvo::test::service_of_build(binary, env);
  s.topic = tarvo::test::unique_prefix("swlogfault");
  tarvo::test::create_topic(s.topic, c.partitions);
  cc::produce(s.topic, c.partitions, c.values, 100);
  std::vector<std::string> refusing;
  for (int p = 0; p < c.partitions; p++)
    if (c.all_log_refusing ||
        std::find(c.log_refusing.begin(), c.log_refusing.end(), p) != c.log_refusing.end())
      refusing.push_back(sw::log_topic(s.topic, p, from, to));
  if (!refusing.empty()) cc::create_on_t(refusing, 1, "max.message.bytes", "100");
  return s;
}

}  // namespace

int main() {
  const auto settings = cc::Settings::read(900);
  if (!settings) return 2;
  const std::string from = cc::source_address();
  const std::string to = cc::target_address();

  const std::vector<std::string> refusing_rows = {
      "answer s",       "answer", "all named",   "threads before", "peak threads",
      "longest >90% s", "LOGs",   "values on T", "load 1 min"};
  const std::vector<std::string> mid_rows = {"answer s",
                                             "answer",
                                             "named",
                                             "expected named",
                                             "copy begun s",
                                             "fault at s",
                                             "answer after fault s",
                                             "other LOGs",
                                             "longest >90% s",
                                             "a run >= 2 s",
                                             "threads before",
                                             "peak threads",
                                             "values on T",
                                             "load 1 min"};
  const std::vector<std::string> healthy_rows = {"answer s",     "answer",         "named",
                                                 "values/s",     "LOGs",           "values on T",
                                                 "peak threads", "longest >90% s", "load 1 min"};
  const std::vector<Case> cases = {
      {"all-log-refusing", 200, 300, 0, 1, {}, true, Fault::none, 1, refusing_rows},
      {"healthy-200",
       200,
       300,
       0,
       1,
       {},
       false,
       Fault::none,
       1,
       {"answer s", "answer", "named", "threads before", "peak threads", "longest >90% s", "LOGs",
        "values on T", "load 1 min"}},
      {"log-refuse-mid-8", 12, 100000, 8, 1, {}, false, Fault::refuse_log_1_7, 1, mid_rows},
      {"log-delete-mid-8", 12, 100000, 8, 1, {}, false, Fault::delete_log_1, 1, mid_rows},
      {"log-none-8", 12, 100000, 8, 1, {}, false, Fault::none, 1, mid_rows},
      {"one-of-24-two-calls",
       24,
       3000,
       0,
       1,
       {0},
       false,
       Fault::none,
       2,
       {"answer s", "answer", "named", "expected named", "other LOGs", "values on T",
        "peak threads", "load 1 min"}},
      {"healthy-3x100k", 3, 100000, 0, 3, {}, false, Fault::none, 1, healthy_rows},
      {"healthy-30x10k", 30, 10000, 0, 3, {}, false, Fault::none, 1, healthy_rows},
  };

  // One fresh service and topic per build and run; the calls of a run go to
  // the same ones.
  Side sides[2];
  cc::Steps<Case> steps;
  steps.runs = [](const Case& c) { return c.default_runs; };
  steps.calls = [](const Case& c) { return c.calls; };
  cc::fresh_sides_each_run<Case>(steps, *settings, sides, [&](const Case& c, const char* binary) {
    return prepare(c, settings->bound_or(c.bound), binary, from, to);
  });
  steps.call = [&](const Case& c, const cc::Turn& turn) {
    Side& s = sides[turn.side];
    CallResult r = call_once(c, *s.service, s.topic, from, to, settings->answer_seconds);
    r.side = turn.build();
    r.run = turn.run;
    r.call = turn.call;
    inspect(c, s.topic, from, to, r);
    print_call(c, r);
    // An answer naming other partitions than the case's fault explains
    // itself in the service's own lines.
    if (!r.cut || *r.cut != expected_cut(c)) {
      std::printf("    answer: %s\n", r.body.substr(0, 600).c_str());
      print_service_lines(*s.service, 20);
    }
    return figures_of(c, r);
  };
  steps.title = [&](const Case& c) {
    return cc::case_title(c.name, c.partitions, c.values, settings->bound_or(c.bound));
  };
  steps.rows = [](const Case& c) { return c.rows; };
  cc::print_builds(*settings, TARVO_BINARY);
  cc::run_in_turns(*settings, cases, steps);
  return 0;
}
