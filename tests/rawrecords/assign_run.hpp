// Starting and finishing the id-assigning process (assign_process.cpp), for
// the tests that need a second service on one database.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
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

}  // namespace tarvo::rawrecords::testing_assign
