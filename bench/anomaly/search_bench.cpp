// The search-anomaly check for U = 100 and 1,000 uids x 5 seeded search texts
// of 50 characters, beside rapidfuzz computing the same best-similarity sums
// over exactly the pairs the search compares (process.cdist of each uid's
// texts against the later uids' texts with Levenshtein.normalized_similarity,
// workers=1, in a virtual environment made once under ~/.cache); the scores
// must agree within 1e-12 before a ratio is printed. Then gathering a
// 10,000-record window, records per second.
//
//   search_bench [google benchmark flags]   (SEARCH_BENCH_NO_RAPIDFUZZ=1: ours only)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../anchor_python.hpp"
#include "../loadavg.hpp"
#include "anomaly/textsearch/checks.hpp"
#include "anomaly/textsearch/gathering.hpp"
#include "core/logline.hpp"

namespace fs = std::filesystem;
namespace ts = tarvo::anomaly::textsearch;

namespace {

using Search = std::map<std::string, std::vector<std::string>>;

// Uids "u0000".. in ascending order, 5 texts each: 50 seeded letters and
// blanks in the stored double quotes.
Search make_search(std::size_t uids) {
  std::mt19937_64 gen(uids * 7919);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz     ";
  Search s;
  char name[32];
  for (std::size_t u = 0; u < uids; ++u) {
    std::snprintf(name, sizeof name, "u%05zu", u);
    auto& texts = s[name];
    for (int k = 0; k < 5; ++k) {
      std::string t = "\"";
      for (int c = 0; c < 50; ++c) t += alphabet[gen() % alphabet.size()];
      texts.push_back(t + "\"");
    }
  }
  return s;
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

using tarvo::bench::loadavg;

constexpr int kRounds = 3;

double time_ours(const Search& search, std::map<std::string, double>& scores) {
  const auto t0 = std::chrono::steady_clock::now();
  scores = ts::search_scores(search);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ours before and after the anchor (best of the rounds each side), then the
// scores compared; the ratio only when every score agrees.
void compare_with_rapidfuzz(std::size_t uids, const std::string& python) {
  const Search search = make_search(uids);
  std::printf("U=%zu (%zu x 5 texts of 50 characters), load before: %s\n", uids, uids,
              loadavg().c_str());
  std::map<std::string, double> ours;
  double ours_s = 1e300;
  for (int r = 0; r < kRounds - 1; ++r) ours_s = std::min(ours_s, time_ours(search, ours));
  if (python.empty()) {
    std::printf("  ours %.4f s\n", ours_s);
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("search_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "texts.txt");
    for (const auto& [uid, texts] : search)
      for (const auto& t : texts) f << t << "\n";
  }
  const std::string cmd = python + " " TARVO_SEARCH_BENCH_DIR "/search_rapidfuzz.py " +
                          (dir / "texts.txt").string() + " " + (dir / "scores.txt").string() + " " +
                          std::to_string(kRounds) + " > " + (dir / "seconds.txt").string();
  const int rc = sh(cmd);
  ours_s = std::min(ours_s, time_ours(search, ours));
  if (rc != 0) {
    std::printf("  ours %.4f s, rapidfuzz side failed\n", ours_s);
    fs::remove_all(dir);
    return;
  }
  double theirs_s = 0;
  std::ifstream(dir / "seconds.txt") >> theirs_s;
  std::ifstream in(dir / "scores.txt");
  double worst = 0;
  std::size_t n = 0;
  for (const auto& [uid, score] : ours) {
    double theirs = 0;
    if (!(in >> theirs)) break;
    worst = std::max(worst, std::fabs(theirs - score));
    ++n;
  }
  fs::remove_all(dir);
  const bool same = n == ours.size() && n == uids - 1 && worst <= 1e-12;
  std::printf(
      "  ours %.4f s, rapidfuzz cdist (same pairs, workers=1) %.4f s (best of %d each); load "
      "after: %s\n",
      ours_s, theirs_s, kRounds, loadavg().c_str());
  std::printf("  check: %zu scores each, largest difference %.3g (bound 1e-12): %s\n", n, worst,
              same ? "same" : "MISMATCH");
  if (same)
    std::printf("  ratio: rapidfuzz time / ours %.2fx (target >= 1)\n", theirs_s / ours_s);
  else
    std::printf("  no ratio: the scores differ\n");
}

void BM_SearchScores(benchmark::State& state) {
  const Search search = make_search(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ts::search_scores(search));
}
// A window wrapper of 10,000 records of 200 uids, 2 search fields each.
std::string make_window() {
  std::mt19937 gen(10000);
  std::string reads;
  for (int i = 0; i < 10000; ++i) {
    if (i) reads += ",";
    reads += "{\"user\":\"u" + std::to_string(gen() % 200) + "\",\"q\":\"search text number " +
             std::to_string(gen() % 5000) + "\",\"tags\":[\"a" + std::to_string(gen() % 50) +
             "\",\"b\"],\"ts\":\"2025-12-14T10:00:00Z\",\"id\":" + std::to_string(i) + "}";
  }
  return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"t\",\"LastOffset\":0,"
         "\"TopicReads\":[" +
         reads + "]}}]}";
}

void BM_Gathering10k(benchmark::State& state) {
  const std::string window = make_window();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ts::parsesearchanomaly(window, "uid=user~searchfields=q,tags~datetime=ts~msgid=id"));
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The comparison runs once, before the timed cases.
void BM_AgainstRapidfuzz(benchmark::State& state) {
  tarvo::core::set_tarvodebug("0");  // no per-call INFO lines in the figures
  for (auto _ : state) {
    const char* off = std::getenv("SEARCH_BENCH_NO_RAPIDFUZZ");
    const std::string python = off && std::string(off) == "1"
                                   ? ""
                                   : tarvo::bench::anchor_python("search-bench", "rapidfuzz numpy");
    if (python.empty()) std::printf("rapidfuzz side unavailable or off; ours only\n");
    for (std::size_t u : {100, 1000}) compare_with_rapidfuzz(u, python);
  }
}

}  // namespace

BENCHMARK(BM_AgainstRapidfuzz)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchScores)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gathering10k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
