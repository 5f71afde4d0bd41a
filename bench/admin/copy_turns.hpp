// The driver of the copy benchmarks that compare two builds: the settings
// they read from the environment, the cases they run, the two builds taking
// turns call by call (before, after, before, ...), and a table per case.
//
//   TARVO_BENCH_BEFORE   the tarvo binary of the build before (needed); the
//                        build after is this tree's (TARVO_BINARY)
//   TARVO_BENCH_RUNS     calls per build and case (each benchmark has its
//                        default, some per case)
//   TARVO_BENCH_CASES    a ","-list of case names: runs only those
//   TARVO_BENCH_ANSWER_SECONDS  the wait for an answer (each benchmark has
//                        its default; not every one reads it)
//   TARVO_BENCH_BOUND    every case at this send bound (0: the service's
//                        default); the benchmarks that take it say so
//
//   auto settings = copy::Settings::read(900);
//   if (!settings) return 2;
//   copy::Steps<Case> steps;
//   steps.call = [&](const Case& c, const copy::Turn& t) { ...; return figures; };
//   copy::run_in_turns(*settings, cases, steps);
//
// Include it from a target that defines TARVO_BINARY (load_service.hpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../loadavg.hpp"
#include "copy_clusters.hpp"
#include "support/load_service.hpp"

namespace tarvo::bench::copy {

// What the environment asks of a run of the benchmark.
struct Settings {
  const char* before = nullptr;  // TARVO_BENCH_BEFORE
  std::optional<int> runs;       // TARVO_BENCH_RUNS
  int answer_seconds = 0;        // TARVO_BENCH_ANSWER_SECONDS, else the benchmark's default
  std::string cases;             // TARVO_BENCH_CASES; empty: every case
  std::optional<int> bound;      // TARVO_BENCH_BOUND

  // Read from the environment; nullopt, with a line on standard error, when
  // TARVO_BENCH_BEFORE names no binary.
  static std::optional<Settings> read(int default_answer_seconds) {
    auto set = [](const char* name) -> const char* {
      const char* v = std::getenv(name);
      return v != nullptr && *v != '\0' ? v : nullptr;
    };
    Settings s;
    s.before = set("TARVO_BENCH_BEFORE");
    if (s.before == nullptr) {
      std::fprintf(stderr, "TARVO_BENCH_BEFORE names the tarvo binary of the build before\n");
      return std::nullopt;
    }
    if (const char* v = set("TARVO_BENCH_RUNS")) s.runs = std::atoi(v);
    const char* answer = set("TARVO_BENCH_ANSWER_SECONDS");
    s.answer_seconds = answer != nullptr ? std::atoi(answer) : default_answer_seconds;
    if (const char* v = set("TARVO_BENCH_CASES")) s.cases = v;
    if (const char* v = set("TARVO_BENCH_BOUND")) s.bound = std::atoi(v);
    return s;
  }

  bool wanted(std::string_view name) const {
    return cases.empty() ||
           ("," + cases + ",").find("," + std::string(name) + ",") != std::string::npos;
  }
  int runs_or(int default_runs) const { return runs.value_or(default_runs); }
  // The send bound of a case: TARVO_BENCH_BOUND for every case when set, so
  // that one case can be seen at the bounds a user may set (0: the default).
  int bound_or(int case_bound) const { return bound.value_or(case_bound); }
  // The binary of a side, as service_of_build takes it (nullptr: this build).
  const char* binary(int side) const { return side == 0 ? before : nullptr; }
};

// One call of a case: which run, which call of the run, which build.
struct Turn {
  int run = 1;                   // from 1 to the case's runs
  int call = 1;                  // from 1: a run may call the same service more than once
  int side = 0;                  // 0: the build before, 1: this build
  const char* binary = nullptr;  // Settings::binary(side)
  const char* build() const { return side == 0 ? "before" : "after"; }
};

// A call's figures, by the name of the table's row that shows them.
using Figures = std::map<std::string, std::string>;

// What a benchmark does at each step; a step left empty is skipped.
template <class Case>
struct Steps {
  // Calls per build and case unless TARVO_BENCH_RUNS says (none: 2).
  std::function<int(const Case&)> runs;
  // Calls to each build's service within one run (none: 1).
  std::function<int(const Case&)> calls;
  std::function<void(const Case&)> begin_case;
  // Before the calls of a run, for both builds (their services, their topics).
  std::function<void(const Case&, int run)> begin_run;
  // One call, printed as it ends; its figures go to the case's table.
  std::function<Figures(const Case&, const Turn&)> call;
  std::function<void(const Case&, int run)> end_run;
  // The heading of the case's table (none: no table), and its rows, in the
  // order shown.
  std::function<std::string(const Case&)> title;
  std::function<std::vector<std::string>(const Case&)> rows;
};

// One build's service for a run, and the run's topic on S.
struct Side {
  std::unique_ptr<tarvo::test::LoadService> service;
  std::string topic;
};

// For benchmarks whose runs each have a fresh service and topic per build:
// make(case, binary) makes them before the run's calls (both builds' before
// the first call); after the run the services stop and the topics go from
// both clusters.
template <class Case>
void fresh_sides_each_run(Steps<Case>& steps, const Settings& s, Side (&sides)[2],
                          std::function<Side(const Case&, const char* binary)> make) {
  steps.begin_run = [&s, &sides, make](const Case& c, int) {
    for (int side = 0; side < 2; side++) sides[side] = make(c, s.binary(side));
  };
  steps.end_run = [&sides](const Case&, int) {
    for (auto& side : sides) {
      side.service.reset();
      delete_copy_topics(side.topic);
    }
  };
}

// "before: ...", "after: ..." and the load, above the cases.
inline void print_builds(const Settings& s, const char* after) {
  std::printf("before: %s\nafter:  %s\nload: %s\n", s.before, after,
              tarvo::bench::loadavg().c_str());
  std::fflush(stdout);
}

// One column of a table.
struct Column {
  std::string head;
  Figures figures;
};

// One row per figure, one column per call, the builds side by side.
inline void print_table(const std::string& title, const std::vector<std::string>& rows,
                        const std::vector<Column>& columns) {
  auto cell = [](const Column& c, const std::string& row) {
    const auto at = c.figures.find(row);
    return at == c.figures.end() ? std::string("-") : at->second;
  };
  std::size_t width = 10;
  for (const auto& row : rows)
    for (const auto& c : columns) width = std::max(width, cell(c, row).size());
  for (const auto& c : columns) width = std::max(width, c.head.size());
  width = std::min<std::size_t>(width + 2, 40);
  std::printf("\n== %s ==\n", title.c_str());
  std::printf("%-22s", "");
  for (const auto& c : columns) std::printf("%-*s", static_cast<int>(width), c.head.c_str());
  std::printf("\n");
  for (const auto& row : rows) {
    std::printf("%-22s", row.c_str());
    for (const auto& c : columns)
      std::printf("%-*s", static_cast<int>(width), cell(c, row).substr(0, width - 1).c_str());
    std::printf("\n");
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Every case the settings name, each run by run: the run's start, then each
// call with the builds taking turns (before, after; per call of the run),
// then the run's end; after the case its table and how long it took.
template <class Case>
void run_in_turns(const Settings& s, const std::vector<Case>& cases, const Steps<Case>& steps) {
  for (const auto& c : cases) {
    if (!s.wanted(c.name)) continue;
    const auto started = std::chrono::steady_clock::now();
    const int runs = s.runs_or(steps.runs ? steps.runs(c) : 2);
    const int calls = steps.calls ? steps.calls(c) : 1;
    if (steps.begin_case) steps.begin_case(c);
    std::vector<Column> columns;
    for (int run = 1; run <= runs; run++) {
      if (steps.begin_run) steps.begin_run(c, run);
      for (int call = 1; call <= calls; call++)
        for (int side = 0; side < 2; side++) {
          const Turn turn{run, call, side, s.binary(side)};
          Figures figures = steps.call(c, turn);
          columns.push_back({std::string(turn.build()) + " r" + std::to_string(run) +
                                 (calls > 1 ? " c" + std::to_string(call) : ""),
                             std::move(figures)});
        }
      if (steps.end_run) steps.end_run(c, run);
    }
    if (!steps.title) continue;
    print_table(steps.title(c), steps.rows ? steps.rows(c) : std::vector<std::string>{}, columns);
    std::printf("%s took %.0f s\n\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
  }
}

// ---- texts a call's line and table share ----

inline double seconds_between(std::chrono::steady_clock::time_point a,
                              std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The 1-minute load average alone.
inline std::string load1() {
  const std::string l = tarvo::bench::loadavg();
  return l.substr(0, l.find(' '));
}

inline std::string fixed(double v, int digits = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// "<name>: 12 partitions x 1000 values, send bound 8 s", the heading of a
// case's table.
inline std::string case_title(const char* name, int partitions, int values, int bound) {
  return std::string(name) + ": " + std::to_string(partitions) + " partitions x " +
         std::to_string(values) + " values, send bound " +
         (bound ? std::to_string(bound) + " s" : "default (60 s)");
}

// "0-2,5" from {0,1,2,5}; "-" from none.
inline std::string runs_of(const std::set<int>& parts) {
  std::string out;
  for (auto it = parts.begin(); it != parts.end();) {
    const int first = *it;
    int last = first;
    for (++it; it != parts.end() && *it == last + 1; ++it) last = *it;
    out += (out.empty() ? "" : ",") + std::to_string(first) +
           (last > first ? "-" + std::to_string(last) : "");
  }
  return out.empty() ? "-" : out;
}

}  // namespace tarvo::bench::copy
