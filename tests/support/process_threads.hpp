// The number of threads the test process has right now (Linux: "Threads:"
// of /proc/self/status), for checks that work leaves no thread behind.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarvo::test {

inline long thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// The thread count once it is down to `at_most`, or when `within` has
// passed: threads whose work just ended may take a moment to exit.
inline long thread_count_down_to(long at_most,
                                 std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto until = std::chrono::steady_clock::now() + within;
  long now = thread_count();
  while (now > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  return now;
}

}  // namespace tarvo::test
