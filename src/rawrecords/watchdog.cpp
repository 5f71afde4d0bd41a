#include "rawrecords/watchdog.hpp"

#include <chrono>
#include <string>

#include "core/logline.hpp"

namespace tarvo::rawrecords {
namespace {

// Guarded by the GLOBALERROR lock: read and written only inside
// core::with_GLOBALERROR, so the count and the warning text never disagree
// for the data-flow timer.
std::int64_t g_misses = 0;

}  // namespace

void dataflow_hit() {
  core::with_GLOBALERROR([](std::string& warning) {
    g_misses = 0;
    warning.clear();
  });
}

void dataflow_miss(std::string_view maintopic, std::string_view mainsourcetopic) {
  std::string line;
  // The warning is built inside the lock (once per threshold), so a hit that
  // comes in between can never be overwritten by an older warning; shipping
  // and printing wait until the lock is free.
  core::with_GLOBALERROR([&](std::string& warning) {
    if (++g_misses <= kDataflowThreshold) return;
    g_misses = 0;
    const std::string message =
        "parsesubtopics No Record(s) found by TARVO.  Looks like data is not flowing in real-time "
        "into Kafka Topic=" +
        std::string(mainsourcetopic) + " and preprocesstopic= " + std::string(maintopic) +
        ". If this warning persists then check your data stream pipeline process.";
    line = core::format_log_line(core::LogLevel::Warn, message, std::chrono::system_clock::now());
    warning = core::log_stream_record(line);
  });
  if (line.empty()) return;
  core::ship_log_line(line, false);
  core::log_plain(line, core::LogGate::Quiet);
}

std::int64_t ISDATAFLOWING() {
  std::int64_t misses = 0;
  core::with_GLOBALERROR([&](std::string&) { misses = g_misses; });
  return misses;
}

}  // namespace tarvo::rawrecords
