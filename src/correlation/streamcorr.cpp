/*
 * Runs one stream correlation request from the window read to the outgoing messages.
 * plan_window_read turns the request into read parameters, and streamcorr wraps the text it reads
 * as JSON, builds the series, runs the pair loops and sends the one result record. The resolved
 * topic id steers both halves: -999 selects reading by topic and the raw-record builder, other ids
 * select the preprocessed one. When a topic for the pairs is set, two spawned tasks write the
 * per-pair messages after the main record was sent.
 */
#include "correlation/streamcorr.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/clamp.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/batch_loop.hpp"
#include "core/cleandata.hpp"
#include "core/logline.hpp"
#include "correlation/pairloop.hpp"
#include "correlation/raw_series.hpp"
#include "correlation/result.hpp"
#include "correlation/series.hpp"

namespace tarvo::correlation {

WindowRead plan_window_read(const WindowAsk& a, const std::string& cluster_setting) {
  WindowRead w;
  w.cluster =
      !a.brokerhost.empty() ? a.brokerhost + ":" + std::to_string(a.brokerport) : cluster_setting;
  if (a.topicid != -999)
    core::log_info(a.fn + " ROLLBACK Stream(s) for Topic=" + a.topic + " with Topicid=" +
                   std::to_string(a.topicid) + " by " + std::to_string(a.maxrows) +
                   " percentage with WindowSize=" + std::to_string(a.offset));
  else
    core::log_info(a.fn + " ROLLBACK Stream(s) by " + std::to_string(a.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(a.offset) + " offsets");
  // An id found in topicidbatch replaces topicid; both tests are needed before the double
  // dereference. This must happen before the choice below, since it can turn a request with -999
  // into a read by topic id. The log lines above still show the id as asked.
  std::int64_t topicid = a.topicid;
  // The handler refused a topicidbatch that is not one id.
  if (const auto id = core::parse_one_topic_id(a.topicidbatch, core::TopicIdWidth::int64);
      id && *id)
    topicid = **id;
  w.offset = common::clamp_to_int(a.offset);
  w.enabletls = common::clamp_to_int(a.enabletls);
  w.delay = common::clamp_to_int(a.delay);
  w.maxrows = common::clamp_to_int(a.maxrows);
  // With a topic id the topic text is one entry, not split at commas, and the stream names come
  // from streamstojoin. Without one the topic text is itself the comma-separated list and streams
  // is not filled.
  if (topicid != -999) {
    w.topics = {a.topic};
    w.option = 7;
    w.topicid = topicid;
    w.streams = common::split(common::trim_white_space(a.streamstojoin), ',');
  } else {
    w.topics = common::split(common::trim_white_space(a.topic), ',');
    w.option = 4;
    w.topicid = -999;
  }
  return w;
}

// The request is taken by value because it is changed along the way. An error comes back only when
// the series cannot be built; an empty window, a result without entries and a failed send all end
// as success.
std::expected<void, std::string> streamcorr(StreamcorrRequest r, const StreamcorrServices& s) {
  const WindowRead w =
      plan_window_read({"streamcorr", r.brokerhost, r.brokerport, r.topic, r.streamstojoin,
                        r.topicid, r.topicidbatch, r.offset, r.delay, r.maxrows, r.enabletls},
                       s.cluster_setting);
  // Takes over the resolved id so that the series builder chosen below matches the way the window
  // was read.
  r.topicid = w.topicid;
  const std::string window = s.read(w);
  if (window.empty()) return {};
  const std::string wrapped = "{ \"Preprocessdata\":[" + window + "]}";
  // The callback is optional, and it is not reached when the window is empty.
  if (s.mark_busy) s.mark_busy();

  std::expected<SeriesMap, std::string> series;
  if (r.topicid == -999) {
    std::replace(r.jsoncriteria.begin(), r.jsoncriteria.end(), '?', '#');
    RawSeriesCall call;
    call.myjson = wrapped;
    call.wherekey = r.wheresearchkey;
    call.wherecond = r.wherecondition;
    call.jsoncriteria = r.jsoncriteria;
    call.usemysql = r.usemysql;
    call.qelfilepath = r.qelfilepath;
    call.pathtoqelattrs = r.pathtoqelattrs;
    call.nlp = r.nlp;
    call.streamstojoin = common::split(r.streamstojoin, ',');
    call.mysql = s.mysql;
    call.now = s.now;
    series = getalltopicsunprocessed(call);
  } else {
    series = getalltopics(wrapped, r.wheresearchkey, r.wherecondition, r.streamstojoin, r.topicid);
  }
  if (!series) {
    const std::string text = "Cannot get all topics: " + series.error();
    core::log_error("streamcorr " + text, core::LogGate::None, core::Ship::Stream);
    return std::unexpected(text);
  }

  const Thresholds t = thresholds(r.threshhold, r.pvalue);
  // Must precede the pair loops and build_result, which both receive this request.
  r.correlationtype = common::ascii_lower(r.correlationtype);
  const CorrState state = run_pair_loops(*series, r, t);
  const Stamp stamp = s.messages.stamp();
  auto result = build_result(state, r, t, stamp);
  if (!result) return {};

  core::log_info("streamcorr Writing stream correlation results to Topic=" + r.preprocesstopic +
                 " with Topicid=" + std::to_string(r.topicid));
  core::log_plain(result->record, core::LogGate::Debug);
  const auto sent = s.messages.send(r.enabletls, result->produceto, result->key, result->record);
  // An error text or a "-1" partition or offset counts as a failed send. The record then goes to
  // disk, and the per-pair tasks below are still started.
  if (!sent.error.empty() || sent.partition == "-1" || sent.offset == "-1") {
    core::log_warn(
        "streamcorr Your message is likely too big for Kafka - Tarvo will try to write to local "
        "disk.");
    s.write_disk(core::cleanData(result->topic_name) + ".json", result->record);
    core::log_error("streamcorr Potentional JSON Integrity issue: JSON maybe too large",
                    core::LogGate::None, core::Ship::Stream);
  }
  if (!r.writecorrstotopic.empty()) {
    // The tasks own their inputs: the request is gone when they run.
    const auto services = std::make_shared<const MessageServices>(s.messages);
    // Moves the lists out of result, so nothing after this may read them there. Each task holds
    // its own list and shares the services, which are freed when the last holder is gone.
    auto plain = std::make_shared<const PairMessages>(std::move(result->plain));
    auto cross = std::make_shared<const PairMessages>(std::move(result->cross));
    s.spawn([services, plain] { writecorrstotopic(*plain, *services); });
    s.spawn([services, cross] { writecorrstotopic(*cross, *services); });
  }
  return {};
}

}  // namespace tarvo::correlation
