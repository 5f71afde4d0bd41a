#include "rawrecords/watchdog.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include "core/logline.hpp"

namespace tarvo::rawrecords {
namespace {

std::mutex g_mu;
std::int64_t g_misses = 0;

}  // namespace

void dataflow_hit() {
  std::lock_guard lk(g_mu);
  g_misses = 0;
  core::set_GLOBALERROR("");
}

void dataflow_miss(std::string_view maintopic, std::string_view mainsourcetopic) {
  std::string line;
  {
    std::lock_guard lk(g_mu);
    if (++g_misses <= kDataflowThreshold) return;
    g_misses = 0;
    const std::string message =
        "parsesubtopics No Record(s) found by TARVO.  Looks like data is not flowing in real-time "
        "into Kafka Topic=" +
        std::string(mainsourcetopic) + " and preprocesstopic= " + std::string(maintopic) +
        ". If this warning persists then check your data stream pipeline process.";
    line = core::format_log_line(core::LogLevel::Warn, message, std::chrono::system_clock::now());
    core::set_GLOBALERROR(core::log_stream_record(line));
  }
  core::ship_log_line(line, false);
  core::log_plain(line, core::LogGate::Quiet);
}

std::int64_t ISDATAFLOWING() {
  std::lock_guard lk(g_mu);
  return g_misses;
}

}  // namespace tarvo::rawrecords
