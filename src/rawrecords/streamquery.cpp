/*
 * Answers a stream query by counting, per condition and topic id, the windowed records that match,
 * and sends one result record for each count. A call passes its checks before it reads, parses and
 * indexes its window, then fans out one task per condition and id over that shared, read-only
 * index. The tasks meet only in a mutex-guarded result list, and the calling thread blocks until
 * they have all ended before it builds the records and sends them together. The batch form repeats
 * the same call for a list of ids and reports each outcome through callbacks.
 */
#include "rawrecords/streamquery.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/cleandata.hpp"
#include "core/failure_kind.hpp"
#include "core/logline.hpp"
#include "core/thread_name.hpp"
#include "preprocess/topicids.hpp"
#include "rawrecords/streamquery_conditions.hpp"
#include "rawrecords/streamquery_filter.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;
using core::Ship;

constexpr std::string_view kHandler = "streamqueryprocessing";
constexpr std::string_view kBatchHandler = "streamqueryprocessingbatch";
constexpr std::string_view kLengthMismatch =
    "Length of Stream topics to join must equal whereconditions - if no where conditions are "
    "needed use n/a";

// The workers every stream-query task runs on. Tasks are leaves (they never
// wait for other tasks), and the calls that start them wait on their own
// threads, so the pool cannot deadlock and no call can raise the thread count.
class QueryPool {
 public:
  // The pool is built on first use and lives until the process exits. The lower bound of 2 also
  // covers hardware_concurrency() returning 0, which it may do when the count is unknown.
  static QueryPool& shared() {
    static QueryPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    return pool;
  }
  // Runs every task on the workers and returns when all have ended.
  void run_all(std::vector<std::function<void()>> tasks) {
    struct Batch {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t left = 0;
    };
    // Shared ownership keeps the mutex and condition variable alive for a worker that is still
    // leaving the CountDown destructor when the waiting call has already seen zero and returned.
    auto batch = std::make_shared<Batch>();
    // Set before anything is queued, so a fast worker cannot reach zero while later tasks are
    // still being added. With no tasks it stays 0 and the wait below returns at once.
    batch->left = tasks.size();
    {
      std::lock_guard lock(mutex_);
      for (auto& t : tasks) {
        queue_.push_back([batch, t = std::move(t)] {
          // The count goes down however the task ends (a throw included), or
          // the call waiting for it would wait for ever.
          struct CountDown {
            Batch& b;
            ~CountDown() {
              std::lock_guard l(b.mutex);
              if (--b.left == 0) b.done.notify_all();
            }
          } count_down{*batch};
          t();
        });
      }
    }
    ready_.notify_all();
    std::unique_lock lock(batch->mutex);
    batch->done.wait(lock, [&] { return batch->left == 0; });
  }

 private:
  explicit QueryPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i)
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
  void work(std::stop_token stop) {
    core::name_this_thread("tarvo-query");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // Returns false only when a stop is requested and the queue is empty, so tasks already
        // queued are still run during shutdown and their callers are released.
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // An exception leaving a thread function would end the process, so it stops here and the
      // worker goes on to the next task. The batch count has already gone down during unwinding.
      try {
        task();
      } catch (const std::exception& e) {
        core::log_error(std::string(kHandler) + " task failed: " + core::failure_kind(e));
      } catch (...) {
        core::log_error(std::string(kHandler) + " task failed");
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;  // last: stopped and joined first
};

std::string commas_to_semicolons(std::string text) {
  std::replace(text.begin(), text.end(), ',', ';');
  return text;
}

using core::append_text_member;

// Both -999 and -1 read whole topics, with the topic name cut at commas, and pass on no id, since
// for -1 the ids are taken from the parsed window later. Any other id reads a single topic, its
// name kept uncut, and narrows the read to the streams to join.
preprocess::WindowRead window_read(const StreamQueryRequest& r) {
  preprocess::WindowRead w;
  w.offset = r.offset;
  w.cluster = r.cluster;
  w.enabletls = r.enabletls;
  w.delay = r.delay;
  w.maxrows = r.maxrows;
  if (r.topicid == kNoTopicId || r.topicid == -1) {
    w.topics = common::split(common::trim_white_space(r.topicname), ',');
    w.option = 4;
    w.topicid = kNoTopicId;
  } else {
    w.topics = {r.topicname};
    w.option = 7;
    w.topicid = r.topicid;
    w.streams = common::split(common::trim_white_space(r.streamstojoin), ',');
  }
  return w;
}

void log_rollback(const StreamQueryRequest& r) {
  if (r.topicid == kNoTopicId) {
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) by " + std::to_string(r.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(r.offset) + " offsets");
  } else {
    core::log_info(std::string(kHandler) + " ROLLBACK Stream(s) for Topic=" + r.topicname +
                   " with Topicid=" + std::to_string(r.topicid) + " by " +
                   std::to_string(r.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(r.offset) + " offsets");
  }
}

}  // namespace

core::TakeOver INPREPROCESSQUERY;

std::string result_record(const StreamQueryRequest& r, const ResultParts& p,
                          const std::string& target, const std::string& key,
                          const std::string& timestamp, std::int64_t unix_nanos) {
  // Tagged records name the source topic as "Maintopic", which leaves "Topic" free for the name
  // derived from the id; without an id "Topic" is the source topic itself.
  const bool tagged = r.topicid != kNoTopicId;
  std::string out = "{";
  append_text_member(out, "", "hyperprediction", p.allfound == 1 ? "1" : "0");
  append_text_member(out, ",", tagged ? "Maintopic" : "Topic", r.topicname);
  append_text_member(out, ",", "Produceto", target);
  if (tagged)
    append_text_member(out, ",", "Topic",
                       "topicid" + std::to_string(r.topicid) + "_" + r.preprocesstopic +
                           "_preprocessed_streamquery");
  out += ",\"Type\":\"External\"";
  append_text_member(out, ",", "TimeStamp", timestamp);
  out += ",\"Unixtime\":" + std::to_string(unix_nanos);
  append_text_member(out, ",", "kafkakey", key);
  out += ",\"Preprocesstype\":\"streamquery\"";
  append_text_member(out, ", ", "WindowStartTime", p.window.start_local);
  append_text_member(out, ",", "WindowEndTime", p.window.end_local);
  append_text_member(out, ", ", "WindowStartUnixTime", p.window.start_unix);
  append_text_member(out, ",", "WindowEndUnixTime", p.window.end_unix);
  append_text_member(out, ",", "Description", commas_to_semicolons(r.description));
  append_text_member(out, ",", "Conditions", p.condition);
  append_text_member(out, ",", "Identifier", r.identifier);
  out += ",\"Numberofmessages\":" + std::to_string(p.nummessages);
  append_text_member(out, ",", "Streamsjoined", r.streamstojoin);
  append_text_member(out, ", ", "Wherecondition", r.wherecondition);
  append_text_member(out, ",", "Wheresearchkey", r.wheresearchkey);
  append_text_member(out, ",", "Results", p.resultsq);
  // Inserted without escaping, so rawdata must already be a comma-separated list of JSON texts; an
  // empty one gives "[]".
  if (r.rawdataoutput == 1) out += ",\"RawData\":[" + p.rawdata + "]";
  out += '}';
  return out;
}

// Must not be called from inside a query task: the caller blocks until its tasks end, and if every
// worker were blocked that way, nobody would be left to run them.
void run_query_tasks(std::vector<std::function<void()>> tasks) {
  QueryPool::shared().run_all(std::move(tasks));
}

// Compares only the number of entries, not their content. For example, streams "s1,s2" with the
// condition "n/a" give 2 against 1 and are refused, while "n/a,n/a" passes.
std::expected<void, StreamQueryRefusal> check_streamquery(const StreamQueryRequest& r) {
  if (common::split(common::trim_white_space(r.streamstojoin), ',').size() !=
      common::split(common::trim_white_space(r.wherecondition), ',').size())
    return std::unexpected(
        StreamQueryRefusal{StreamQueryError::length_mismatch, std::string(kLengthMismatch)});
  return {};
}

std::expected<StreamQueryDone, StreamQueryRefusal> streamquery_run(const StreamQueryRequest& r,
                                                                   const StreamQueryServices& s) {
  log_rollback(r);
  if (auto checked = check_streamquery(r); !checked) {
    core::log_error(std::string(kHandler) + " " + checked.error().message, LogGate::None,
                    Ship::Stream);
    return std::unexpected(checked.error());
  }
  StreamQueryDone done;
  const std::string text = s.read(window_read(r));
  if (text.empty()) return done;
  // Set before parsing, so a window that has text but cannot be read as a query document still
  // counts as read, and the batch marks the service busy for it.
  done.window_read = true;

  const std::string_view caller = r.array == 1 ? "queryjsonformatarray" : "queryjsonformat";
  auto doc = read_query_window(caller, streams::Preprocessdata(text));
  if (!doc) return done;
  // Must run before the document is moved into the QueryWindow below.
  const std::vector<std::int64_t> ids =
      r.topicid == -1 ? preprocess::topic_ids(*doc) : std::vector<std::int64_t>{r.topicid};
  const std::vector<std::string> topics =
      common::split(common::trim_white_space(r.streamstojoin), ',');
  const std::vector<std::string> where =
      common::split(common::trim_white_space(r.wherecondition), ',');
  const std::vector<std::string> conditions = common::split(r.preprocessconditions, ';');
  // One key for each pairing of id and stream, so 2 ids and 3 streams index 6 keys. Every task
  // then finds its streams in the one index, whatever its id.
  std::vector<std::string> keys;
  for (const std::int64_t id : ids)
    for (const std::string& t : topics) keys.push_back(stream_key(id, t));
  const QueryWindow window(std::move(*doc), keys, r.wheresearchkey, r.array == 1);

  // Results in the order the tasks hand them over.
  std::mutex results_mutex;
  std::vector<ResultParts> results;
  std::vector<std::function<void()>> tasks;
  for (const std::string& condition : conditions) {
    for (const std::int64_t id : ids) {
      // The id is copied because the loop variable is gone by the time the task runs. Everything
      // else is held by reference, which is sound only because run_query_tasks returns after the
      // last task has ended.
      tasks.push_back([&, id] {
        FilterRequest f{topics, id, where, r.array == 1, r.rawdataoutput == 1};
        auto kept = filter_records(window, f);
        if (!kept) return;
        const ConditionOutcome q = evaluate_condition(kept->elements, condition, id, s.TARVODEBUG);
        // Built after the evaluation, as raw data and window are moved out of the filter result.
        // The lock covers only the append, so filtering and evaluating run in parallel.
        ResultParts p{q.allfound, kept->nummessages,        condition,
                      q.resultsq, std::move(kept->rawdata), std::move(kept->window)};
        std::lock_guard lock(results_mutex);
        results.push_back(std::move(p));
      });
    }
  }
  run_query_tasks(std::move(tasks));

  const std::string target = r.preprocesstopic.empty() ? r.topicname : r.preprocesstopic;
  std::vector<preprocess::RecordSink::Keyed> records;
  // No lock is needed from here on: the tasks have ended and only this thread touches the results.
  for (const ResultParts& p : results) {
    // The same key goes into the record's "kafkakey" member and onto the message itself, so the
    // two must come from one call.
    const std::string key = s.env.new_key();
    std::string record = result_record(r, p, target, key, s.env.timestamp(), s.env.unix_nanos());
    core::log_info(std::string(kHandler) + " Writing stream query results for Topic=" +
                   r.topicname + " with Topicid=" + std::to_string(r.topicid));
    if (s.TARVODEBUG == "1" || s.TARVODEBUG == "2") core::log_plain(record);
    records.push_back({target, std::move(record), key});
  }
  // When no task kept anything, the sink is not even asked for.
  if (records.empty()) return done;
  const auto sent = s.sink(r.enabletls)->send_many(records);
  // Outcomes are matched to records by position. A failed send is logged and the rest go on; the
  // count returned below is of records handed over, failed ones included.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!sent[i].failed()) continue;
    core::log_error(
        std::string(kHandler) + " Cannot write stream query results to Topic=" + target +
            " key=" + records[i].key + (sent[i].error.empty() ? "" : ": " + sent[i].error),
        LogGate::None, Ship::Stream);
  }
  done.records = records.size();
  return done;
}

void streamquerybatch_run(const StreamQueryRequest& request, std::int64_t timedelay,
                          const std::vector<core::BatchId>& ids, std::uint64_t generation,
                          const StreamQueryBatchServices& s) {
  core::BatchWork work;
  work.task_for = [&](std::size_t i) -> std::function<void()> {
    // Each id gets its own copy of the request, because calls may overlap and each needs its own
    // topic id. The services are held by reference and must outlive every task.
    auto call = std::make_shared<StreamQueryRequest>(request);
    // An empty id list runs one call without a topic id.
    call->topicid = ids[i].text.empty() ? kNoTopicId : ids[i].value;
    return [call, &s] {
      const auto done = streamquery_run(*call, s.services);
      // An empty window is the one outcome that does not mark the service busy. It still replies
      // with an empty text, as a success does.
      if (s.mark_busy && (!done || done->window_read)) s.mark_busy();
      if (s.reply) s.reply(done ? std::string() : done.error().message);
    };
  };
  core::BatchLoopOptions options;
  options.name = std::string(kBatchHandler);
  options.width = s.threads;
  // A negative delay becomes no pause. The upper bound of 10^9 seconds is 10^18 nanoseconds, which
  // still fits a signed 64-bit count.
  options.cycle_pause = std::chrono::seconds(std::clamp<std::int64_t>(timedelay, 0, 1'000'000'000));
  options.clock = s.clock;
  options.stop = s.stop;
  core::run_batch_loop(INPREPROCESSQUERY, generation, ids.size(), options, work);
}

}  // namespace tarvo::rawrecords
