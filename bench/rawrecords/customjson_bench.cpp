// The statistics branch of the custom-JSON driver over a window of 10,000
// raw records (1,000 uids, 10 records and 2 sub-topics each, types avg,max,
// a sink that keeps nothing), against a plain one-pass grouping of the same
// window: parse once, bucket by uid and sub-topic, mean and max.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include "bench_common.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "rawrecords/customjson_driver.hpp"

namespace {

using namespace tarvo;

class NullSink : public preprocess::RecordSink {
 public:
  preprocess::SinkResult send(const std::string&, const std::string& record,
                              const std::string&) override {
    benchmark::DoNotOptimize(record.data());
    return {"", "0", "1"};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
};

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
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_CustomJsonStatistics(benchmark::State& state) {
  core::set_tarvodebug("0");
  rawrecords::CustomJsonRequest r;
  r.myjson = window();
  r.jsoncriteria =
      "uid=device,filter:allrecords~subtopics=kind~values=v~identifiers=device~datetime=ts~"
      "msgid=id";
  r.maintopic = "out";
  r.preprocesslogic = "avg,max";
  rawrecords::CustomJsonServices s;
  s.sink = std::make_shared<NullSink>();
  s.env = preprocess::RecordEnv::system();
  s.TARVODEBUG = "0";
  s.now = [] { return std::chrono::system_clock::now(); };
  std::size_t records = 0;
  for (auto _ : state) {
    const auto done = rawrecords::parsecustomjson(r, s);
    if (!done) state.SkipWithError(done.error().message.c_str());
    records = done ? done->records : 0;
  }
  state.counters["records"] = static_cast<double>(records);
  report_resources(state);
}
BENCHMARK(BM_CustomJsonStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGrouping(benchmark::State& state) {
  std::size_t groups = 0;
  for (auto _ : state) {
    const auto doc = json::parse(window()).value();
    struct Acc {
      double sum = 0, max = -1e308;
      int n = 0;
    };
    std::unordered_map<std::string, std::map<std::string, Acc>> by_uid;
    for (const auto& element : doc["Preprocessdata"])
      for (const auto& rec : element["StreamTopicDetails"]["TopicReads"]) {
        Acc& a = by_uid[rec["device"].get<std::string>()][rec["kind"].get<std::string>()];
        const double v = rec["v"].get<double>();
        a.sum += v;
        a.max = std::max(a.max, v);
        ++a.n;
      }
    groups = 0;
    for (auto& [uid, kinds] : by_uid)
      for (auto& [kind, a] : kinds) {
        benchmark::DoNotOptimize(a.sum / a.n);
        benchmark::DoNotOptimize(a.max);
        ++groups;
      }
  }
  state.counters["groups"] = static_cast<double>(groups);
  report_resources(state);
}
BENCHMARK(BM_PlainGrouping)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::run_with_ratios(
      argc, argv,
      {{"custom-JSON statistics vs plain grouping", "BM_CustomJsonStatistics/real_time",
        "BM_PlainGrouping/real_time", "target at most 2x"}});
}
