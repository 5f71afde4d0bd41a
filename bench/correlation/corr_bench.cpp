// Pair statistics over S seeded tie-free series of n values, every pair
// through the four types, against the numpy/SciPy form an expert would
// write (bench/correlation/scipy_pairs.py, run in its own virtual
// environment, numpy and scipy from PyPI): Pearson and Spearman of all pairs
// at once, Kendall per pair, the KS statistic of all pairs vectorised and the
// KS p-value from the same asymptotic series the service uses. Every
// statistic and p-value of every pair is compared; the ratio is printed only
// when all agree (1e-9). SciPy's own KS p-values (exact and asymptotic) are
// printed as distances from ours. Both sides run in the same run, ours before
// and after the anchor, best of three rounds each; the load is printed.
// Then docrosscorr over the product vectors of 50 series x 100 values with
// every pair accepted: time and peak memory.
//
//   corr_bench [--no-scipy] [--quick] [--series S]
// --quick runs only S = 50, n = 1,000 (the target case: the four-type pass
// at least 5x faster than the anchor); --series S runs the three lengths of
// that S only.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../anchor_python.hpp"
#include "../loadavg.hpp"
#include "correlation/pairs.hpp"
#include "correlation/ranking.hpp"
#include "correlation/statistics.hpp"

namespace c = tarvo::correlation;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::vector<double>> make_series(std::size_t s, std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> out(s, std::vector<double>(n));
  for (auto& row : out)
    for (auto& v : row) v = normal(gen);  // continuous: ties have probability 0
  return out;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

using tarvo::bench::loadavg;

constexpr int kRounds = 3;
constexpr std::size_t kScipyKsPairs = 300;  // pairs also run through SciPy's ks_2samp

// The four-type pass as the service runs it, seconds per type (best of the
// rounds so far kept in `best`); each series is prepared (ranked) once.
std::size_t our_pass(const std::vector<std::vector<double>>& series,
                     std::map<std::string, double>& best, double& best_prep) {
  const std::size_t s = series.size();
  const c::Thresholds none{};
  const auto t0 = Clock::now();
  std::vector<c::Prepared> prepared;
  prepared.reserve(s);
  for (const auto& v : series) prepared.push_back(c::prepare(v));
  best_prep = std::min(best_prep, seconds_since(t0));
  std::size_t entries = 0;
  for (auto type :
       {c::CorrType::pearson, c::CorrType::spearman, c::CorrType::kendall, c::CorrType::ks}) {
    const auto t = Clock::now();
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t j = i + 1; j < s; ++j)
        entries += c::pair_entry(type, "a", "b", prepared[i], prepared[j], none).has_value();
    const std::string label(c::corr_label(type));
    const double secs = seconds_since(t);
    best[label] = best.count(label) ? std::min(best[label], secs) : secs;
  }
  return entries;
}

struct Anchor {
  std::map<std::string, double> seconds;
  std::vector<double> values;  // seven per pair, see scipy_pairs.py
};

std::optional<Anchor> run_anchor(const std::vector<std::vector<double>>& series,
                                 const std::string& python) {
  const std::size_t s = series.size(), n = series.front().size(), pairs = s * (s - 1) / 2;
  const fs::path dir = fs::temp_directory_path() / ("corr_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "series.bin", std::ios::binary);
    for (const auto& v : series)
      f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * 8));
  }
  const std::string cmd = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE " + python + " " +
                          TARVO_CORR_BENCH_DIR "/scipy_pairs.py " + (dir / "series.bin").string() +
                          " " + (dir / "values.bin").string() + " " + std::to_string(s) + " " +
                          std::to_string(n) + " " + std::to_string(kScipyKsPairs) + " " +
                          std::to_string(kRounds) + " > " + (dir / "seconds.json").string();
  std::optional<Anchor> out;
  if (sh(cmd) == 0) {
    Anchor a;
    std::ifstream sec(dir / "seconds.json");
    std::string text((std::istreambuf_iterator<char>(sec)), {});
    for (const char* k : {"pearson", "spearman", "kendall", "ks"}) {
      const auto at = text.find(std::string("\"") + k + "\": ");
      if (at != std::string::npos)
        a.seconds[k] = std::strtod(text.c_str() + at + std::strlen(k) + 4, nullptr);
    }
    std::ifstream vf(dir / "values.bin", std::ios::binary);
    a.values.resize(pairs * 7);
    vf.read(reinterpret_cast<char*>(a.values.data()),
            static_cast<std::streamsize>(a.values.size() * 8));
    if (a.seconds.size() == 4 && vf.good()) out = std::move(a);
  }
  fs::remove_all(dir);
  return out;
}

void run_case(std::size_t s, std::size_t n, const std::string& python) {
  const auto series = make_series(s, n, static_cast<unsigned>(s * 100000 + n));
  const std::size_t pairs = s * (s - 1) / 2;

  std::printf("\nS=%zu n=%zu: %zu pairs, load before: %s\n", s, n, pairs, loadavg().c_str());
  std::map<std::string, double> ours;
  double prep = 1e300;
  std::size_t entries = 0;
  for (int r = 0; r < kRounds - 1; ++r) entries = our_pass(series, ours, prep);
  std::optional<Anchor> anchor;
  if (!python.empty()) anchor = run_anchor(series, python);
  entries = our_pass(series, ours, prep);  // after the anchor too, same load
  std::printf("  %zu entries; load after: %s\n", entries, loadavg().c_str());

  const std::map<std::string, std::string> names{{"Pearson", "pearson"},
                                                 {"Spearman", "spearman"},
                                                 {"Kendall", "kendall"},
                                                 {"Kolmogorov-Smirnov", "ks"}};
  double ours_total = prep;
  for (const auto& [k, v] : ours) ours_total += v;
  std::printf("  %-20s %14s %14s\n", "type (best of 3)", "ours pairs/s", "anchor pairs/s");
  double theirs_total = 0;
  for (const auto& [label, key] : names) {
    const double o = static_cast<double>(pairs) / ours.at(label);
    const double t = anchor ? static_cast<double>(pairs) / anchor->seconds.at(key) : 0;
    if (anchor) theirs_total += anchor->seconds.at(key);
    std::printf("  %-20s %14.0f %14.0f\n", label.c_str(), o, t);
  }
  std::printf("  total seconds: ours %.4f (ranking %.4f), anchor %.4f\n", ours_total, prep,
              theirs_total);
  if (!anchor) return;

  // Every statistic and p-value of every pair against the anchor's; the KS
  // p-value also against SciPy's exact and asymptotic forms (first pairs).
  constexpr int kChecked = 5;
  const char* what[kChecked + 2] = {"Pearson r",          "Spearman rho",  "Spearman p",
                                    "Kendall tau",        "KS p (series)", "KS p vs SciPy exact",
                                    "KS p vs SciPy asymp"};
  double worst[kChecked + 2] = {}, ours_at[kChecked + 2] = {}, theirs_at[kChecked + 2] = {};
  std::size_t k = 0;
  std::vector<c::Prepared> prepared;
  for (const auto& v : series) prepared.push_back(c::prepare(v));
  bool all_numbers = true;
  for (std::size_t i = 0; i < s; ++i)
    for (std::size_t j = i + 1; j < s; ++j, ++k) {
      const auto sp = c::spearman(prepared[i], prepared[j]);
      const auto ks = c::ks_pvalue(series[i], series[j]);
      const double got[kChecked + 2] = {c::pearson(series[i], series[j]),
                                        sp.rho,
                                        sp.p,
                                        c::kendall(prepared[i], prepared[j]),
                                        ks.value_or(std::nan("")),
                                        ks.value_or(std::nan("")),
                                        ks.value_or(std::nan(""))};
      for (int m = 0; m < kChecked + 2; ++m) {
        const double theirs = anchor->values[k * 7 + static_cast<std::size_t>(m)];
        if (m >= kChecked && std::isnan(theirs)) continue;  // SciPy's KS only on the first pairs
        if (std::isnan(got[m]) || std::isnan(theirs)) {
          all_numbers = false;
          continue;
        }
        if (const double d = std::abs(got[m] - theirs); d >= worst[m]) {
          worst[m] = d;
          ours_at[m] = got[m];
          theirs_at[m] = theirs;
        }
      }
    }
  bool same = all_numbers;
  for (int m = 0; m < kChecked + 2; ++m) {
    const bool checked = m < kChecked;
    if (checked) same = same && worst[m] <= 1e-9;
    std::printf("  largest difference, %-20s %.3g %s (ours %.17g, other %.17g)\n", what[m],
                worst[m],
                !checked           ? "(distance only)"
                : worst[m] <= 1e-9 ? "(within 1e-9)"
                                   : "(ABOVE 1e-9)",
                ours_at[m], theirs_at[m]);
  }
  if (same)
    std::printf("  check: all %zu pairs agree -> ours %.1fx the anchor\n", pairs,
                theirs_total / ours_total);
  else
    std::printf("  check FAILED: results differ, no ratio\n");
}

void run_cross() {
  const std::size_t s = 50, n = 100;
  const auto series = make_series(s, n, 4242);
  c::CrossMap cross;
  for (std::size_t i = 0; i < s; ++i)
    for (std::size_t j = i + 1; j < s; ++j) {
      std::vector<double> product(n);
      for (std::size_t k = 0; k < n; ++k) product[k] = series[i][k] * series[j][k];
      const auto r = c::pearson(series[i], series[j]);
      cross["Pearson_s" + std::to_string(i) + ":s" + std::to_string(j) + ":r=" + c::fixed3(r)] =
          std::move(product);
    }
  const long before = peak_kib();
  const auto t = Clock::now();
  const auto out = c::docrosscorr("Pearson", cross, -2, 1);
  const double secs = seconds_since(t);
  std::printf(
      "\ndocrosscorr: %zu accepted pairs (S=50, n=100), %zu cross entries, %.3f s, "
      "peak memory %ld KiB (+%ld KiB during the call)\n",
      cross.size(), out.at("Pearson").size(), secs, peak_kib(), peak_kib() - before);
}

}  // namespace

int main(int argc, char** argv) {
  bool scipy = true, quick = false;
  std::size_t only_s = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-scipy") scipy = false;
    if (a == "--quick") quick = true;
    if (a == "--series" && i + 1 < argc) only_s = std::strtoul(argv[++i], nullptr, 10);
  }
  const std::string python = scipy ? tarvo::bench::anchor_python("corr-bench", "numpy scipy") : "";
  if (scipy && python.empty()) std::printf("scipy side unavailable; ours only\n");
  if (quick) {
    run_case(50, 1000, python);
  } else {
    for (std::size_t s : {10, 50, 200}) {
      if (only_s != 0 && s != only_s) continue;
      for (std::size_t n : {100, 1000, 10000}) run_case(s, n, python);
    }
  }
  run_cross();
  return 0;
}
