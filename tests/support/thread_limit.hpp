// Runs a forked child under a thread limit, as `ulimit -u` sets one for an
// ordinary account: the child becomes the unprivileged user "nobody" with a
// process limit a few threads above what that user runs now. (The limit does
// not bind root, so the user change is what makes it real.)
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// In a forked child only: from here on the process runs as "nobody" and may
// start at most `more` threads beyond the ones it has. False when the change
// was refused (the caller then skips).
inline bool limit_threads_in_child(long more) {
  const long own = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 1L;
  }();
  const rlim_t cap = static_cast<rlim_t>(threads_of_user(kNobody) + own + more);
  const rlimit lim{cap, cap};
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return false;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
  return true;
}

}  // namespace tarvo::test
