// The number of threads the test process has right now (Linux: "Threads:"
// of /proc/self/status), for checks that work leaves no thread behind.
#pragma once

#include <fstream>
#include <string>

namespace tarvo::test {

inline long thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

}  // namespace tarvo::test
