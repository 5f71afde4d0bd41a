// The search-anomaly job behind /nlpsearchanomaly: read the newest window of
// the topic or streams, then gather and check it in an analysis task that
// outlives the request.
//
// KUBERNETES: empty or "0" reads in the request and analyses a non-empty
// window; "1" with a topic id reads and analyses in the task (an empty window
// included: it finds no uid); "1" with every topic (-999) and any other value
// read the window and stop there, with one WARN line saying so.
//
// Analysis tasks run on a bounded queue (a few workers); when it is full the
// request is refused instead of starting one more thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/textsearch/checks.hpp"

namespace tarvo::anomaly::textsearch {

inline constexpr std::string_view kSearchHandlerName = "nlpsearchanomaly";

struct SearchAnomalyRequest {
  std::string cluster;                  // brokerhost:brokerport or the bootstrap setting
  std::string topicname;                // as sent (a topic-id read uses it untrimmed)
  std::vector<std::string> topics;      // topicname trimmed and split at ","
  std::vector<std::string> streams;     // streamstojoin trimmed and split at ","
  std::vector<std::string> preprocess;  // preprocesslogic split at ","
  std::int64_t offset = 0;
  std::int64_t maxrows = 100;
  std::int64_t delay = 100;
  std::int64_t topicid = -999;
  std::string jsoncriteria;
  SearchCheckRequest checks;
};

// One window read as the job asks for it.
struct SearchWindowRead {
  const SearchAnomalyRequest* request = nullptr;
  std::vector<std::string> topics;
  std::vector<std::string> streams;
  int option = 4;
  std::int64_t topicid = -999;
};

struct SearchJobServices {
  std::function<std::string(const SearchWindowRead&)> read;  // the stream-details text
  std::function<void()> mark_busy;
  std::string kubernetes;  // the KUBERNETES setting
  CheckServices checks;
};

// What the job did; the error is the text of the refusal.
enum class SearchJobRun { analysis_started, nothing_to_analyse, not_processed };
std::expected<SearchJobRun, std::string> nlpsearchanomaly(const SearchAnomalyRequest& request,
                                                          SearchJobServices services);

// The analysis itself: gather, then check (what a task runs).
void analyse_window(const SearchAnomalyRequest& request, const std::string& stream_details,
                    const CheckServices& services);

// Tests: waits until every analysis task queued so far has finished.
void wait_search_tasks_for_testing();

}  // namespace tarvo::anomaly::textsearch
