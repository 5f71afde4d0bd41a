/*
 * Computes a list of topic and type pairs over one window text and writes the results. run_pass
 * names the topics, takes the lists of each distinct one, computes the positions in order and
 * queues the finished records; raw records skip the queue and are written at once. The queue goes
 * out only after the loop, either record by record or as arrays. Positions are tied together by
 * index, so topics, types and conditions have to stay in step. The one shared state is the
 * installed environment, which a mutex guards.
 */
#include "preprocess/driver.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "preprocess/array_window.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {
namespace {

using core::log_error;
using core::log_info;
using core::LogGate;
using core::Ship;

std::mutex env_mutex;
std::optional<RecordEnv> installed_env;

// A finished record waiting for the end of the pass; subtopic is used only in the log line.
struct Queued {
  std::string topic;  // destination before the preprocesstopic override
  std::string record;
  std::string key;
  std::string subtopic;
};

std::string list_text(const std::vector<std::string>& items) {
  return "[" + common::join(items, " ") + "]";
}

std::string failure_text(const SinkResult& r) {
  return r.error.empty() ? "no producer is open" : r.error;
}

void write_raw(const PassRequest& pass, RecordSink& sink, const std::string& destination,
               const Computed& c) {
  std::vector<RecordSink::Keyed> batch;
  batch.reserve(c.raw.size());
  for (const RawRecord& raw : c.raw) batch.push_back({destination, raw.record, raw.key});
  const std::vector<SinkResult> results = sink.send_many(batch);
  for (const SinkResult& r : results) {
    if (r.failed()) {
      log_error("dopreprocessing Cannot write to Kafka Topic=" + destination +
                    ".  Error=" + failure_text(r),
                LogGate::None, Ship::Stream);
    } else if (pass.TARVODEBUG != "0") {
      log_info("dopreprocessing Success writing preprocess to maintopic=" + destination +
                   ", preprocess topic name is=" + c.subtopic +
                   " to Kafka partition=" + r.partition + " offset=" + r.offset,
               LogGate::None);
    }
  }
}

// queue[i], batch[i] and results[i] describe the same record, so batch is filled in queue order
// with no entry skipped. The output topic override is applied here, not when the record is queued.
void write_records(const PassRequest& pass, RecordSink& sink, const std::vector<Queued>& queue) {
  const bool tls = pass.enabletls == 1;
  std::vector<RecordSink::Keyed> batch;
  batch.reserve(queue.size());
  for (const Queued& q : queue) {
    batch.push_back(
        {pass.preprocesstopic.empty() ? q.topic : pass.preprocesstopic, q.record, q.key});
  }
  const std::vector<SinkResult> results = sink.send_many(batch);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Queued& q = queue[i];
    const std::string& destination = batch[i].topic;
    const SinkResult& r = results[i];
    if (r.failed()) {
      log_error(std::string(tls ? "startpreprocessing Cannot write to Kafka Topic="
                                : "startpreprocessing Cannot write to Kafka topic=") +
                    destination + ".  Error=" + failure_text(r),
                LogGate::None, Ship::Stream);
      continue;
    }
    if (pass.TARVODEBUG == "0") continue;
    std::string line = "startpreprocessing Success writing preprocess to maintopic=" + destination +
                       ", preprocess topic name is=" + q.subtopic +
                       " to Kafka partition=" + r.partition + " offset=" + r.offset;
    if (tls && pass.TARVODEBUG != "1") line += ".  Value written=" + q.record;
    log_info(line, LogGate::None);
  }
}

void write_arrays(const PassRequest& pass, RecordSink& sink, const std::vector<Queued>& queue) {
  // Without this an empty array could be sent when no position gave a record.
  if (queue.empty()) return;
  if (pass.topicid == kAllTopics && pass.preprocesstopic.empty()) {
    // Whole topics and no output topic: each input topic gets the array of
    // its own records (the main topic is then a list of names, no topic).
    std::vector<std::string> order;
    // The map sorts by name, so order keeps the first-seen order beside it: records for b, a, b
    // give an array of two for b, then an array of one for a.
    std::map<std::string, std::vector<std::string>> by_topic;
    for (const Queued& q : queue) {
      auto [it, fresh] = by_topic.try_emplace(q.topic);
      if (fresh) order.push_back(q.topic);
      it->second.push_back(q.record);
    }
    for (const std::string& topic : order) {
      sink.send_array(topic, by_topic[topic], pass.identifier, pass.topicid);
    }
    return;
  }
  std::vector<std::string> records;
  for (const Queued& q : queue) records.push_back(q.record);
  const std::string& topic = pass.preprocesstopic.empty() ? pass.maintopic : pass.preprocesstopic;
  sink.send_array(topic, records, pass.identifier, pass.topicid);
}

}  // namespace

// Returns a copy taken under the lock, so a pass keeps its clock and key source even if another is
// installed meanwhile.
RecordEnv current_record_env() {
  std::lock_guard lock(env_mutex);
  return installed_env ? *installed_env : RecordEnv::system();
}

void set_record_env_for_testing(std::optional<RecordEnv> env) {
  std::lock_guard lock(env_mutex);
  installed_env = std::move(env);
}

void run_pass(const PassRequest& pass, RecordSink& sink, const RecordEnv& env) {
  const bool tagged = pass.topicid != kAllTopics;
  if (!pass.preprocessconditions.empty() && pass.TARVODEBUG != "0") {
    log_info("startpreprocessing Conditions used: " + list_text(pass.preprocessconditions),
             LogGate::None);
  }
  const std::vector<std::string> producers = [&] {
    std::vector<std::string> out;
    for (std::string_view p : common::split_views(pass.producerids, ',')) out.emplace_back(p);
    return out;
  }();
  const std::string& main_topic =
      pass.preprocesstopic.empty() ? pass.maintopic : pass.preprocesstopic;

  // The topic each position computes, and its name.
  const std::size_t n = std::min(pass.topics.size(), pass.preprocess.size());
  // n is the shorter length, so a topic without a type, or a type without a topic, is ignored.
  std::vector<std::string> names(n);
  std::vector<std::string> computed_topics(n);
  for (std::size_t i = 0; i < n; ++i) {
    names[i] = std::string(common::trim_white_space(pass.topics[i]));
    // Topic " temp " under id 5 becomes "topicid5_temp"; untagged it is just "temp".
    computed_topics[i] =
        tagged ? "topicid" + std::to_string(pass.topicid) + "_" + names[i] : names[i];
  }

  // Each distinct topic's lists are taken once, however many types it has.
  std::vector<std::string> distinct;
  std::vector<std::size_t> list_of(n);
  {
    // The keys view strings in computed_topics, which is not changed any more. Topics a, b, a give
    // distinct a, b and list_of 0, 1, 0.
    std::map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, fresh] = seen.try_emplace(computed_topics[i], distinct.size());
      if (fresh) distinct.push_back(computed_topics[i]);
      list_of[i] = it->second;
    }
  }
  // Plain windows are read without building a document when the text allows;
  // array-form windows carry their values in each message's "Row".
  std::optional<std::vector<WindowLists>> viewed;
  if (pass.array == 0) viewed = collect_lists_viewed(pass.jsonbuf, distinct);
  // A default-made expected holds a value, so the error branch below is entered only when
  // parse_window ran and failed, not when the lists were already viewed.
  std::expected<json::Value, WindowError> window;
  if (!viewed) window = parse_window(pass.jsonbuf);
  if (!window) {
    const std::string text =
        window.error().code == WindowErrorCode::not_an_object
            ? "dopreprocessing Cannot parse JSON="
            : "dopreprocessing Cannot parse training data: " + window.error().reason;
    log_error(text, LogGate::None,
              window.error().code == WindowErrorCode::not_an_object ? Ship::No : Ship::Stream);
    // One unreadable window fails the whole pass, so each position gets its line and nothing is
    // written.
    for (std::size_t i = 0; i < n; ++i) {
      log_error("startpreprocessing Topic=" + names[i] + " Error=" + error_text(window.error()));
    }
    return;
  }
  const std::vector<WindowLists> lists =
      viewed ? std::move(*viewed)
             : (pass.array != 0 ? collect_array_lists(*window, distinct, pass.topicid)
                                : collect_lists(*window, distinct));

  std::vector<Queued> queue;
  queue.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& type = pass.preprocess[i];
    std::string condition;
    // Positions past the end of the conditions run without one. For a tagged stream the id goes in
    // front, so "temp=1,9" under id 5 becomes "topicid5_temp=1,9" and its name equals the computed
    // topic.
    if (i < pass.preprocessconditions.size()) {
      condition = pass.preprocessconditions[i];
      if (tagged) condition = "topicid" + std::to_string(pass.topicid) + "_" + condition;
    }
    std::string producer;
    if (!tagged) {
      // Producers are matched by position only when the counts agree; otherwise the producer stays
      // empty. The index is in range because n is at most the number of topics.
      if (producers.size() == pass.topics.size()) producer = producers[i];
    } else {
      producer = pass.producerids;
    }
    if (pass.TARVODEBUG == "2") {
      log_info("startpreprocessing for Topic=" + pass.topics[i] + ", processtype=" + type +
                   ", topicid=" + std::to_string(pass.topicid),
               LogGate::None);
    }
    if (pass.TARVODEBUG == "2") {
      log_info(std::string(pass.array != 0 ? "dopreprocessingarray" : "dopreprocessing") +
                   " for Topic=" + computed_topics[i],
               LogGate::None);
    }
    // Its views reach into strings of this iteration and of the pass, so it must not be kept
    // beyond the loop body.
    ComputeRequest req;
    req.topic = computed_topics[i];
    req.preprocesstype = type;
    req.maintopic = main_topic;
    req.producer_id = producer;
    req.topicid = pass.topicid;
    req.condition = condition;
    req.identifier = pass.identifier;
    req.rawdataoutput = pass.rawdataoutput;
    const Computed c = pass.array != 0 ? compute_array_record(lists[list_of[i]], req, env)
                                       : compute_record(lists[list_of[i]], req, env);
    if (c.malformed_dataage && pass.TARVODEBUG != "0") {
      log_error(
          "dopreprocessing Dataage processtype needs to be: dataage_[UTC offset number]_"
          "[time type: millisecond,second,minute, or hour] " +
          type + " for Topic=" + computed_topics[i] + ": ");
    }
    if (!c.raw.empty()) {
      // The output topic wins; without one a tagged stream uses the main topic and a whole topic
      // gets its own records back.
      const std::string& raw_destination = !pass.preprocesstopic.empty()
                                               ? pass.preprocesstopic
                                               : (tagged ? pass.maintopic : names[i]);
      write_raw(pass, sink, raw_destination, c);
    }
    if (c.record.empty()) continue;
    // Untagged records keep their own topic here so that write_arrays can group by it.
    queue.push_back({tagged ? main_topic : names[i], c.record, c.key, c.subtopic});
  }

  if (pass.saveasarray == 1) {
    write_arrays(pass, sink, queue);
  } else {
    write_records(pass, sink, queue);
  }
}

}  // namespace tarvo::preprocess
