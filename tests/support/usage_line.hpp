// Waits for the usage task to write the write counter of a topic for one
// client address, polling until the deadline; the file's first line, or ""
// when it never appears.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "persist/usage_records.hpp"

namespace tarvo::test {

inline std::string first_usage_line(const std::filesystem::path& dir, const std::string& topic,
                                    const std::string& client,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto file = dir / tarvo::persist::usage_write_file(topic, client);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

}  // namespace tarvo::test
