// RTMS search throughput against a plain RE2 scan, and the file step under
// concurrent requests on one file.
//
// Search: 10,000 seeded log-like messages (about 200 bytes) x 20 groups
// (literal, "rgx:", AND), MB/s of message text per group. Anchor: the same
// lower-cased texts through RE2::PartialMatch with the same compiled
// patterns, no JSON and no found text. Files: append + duplicate removal +
// trim on a 1,000-line file with 8 requests at once, requests/s.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/rtms/files.hpp"
#include "anomaly/rtms/scores.hpp"
#include "anomaly/rtms/search.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace rtms = tarvo::anomaly::rtms;

namespace {

std::vector<std::string> messages() {
  std::mt19937 rng(42);
  const std::vector<std::string> words = {"ERROR",    "warn",       "info",    "disk",    "full",
                                          "user",     "login",      "failed",  "timeout", "kernel",
                                          "PANIC",    "connection", "reset",   "by",      "peer",
                                          "/var/log", "service",    "started", "stopped", "retry"};
  std::vector<std::string> out;
  for (int i = 0; i < 10000; i++) {
    std::string m = "2026-12-14T10:00:" + std::to_string(i % 60) + " host" +
                    std::to_string(rng() % 50) + " app[" + std::to_string(rng() % 9000) + "]:";
    while (m.size() < 200) m += " " + words[rng() % words.size()] + std::to_string(rng() % 100);
    out.push_back(m);
  }
  return out;
}

const std::vector<std::string>& groups() {
  static const std::vector<std::string> g = {"disk",
                                             "panic",
                                             "timeout42",
                                             "rgx:ERROR \\d{2}",
                                             "rgx:user\\d+",
                                             "@disk,full",
                                             "@login,failed",
                                             "rgx:conn\\w+ reset",
                                             "kernel7",
                                             "retry1,retry2",
                                             "rgx:host(1|2)\\d ",
                                             "@rgx:app\\[\\d+\\],panic",
                                             "service started",
                                             "rgx:PANIC\\d",
                                             "/var/log9",
                                             "@peer,reset,by",
                                             "nothing-here",
                                             "rgx:x{3}",
                                             "stopped99",
                                             "rgx:warn\\d+ info"};
  return g;
}

std::string window_text(const std::vector<std::string>& ms) {
  std::string reads;
  for (std::size_t i = 0; i < ms.size(); i++) {
    if (i) reads += ",";
    reads += "{\"RTMSMessage\":" + tarvo::json::quote_text(ms[i]) +
             ",\"Offset\":" + std::to_string(i) +
             ",\"Consumerid\":\"c\",\"Generated\":\"g\",\"Partition\":0}";
  }
  return "{\"StreamTopicDetails\":{\"StreamTopic\":\"s\",\"LastOffset\":0,\"TopicReads\":[" +
         reads + "]}}";
}

std::int64_t text_bytes(const std::vector<std::string>& ms) {
  std::int64_t n = 0;
  for (const auto& m : ms) n += static_cast<std::int64_t>(m.size());
  return n;
}

// The search step: every group over a window parsed once before (a request
// parses its window once for all its groups, measured below). Logging is
// quiet, as a production service runs: a pattern hit's INFO line is then
// neither formatted nor printed.
void BM_RtmsSearch(benchmark::State& state) {
  tarvo::core::set_tarvodebug("0");
  const auto ms = messages();
  const rtms::SearchWindow w{"s", rtms::parse_window(window_text(ms))};
  for (auto _ : state) {
    rtms::PatternCache patterns;
    rtms::GroupSearch s;
    s.entitytopic = "na";
    const auto r = rtms::rtmstopicreads(w, s, groups(), patterns);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(ms) *
                          static_cast<std::int64_t>(groups().size()));
}
BENCHMARK(BM_RtmsSearch)->Unit(benchmark::kMillisecond);

// The window parse of a request: the JSON window read and every message
// lower-cased, MB/s of message text (once per request, not per group).
void BM_RtmsParseWindow(benchmark::State& state) {
  const auto ms = messages();
  const auto w = window_text(ms);
  for (auto _ : state) benchmark::DoNotOptimize(rtms::parse_window(w));
  state.SetBytesProcessed(state.iterations() * text_bytes(ms));
}
BENCHMARK(BM_RtmsParseWindow)->Unit(benchmark::kMillisecond);

// The anchor: lower-cased texts through RE2 with the same patterns (literal
// terms as quoted patterns), one PartialMatch per term.
void BM_PlainRe2(benchmark::State& state) {
  const auto ms = messages();
  std::vector<std::string> lower;
  for (const auto& m : ms) lower.push_back(rtms::unicode_lower(m));
  std::vector<std::vector<std::unique_ptr<re2::RE2>>> compiled;
  re2::RE2::Options opt;
  opt.set_case_sensitive(false);
  opt.set_log_errors(false);
  for (const auto& g : groups()) {
    std::vector<std::unique_ptr<re2::RE2>> terms;
    std::string body = g.front() == '@' ? g.substr(1) : g;
    std::size_t start = 0;
    for (;;) {
      const auto at = body.find(',', start);
      std::string t = body.substr(start, at == std::string::npos ? at : at - start);
      const std::string pat = t.rfind("rgx:", 0) == 0 ? t.substr(4) : re2::RE2::QuoteMeta(t);
      terms.push_back(std::make_unique<re2::RE2>(pat, opt));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    compiled.push_back(std::move(terms));
  }
  for (auto _ : state) {
    long hits = 0;
    for (const auto& terms : compiled)
      for (const auto& m : lower)
        for (const auto& re : terms) hits += re2::RE2::PartialMatch(m, *re) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * text_bytes(ms) *
                          static_cast<std::int64_t>(groups().size()));
}
BENCHMARK(BM_PlainRe2)->Unit(benchmark::kMillisecond);

// 8 requests at once on one 1,000-line file: each appends one line, removes
// duplicates and scores with the trim at 1,000 lines.
void BM_FileStep8(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("rtms-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  rtms::FileOptions opt;
  opt.rawdata = (dir / "absent").string();
  std::atomic<long> seq{0};
  auto result = [&] {
    rtms::Rtmsresult r;
    r.topic = "s";
    r.entitytopic = "na";
    r.searchval = r.searchtermsdash = "disk";
    r.searchtext = "[Topic=s][MessageFound=(disk " + std::to_string(seq++) + ")];";
    r.datetimes = "t";
    r.result = r.occurs = 1;
    return r;
  };
  for (int i = 0; i < 1000; i++) rtms::writetortmsfiles({{result()}}, opt);
  for (auto _ : state) {
    std::vector<std::jthread> requests;
    for (int k = 0; k < 8; k++)
      requests.emplace_back([&] {
        const auto touched = rtms::writetortmsfiles({{result()}}, opt);
        benchmark::DoNotOptimize(rtms::computescores(touched, 5, 10, "na", 1000));
      });
  }
  state.SetItemsProcessed(state.iterations() * 8);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileStep8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
