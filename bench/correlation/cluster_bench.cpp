// k-means of 100,000 seeded 2-D points (eight blobs), k = 8, at most 100
// iterations, against scikit-learn's Lloyd k-means on the same points in the
// same run (its own virtual environment, numpy and scikit-learn from PyPI,
// the OPENBLAS_* variables unset for that command): median time of a few
// fits and the inertia of both; then the same over uniform points in a square,
// where the iterations run long. Then the PDF report of 5,000 cluster rows and
// the scatter plot of 10,000 points: time and file size.
//
//   cluster_bench [--no-sklearn]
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
#include <sstream>
#include <string>
#include <vector>

#include "algoutils/randomness.hpp"
#include "algoutils/report/pdf.hpp"
#include "algoutils/report/query.hpp"
#include "algoutils/report/scatter.hpp"
#include "correlation/clustering/kmeans.hpp"

namespace cl = tarvo::correlation::clustering;
namespace rp = tarvo::algoutils::report;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kPoints = 100000, kK = 8, kIterations = 100, kRuns = 5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::vector<cl::Point> blobs() {
  std::mt19937_64 gen(20261214);
  std::normal_distribution<double> normal;
  const double centres[kK][2] = {{0, 0},  {10, 0}, {0, 10},  {10, 10},
                                 {20, 5}, {5, 20}, {-10, 5}, {5, -10}};
  std::vector<cl::Point> p;
  p.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const auto& c = centres[i % kK];
    p.push_back({c[0] + 1.5 * normal(gen), c[1] + 1.5 * normal(gen)});
  }
  return p;
}

std::string sklearn_python() {
  const char* home = std::getenv("HOME");
  const fs::path venv = fs::path(home ? home : "/tmp") / ".cache/tarvo/cluster-bench-venv";
  const std::string py = (venv / "bin/python").string();
  if (sh(py + " -c 'import numpy, sklearn' 2>/dev/null") == 0) return py;
  std::printf("making %s (numpy, scikit-learn from PyPI)\n", venv.c_str());
  if (sh("python3 -m venv " + venv.string()) != 0 ||
      sh(py + " -m pip install -q numpy scikit-learn") != 0)
    return "";
  return py;
}

// "env -u OPENBLAS_X ..." for every OPENBLAS_* variable set here.
std::string without_openblas() {
  std::string out = "env";
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("OPENBLAS_", 0) == 0) out += " -u " + kv.substr(0, kv.find('='));
  }
  return out;
}

std::map<std::string, double> read_pairs(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string name;
  double v;
  while (in >> name >> v) out[name] = v;
  return out;
}

std::string cluster_rows(int n) {
  std::string t = "[";
  for (int i = 0; i < n; ++i) {
    if (i) t += ",";
    t += "{\"Cluster\":" + std::to_string(1 + i % 8) + ",\"Subject\":\"subject-" +
         std::to_string(i % 700) + "\",\"Factor\":\"stream" + std::to_string(i % 40) +
         "-AND-stream" + std::to_string(i % 13) + "\",\"Topicid\":" + std::to_string(i % 50) +
         ",\"Datetime\":\"2024-03-01T10:20:30\",\"Valuex\":" + std::to_string(i % 50) +
         ",\"Valuey\":" + std::to_string(1 + i % 40) + ",\"Correlation\":0." +
         std::to_string(10 + i % 89) +
         ",\"Latitude\":\"43.6\",\"Longitude\":\"-79.3\",\"Location\":\"x\","
         "\"Extendedinfo\":\"not-defined\"}";
  }
  return t + "]";
}

// Ours and scikit-learn's over one point set.
void compare(const char* name, const std::vector<cl::Point>& points, bool sklearn) {
  std::vector<double> ours;
  double inertia = 0;
  std::int64_t steps = 0;
  for (int run = 0; run < kRuns; ++run) {
    tarvo::algoutils::set_seed_source([run] { return static_cast<std::uint64_t>(run + 1); });
    auto km = cl::KMeans::configure(kIterations, kK, cl::Distance::Euclidean);
    const auto t = Clock::now();
    if (!km->learn(points)) return;
    ours.push_back(seconds_since(t));
    inertia = km->inertia();
    steps = km->steps();
  }
  std::sort(ours.begin(), ours.end());
  std::printf("k-means, %s, %d points, k=%d, at most %d iterations (median of %d fits)\n", name,
              kPoints, kK, kIterations, kRuns);
  std::printf("  ours          %.4f s  inertia %.6f  (%lld steps)\n", ours[kRuns / 2], inertia,
              static_cast<long long>(steps));
  if (!sklearn) return;
  const std::string py = sklearn_python();
  if (py.empty()) {
    std::printf("  scikit-learn side unavailable\n");
    return;
  }
  const fs::path file = fs::temp_directory_path() / "tarvo-cluster-bench-points.txt";
  {
    std::ofstream out(file);
    out.precision(17);
    for (const auto& p : points) out << p[0] << ' ' << p[1] << '\n';
  }
  const std::string cmd = without_openblas() + " " + py +
                          " " TARVO_CLUSTER_BENCH_DIR "/sklearn_kmeans.py " + file.string() + " " +
                          std::to_string(kK) + " " + std::to_string(kIterations) + " " +
                          std::to_string(kRuns);
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  const auto theirs = read_pairs(text);
  if (!theirs.count("seconds") || !theirs.count("inertia")) {
    std::printf("  scikit-learn gave no figures: %s\n", text.c_str());
    return;
  }
  std::printf("  scikit-learn  %.4f s  inertia %.6f  (%g iterations)\n", theirs.at("seconds"),
              theirs.at("inertia"), theirs.at("iterations"));
  std::printf(
      "  time ours/scikit-learn %.2f (target <= 1), inertia difference %.4f %% (target within 1 "
      "%%)\n",
      ours[kRuns / 2] / theirs.at("seconds"),
      100 * std::abs(inertia - theirs.at("inertia")) / theirs.at("inertia"));
}

std::vector<cl::Point> uniform_square() {
  std::mt19937_64 gen(99);
  std::uniform_real_distribution<double> u(0, 100);
  std::vector<cl::Point> p;
  p.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) p.push_back({u(gen), u(gen)});
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sklearn = !(argc > 1 && std::string(argv[1]) == "--no-sklearn");
  compare("eight blobs", blobs(), sklearn);
  // Without clusters to find, Lloyd's steps run much longer: the speed of the
  // steps themselves.
  compare("uniform square", uniform_square(), sklearn);

  // The report builders, in a folder of their own with the report font.
  const fs::path dir =
      fs::temp_directory_path() / ("tarvo-cluster-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", rp::kReportFont,
                fs::copy_options::overwrite_existing);
  std::vector<std::vector<double>> xy;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0, 100);
  for (int i = 0; i < 10000; ++i) xy.push_back({u(gen), u(gen)});
  auto t = Clock::now();
  if (auto r = rp::Doscatterplot(xy, "bench", "Factors", "Values", "scatter.png"); !r)
    std::printf("plot failed: %s\n", r.error().c_str());
  std::printf("Doscatterplot, 10,000 points: %.4f s, %ju bytes\n", seconds_since(t),
              static_cast<std::uintmax_t>(fs::file_size("scatter.png")));

  rp::GenpdfInput in;
  in.title = "bench";
  in.maindata = cluster_rows(5000);
  const auto q = rp::Dodataquery(in.maindata, 2);
  in.querymap = q.factor_map;
  for (const auto& [k, v] : q.count_map) in.countofsubjects.push_back(v);
  in.filename = "details.pdf";
  in.imagefilename = "scatter.png";
  in.clusterdata = {xy.begin(), xy.begin() + 40};
  t = Clock::now();
  if (auto r = rp::Genpdf(in); !r) std::printf("report failed: %s\n", r.error().c_str());
  std::printf("Genpdf, 5,000 cluster rows: %.4f s, %ju bytes\n", seconds_since(t),
              static_cast<std::uintmax_t>(fs::file_size("details.pdf")));
  fs::current_path(old);
  fs::remove_all(dir);
  return 0;
}
