// The machine's load as /proc/loadavg gives it, for benchmarks to print
// beside their figures.
#pragma once

#include <fstream>
#include <string>

namespace tarvo::bench {

inline std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

}  // namespace tarvo::bench
