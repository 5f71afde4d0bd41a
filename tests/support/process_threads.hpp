// The number of threads the test process has right now (Linux: "Threads:"
// of /proc/self/status), for checks that work leaves no thread behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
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

// The threads of the process whose name (as the kernel keeps it in
// /proc/self/task/<id>/comm) `counts` accepts.
template <class Counts>
long thread_count_where(Counts counts) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    // A thread that ended while the folder was read counts no more.
    if (!std::getline(in, comm)) continue;
    if (counts(comm)) n++;
  }
  return n;
}

// The threads of the process whose name is not `name`: e.g. every thread but
// the HTTP server's kept connection threads, which wait a while for the next
// connection and are started anew when a request arrives before the last
// one's thread is free again.
inline long thread_count_besides(std::string_view name) {
  return thread_count_where([name](const std::string& comm) { return comm != name; });
}

// The threads of the process whose name does not start with `prefix`: e.g.
// every thread but the Kafka clients' own ("rdk:"), whose number follows the
// clients kept rather than the work a call starts.
inline long thread_count_besides_prefix(std::string_view prefix) {
  return thread_count_where(
      [prefix](const std::string& comm) { return !comm.starts_with(prefix); });
}

// thread_count_besides(name) once it is down to `at_most`, or when `within`
// has passed: threads whose work just ended may take a moment to exit.
inline long thread_count_besides_down_to(
    std::string_view name, long at_most,
    std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  long now = thread_count_besides(name);
  while (now > at_most && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count_besides(name);
  }
  return now;
}

}  // namespace tarvo::test
