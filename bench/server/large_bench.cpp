// Large bodies and replies through the started service, and its memory once
// idle, for one build or several side by side. Each build (a tarvo binary;
// the one built here when none is named) is started once on cluster S, and
// the rounds take turns between the builds. Per request, read from the
// service's /proc: wall time, CPU (user and system) and fresh page faults.
//
//   large_bench [rounds] [binary...]     (default 5 rounds)
//     form:  2 MB form bodies (a value of 2 MB and a wrong token: read whole,
//            parsed and refused), 50 a round on one kept-alive connection
//     reads: /consumefromtopic of the newest 1,000 records of 1 KB in each of
//            8 partitions (replies of about 9 MB), 5 a round
//   then, for each build: resident memory at the start, after the rounds and
//   every 5 s of 30 s idle; then three times: 7 s idle (the kept read handles
//   are dropped after five), one read, and three reads right after it.
//
// Needs the test services (scripts/services.sh env).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loadavg.hpp"
#include "../topics.hpp"
#include "support/kafka_util.hpp"
#include "support/load_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Service = tarvo::test::LoadService;

constexpr int kPartitions = 8;
constexpr int kPerPartition = 1000;
constexpr std::size_t kRecordPad = 1000;
constexpr std::size_t kFormValue = 2u << 20;
constexpr int kFormsPerRound = 50;
constexpr int kReadsPerRound = 5;

// The service's own counters, all its threads together.
struct Counters {
  long minflt = 0;
  double cpu_s = 0;
};

Counters counters(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command, which may hold spaces, end with ')'.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // f[0] is field 3 (state): minflt is field 10, utime 14, stime 15.
  Counters c;
  c.minflt = std::stol(f[7]);
  c.cpu_s = static_cast<double>(std::stol(f[11]) + std::stol(f[12])) /
            static_cast<double>(sysconf(_SC_CLK_TCK));
  return c;
}

struct Cost {
  double ms = 0, cpu_us = 0, faults = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Build {
  std::string binary;
  std::unique_ptr<Service> service;
  long rss_start = 0;
  std::vector<Cost> form, reads;
  bool all_answered = true;
};

std::string read_target(const std::string& topic) {
  return "/consumefromtopic?topic=" + topic + "&companyname=acme&tarvotoken=USERTOKEN" +
         "&rollbackoffsets=" + std::to_string(kPerPartition - 1) + "&topicid=-999";
}

// A whole read: 200, the newest record of each partition (its keys come
// sorted) and the size of the whole window.
bool whole(const httplib::Result& r, const std::string& topic) {
  if (!r || r->status != 200) return false;
  for (int p = 0; p < kPartitions; p++) {
    const std::string last =
        R"("n":)" + std::to_string(kPerPartition - 1) + R"(,"p":)" + std::to_string(p) + ",";
    if (r->body.find(last) == std::string::npos) return false;
  }
  return r->body.find(topic) != std::string::npos &&
         r->body.size() > kPartitions * kPerPartition * kRecordPad;
}

std::string filled_large_topic() {
  const std::string topic = tarvo::test::unique_prefix("largebench");
  tarvo::test::create_topic(topic, kPartitions);
  const std::string pad(kRecordPad, 'x');
  for (int p = 0; p < kPartitions; p++) {
    std::vector<std::string> values;
    for (int n = 0; n < kPerPartition; n++) {
      std::string v = tarvo::test::numbered_record(topic, p, n);
      v.insert(v.size() - 1, R"(,"pad":")" + pad + "\"");
      values.push_back(std::move(v));
    }
    tarvo::streams::testutil::produce(topic, p, values);
  }
  return topic;
}

// `n` requests on one kept-alive connection, each sent by `send` and judged by
// `good`; the first bad reply is printed.
template <class Send>
Cost round_of(Build& b, int n, const Send& send,
              bool (*good)(const httplib::Result&, const std::string&), const std::string& topic) {
  auto c = b.service->client();
  c.set_keep_alive(true);
  const pid_t pid = b.service->process->pid();
  const Counters before = counters(pid);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    const httplib::Result r = send(c);
    if (!good(r, topic)) {
      if (b.all_answered)
        std::fprintf(stderr, "%s: reply %d %s\n", b.binary.c_str(), r ? r->status : -1,
                     r ? r->body.substr(0, 300).c_str() : httplib::to_string(r.error()).c_str());
      b.all_answered = false;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const Counters after = counters(pid);
  return {s * 1000 / n, (after.cpu_s - before.cpu_s) * 1e6 / n,
          static_cast<double>(after.minflt - before.minflt) / n};
}

// Refused for its token once read whole.
bool refused_for_token(const httplib::Result& r, const std::string&) {
  return r && r->body.find("token") != std::string::npos;
}

Cost form_round(Build& b, const std::string& body, const std::string& topic) {
  return round_of(
      b, kFormsPerRound,
      [&](httplib::Client& c) {
        return c.Post("/producetotopic", body, "application/x-www-form-urlencoded");
      },
      refused_for_token, topic);
}

Cost read_round(Build& b, const std::string& topic) {
  return round_of(
      b, kReadsPerRound, [&](httplib::Client& c) { return c.Get(read_target(topic)); }, whole,
      topic);
}

void print_costs(const char* what, const std::vector<Cost>& costs) {
  std::vector<double> ms, cpu, faults;
  for (const Cost& c : costs) {
    ms.push_back(c.ms);
    cpu.push_back(c.cpu_us);
    faults.push_back(c.faults);
  }
  std::printf("  %-6s median %.2f ms, %.0f us CPU, %.0f fresh page faults per request; rounds:",
              what, median(ms), median(cpu), median(faults));
  for (const Cost& c : costs) std::printf(" %.2f/%.0f/%.0f", c.ms, c.cpu_us, c.faults);
  std::printf("\n");
}

double timed_read_ms(Build& b, const std::string& topic) {
  auto c = b.service->client();
  const auto t0 = Clock::now();
  const bool ok = whole(c.Get(read_target(topic)), topic);
  if (!ok) b.all_answered = false;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 0) return 2;
  std::vector<Build> builds;
  for (int i = 2; i < argc; i++) builds.push_back(Build{argv[i]});
  if (builds.empty()) builds.push_back(Build{TARVO_BINARY});

  std::printf("large_bench: %d rounds, %zu build(s); load at start: %s\n", rounds, builds.size(),
              tarvo::bench::loadavg().c_str());
  const std::string topic = filled_large_topic();
  std::string body = "topic=" + topic + "&companyname=acme&value=";
  body.append(kFormValue, 'a');
  body += "&tarvotoken=WRONGTOKEN";

  for (Build& b : builds) {
    ::setenv("TARVO_LOAD_BINARY", b.binary.c_str(), 1);
    b.service = std::make_unique<Service>();
    if (!b.service->served) {
      std::fprintf(stderr, "%s did not start\n", b.binary.c_str());
      return 1;
    }
    std::this_thread::sleep_for(2s);
    b.rss_start = b.service->process->rss_kb();
  }
  // One warm-up of each path, not counted.
  for (Build& b : builds) {
    form_round(b, body, topic);
    read_round(b, topic);
  }
  for (int r = 0; r < rounds; r++)
    for (Build& b : builds) {
      b.form.push_back(form_round(b, body, topic));
      b.reads.push_back(read_round(b, topic));
    }

  std::vector<long> rss_end;
  for (Build& b : builds) rss_end.push_back(b.service->process->rss_kb());
  std::vector<std::vector<long>> idle(builds.size());
  const auto idle_from = Clock::now();
  for (int t = 5; t <= 30; t += 5) {
    std::this_thread::sleep_until(idle_from + std::chrono::seconds(t));
    for (std::size_t i = 0; i < builds.size(); i++)
      idle[i].push_back(builds[i].service->process->rss_kb());
  }

  // The first read after an idle spell, the builds taking turns.
  std::vector<std::vector<double>> first(builds.size()), next(builds.size());
  for (int r = 0; r < 3; r++) {
    std::this_thread::sleep_for(7s);
    for (std::size_t i = 0; i < builds.size(); i++) {
      first[i].push_back(timed_read_ms(builds[i], topic));
      for (int k = 0; k < 3; k++) next[i].push_back(timed_read_ms(builds[i], topic));
    }
  }

  for (std::size_t i = 0; i < builds.size(); i++) {
    Build& b = builds[i];
    std::printf("%s\n", b.binary.c_str());
    print_costs("form", b.form);
    print_costs("reads", b.reads);
    std::printf("  RSS at start %ld kB, after the rounds %ld kB, idle every 5 s:", b.rss_start,
                rss_end[i]);
    for (long kb : idle[i]) std::printf(" %ld", kb);
    std::printf(" kB\n  first read after 7 s idle: median %.1f ms (", median(first[i]));
    for (double ms : first[i]) std::printf(" %.1f", ms);
    std::printf(" ); reads right after it: median %.1f ms\n", median(next[i]));
    std::printf("  every reply as expected: %s\n", b.all_answered ? "yes" : "NO");
  }
  std::printf("load at end: %s\n", tarvo::bench::loadavg().c_str());
  for (Build& b : builds) b.service.reset();
  tarvo::bench::delete_topics(tarvo::test::kafka_plain().bootstrap, {topic});
  bool ok = true;
  for (const Build& b : builds) ok = ok && b.all_answered;
  return ok ? 0 : 1;
}
