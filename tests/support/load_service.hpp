// The started binary for load tests, load benchmarks and tests of calls at
// once: a folder of its own with a tarvo.env naming the plain listener of
// cluster S, a small budget of partition reads, the tokens "USERTOKEN" and
// "ADMINTOKEN", serving on a free loopback port; and topics filled with
// numbered records to read under load.
// Include it from a target that defines TARVO_BINARY.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/kafka_util.hpp"
#include "support/tarvo_process.hpp"

#ifndef TARVO_BINARY
#error "load_service.hpp needs TARVO_BINARY, the path of the built tarvo binary"
#endif

namespace tarvo::test {

class LoadService {
 public:
  // The partition reads the service runs at once (MAXPARTITIONREADS).
  static constexpr long kBudget = 16;

  // extra_env: lines of tarvo.env of the caller's own; the first line of a
  // key counts, so they come first and may change the settings below too.
  // process_env: variables of the process's own environment (LD_PRELOAD...).
  explicit LoadService(TarvoLimits limits = {}, const std::string& extra_env = "",
                       std::map<std::string, std::string> process_env = {}) {
    std::ofstream(dir.path() / "tarvo.env")
        << extra_env << (extra_env.empty() || extra_env.ends_with('\n') ? "" : "\n")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << kafka_plain().bootstrap << "\n"
        << "TARVODEBUG=0\nONPREM=1\nMAXPARTITIONREADS=" << kBudget << "\n";
    std::ofstream(dir.path() / "user.tok") << "USERTOKEN";
    std::ofstream(dir.path() / "admin.tok") << "ADMINTOKEN";
    const int p = free_port();
    // Benchmarks compare builds side by side: TARVO_LOAD_BINARY names another.
    const char* other = std::getenv("TARVO_LOAD_BINARY");
    process.emplace(other != nullptr && *other != '\0' ? other : TARVO_BINARY, dir.path(),
                    std::vector<std::string>{"127.0.0.1", std::to_string(p)},
                    std::move(process_env), limits);
    const auto where = process->served();
    served = where.has_value();
    port = where ? where->second : p;
    // Answering: the routes are bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (client(5).Get("/areyoubusy")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  httplib::Client client(int read_seconds = 600) const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(20, 0);
    c.set_read_timeout(read_seconds, 0);
    return c;
  }

  // The thread count once it is down to at most `at_most`, or after `within`.
  long threads_down_to(long at_most, std::chrono::seconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    long now = process->threads();
    while (now > at_most && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = process->threads();
    }
    return now;
  }

  TempDir dir;
  std::optional<TarvoProcess> process;
  int port = 0;
  bool served = false;  // tarvo.txt named host and port in time
};

// Record n of partition p: {"Topic":...,"Unixtime":...,"p":p,"n":n}.
inline std::string numbered_record(const std::string& topic, int partition, int n) {
  return R"({"Topic":")" + topic + R"(","Unixtime":)" + std::to_string(1700000000000000000LL + n) +
         R"(,"p":)" + std::to_string(partition) + R"(,"n":)" + std::to_string(n) + "}";
}

// A new topic of `partitions` partitions with `per_partition` numbered
// records in each (offsets 0 to per_partition - 1).
inline std::string filled_topic(const std::string& hint, int partitions, int per_partition) {
  const std::string topic = unique_prefix(hint);
  create_topic(topic, partitions);
  for (int p = 0; p < partitions; p++) {
    std::vector<std::string> values;
    for (int n = 0; n < per_partition; n++) values.push_back(numbered_record(topic, p, n));
    tarvo::streams::testutil::produce(topic, p, values);
  }
  return topic;
}

// A started service of another build when `binary` is not null (the build
// before, in programs that compare two side by side), else of this one.
inline std::unique_ptr<LoadService> service_of_build(const char* binary,
                                                     const std::string& extra_env = "") {
  if (binary != nullptr)
    ::setenv("TARVO_LOAD_BINARY", binary, 1);
  else
    ::unsetenv("TARVO_LOAD_BINARY");
  auto s = std::make_unique<LoadService>(TarvoLimits{}, extra_env);
  ::unsetenv("TARVO_LOAD_BINARY");
  return s;
}

}  // namespace tarvo::test
