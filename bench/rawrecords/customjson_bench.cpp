// The statistics branch of the custom-JSON driver over a window of 10,000
// raw records (1,000 uids, 10 records and 2 sub-topics each, types avg,max,
// a sink that keeps nothing), against a plain one-pass grouping of the same
// window: parse once, bucket by uid and sub-topic, mean and max.
//
// Before timing, one call's records are checked against the grouping: every
// (uid, sub-topic) group must have exactly one Avg and one Max record whose
// value is the grouping's mean and max ("%.3f"), and no record may be left
// over. The check, the ratio and the machine's load are printed.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "../loadavg.hpp"
#include "bench_common.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "rawrecords/customjson_driver.hpp"

namespace {

using namespace tarvo;

// Stores the record texts for the check before timing. Arrays are dropped, so a group delivered
// through send_array would show up in the check as missing.
class KeepSink : public preprocess::RecordSink {
 public:
  preprocess::SinkResult send(const std::string&, const std::string& record,
                              const std::string&) override {
    records.push_back(record);
    return {"", "0", "1"};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  std::vector<std::string> records;
};

class NullSink : public preprocess::RecordSink {
 public:
  preprocess::SinkResult send(const std::string&, const std::string& record,
                              const std::string&) override {
    // Makes the record's text count as used, so the compiler cannot drop the work of building it
    // although nothing is stored.
    benchmark::DoNotOptimize(record.data());
    return {"", "0", "1"};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
};

// Builds the window text once. Each block of 1,000 records visits every uid once and has a single
// kind, alternating temp and hum, so a uid ends up with five of each, one minute apart and in time
// order. Values run from 20.5 to 26.5. For d0 and temp the records 0, 2000, 4000, 6000 and 8000
// carry 20.5, 25.5, 23.5, 21.5 and 26.5: mean 23.5, max 26.5.
const std::string& window() {
  static const std::string text = [] {
    std::string reads;
    for (int i = 0; i < 10000; ++i) {
      const int uid = i % 1000;
      const char* kind = (i / 1000) % 2 == 0 ? "temp" : "hum";
      if (i > 0) reads += ",";
      reads += R"({"device":"d)" + std::to_string(uid) + R"(","kind":")" + kind + R"(","v":)" +
               std::to_string(20 + (i % 7)) + R"(.5,"ts":"2024-05-01T10:)" +
               std::to_string(10 + i / 1000) + R"(:00","id":"m)" + std::to_string(i) +
               R"(","Partition":0,"Offset":)" + std::to_string(i) + "}";
    }
    return R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"raw","TopicReads":[)" +
           reads + "]}}]}";
  }();
  return text;
}

void report_resources(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in kilobytes, hence the division. It is the peak of the process so
  // far, so a benchmark that runs later also shows what an earlier one reached.
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  std::size_t threads = 0;
  // Linux keeps one entry per live thread in this directory, so counting entries counts threads at
  // this moment.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  state.counters["threads"] = static_cast<double>(threads);
}

rawrecords::CustomJsonRequest statistics_request() {
  rawrecords::CustomJsonRequest r;
  r.myjson = window();
  // The criteria name the fields that window() writes (device, kind, v, ts, id), so renaming one
  // there means changing it here. The types avg,max come back as the labels "Avg" and "Max" that
  // the check looks up.
  r.jsoncriteria =
      "uid=device,filter:allrecords~subtopics=kind~values=v~identifiers=device~datetime=ts~"
      "msgid=id";
  r.maintopic = "out";
  r.preprocesslogic = "avg,max";
  return r;
}

// max starts far below the window's values, so the first record replaces it. An Acc is created
// when a record of its group is read and counted right away, so n is at least 1 wherever sum / n
// is taken.
struct Acc {
  double sum = 0, max = -1e308;
  int n = 0;
};
using Grouping = std::unordered_map<std::string, std::map<std::string, Acc>>;

// The plain grouping: parse, bucket by uid and sub-topic, sum, count and max.
Grouping plain_grouping() {
  // Parses on each call on purpose: the driver is also handed text, so a document parsed in
  // advance would make the floor unfairly low. The fields are read without presence checks because
  // window() writes all of them into each record.
  const auto doc = json::parse(window()).value();
  Grouping by_uid;
  for (const auto& element : doc["Preprocessdata"])
    for (const auto& rec : element["StreamTopicDetails"]["TopicReads"]) {
      Acc& a = by_uid[rec["device"].get<std::string>()][rec["kind"].get<std::string>()];
      const double v = rec["v"].get<double>();
      a.sum += v;
      a.max = std::max(a.max, v);
      ++a.n;
    }
  return by_uid;
}

// Records carry their values as text, so the check formats the grouping's numbers the same way and
// compares strings: 23.5 becomes "23.500". This avoids failing on digits that the records do not
// hold.
std::string fixed3(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}

// The process's key source and clock, quiet, records into `sink`.
rawrecords::CustomJsonServices services(std::shared_ptr<preprocess::RecordSink> sink) {
  rawrecords::CustomJsonServices s;
  s.sink = std::move(sink);
  s.env = preprocess::RecordEnv::system();
  s.TARVODEBUG = "0";
  s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

// One call's records against the grouping; prints what it found.
bool records_match_grouping() {
  auto keep = std::make_shared<KeepSink>();
  const rawrecords::CustomJsonServices s = services(keep);
  const auto done = rawrecords::parsecustomjson(statistics_request(), s);
  if (!done) {
    std::printf("check: the call failed: %s\n", done.error().message.c_str());
    return false;
  }
  // (uid, sub-topic, label) -> value text, from the records: the uid ends the
  // "Identifier" after "~mainuid=", the sub-topic starts it before "~".
  std::map<std::tuple<std::string, std::string, std::string>, std::string> found;
  std::size_t unreadable = 0;
  for (const std::string& text : keep->records) {
    const auto doc = json::parse(text);
    if (!doc || !doc->is_object()) {
      ++unreadable;
      continue;
    }
    const std::string id = (*doc)["Identifier"].get<std::string>();
    // The last "~mainuid=" marks the uid and the first "~" ends the sub-topic. The marker is 9
    // characters long, hence uid_at + 9 below: an identifier that starts with "temp~" and ends
    // with "~mainuid=d7" yields temp and d7.
    const auto uid_at = id.rfind("~mainuid=");
    const auto sub_end = id.find('~');
    if (uid_at == std::string::npos || sub_end == std::string::npos) {
      ++unreadable;
      continue;
    }
    // A second record with the same key overwrites the first, which leaves found smaller than the
    // number of records and so exposes duplicates in the final test.
    found[{id.substr(uid_at + 9), id.substr(0, sub_end),
           (*doc)["Preprocesstype"].get<std::string>()}] =
        (*doc)["hyperprediction"].get<std::string>();
  }
  std::size_t groups = 0, equal = 0;
  for (const auto& [uid, kinds] : plain_grouping())
    for (const auto& [kind, a] : kinds) {
      ++groups;
      const auto avg = found.find({uid, kind, "Avg"});
      const auto max = found.find({uid, kind, "Max"});
      if (avg != found.end() && avg->second == fixed3(a.sum / a.n) && max != found.end() &&
          max->second == fixed3(a.max))
        ++equal;
    }
  // The conditions cover different errors: equal == groups catches a missing or wrong value, the
  // comparison with the record count catches duplicates, and 2 * groups catches labels or groups
  // that should not exist. For this window that means 2,000 groups and 4,000 records.
  const bool same = unreadable == 0 && found.size() == keep->records.size() && equal == groups &&
                    found.size() == 2 * groups;
  std::printf(
      "check: %zu records (%zu distinct uid/sub-topic/type), %zu groups of the plain grouping, "
      "%zu groups with equal mean and max: %s\nload: %s\n",
      keep->records.size(), found.size(), groups, equal, same ? "equal" : "DIFFERENT",
      bench::loadavg().c_str());
  if (!keep->records.empty()) std::printf("first record: %s\n", keep->records.front().c_str());
  return same;
}

void BM_CustomJsonStatistics(benchmark::State& state) {
  core::set_tarvodebug("0");
  // Request and services are prepared outside the loop, so copying the window text into the
  // request is not timed.
  const rawrecords::CustomJsonRequest r = statistics_request();
  const rawrecords::CustomJsonServices s = services(std::make_shared<NullSink>());
  std::size_t records = 0;
  for (auto _ : state) {
    const auto done = rawrecords::parsecustomjson(r, s);
    if (!done) state.SkipWithError(done.error().message.c_str());
    records = done ? done->records : 0;
  }
  state.counters["records"] = static_cast<double>(records);
  report_resources(state);
}
// UseRealTime measures by wall clock and appends "/real_time" to the name, which the pair in main
// must include.
BENCHMARK(BM_CustomJsonStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGrouping(benchmark::State& state) {
  std::size_t groups = 0;
  for (auto _ : state) {
    // The grouping is local to the iteration, so freeing its maps is part of the measured time.
    Grouping by_uid = plain_grouping();
    groups = 0;
    for (auto& [uid, kinds] : by_uid)
      for (auto& [kind, a] : kinds) {
        // Mean and max are passed on as used values; without that the compiler could drop the
        // division, and the floor would do less than the statistics it stands for.
        benchmark::DoNotOptimize(a.sum / a.n);
        benchmark::DoNotOptimize(a.max);
        ++groups;
      }
  }
  state.counters["groups"] = static_cast<double>(groups);
  report_resources(state);
}
BENCHMARK(BM_PlainGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts CPU time of the calling thread alone. Work done on another thread would appear in the
// wall figure but not here, so the two ratios should be read together.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The two sides alternate in one loop, so both see the same load; the best
// round of each (wall and thread CPU time) is compared.
void BM_CustomJsonAgainstGrouping(benchmark::State& state) {
  const rawrecords::CustomJsonRequest r = statistics_request();
  const rawrecords::CustomJsonServices s = services(std::make_shared<NullSink>());
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 15;
  for (auto _ : state) {
    std::printf("load before: %s\n", bench::loadavg().c_str());
    // Starting values larger than any real round, so the first std::min takes the measured time.
    double ours_wall = 1e300, ours_cpu = 1e300, plain_wall = 1e300, plain_cpu = 1e300;
    std::size_t records = 0, groups = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto t = Clock::now();
      // The CPU clock starts after the wall clock and is read before it, so the wall interval
      // encloses the CPU interval on both sides of the comparison.
      double c = thread_cpu_seconds();
      const auto done = rawrecords::parsecustomjson(r, s);
      ours_cpu = std::min(ours_cpu, thread_cpu_seconds() - c);
      ours_wall = std::min(ours_wall, std::chrono::duration<double>(Clock::now() - t).count());
      records = done ? done->records : 0;
      t = Clock::now();
      c = thread_cpu_seconds();
      // g lives until the end of the round, past both clock readings, so unlike in
      // BM_PlainGrouping the freeing of the maps is not counted here.
      const Grouping g = plain_grouping();
      plain_cpu = std::min(plain_cpu, thread_cpu_seconds() - c);
      plain_wall = std::min(plain_wall, std::chrono::duration<double>(Clock::now() - t).count());
      groups = 0;
      for (const auto& [uid, kinds] : g) groups += kinds.size();
    }
    std::printf(
        "custom-JSON statistics %.2f ms wall, %.2f ms CPU (%zu records); plain grouping %.2f ms "
        "wall, %.2f ms CPU (%zu groups); best of %d interleaved rounds: %.2fx wall, %.2fx CPU "
        "(target at most 2x); load after: %s\n",
        ours_wall * 1e3, ours_cpu * 1e3, records, plain_wall * 1e3, plain_cpu * 1e3, groups,
        kRounds, ours_wall / plain_wall, ours_cpu / plain_cpu, bench::loadavg().c_str());
  }
}
// One iteration is enough because the body repeats its own 15 rounds; more would print the summary
// line several times.
BENCHMARK(BM_CustomJsonAgainstGrouping)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_tarvodebug("0");
  // Runs ahead of the benchmarks and ends the program with 1 on a mismatch, so no ratio is printed
  // for a driver whose output differs from the grouping's.
  if (!records_match_grouping()) return 1;
  return tarvo::bench::run_with_ratios(
      argc, argv,
      {{"custom-JSON statistics vs plain grouping", "BM_CustomJsonStatistics/real_time",
        "BM_PlainGrouping/real_time", "target at most 2x"}});
}
