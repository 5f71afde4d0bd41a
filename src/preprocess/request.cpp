/*
 * Turns one preprocessing request into window reads and driver runs. preprocess_on_request checks
 * the lists before any read, then takes one of three paths by topicid; on each, the text read is
 * wrapped, placed in a PassRequest by pass_of and handed to run_driver. Only the checks give the
 * caller a refusal: an empty read, a window that does not parse or an id that fails on the workers
 * still ends as success, with at most a log line. The worker pool in id_workers is the one piece
 * of state kept between requests.
 */
#include "preprocess/request.hpp"

#include <exception>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/bounded_run.hpp"
#include "core/failure_kind.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/shared_workers.hpp"
#include "preprocess/topicids.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {
namespace {

using core::log_error;
using core::log_info;
using core::log_warn;
using core::LogGate;
using core::Ship;

constexpr std::string_view kHandler = "preprocessproducetotopicstream";
// Topic-id driver runs at once in the whole process.
constexpr std::size_t kIdThreads = 8;

// The driver runs of every topic id -1 request share these workers, taken in
// arrival order: concurrent requests over thousands of ids queue for them
// instead of each bringing its own threads.
core::SharedWorkers& id_workers() {
  // Function-local static: the first call builds the pool, under the language's guarantee of a
  // single initialisation when several requests arrive together, and later calls get the same one.
  static core::SharedWorkers workers(kIdThreads, "tarvo-ids");
  return workers;
}

struct Lists {
  std::vector<std::string> topics;   // topicname, trimmed, split
  std::vector<std::string> streams;  // streamstojoin, trimmed, split
  std::vector<std::string> conditions;
  std::vector<std::string> types;
};

// Both the checks and the passes take their lists from here, so the counts compared are the counts
// the driver gets. Conditions are cut at ':' and the other lists at ','. The two guarded lists
// stay empty for an empty text, without relying on what split gives for one.
Lists lists_of(const PreprocessRequest& r) {
  Lists l;
  l.topics = common::split(common::trim_white_space(r.topicname), ',');
  l.streams = common::split(common::trim_white_space(r.streamstojoin), ',');
  if (!r.preprocessconditions.empty()) l.conditions = common::split(r.preprocessconditions, ':');
  if (!r.preprocesslogic.empty()) l.types = common::split(r.preprocesslogic, ',');
  return l;
}

// Builds the whole input of one driver run by value, so a background task can outlive the request.
// The window is moved in and must already be wrapped.
PassRequest pass_of(const PreprocessRequest& r, const Lists& l, const PreprocessServices& s,
                    std::string window, std::int64_t topicid) {
  PassRequest p;
  p.jsonbuf = std::move(window);
  // Types and conditions are matched by count against this same choice in
  // check_preprocess_request; changing one side alone would let lists of different lengths reach
  // the driver.
  p.topics = topicid == kAllTopics ? l.topics : l.streams;
  p.preprocess = l.types;
  p.TARVODEBUG = s.TARVODEBUG;
  p.topicid = topicid;
  // Blanks around the whole name would name no topic to read or write.
  p.maintopic = std::string(common::trim_white_space(r.topicname));
  p.producerids = r.producerid;
  p.enabletls = r.enabletls;
  p.preprocessconditions = l.conditions;
  p.identifier = r.identifier;
  p.preprocesstopic = r.preprocesstopic;
  p.array = r.array;
  p.saveasarray = r.saveasarray;
  p.rawdataoutput = r.rawdataoutput;
  return p;
}

// The sink is asked for once per run and held by shared_ptr until run_pass returns, so it cannot
// go away in the middle of a pass.
void run_driver(const PassRequest& pass, const PreprocessServices& s, int enabletls) {
  const std::shared_ptr<RecordSink> sink = s.sink(enabletls);
  run_pass(pass, *sink, s.env);
}

}  // namespace

// option and topicid are passed apart from the request because they can differ from it: a request
// with topicid -1 reads its window with kAllTopics.
WindowRead window_read(const PreprocessRequest& r, int option, int topicid,
                       std::vector<std::string> topics, std::vector<std::string> streams,
                       std::vector<std::string> types) {
  WindowRead w;
  w.offset = r.offset;
  w.topics = std::move(topics);
  w.cluster = r.cluster;
  w.enabletls = r.enabletls;
  w.delay = r.delay;
  w.maxrows = r.maxrows;
  w.option = option;
  w.topicid = topicid;
  w.streams = std::move(streams);
  w.types = std::move(types);
  return w;
}

// The text is inserted unescaped, so it must already be JSON. An empty text gives a wrapper with
// an empty array, which still parses.
std::string wrap_window(const std::string& stream_details) {
  return "{ \"Preprocessdata\":[" + stream_details + "]}";
}

// Returns "" when records_of_id gives "", but a full wrapper with an empty TopicReads when it
// gives "[]". A non-empty result also proves that the first element exists, which the indexing
// below relies on. With StreamTopic "main" and LastOffset 42 the element starts
// {"StreamTopicDetails":{"StreamTopic":"main","LastOffset":42; if those fields are missing they
// become "" and 0.
std::string id_window(const json::Value& window, std::int64_t tid) {
  const std::string records = records_of_id(window, tid);
  if (records.empty()) return {};
  // Built from the parsed element, so a "[" inside a topic name cannot cut
  // the element in the wrong place.
  const json::Value& first = window["Preprocessdata"][0];
  std::string streamtopic;
  std::string lastoffset = "0";
  if (const json::Result st = json::get(first, json::Path::of("StreamTopicDetails.StreamTopic"));
      st.exists()) {
    streamtopic = st.text();
  }
  if (const json::Result lo = json::get(first, json::Path::of("StreamTopicDetails.LastOffset"));
      lo.exists()) {
    // The raw JSON text is kept because it is pasted back without quoting, unlike StreamTopic,
    // which is decoded and then quoted again.
    lastoffset = lo.raw();
  }
  return wrap_window("{\"StreamTopicDetails\":{\"StreamTopic\":" + json::quote(streamtopic) +
                     ",\"LastOffset\":" + lastoffset + ",\"TopicReads\":" + records + "}}");
}

void warn_unknown_types(std::string_view handler, std::span<const std::string> type_texts,
                        std::span<const TypeRow> extra) {
  for (const std::string& text : unknown_types(type_texts, extra))
    log_warn(std::string(handler) + " Unknown preprocess type \"" + text +
             "\": no record is written for it");
}

std::expected<void, RequestRefusal> check_preprocess_request(const PreprocessRequest& r) {
  const Lists l = lists_of(r);
  // The lists must match the inputs of the mode: topicname for kAllTopics, streamstojoin
  // otherwise. With topicid 5, streams "a,b" and logic "max,min,avg", three types face two streams
  // and the request is refused with preprocess_count.
  const std::size_t topics = r.topicid == kAllTopics ? l.topics.size() : l.streams.size();
  // Conditions are optional, so only a non-empty text is counted. This test comes first, so a
  // request that also lacks its logic is reported as conditions_count.
  if (!r.preprocessconditions.empty() && l.conditions.size() != topics) {
    return std::unexpected(RequestRefusal{
        RequestError::conditions_count,
        "Preprocess conditions must equal topics: preprocessconditions=" + r.preprocessconditions +
            ", topics=" + r.topicname});
  }
  if (r.preprocesslogic.empty()) {
    return std::unexpected(RequestRefusal{RequestError::preprocess_empty, "Preprocess is empty"});
  }
  if (l.types.size() != topics) {
    return std::unexpected(RequestRefusal{RequestError::preprocess_count,
                                          "Preprocess items must equal topics: preprocess=" +
                                              r.preprocesslogic + ", topics=" + r.topicname});
  }
  return {};
}

std::expected<void, RequestRefusal> preprocess_on_request(const PreprocessRequest& r,
                                                          const PreprocessServices& s) {
  if (auto checked = check_preprocess_request(r); !checked) {
    log_error(std::string(kHandler) + " " + checked.error().message, LogGate::None, Ship::Stream);
    return checked;
  }
  const Lists l = lists_of(r);
  warn_unknown_types(kHandler, l.types);
  std::string info = std::string(kHandler) + " Rollback=" + std::to_string(r.maxrows) +
                     ", Windowsize=" + std::to_string(r.offset);
  if (r.topicid != kAllTopics) {
    info += ", Topic=" + r.topicname + ", Topicid=" + std::to_string(r.topicid);
  }
  // Any value but "0" turns this line on, the empty string included.
  if (s.TARVODEBUG != "0") log_info(info, LogGate::None);

  // At most one of the two flags is true. When neither is, each path below still makes its read
  // and stops before a driver run.
  const bool inline_ids = s.KUBERNETES == "1";
  const bool tasks = s.KUBERNETES.empty() || s.KUBERNETES == "0";
  if (!inline_ids && !tasks) {
    log_warn(std::string(kHandler) + " KUBERNETES=" + s.KUBERNETES +
             " is neither empty, 0 nor 1: the window is read and nothing is preprocessed");
  }

  if (r.topicid == kAllTopics) {
    std::string text = s.read(window_read(r, 4, kAllTopics, l.topics, {}, l.types));
    if (text.empty() || (!inline_ids && !tasks)) return {};
    auto pass = std::make_shared<PassRequest>(pass_of(r, l, s, wrap_window(text), kAllTopics));
    // The task copies the services and shares ownership of the pass, so nothing in it refers to
    // this call's locals once the request has returned. Holding the pass by pointer also spares a
    // copy of the window whenever the std::function is copied.
    s.spawn([pass, s, tls = r.enabletls] { run_driver(*pass, s, tls); });
    return {};
  }

  if (r.topicid == -1) {
    // The main topic goes in as a list of one, read as a whole topic, because the ids are not
    // known until the window has been parsed.
    const std::string text =
        s.read(window_read(r, 4, kAllTopics, {std::string(common::trim_white_space(r.topicname))},
                           l.streams, l.types));
    if (text.empty() || (!inline_ids && !tasks)) return {};
    const std::string wrapped = wrap_window(text);
    auto window = parse_window(wrapped);
    if (!window) {
      log_error(std::string("parsetopicids ") +
                    (window.error().code == WindowErrorCode::not_an_object
                         ? "Cannot parse JSON="
                         : "Cannot parse training data: " + window.error().reason),
                LogGate::None, Ship::Stream);
      return {};
    }
    const std::vector<std::int64_t> ids = topic_ids(*window);
    if (inline_ids) {
      // Each run gets the complete window and its id, whereas the worker path below hands over a
      // window already cut to the id.
      for (std::int64_t id : ids) run_driver(pass_of(r, l, s, wrapped, id), s, r.enabletls);
      return {};
    }
    // The ids run on the shared driver workers, each over its own cut of the
    // window, and the request waits for all of them: thousands of ids never
    // become thousands of threads. Ids not started when the caller has gone
    // are passed over.
    const auto failures = id_workers().run(
        ids.size(),
        [&](std::size_t i) {
          // The parsed window is shared by all workers and only read; each run builds its own text
          // and pass from it.
          run_driver(pass_of(r, l, s, id_window(*window, ids[i]), ids[i]), s, r.enabletls);
        },
        core::request_gone_check());
    for (const auto& f : failures) {
      try {
        // Rethrowing is the way to get at the type inside an exception_ptr, which failure_kind
        // needs. f.index is the position in ids, so it leads back to the topic id.
        std::rethrow_exception(f.error);
      } catch (const std::exception& e) {
        log_error(std::string(kHandler) + " Topicid=" + std::to_string(ids[f.index]) +
                      " ended with an error: " + core::failure_kind(e),
                  LogGate::None, Ship::Stream);
      } catch (...) {
        log_error(std::string(kHandler) + " Topicid=" + std::to_string(ids[f.index]) +
                      " ended with an error",
                  LogGate::None, Ship::Stream);
      }
    }
    return {};
  }

  // A given id.
  const WindowRead read = window_read(
      r, 7, r.topicid, {std::string(common::trim_white_space(r.topicname))}, l.streams, l.types);
  if (inline_ids) {
    // The window is left empty here and filled by the task. The request does not touch the pass
    // after spawn, so the task is its only writer.
    auto pass = std::make_shared<PassRequest>(pass_of(r, l, s, "", r.topicid));
    s.spawn([pass, read, s, tls = r.enabletls] {
      // The read happens in the task; an empty read still runs the driver.
      pass->jsonbuf = wrap_window(s.read(read));
      run_driver(*pass, s, tls);
    });
    return {};
  }
  const std::string text = s.read(read);
  // The inline case has already returned, so testing tasks alone is enough; the read above is made
  // even for an unknown KUBERNETES value.
  if (text.empty() || !tasks) return {};
  auto pass = std::make_shared<PassRequest>(pass_of(r, l, s, wrap_window(text), r.topicid));
  s.spawn([pass, s, tls = r.enabletls] { run_driver(*pass, s, tls); });
  return {};
}

}  // namespace tarvo::preprocess
