// Runs a forked child under a thread limit, as `ulimit -u` sets one for an
// ordinary account: the child becomes an unprivileged user with a process
// limit a few threads above what that user runs now. (The limit does not bind
// root, so the user change is what makes it real.) The limit counts every
// thread of the user on the machine, so each child takes a user id no process
// runs as: two limited children at once (tests in parallel, or two runs of
// the suite) would otherwise spend each other's room.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace tarvo::test {

inline constexpr uid_t kNobody = 65534;

// Threads on this machine whose real user is `uid`.
inline long threads_of_user(uid_t uid) {
  long n = 0;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(p.path() / "status");
    std::string line;
    long threads = 0;
    long owner = -1;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) owner = std::stol(line.substr(4));
      if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    }
    if (owner == static_cast<long>(uid)) n += threads;
  }
  return n;
}

// A user id, far above the accounts a system hands out, that no process on
// this machine runs as.
inline uid_t unused_uid() {
  uid_t uid = 2000000000u + static_cast<uid_t>(::getpid() % 1000000);
  while (threads_of_user(uid) != 0) ++uid;
  return uid;
}

// True when a user who is neither owner nor group member may pass through
// every folder down to `dir`.
inline bool others_may_reach(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// In a forked child about to become another user: the folders of the shared
// libraries this process has loaded that the other user could not reach (a
// build's own Kafka client in root's cache, say), each opened here and named
// through its descriptor ("/proc/self/fd/<n>", joined by ':') for
// LD_LIBRARY_PATH; "" when there are none. Without it the loader of the
// started binary would quietly take the system's copy of such a library
// instead of the one it was built with; a path through an open descriptor
// needs no passage through the folders above it.
inline std::string unreachable_library_folders() {
  std::set<std::filesystem::path> folders;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::filesystem::path file = line.substr(slash);
    if (file.filename().string().find(".so") == std::string::npos) continue;
    if (!others_may_reach(file.parent_path())) folders.insert(file.parent_path());
  }
  std::string path;
  for (const auto& folder : folders) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY);  // kept across exec
    if (fd < 0) continue;
    path += (path.empty() ? "" : ":") + std::string("/proc/self/fd/") + std::to_string(fd);
  }
  return path;
}

// In a forked child only: from here on the process runs as an unprivileged
// user of its own (as "nobody" where the system maps no such user id, as a
// container may not) and may start at most `more` threads beyond the ones it
// has. False when the change was refused (the caller then skips).
inline bool limit_threads_in_child(long more) {
  const long own = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 1L;
  }();
  auto become = [&](uid_t uid) {
    const rlim_t cap = static_cast<rlim_t>(threads_of_user(uid) + own + more);
    const rlimit lim{cap, cap};
    return ::setrlimit(RLIMIT_NPROC, &lim) == 0 && ::setuid(uid) == 0;
  };
  if (::setgid(kNobody) != 0) return false;
  return become(unused_uid()) || become(kNobody);
}

}  // namespace tarvo::test
