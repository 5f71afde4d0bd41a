// Pair statistics over S seeded tie-free series of n values, every pair
// through the four types, against SciPy's loop over the same pairs (run in
// its own virtual environment, numpy and scipy from PyPI); checks that
// Pearson, rho, Spearman p and tau agree within 1e-9. Then docrosscorr over
// the product vectors of 50 series x 100 values with every pair accepted:
// time and peak memory.
//
//   corr_bench [--no-scipy] [--quick] [--series S]
// --quick runs only S = 50, n = 1,000 (the target case: the four-type pass
// at least 5x faster than SciPy's loop); --series S runs the three lengths of
// that S only (S = 200 alone takes minutes, SciPy's side most of them).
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
#include <random>
#include <string>
#include <vector>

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

// The virtual environment of the SciPy side, made once under ~/.cache.
std::string scipy_python() {
  const char* home = std::getenv("HOME");
  const fs::path venv = fs::path(home ? home : "/tmp") / ".cache/tarvo/corr-bench-venv";
  const std::string py = (venv / "bin/python").string();
  if (sh(py + " -c 'import numpy, scipy' 2>/dev/null") == 0) return py;
  std::printf("making %s (numpy, scipy from PyPI)\n", venv.c_str());
  if (sh("python3 -m venv " + venv.string()) != 0 || sh(py + " -m pip install -q numpy scipy") != 0)
    return "";
  return py;
}

struct Result {
  double pearson, rho, p, tau;
};

void run_case(std::size_t s, std::size_t n, const std::string& python) {
  const auto series = make_series(s, n, static_cast<unsigned>(s * 100000 + n));
  const std::size_t pairs = s * (s - 1) / 2;
  const c::Thresholds none{};

  // Our four-type pass, timed per type; each series is prepared (ranked) once.
  const auto t0 = Clock::now();
  std::vector<c::Prepared> prepared;
  prepared.reserve(s);
  for (const auto& v : series) prepared.push_back(c::prepare(v));
  const double prep = seconds_since(t0);
  std::map<std::string, double> ours;
  std::size_t entries = 0;
  for (auto type :
       {c::CorrType::pearson, c::CorrType::spearman, c::CorrType::kendall, c::CorrType::ks}) {
    const auto t = Clock::now();
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t j = i + 1; j < s; ++j)
        entries += c::pair_entry(type, "a", "b", prepared[i], prepared[j], none).has_value();
    ours[std::string(c::corr_label(type))] = seconds_since(t);
  }
  double ours_total = prep;
  for (const auto& [k, v] : ours) ours_total += v;

  std::printf("\nS=%zu n=%zu: %zu pairs, %zu entries\n", s, n, pairs, entries);
  std::printf("  %-20s %14s %14s\n", "type", "ours pairs/s", "scipy pairs/s");
  std::map<std::string, double> theirs;
  bool have_scipy = false;
  std::vector<double> values;
  if (!python.empty()) {
    const fs::path dir = fs::temp_directory_path() / ("corr_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
      std::ofstream f(dir / "series.bin", std::ios::binary);
      for (const auto& v : series)
        f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * 8));
    }
    const std::string cmd = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE " + python + " " +
                            TARVO_CORR_BENCH_DIR "/scipy_pairs.py " +
                            (dir / "series.bin").string() + " " + (dir / "values.bin").string() +
                            " " + std::to_string(s) + " " + std::to_string(n) + " > " +
                            (dir / "seconds.json").string();
    if (sh(cmd) == 0) {
      std::ifstream sec(dir / "seconds.json");
      std::string text((std::istreambuf_iterator<char>(sec)), {});
      for (const char* k : {"pearson", "spearman", "kendall", "ks"}) {
        const auto at = text.find(std::string("\"") + k + "\": ");
        if (at != std::string::npos)
          theirs[k] = std::strtod(text.c_str() + at + std::strlen(k) + 4, nullptr);
      }
      std::ifstream vf(dir / "values.bin", std::ios::binary);
      values.resize(pairs * 4);
      vf.read(reinterpret_cast<char*>(values.data()),
              static_cast<std::streamsize>(values.size() * 8));
      have_scipy = theirs.size() == 4 && vf.good();
    }
    fs::remove_all(dir);
  }
  const std::map<std::string, std::string> names{{"Pearson", "pearson"},
                                                 {"Spearman", "spearman"},
                                                 {"Kendall", "kendall"},
                                                 {"Kolmogorov-Smirnov", "ks"}};
  double theirs_total = 0;
  for (const auto& [label, key] : names) {
    const double o = static_cast<double>(pairs) / ours.at(label);
    const double t = have_scipy ? static_cast<double>(pairs) / theirs.at(key) : 0;
    if (have_scipy) theirs_total += theirs.at(key);
    std::printf("  %-20s %14.0f %14.0f\n", label.c_str(), o, t);
  }
  std::printf("  total seconds: ours %.4f (ranking %.4f), scipy %.4f", ours_total, prep,
              theirs_total);
  if (have_scipy) std::printf("  -> %.1fx", theirs_total / ours_total);
  std::printf("\n");

  if (have_scipy) {
    // The largest difference per statistic, and the pair's two values there.
    double worst[4] = {0, 0, 0, 0}, ours_at[4] = {0, 0, 0, 0}, theirs_at[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    for (std::size_t i = 0; i < s; ++i)
      for (std::size_t j = i + 1; j < s; ++j, ++k) {
        const auto sp = c::spearman(prepared[i], prepared[j]);
        const double got[4] = {c::pearson(series[i], series[j]), sp.rho, sp.p,
                               c::kendall(prepared[i], prepared[j])};
        for (int m = 0; m < 4; ++m)
          if (const double d = std::abs(got[m] - values[k * 4 + m]); d > worst[m]) {
            worst[m] = d;
            ours_at[m] = got[m];
            theirs_at[m] = values[k * 4 + m];
          }
      }
    const char* names[4] = {"r", "rho", "Spearman p", "tau"};
    for (int m = 0; m < 4; ++m)
      std::printf("  largest difference from scipy, %-10s %.3g %s (ours %.17g, scipy %.17g)\n",
                  names[m], worst[m], worst[m] <= 1e-9 ? "(within 1e-9)" : "(ABOVE 1e-9)",
                  ours_at[m], theirs_at[m]);
  }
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
  const std::string python = scipy ? scipy_python() : "";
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
