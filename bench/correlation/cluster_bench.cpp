// k-means of 100,000 seeded 2-D points (eight blobs), k = 8, at most 100
// iterations, against scikit-learn's Lloyd k-means on the same points in the
// same run (its own virtual environment, numpy and scikit-learn from PyPI,
// the OPENBLAS_* variables unset for that command), started from our
// k-means++ centres with the same cap and stopping rule, one thread each:
// median time of a few fits, the inertia and steps of both; then the same
// over uniform points in a square, where the iterations run long. Then the PDF report of 5,000
// cluster rows and the scatter plot of 10,000 points: time and file size.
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

#include "../anchor_python.hpp"
#include "../loadavg.hpp"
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

// "env -u OPENBLAS_X ..." for every OPENBLAS_* variable set here.
std::string without_openblas() {
  std::string out = "env";
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("OPENBLAS_", 0) == 0) out += " -u " + kv.substr(0, kv.find('='));
  }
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

using tarvo::bench::loadavg;

// Ours and scikit-learn's over one point set: each of our fits (seed source
// 1..kRuns) hands its k-means++ centres to scikit-learn, so both run Lloyd's
// steps from the same centres with the same cap and stopping rule; their
// inertias and step counts must agree before the time ratio is printed.
void compare(const char* name, const std::vector<cl::Point>& points, bool sklearn) {
  std::printf("k-means, %s, %d points, k=%d, at most %d iterations (median of %d fits), load %s\n",
              name, kPoints, kK, kIterations, kRuns, loadavg().c_str());
  std::vector<double> ours;
  std::vector<double> inertia;
  std::vector<std::int64_t> steps;
  std::vector<cl::Point> seeds;
  for (int run = 0; run < kRuns; ++run) {
    tarvo::algoutils::set_seed_source([run] { return static_cast<std::uint64_t>(run + 1); });
    auto km = cl::KMeans::configure(kIterations, kK, cl::Distance::Euclidean);
    const auto t = Clock::now();
    if (!km->learn(points)) return;
    ours.push_back(seconds_since(t));
    inertia.push_back(km->inertia());
    steps.push_back(km->steps());
    seeds.insert(seeds.end(), km->seeds().begin(), km->seeds().end());
  }
  std::vector<double> sorted = ours;
  std::sort(sorted.begin(), sorted.end());
  const double ours_median = sorted[kRuns / 2];
  std::printf("  ours          %.4f s (k-means++ seeding included)\n", ours_median);
  if (!sklearn) return;
  const std::string py = tarvo::bench::anchor_python("cluster-bench", "numpy scikit-learn");
  if (py.empty()) {
    std::printf("  scikit-learn side unavailable\n");
    return;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("tarvo-cluster-bench-in-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "points.txt");
    out.precision(17);
    for (const auto& p : points) out << p[0] << ' ' << p[1] << '\n';
    std::ofstream c(dir / "centres.txt");
    c.precision(17);
    for (const auto& p : seeds) c << p[0] << ' ' << p[1] << '\n';
  }
  const std::string cmd = without_openblas() + " " + py +
                          " " TARVO_CLUSTER_BENCH_DIR "/sklearn_kmeans.py " +
                          (dir / "points.txt").string() + " " + (dir / "centres.txt").string() +
                          " " + std::to_string(kK) + " " + std::to_string(kIterations);
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  fs::remove_all(dir);
  std::istringstream in(text);
  std::string word;
  double theirs_s = 0;
  if (!(in >> word >> theirs_s) || word != "seconds") {
    std::printf("  scikit-learn gave no figures: %s\n", text.c_str());
    return;
  }
  std::printf("  scikit-learn  %.4f s (from the given centres, one thread)\n", theirs_s);
  bool same = true;
  double worst = 0;
  for (int run = 0; run < kRuns; ++run) {
    int r = -1;
    double their_inertia = 0;
    std::int64_t their_steps = 0;
    if (!(in >> word >> r >> their_inertia >> their_steps) || r != run) {
      same = false;
      break;
    }
    const double rel = std::abs(inertia[run] - their_inertia) / their_inertia;
    worst = std::max(worst, rel);
    std::printf(
        "  run %d: inertia ours %.9f, scikit-learn %.9f; steps ours %lld, scikit-learn "
        "%lld\n",
        run + 1, inertia[run], their_inertia, static_cast<long long>(steps[run]),
        static_cast<long long>(their_steps));
    same = same && rel <= 1e-9 && steps[run] == their_steps;
  }
  std::printf("  check: largest relative inertia difference %.3g (bound 1e-9), equal steps: %s\n",
              worst, same ? "same" : "MISMATCH");
  if (same)
    std::printf("  time ours/scikit-learn %.2f (target <= 1), load after %s\n",
                ours_median / theirs_s, loadavg().c_str());
  else
    std::printf("  no ratio: the fits differ\n");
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
