// /writestreamtobrokers when something holds the copy up without breaking
// it: the source frozen for a few seconds, LOG topics that refuse from the
// start, a service short of thread room, a target that takes values slowly.
// Two builds side by side in one run, taking turns call by call (before,
// after, before, ...), each copying from cluster S to cluster T of the test
// services; each call has a fresh service and a fresh topic.
//
// The cases (TARVO_BENCH_CASES, a ","-list of names, runs only those):
//   source-paused        12 partitions x 1,000 values at a send bound of 2 s;
//                        cluster S (the test services' one broker) is frozen
//                        (SIGSTOP) as soon as the service prints the first line
//                        that asks T for the copy's migration topics (its
//                        "Createtopicbroker - Custom topic=<topic>_..." line:
//                        the source's partitions are listed, the target topic
//                        is made, the LOG set-up begins), and let go (SIGCONT)
//                        3 s later.
//   source-paused-8      the same at a send bound of 8 s, S held 9 s.
//   refusing-log-wait    24 partitions x 3,000 values, the LOG topics of
//                        partitions 0-5 made beforehand with max.message.bytes
//                        100; default send bound; 3 calls per build. For each
//                        refusing partition: the time from the Kafka client's
//                        FATAL line that names its LOG topic (on standard
//                        error: "Gap-less ordering would not be guaranteed
//                        ...", the LOG producer turning fatal at its first
//                        refused record; else the copy's own "Cannot write the
//                        log record" line) to its "Stopped copying" line.
//   thread-room-120, thread-room-60
//                        12 partitions x 2,000 values copied by a service
//                        started under a thread limit, as an unprivileged user
//                        with room for 120 (60) threads beyond those it has at
//                        start (tests/support/thread_limit.hpp).
//   slow-steady-target, slow-steady-target-8
//                        3 partitions x 20,000 values of 170 bytes, every 500th
//                        value of partition 0 of 3,000 bytes, to a target topic
//                        made beforehand with max.message.bytes 2000 (the large
//                        values are refused as too large: EXCEPTION records);
//                        default send bound, and 8 s.
// Values are 100 bytes unless said. For each call: the time to the answer,
// the answer (whole, or cut and which partitions it names), the service's
// lines of the case counted (and the first of each kind), the values on T
// per partition and those left uncopied, and the load average; partitions
// short on T that the answer does not name print the service's lines about
// them. A table per case at the end.
//
// The before build is TARVO_BENCH_BEFORE (a tarvo binary); the after build
// is this tree's. TARVO_BENCH_RUNS sets the calls per build and case (3 for
// refusing-log-wait, 2 for source-paused and source-paused-8, 1 for the
// others);
// TARVO_BENCH_ANSWER_SECONDS bounds the wait for an answer (300);
// TARVO_BENCH_BOUND runs every case at that send bound instead (0: the
// default). The driver of the turns is copy_turns.hpp's.
//
// Freezing S: the broker's pid is read from the state folder of the test
// services whose variables the environment holds (the folder of
// TARVO_TEST_TLS_CA, else TARVO_SERVICES_DIR), and taken only when that
// folder's services.env names the broker the benchmark copies from and the
// process runs from that folder. Run it against services of your own
// (TARVO_SERVICES_DIR=... scripts/services.sh up t) when others share the
// machine's. S is let go on every way out of a call, and on SIGINT or
// SIGTERM; a benchmark killed otherwise while S is held leaves it frozen:
// `kill -CONT` the pid it printed.
// Needs the test services with cluster T.
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// ---- cluster S's broker, frozen and let go ----

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pid of S's broker, or why there is none to take.
struct SourceBroker {
  pid_t pid = -1;
  std::string why;
};

SourceBroker source_broker() {
  std::filesystem::path state;
  if (const char* ca = std::getenv("TARVO_TEST_TLS_CA"); ca != nullptr && *ca != '\0')
    state = std::filesystem::path(ca).parent_path().parent_path();
  else if (const char* dir = std::getenv("TARVO_SERVICES_DIR"); dir != nullptr && *dir != '\0')
    state = dir;
  else
    return {-1, "neither TARVO_TEST_TLS_CA nor TARVO_SERVICES_DIR names the services' folder"};
  const std::string env = slurp(state / "services.env");
  if (env.find("TARVO_TEST_KAFKA_PLAIN=" + tarvo::test::kafka_plain().bootstrap + "\n") ==
      std::string::npos)
    return {-1, (state / "services.env").string() + " does not name S at " +
                    tarvo::test::kafka_plain().bootstrap};
  const std::string pid_text = slurp(state / "kafka" / "kafka.pid");
  const pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
  if (pid <= 1) return {-1, "no pid in " + (state / "kafka" / "kafka.pid").string()};
  // The process runs the broker of that folder (a pid gone may be reused).
  std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  if (cmdline.find((state / "kafka").string() + "/") == std::string::npos)
    return {-1, "pid " + std::to_string(pid) + " is not the broker of " + state.string()};
  return {pid, ""};
}

// The broker held now (0: none), for the handler of an interrupt to let go.
std::atomic<pid_t> g_held{0};

extern "C" void let_go_and_end(int sig) {
  if (const pid_t pid = g_held.load(); pid > 0) ::kill(pid, SIGCONT);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds S frozen from freeze() until the end of the value, and on an
// interrupt or a termination of this program.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {}
  ~Frozen() {
    if (!held_) return;
    g_held = 0;
    ::kill(pid_, SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  void freeze() {
    ::signal(SIGINT, let_go_and_end);
    ::signal(SIGTERM, let_go_and_end);
    g_held = pid_;
    held_ = ::kill(pid_, SIGSTOP) == 0;
    if (!held_) g_held = 0;
  }
  bool held() const { return held_; }

 private:
  const pid_t pid_;
  bool held_ = false;
};

// ---- the service's lines ----

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool holds_all(std::string_view line, const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (line.find(p) == std::string_view::npos) return false;
  return true;
}

// The time a line carries, as the system clock's: the service's own
// ("[Sun, 13 Dec 2026 16:17:07.0420 UTC] ...", in the zone TZ names, as this
// program reads it) or the Kafka client's on standard error ("%0|1797559581.747|
// FATAL|..."); nullopt for a line without one.
std::optional<std::chrono::system_clock::time_point> time_of(const std::string& line) {
  using std::chrono::system_clock;
  auto after = [](std::time_t whole, double fraction) {
    return system_clock::from_time_t(whole) + std::chrono::duration_cast<system_clock::duration>(
                                                  std::chrono::duration<double>(fraction));
  };
  if (line.size() > 3 && line[0] == '%') {
    const auto bar = line.find('|');
    if (bar == std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double epoch = std::strtod(line.c_str() + bar + 1, &end);
    if (end == nullptr || *end != '|') return std::nullopt;
    const auto whole = static_cast<std::time_t>(epoch);
    return after(whole, epoch - static_cast<double>(whole));
  }
  if (line.size() < 30 || line[0] != '[') return std::nullopt;
  std::tm tm{};
  const char* rest = ::strptime(line.c_str() + 1, "%a, %d %b %Y %H:%M:%S", &tm);
  if (rest == nullptr || *rest != '.') return std::nullopt;
  const double fraction = std::strtod(rest, nullptr);
  const bool utc = std::string_view(rest).substr(0, 12).find(" UTC]") != std::string_view::npos;
  return after(utc ? ::timegm(&tm) : ::mktime(&tm), fraction);
}

// A kind of line a case counts: every part in the line.
struct LineKind {
  std::string name;
  std::vector<std::string> parts;
};

const LineKind kLogNotOpened{"log producer unopened",
                             {"Not copying ", "the log producer could not be opened"}};
const LineKind kNoTimeLeft{"no time left lines", {"no time was left to open it"}};
const LineKind kThreadRoom{"no thread room lines", {"not enough thread room"}};
const LineKind kTimedOut{"Message timed out", {"Local: Message timed out"}};
const LineKind kStopped{"Stopped copying", {"Stopped copying"}};
const LineKind kLogRecordFailed{"LOG record failed", {"Cannot write the log record"}};
// The Kafka client's own line (on standard error) when a producer turns
// fatal: a LOG producer does at its first refused record, since its records
// must stay gap-less.
const LineKind kFatal{"client FATAL", {"|FATAL|"}};

// ---- the cases ----

struct Case {
  const char* name;
  int partitions;
  int values;
  std::size_t bytes = 100;
  int bound = 0;  // STREAMWRITERSENDSECONDS; 0: the default
  int default_runs = 1;
  int hold_source = 0;        // seconds S is held from the migration topics' first line
  int log_refusing = 0;       // the LOG topics of partitions 0 to n - 1 refuse from the start
  long thread_room = -1;      // threads the service may start beyond its own (-1: no limit)
  bool small_target = false;  // the target topic made with max.message.bytes 2000, large values
  std::vector<LineKind> counted;
  std::vector<std::string> rows;
};

struct CallResult {
  double seconds = 0;
  std::optional<double> held_at;  // S frozen, seconds after the call began
  cc::Reply reply;
  std::map<std::string, std::vector<std::string>> lines;  // by kind, in order
  std::vector<std::int64_t> on_t;                         // distinct values per partition
  std::int64_t values = 0, twice = 0;
  // Per refusing partition: seconds from the first line naming its LOG
  // record's failure to its "Stopped copying" line, and the failure.
  std::map<int, std::pair<std::optional<double>, std::string>> log_waits;
  std::string load_start, load_end;
  bool started = true;  // the service answered before the call
  std::vector<std::string> all_lines;
  std::set<int> unknown;  // partitions whose offsets T did not give
};

using cc::Side;

std::unique_ptr<tarvo::test::LoadService> service_of(const char* binary, const std::string& env,
                                                     long thread_room) {
  if (thread_room < 0) return tarvo::test::service_of_build(binary, env);
  // As service_of_build, with the limit.
  if (binary != nullptr)
    ::setenv("TARVO_LOAD_BINARY", binary, 1);
  else
    ::unsetenv("TARVO_LOAD_BINARY");
  auto s = std::make_unique<tarvo::test::LoadService>(
      tarvo::test::TarvoLimits{.thread_room = thread_room}, env);
  ::unsetenv("TARVO_LOAD_BINARY");
  return s;
}

// A started service of one build (under a thread limit when the case says)
// and a fresh topic of values on S, with what T holds beforehand.
Side prepare(const Case& c, int bound, const char* binary, const std::string& from,
             const std::string& to) {
  Side s;
  // INFO lines on: the set-up step that freezes S is found by its line.
  std::string env = "TARVODEBUG=1\n";
  if (bound > 0) env += "STREAMWRITERSENDSECONDS=" + std::to_string(bound) + "\n";
  s.service = service_of(binary, env, c.thread_room);
  s.topic = tarvo::test::unique_prefix("swstall");
  tarvo::test::create_topic(s.topic, c.partitions);
  cc::produce(s.topic, c.partitions, c.values, c.bytes, c.small_target ? 500 : 0);
  if (c.small_target) cc::create_on_t(s.topic, c.partitions, "max.message.bytes", "2000");
  std::vector<std::string> refusing;
  for (int p = 0; p < c.log_refusing; p++) refusing.push_back(sw::log_topic(s.topic, p, from, to));
  if (!refusing.empty()) cc::create_on_t(refusing, 1, "max.message.bytes", "100");
  return s;
}

// One call; with a held source, a thread of the bench waits for the service's
// first line that names one of the call's migration topics, freezes S, and
// lets it go the case's seconds later (whether or not the call has answered
// by then: the hold is the fault).
CallResult call_once(const Case& c, const Side& s, const SourceBroker& broker,
                     const std::string& from, const std::string& to, int answer_seconds) {
  CallResult out;
  out.load_start = load1();
  out.started = s.service->served && !s.service->process->ended();
  const std::size_t seen = s.service->process->out().size();
  const auto started = Clock::now();
  std::atomic<bool> answered{false};
  std::optional<Clock::time_point> held_at;
  std::thread holding;
  if (c.hold_source > 0 && broker.pid > 0)
    holding = std::thread([&] {
      const std::string step = "Createtopicbroker - Custom topic=" + s.topic + "_";
      while (!answered && s.service->process->out().find(step, seen) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (answered) return;
      Frozen frozen(broker.pid);
      frozen.freeze();
      if (!frozen.held()) return;
      held_at = Clock::now();
      // The hold is the fault: here the wait is the point.
      std::this_thread::sleep_for(std::chrono::seconds(c.hold_source));
    });
  auto r = s.service->client(answer_seconds)
               .Post("/writestreamtobrokers", cc::form_of(s.topic, c.partitions, from, to));
  const auto ended = Clock::now();
  answered = true;
  if (holding.joinable()) holding.join();
  out.seconds = seconds_between(started, ended);
  if (held_at) out.held_at = seconds_between(started, *held_at);
  out.reply = cc::reply_of(r, s.topic);
  out.load_end = load1();

  // The service's lines of the call (standard output, then standard error,
  // where the Kafka client writes its own).
  out.all_lines = lines_of(s.service->process->out().substr(seen));
  for (auto& l : lines_of(s.service->process->err())) out.all_lines.push_back(std::move(l));
  const std::vector<std::string>& lines = out.all_lines;
  for (const auto& kind : c.counted)
    for (const auto& l : lines)
      if (holds_all(l, kind.parts)) out.lines[kind.name].push_back(l);
  // Per refusing partition, from the client's FATAL line that names its LOG
  // topic (else, without one, the copy's own line naming the record's
  // failure, which it writes as the partition ends) to its stop.
  for (int p = 0; p < c.log_refusing; p++) {
    const std::string logt = sw::log_topic(s.topic, p, from, to);
    const std::string stop = "Stopped copying topic=" + s.topic + " ";
    const std::string partition = " partition " + std::to_string(p) + " ";
    std::optional<std::chrono::system_clock::time_point> failed, stopped;
    std::string why;
    for (const auto& l : lines)
      if (!failed && l.find("|FATAL|") != std::string::npos &&
          l.find(logt + " [") != std::string::npos) {
        failed = time_of(l);
        why = l;
      }
    for (const auto& l : lines) {
      if (!failed && l.find("Cannot write the log record") != std::string::npos &&
          l.find(" to " + logt + ":") != std::string::npos) {
        failed = time_of(l);
        why = l;
      }
      if (!stopped && l.find(stop) != std::string::npos && l.find(partition) != std::string::npos)
        stopped = time_of(l);
    }
    std::optional<double> wait;
    if (failed && stopped) wait = std::chrono::duration<double>(*stopped - *failed).count();
    out.log_waits[p] = {wait, why};
  }
  return out;
}

// What T holds after the call: the distinct values of each partition (named
// "v<p>-<i>-...") and those there twice. A topic the call has just made may
// not be known yet to the node asked (its offsets cannot be asked): read
// again until every partition is known, for up to 30 s.
void inspect(const Case& c, const std::string& topic, CallResult& out) {
  std::vector<cc::PartitionOf> target;
  for (int p = 0; p < c.partitions; p++) target.push_back({topic, p});
  const auto until = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<std::vector<std::uint8_t>> seen(c.partitions,
                                                std::vector<std::uint8_t>(c.values, 0));
    out.values = out.twice = 0;
    out.on_t.assign(c.partitions, 0);
    const auto known = cc::read_partitions_t(target, [&](std::size_t, std::string_view v) {
      out.values++;
      if (v.size() < 2 || v[0] != 'v') return;
      char* end = nullptr;
      const long p = std::strtol(v.data() + 1, &end, 10);
      if (end == nullptr || *end != '-') return;
      const long i = std::strtol(end + 1, nullptr, 10);
      if (p < 0 || p >= c.partitions || i < 0 || i >= c.values) return;
      if (seen[p][i]++ > 0)
        out.twice++;
      else
        out.on_t[p]++;
    });
    out.unknown.clear();
    for (int p = 0; p < c.partitions; p++)
      if (!known[p]) out.unknown.insert(p);
    if (out.unknown.empty() || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// The values of partition p that T takes: all but the large ones of a
// small target (every 500th of partition 0, refused as too large by design:
// they become EXCEPTION records).
std::int64_t takes(const Case& c, std::size_t p) {
  return c.values - (c.small_target && p == 0 ? (c.values + 499) / 500 : 0);
}

// Partitions whose every value T takes is on it.
int whole_partitions(const Case& c, const CallResult& r) {
  int n = 0;
  for (std::size_t p = 0; p < r.on_t.size(); p++) n += r.on_t[p] >= takes(c, p);
  return n;
}

// The values T takes of each partition that are not on it ("p0=40 p1=0
// p2=0"); of many partitions only those short of some ("none" when none is).
std::string uncopied(const Case& c, const CallResult& r) {
  std::string out;
  for (std::size_t p = 0; p < r.on_t.size(); p++) {
    const std::int64_t left = std::max<std::int64_t>(takes(c, p) - r.on_t[p], 0);
    if (left == 0 && r.on_t.size() > 12) continue;
    out += (out.empty() ? "" : " ") + std::string("p") + std::to_string(p) + "=" +
           std::to_string(left);
  }
  return out.empty() ? "none" : out;
}

std::size_t count(const CallResult& r, const std::string& kind) {
  const auto at = r.lines.find(kind);
  return at == r.lines.end() ? 0 : at->second.size();
}

// The message of a line, without its time and level (and, for the Kafka
// client's, its client and thread).
std::string message_of(const std::string& line) {
  if (line.starts_with("%")) {
    const auto at = line.find("]: ");
    return at == std::string::npos ? line : line.substr(at + 3);
  }
  const auto open = line.find("] ");
  const auto bracket = open == std::string::npos ? std::string::npos : line.find('[', open);
  if (bracket == std::string::npos) return line;
  std::string m = line.substr(bracket + 1);
  if (m.ends_with("]")) m.pop_back();
  return m;
}

void print_call(const Case& c, const cc::Turn& turn, const CallResult& r) {
  std::printf("%s, %s, run %d: %.1f s, %s", c.name, turn.build(), turn.run, r.seconds,
              r.reply.kind.c_str());
  if (r.reply.cut && !r.reply.cut->empty())
    std::printf(" (partitions %s)", cc::runs_of(*r.reply.cut).c_str());
  if (!r.started) std::printf(" (the service did not start)");
  if (c.hold_source > 0)
    std::printf("; S held %s", r.held_at ? ("at " + cc::fixed(*r.held_at) + " s for " +
                                            std::to_string(c.hold_source) + " s")
                                               .c_str()
                                         : "never");
  std::printf("; lines:");
  for (const auto& kind : c.counted)
    std::printf(" %s %zu;", kind.name.c_str(), count(r, kind.name));
  std::printf(
      " %lld values on T (%lld twice), %d of %d partitions whole, uncopied %s%s; load %s -> "
      "%s\n",
      static_cast<long long>(r.values), static_cast<long long>(r.twice), whole_partitions(c, r),
      c.partitions, uncopied(c, r).c_str(),
      c.small_target ? (" (besides the " + std::to_string(c.values - takes(c, 0)) +
                        " of p0 refused as too large)")
                           .c_str()
                     : "",
      r.load_start.c_str(), r.load_end.c_str());
  if (!r.unknown.empty())
    std::printf("    T did not give the offsets of partitions %s: their values are not counted\n",
                cc::runs_of(r.unknown).c_str());
  if (!r.reply.body.empty()) std::printf("    answer: %s\n", r.reply.body.substr(0, 400).c_str());
  for (const auto& kind : c.counted)
    if (const auto at = r.lines.find(kind.name); at != r.lines.end() && !at->second.empty())
      std::printf("    first %s: %s\n", kind.name.c_str(),
                  message_of(at->second.front()).substr(0, 400).c_str());
  // Partitions the answer names whose stop none of the case's lines
  // explains: the copy's errors and warnings that name them.
  const auto names = [](const std::string& l, int p) {
    const std::string named = " partition " + std::to_string(p);
    for (auto at = l.find(named); at != std::string::npos; at = l.find(named, at + 1))
      if (at + named.size() == l.size() || !std::isdigit(l[at + named.size()])) return true;
    return l.find("_LOG_" + std::to_string(p) + "_") != std::string::npos;
  };
  std::set<int> unexplained;
  if (r.reply.cut)
    for (int p : *r.reply.cut) {
      bool explained = false;
      for (const auto& [kind, lines] : r.lines)
        for (const auto& l : lines) explained = explained || names(l, p);
      if (!explained) unexplained.insert(p);
    }
  if (!unexplained.empty()) {
    std::printf("    named, but not by the case's lines: %s; the copy's lines on them:\n",
                cc::runs_of(unexplained).c_str());
    int shown = 0;
    for (const auto& l : r.all_lines) {
      if (shown >= 16 || l.find("stream") == std::string::npos ||
          (l.find("] ERROR [") == std::string::npos && l.find("] WARN [") == std::string::npos))
        continue;
      bool about = false;
      for (int p : unexplained) about = about || names(l, p);
      if (!about) continue;
      std::printf("      | %s\n", l.c_str());
      shown++;
    }
  }
  // Partitions short on T that the answer does not name: the service's
  // lines that name them, and its copy's lines that name no partition.
  std::set<int> unnamed;
  for (std::size_t p = 0; p < r.on_t.size(); p++)
    if (r.on_t[p] < takes(c, p) && !(r.reply.cut && r.reply.cut->count(static_cast<int>(p))))
      unnamed.insert(static_cast<int>(p));
  if (!unnamed.empty()) {
    std::printf("    short on T but not named: %s; the lines:\n", cc::runs_of(unnamed).c_str());
    int shown = 0;
    for (const auto& l : r.all_lines) {
      if (shown >= 16 || l.find("startmainstreamwrite") == std::string::npos) continue;
      const auto at = l.find(" partition ");
      const bool names_one =
          at != std::string::npos &&
          unnamed.count(std::atoi(l.c_str() + at + std::strlen(" partition "))) > 0;
      const bool names_none = at == std::string::npos && l.find("] INFO [") == std::string::npos;
      if (!names_one && !names_none) continue;
      std::printf("      | %s\n", l.c_str());
      shown++;
    }
  }
  for (const auto& [p, wait] : r.log_waits)
    std::printf("    p%d: %s s from the %s to \"Stopped copying\"; %s\n", p,
                wait.first ? cc::fixed(*wait.first, 2).c_str() : "?",
                wait.second.starts_with("%") ? "client's FATAL line" : "copy's failure line",
                message_of(wait.second).substr(0, 200).c_str());
  std::fflush(stdout);
}

cc::Figures figures_of(const Case& c, const CallResult& r) {
  cc::Figures f;
  f["answer s"] = cc::fixed(r.seconds);
  f["answer"] = r.reply.kind;
  f["named"] = r.reply.cut ? cc::runs_of(*r.reply.cut) : std::string("?");
  f["S held at s"] = r.held_at ? cc::fixed(*r.held_at) : std::string("-");
  for (const auto& kind : c.counted) f[kind.name] = std::to_string(count(r, kind.name));
  f["whole partitions"] =
      std::to_string(whole_partitions(c, r)) + "/" + std::to_string(c.partitions);
  f["uncopied"] = uncopied(c, r);
  f["values on T"] = std::to_string(r.values) + " (" + std::to_string(r.twice) + " x2)";
  double longest = -1;
  for (const auto& [p, wait] : r.log_waits)
    if (wait.first) longest = std::max(longest, *wait.first);
  if (!r.log_waits.empty()) f["longest LOG wait s"] = longest < 0 ? "?" : cc::fixed(longest, 2);
  f["load 1 min"] = r.load_start + "->" + r.load_end;
  return f;
}

}  // namespace

int main() {
  const auto settings = cc::Settings::read(300);
  if (!settings) return 2;
  const std::string from = cc::source_address();
  const std::string to = cc::target_address();

  const std::vector<std::string> paused_rows = {"answer s",
                                                "answer",
                                                "named",
                                                "S held at s",
                                                "log producer unopened",
                                                "no time left lines",
                                                "values on T",
                                                "whole partitions",
                                                "load 1 min"};
  const std::vector<std::string> room_rows = {"answer s",
                                              "answer",
                                              "named",
                                              "no thread room lines",
                                              "log producer unopened",
                                              "whole partitions",
                                              "values on T",
                                              "load 1 min"};
  const std::vector<std::string> slow_rows = {
      "answer s", "answer", "named", "Message timed out", "uncopied", "values on T", "load 1 min"};
  const std::vector<Case> cases = {
      {.name = "source-paused",
       .partitions = 12,
       .values = 1000,
       .bound = 2,
       .default_runs = 2,
       .hold_source = 3,
       .counted = {kLogNotOpened, kNoTimeLeft, kStopped},
       .rows = paused_rows},
      {.name = "source-paused-8",
       .partitions = 12,
       .values = 1000,
       .bound = 8,
       .default_runs = 2,
       .hold_source = 9,
       .counted = {kLogNotOpened, kNoTimeLeft, kStopped},
       .rows = paused_rows},
      {.name = "refusing-log-wait",
       .partitions = 24,
       .values = 3000,
       .default_runs = 3,
       .log_refusing = 6,
       .counted = {kFatal, kLogRecordFailed, kStopped, kLogNotOpened},
       .rows = {"answer s", "answer", "named", "longest LOG wait s", "client FATAL",
                "LOG record failed", "Stopped copying", "whole partitions", "values on T",
                "load 1 min"}},
      {.name = "thread-room-120",
       .partitions = 12,
       .values = 2000,
       .thread_room = 120,
       .counted = {kThreadRoom, kLogNotOpened},
       .rows = room_rows},
      {.name = "thread-room-60",
       .partitions = 12,
       .values = 2000,
       .thread_room = 60,
       .counted = {kThreadRoom, kLogNotOpened},
       .rows = room_rows},
      {.name = "slow-steady-target",
       .partitions = 3,
       .values = 20000,
       .bytes = 170,
       .small_target = true,
       .counted = {kTimedOut, kStopped},
       .rows = slow_rows},
      {.name = "slow-steady-target-8",
       .partitions = 3,
       .values = 20000,
       .bytes = 170,
       .bound = 8,
       .small_target = true,
       .counted = {kTimedOut, kStopped},
       .rows = slow_rows},
  };

  // S's broker is looked up once: a case that holds it says so when it cannot.
  SourceBroker broker;
  bool holding = false;
  for (const auto& c : cases) holding = holding || (c.hold_source > 0 && settings->wanted(c.name));
  if (holding) {
    broker = source_broker();
    if (broker.pid > 0)
      std::printf("S's broker: pid %d (kill -CONT %d if this program is killed while S is held)\n",
                  broker.pid, broker.pid);
    else
      std::printf("S is not held: %s\n", broker.why.c_str());
  }

  Side sides[2];
  cc::Steps<Case> steps;
  steps.runs = [](const Case& c) { return c.default_runs; };
  cc::fresh_sides_each_run<Case>(steps, *settings, sides, [&](const Case& c, const char* binary) {
    return prepare(c, settings->bound_or(c.bound), binary, from, to);
  });
  steps.call = [&](const Case& c, const cc::Turn& turn) {
    const Side& s = sides[turn.side];
    CallResult r = call_once(c, s, broker, from, to, settings->answer_seconds);
    inspect(c, s.topic, r);
    print_call(c, turn, r);
    return figures_of(c, r);
  };
  steps.title = [&](const Case& c) {
    std::string title = cc::case_title(c.name, c.partitions, c.values, settings->bound_or(c.bound));
    if (c.hold_source > 0) title += ", S held " + std::to_string(c.hold_source) + " s";
    if (c.thread_room >= 0) title += ", thread room " + std::to_string(c.thread_room);
    return title;
  };
  steps.rows = [](const Case& c) { return c.rows; };
  cc::print_builds(*settings, TARVO_BINARY);
  cc::run_in_turns(*settings, cases, steps);
  return 0;
}
