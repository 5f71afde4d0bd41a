/*
 * Preprocesses topic ids in batches, either as one pass over whole topics or as a loop that reads
 * a new window each cycle and runs one pass per id. check_batch_request belongs before
 * preprocessbatch_run, which takes a generation from INPREPROCESS and then chooses between the two
 * ways. Both build their work with read_for and pass_for and finish in run_one, which sends the
 * records to a sink. INPREPROCESS is the state that calls share, and through it a newer call ends
 * an older loop.
 */
#include "preprocess/batch.hpp"

#include <algorithm>
#include <memory>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"

namespace tarvo::preprocess {
namespace {

using core::LogGate;
using core::Ship;

constexpr std::string_view kHandler = "preprocessbatch";

// Surrounding white space is ignored, but the list must hold nothing else: "-999,5" goes to the
// loop.
bool whole_topics(const BatchRequest& b) {
  return common::trim_white_space(b.topicids) == "-999";
}

PassRequest pass_for(const BatchRequest& b, const BatchServices& s, std::string window,
                     std::vector<std::string> topics, std::int64_t topicid,
                     std::string identifier) {
  const PreprocessRequest& r = b.request;
  PassRequest p;
  p.jsonbuf = std::move(window);
  p.topics = std::move(topics);
  // An empty text leaves the list empty without asking split what it makes of it; the conditions
  // below are handled alike, but are separated by ':' instead of ','.
  if (!r.preprocesslogic.empty()) p.preprocess = common::split(r.preprocesslogic, ',');
  p.TARVODEBUG = s.services.TARVODEBUG;
  p.topicid = topicid;
  p.maintopic = r.topicname;
  p.producerids = r.producerid;
  p.enabletls = r.enabletls;
  if (!r.preprocessconditions.empty())
    p.preprocessconditions = common::split(r.preprocessconditions, ':');
  p.identifier = std::move(identifier);
  p.preprocesstopic = r.preprocesstopic;
  p.array = r.array;
  p.saveasarray = r.saveasarray;
  p.rawdataoutput = r.rawdataoutput;
  return p;
}

WindowRead read_for(const BatchRequest& b, std::vector<std::string> topics,
                    std::vector<std::string> streams) {
  const PreprocessRequest& r = b.request;
  // kAllTopics is passed for the loop too, since its one window serves every id of the cycle.
  return window_read(r, 4, kAllTopics, std::move(topics), std::move(streams),
                     r.preprocesslogic.empty() ? std::vector<std::string>{}
                                               : common::split(r.preprocesslogic, ','));
}

void run_one(const PassRequest& pass, const BatchServices& s, int enabletls) {
  // The local pointer keeps the sink alive until run_pass has returned.
  const std::shared_ptr<RecordSink> sink = s.services.sink(enabletls);
  run_pass(pass, *sink, s.services.env);
}

}  // namespace

core::TakeOver INPREPROCESS;

std::expected<void, RequestRefusal> check_batch_request(const BatchRequest& batch) {
  // Works on a copy, so the batch keeps its own topicid; the value set below only steers the
  // check.
  PreprocessRequest r = batch.request;
  // The counts are taken against the topics for "-999", else the streams.
  r.topicid = whole_topics(batch) ? kAllTopics : 0;
  return check_preprocess_request(r);
}

void preprocessbatch_run(const BatchRequest& batch, const std::vector<core::BatchId>& ids,
                         const BatchServices& s) {
  const PreprocessRequest& r = batch.request;
  const bool whole = whole_topics(batch);
  if (whole) {
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) by " + std::to_string(r.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(r.offset) + " offsets");
  } else {
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) for Topic=" + r.topicname +
                   " with Topicid=" + batch.topicids + " by " + std::to_string(r.maxrows) +
                   " percentage with WindowSize=" + std::to_string(r.offset));
  }
  // Taken ahead of both branches, so a call that then stops at the KUBERNETES check or at an empty
  // read has already ended the older loops.
  const std::uint64_t generation = INPREPROCESS.take();

  const std::vector<std::string> topics = common::split(common::trim_white_space(r.topicname), ',');
  if (whole) {
    const std::string text = s.services.read(read_for(batch, topics, {}));
    if (text.empty()) return;
    // The identifier goes in whole here; only the loop splits it at '|'.
    run_one(pass_for(batch, s, wrap_window(text), topics, kAllTopics, r.identifier), s,
            r.enabletls);
    return;
  }
  const std::string& k = s.services.KUBERNETES;
  if (!(k.empty() || k == "0" || k == "1")) {
    core::log_warn(std::string(kHandler) + " KUBERNETES=" + k +
                   " is neither empty, 0 nor 1: nothing is read and no loop runs");
    return;
  }
  const std::vector<std::string> streams =
      common::split(common::trim_white_space(r.streamstojoin), ',');
  // Matched to the ids by position: for ids 5, 6, 7 and "a|b", 5 gets a, 6 gets b and 7 gets an
  // empty identifier.
  const std::vector<std::string> identifiers =
      common::split(common::trim_white_space(r.identifier), '|');
  // The name is used as it stands, neither trimmed nor split, unlike `topics` above.
  const std::vector<std::string> main_topic{r.topicname};

  // The cycle's window, shared read-only by the tasks started in that cycle.
  std::shared_ptr<const std::string> window = std::make_shared<const std::string>();
  core::BatchWork work;
  // An empty read does not end the loop, unlike in the single pass: its text is wrapped and used
  // for this cycle.
  work.begin_cycle = [&] {
    window = std::make_shared<const std::string>(
        wrap_window(s.services.read(read_for(batch, main_topic, streams))));
  };
  // The window is copied when the task is made, not when it runs, so a task keeps its own cycle's
  // text even after begin_cycle has replaced the pointer.
  work.task_for = [&](std::size_t i) -> std::function<void()> {
    const std::string identifier = i < identifiers.size() ? identifiers[i] : std::string();
    auto pass = std::make_shared<PassRequest>(
        pass_for(batch, s, *window, streams, ids[i].value, identifier));
    // The task shares ownership of its pass but holds `s` by reference, so the services must
    // outlive every started task.
    return [pass, &s, tls = r.enabletls] { run_one(*pass, s, tls); };
  };
  core::BatchLoopOptions options;
  options.name = std::string(kHandler);
  options.width = s.threads;
  // A negative delay becomes 0. The upper bound, 1e9 seconds, is 1e18 nanoseconds and still fits a
  // signed 64-bit count, which ends near 9.2e18.
  options.cycle_pause =
      std::chrono::seconds(std::clamp<std::int64_t>(batch.timedelay, 0, 1'000'000'000));
  options.clock = s.clock;
  options.stop = s.stop;
  // The records go to Kafka: a caller that leaves ends neither the loop nor
  // its window reads.
  options.when_caller_leaves = core::WhenCallerLeaves::loop_goes_on;
  // The functions in `work` refer to locals of this function, so they may be used only until this
  // call returns.
  core::run_batch_loop(INPREPROCESS, generation, ids.size(), options, work);
}

}  // namespace tarvo::preprocess
