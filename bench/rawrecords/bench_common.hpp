// Shared by the raw-record benchmarks: the test database from the services
// environment, and a console reporter that prints chosen pairs' ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "persist/mysql.hpp"

namespace tarvo::bench {

// The test MariaDB with a database named prefix + process id; nothing when
// the services environment is not set.
inline std::optional<persist::MysqlConfig> bench_database(const std::string& prefix) {
  const char* host = std::getenv("TARVO_TEST_MYSQL_HOST");
  const char* port = std::getenv("TARVO_TEST_MYSQL_PORT");
  const char* user = std::getenv("TARVO_TEST_MYSQL_USER");
  const char* pass = std::getenv("TARVO_TEST_MYSQL_PASSWORD");
  if (host == nullptr || port == nullptr || user == nullptr || pass == nullptr) return std::nullopt;
  persist::MysqlConfig c;
  c.hostname = std::string(host) + ":" + port;
  c.user = user;
  c.password = pass;
  c.drivername = "mysql";
  c.database = prefix + std::to_string(::getpid());
  return c;
}

// After the table, "<what>: <a/b>x (<note>)" for each pair that ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string what, a, b, note;
  };
  explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Pair& p : pairs_) {
      const auto x = times_.find(p.a), y = times_.find(p.b);
      if (x == times_.end() || y == times_.end() || y->second <= 0) continue;
      std::printf("%s: %.2fx (%s)\n", p.what.c_str(), x->second / y->second, p.note.c_str());
    }
  }

 private:
  std::vector<Pair> pairs_;
  std::map<std::string, double> times_;
};

// Runs the registered benchmarks quietly (TARVODEBUG 0: per-call INFO lines
// would cost more than the work measured) and prints the pairs.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs) {
  tarvo::core::set_setting("TARVODEBUG", "0");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarvo::bench
