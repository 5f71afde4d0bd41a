/*
 * Runs one search-anomaly request: it logs the rollback, describes the window to read, gets its
 * text through services.read, and leaves gathering and checking to a queue shared by the whole
 * process. The KUBERNETES setting and the topic id decide whether the read happens on the caller's
 * thread or inside the task. What a task needs is copied or moved into it, because it may run
 * after the caller's request object is gone. A post the queue does not take comes back as an error
 * text.
 */
#include "anomaly/textsearch/searchjob.hpp"

#include "core/background_queue.hpp"
#include "core/logline.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::anomaly::textsearch {

namespace {

// Analysis tasks of every request: a few workers and a bounded wait list.
core::BackgroundQueue& analysis_queue() {
  // Built on first use; C++ makes that first construction safe when several requests arrive at
  // once.
  static core::BackgroundQueue q(64, 2, "tarvo-nlpsearch");
  return q;
}

std::string rollback_line(const SearchAnomalyRequest& r) {
  if (r.topicid == -999)
    return "nlpsearchanomaly ROLLBACK Stream(s) by " + std::to_string(r.maxrows) +
           " offsets, with WindowSize=" + std::to_string(r.offset) + " offsets";
  return "nlpsearchanomaly ROLLBACK Stream(s) for Topic=" + r.topicname +
         " with Topicid=" + std::to_string(r.topicid) + " by " + std::to_string(r.maxrows) +
         " percentage with WindowSize=" + std::to_string(r.offset);
}

}  // namespace

void analyse_window(const SearchAnomalyRequest& request, const std::string& stream_details,
                    const CheckServices& services) {
  const auto records =
      parsesearchanomaly(streams::Preprocessdata(stream_details), request.jsoncriteria);
  if (!records) return;  // logged where it was found
  checkforsearchanomaly(request.checks, *records, services);
}

std::expected<SearchJobRun, std::string> nlpsearchanomaly(const SearchAnomalyRequest& request,
                                                          SearchJobServices services) {
  core::log_info(rollback_line(request), core::LogGate::Quiet);
  const std::string& kube = services.kubernetes;
  const bool analyse_here = kube.empty() || kube == "0";

  SearchWindowRead read;
  read.request = &request;
  read.topicid = request.topicid;
  if (request.topicid == -999) {
    read.topics = request.topics;
    read.option = 4;
  } else {
    read.topics = {request.topicname};
    read.streams = request.streams;
    read.option = 7;
  }

  if (request.topicid != -999 && kube == "1") {
    // Task A: the read and the analysis both run in the task.
    auto task = [request, read, services]() mutable {
      // The copied read still points at the caller's request, so it is aimed at the task's own
      // copy before use. Changing that captured copy is why the lambda is mutable.
      read.request = &request;
      analyse_window(request, services.read(read), services.checks);
    };
    if (!analysis_queue().try_post(std::move(task)))
      return std::unexpected("Too many search analyses waiting; try again later");
    // Comes after the accepted post, so a refusal on this path leaves mark_busy uncalled. The path
    // below calls it right after the read, before its own post.
    if (services.mark_busy) services.mark_busy();
    return SearchJobRun::analysis_started;
  }

  std::string details = services.read(read);
  if (services.mark_busy) services.mark_busy();
  if (!analyse_here) {
    core::log_warn("nlpsearchanomaly KUBERNETES=" + kube + ": window read but not processed");
    return SearchJobRun::not_processed;
  }
  if (details.empty()) return SearchJobRun::nothing_to_analyse;
  auto task = [request, details = std::move(details), checks = services.checks] {
    analyse_window(request, details, checks);
  };
  if (!analysis_queue().try_post(std::move(task)))
    return std::unexpected("Too many search analyses waiting; try again later");
  return SearchJobRun::analysis_started;
}

void wait_search_tasks_for_testing() {
  analysis_queue().wait_idle();
}

}  // namespace tarvo::anomaly::textsearch
