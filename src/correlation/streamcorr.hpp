// /streamcorr after its request steps: read the window, build the series,
// run the pair loops, send the result record (disk fallback when the send
// fails) and start the two per-pair message tasks.
//
// Outcomes: an empty window ends silently (nothing marked busy); a series
// error is the error text "Cannot get all topics: <error>" (after its ERROR
// line). Everything else leaves through Kafka, files and the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "correlation/messages.hpp"
#include "correlation/request.hpp"
#include "persist/mysql.hpp"

namespace tarvo::correlation {

struct WindowRead {
  int offset = 0;
  std::vector<std::string> topics;
  std::string cluster;
  int enabletls = 0;
  int delay = 0;
  int maxrows = 0;
  int option = 0;
  std::int64_t topicid = 0;
  std::vector<std::string> streams;
};

// What a request asks of the window reader, and the handler name of its
// ROLLBACK line.
struct WindowAsk {
  std::string fn;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topic;
  std::string streamstojoin;
  std::int64_t topicid = -999;
  std::string topicidbatch;  // checked (trimmed, whole number) by the handler
  std::int64_t offset = 0, delay = 0, maxrows = 0, enabletls = 0;
};

// The cluster (brokerhost:brokerport, else the setting), the ROLLBACK line
// (gated, with the topic id as bound), topicidbatch applied, then the topic
// list (-999, reader option 4) or the one topic's sub-streams (option 7).
WindowRead plan_window_read(const WindowAsk& a, const std::string& cluster_setting);

struct StreamcorrServices {
  std::function<std::string(const WindowRead&)> read;
  MessageServices messages;  // send (result and per-pair messages) and stamps
  // Writes the disk fallback (a bare file name in the working directory).
  std::function<void(const std::string& name, const std::string& text)> write_disk;
  // Runs a per-pair task without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  std::function<void()> mark_busy;
  std::string cluster_setting;  // KAFKA_CONNECT_BOOTSTRAP_SERVERS
  const persist::MysqlConfig* mysql = nullptr;
  std::function<std::chrono::system_clock::time_point()> now;
};

std::expected<void, std::string> streamcorr(StreamcorrRequest request,
                                            const StreamcorrServices& services);

}  // namespace tarvo::correlation
