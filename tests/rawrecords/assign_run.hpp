// Starting and finishing the id-assigning process (assign_process.cpp), for
// the tests that need a second service on one database.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "persist/mysql.hpp"

namespace tarvo::rawrecords::testing_assign {

struct AssignRun {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// What the process assigns ids for: the uids c<first>..c<last> of a window it
// builds itself, or (with a topic) the newest window of that topic on the
// cluster at `bootstrap`, read through the window reader; `first`..`last` then
// gives only the number of uids expected.
struct AssignSource {
  int first = 0;
  int last = 0;
  std::string bootstrap;
  std::string topic;
};

// Starts the process; it asks the database at `start_at` (so that two
// processes ask at the same moment).
inline AssignRun start_assign(const persist::MysqlConfig& config, const AssignSource& source,
                              std::chrono::system_clock::time_point start_at) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(start_at.time_since_epoch()).count());
  std::vector<std::string> args{TARVO_ASSIGN_PROCESS,
                                config.hostname,
                                config.user,
                                config.database,
                                std::to_string(source.first),
                                std::to_string(source.last),
                                ms};
  if (!source.topic.empty()) {
    args.push_back(source.bootstrap);
    args.push_back(source.topic);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The password travels in the environment, never on a command line.
  std::vector<std::string> env{"TARVO_TEST_MYSQL_PASSWORD=" + config.password, "TARVODEBUG=0"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, TARVO_ASSIGN_PROCESS, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return {};
  }
  return {pid, ::fdopen(pipefd[0], "r")};
}

// The "uid -> id" lines of a finished run, or nothing when it failed.
inline std::optional<std::map<std::string, std::int64_t>> finish_assign(AssignRun run) {
  if (run.pid < 0 || run.out == nullptr) return std::nullopt;
  std::map<std::string, std::int64_t> ids;
  char line[4096];
  while (std::fgets(line, sizeof line, run.out) != nullptr) {
    char uid[600];
    long long id = 0;
    if (std::sscanf(line, "ID %599s %lld", uid, &id) == 2) ids[uid] = id;
  }
  std::fclose(run.out);
  int status = 0;
  if (::waitpid(run.pid, &status, 0) != run.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return ids;
}

// Two runs that ask the database at one moment, `delay` from now (time
// enough for both to start and read their windows).
struct TwoRuns {
  std::optional<std::map<std::string, std::int64_t>> a, b;
  std::map<std::string, std::int64_t> all;  // both runs' ids, the first run's on a conflict
  std::vector<std::string> two_ids;         // uids the runs gave different ids
  std::size_t distinct_ids = 0;             // different ids among all uids
};

inline TwoRuns assign_at_one_moment(const persist::MysqlConfig& config, const AssignSource& a,
                                    const AssignSource& b, std::chrono::milliseconds delay) {
  const auto at = std::chrono::system_clock::now() + delay;
  auto run_a = start_assign(config, a, at);
  auto run_b = start_assign(config, b, at);
  TwoRuns out;
  out.a = finish_assign(run_a);
  out.b = finish_assign(run_b);
  if (!out.a || !out.b) return out;
  out.all = *out.a;
  for (const auto& [uid, id] : *out.b) {
    const auto [it, fresh] = out.all.emplace(uid, id);
    if (it->second != id) out.two_ids.push_back(uid);
  }
  std::set<std::int64_t> ids;
  for (const auto& [uid, id] : out.all) ids.insert(id);
  out.distinct_ids = ids.size();
  return out;
}

// Both runs served with the expected numbers of uids, no uid with two ids
// and no id for two uids over `uids` uids in all.
inline testing::AssertionResult one_id_per_uid(const TwoRuns& two, std::size_t a, std::size_t b,
                                               std::size_t uids) {
  if (!two.a || !two.b) return testing::AssertionFailure() << "a run failed";
  if (two.a->size() != a || two.b->size() != b)
    return testing::AssertionFailure() << "ids for " << two.a->size() << " and " << two.b->size()
                                       << " uids, not " << a << " and " << b;
  if (!two.two_ids.empty())
    return testing::AssertionFailure()
           << "uids with two ids: " << testing::PrintToString(two.two_ids);
  if (two.all.size() != uids || two.distinct_ids != uids)
    return testing::AssertionFailure()
           << two.all.size() << " uids with " << two.distinct_ids << " different ids, not " << uids;
  return testing::AssertionSuccess();
}

}  // namespace tarvo::rawrecords::testing_assign
