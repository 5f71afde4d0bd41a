// A Kafka broker of a test's own (tests/support/local_kafka.sh), for tests
// that stop a broker or load it heavily; the shared clusters keep serving
// the other tests. The including test target defines TARVO_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fixtures.hpp"

namespace tarvo::test {

// Runs "local_kafka.sh <cmd> <dir> [<arg>]" ("up" with a node count on first
// use, "down", "crash", "freeze" or "thaw" with a node number, or "leader";
// see the script), with the settings `env` ("NAME=value ...") in its
// environment; returns its last output line (the bootstrap address after
// "up"), or an empty text when the script failed: the last line is then the
// end of an error report, and a test that took it for an address would wait out its polls
// instead of stopping at its check of the address. The broker ends with this
// process.
inline std::string local_kafka(const std::string& cmd, const std::filesystem::path& dir,
                               const std::string& arg = "", const std::string& env = "") {
  const std::string line = env + (env.empty() ? "" : " ") +
                           "TARVO_OWNER_PID=" + std::to_string(::getpid()) + " " +
                           std::string(TARVO_SOURCE_DIR) + "/tests/support/local_kafka.sh " + cmd +
                           " '" + dir.string() + "' " + arg + " 2>&1";
  auto run = [&](std::string& all, std::string& out) {
    FILE* p = ::popen(line.c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      out = buf;
      all += buf;
    }
    return ::pclose(p);
  };
  std::string all, out;
  int status = run(all, out);
  // A node that ends before its cluster serves (a port bound by something
  // that does not note its ports, a JVM that could not start) may do better
  // a second time: "up" starts the nodes that are not running, so it is made
  // once more, and the first attempt, with the node's last lines, is shown
  // in the test's output.
  if (status != 0 && cmd == "up") {
    std::cout << "local_kafka.sh up " << dir.string() << " failed (status " << status
              << "), started again:\n"
              << all;
    all.clear();
    out.clear();
    status = run(all, out);
  }
  EXPECT_EQ(status, 0) << all;
  if (status != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A one-node broker of a test suite's own, in a folder of its own: up when
// made, down (and its folder gone) when dropped; stop() and start() take it
// down and bring it back on the same folder and port; crash() ends it at once,
// as a broker that dies; freeze() stops it where it stands (it keeps its
// connections and answers nothing) until thaw().
class OwnBroker {
 public:
  OwnBroker() : bootstrap_(local_kafka("up", kafka())) {}
  ~OwnBroker() { local_kafka("down", kafka()); }
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  // Empty when the broker could not be started.
  const std::string& bootstrap() const { return bootstrap_; }
  void stop() const { local_kafka("down", kafka()); }
  void crash() const { local_kafka("crash", kafka()); }
  void start() const { local_kafka("up", kafka()); }
  void freeze() const { local_kafka("freeze", kafka()); }
  void thaw() const { local_kafka("thaw", kafka()); }

 private:
  std::filesystem::path kafka() const { return dir_.path() / "kafka"; }
  TempDir dir_;
  std::string bootstrap_;
};

}  // namespace tarvo::test
