#include "correlation/streamcorr.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/cleandata.hpp"
#include "core/logline.hpp"
#include "correlation/pairloop.hpp"
#include "correlation/raw_series.hpp"
#include "correlation/result.hpp"
#include "correlation/series.hpp"
#include "rawrecords/text.hpp"

namespace tarvo::correlation {

namespace {

int narrow(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

}  // namespace

std::expected<void, std::string> streamcorr(StreamcorrRequest r, const StreamcorrServices& s) {
  WindowRead w;
  w.cluster =
      !r.brokerhost.empty() ? r.brokerhost + ":" + std::to_string(r.brokerport) : s.cluster_setting;
  const auto topics = common::split(rawrecords::trim_blanks(r.topic), ',');
  const auto streams = common::split(rawrecords::trim_blanks(r.streamstojoin), ',');
  if (r.topicid != -999)
    core::log_info("streamcorr ROLLBACK Stream(s) for Topic=" + r.topic + " with Topicid=" +
                   std::to_string(r.topicid) + " by " + std::to_string(r.maxrows) +
                   " percentage with WindowSize=" + std::to_string(r.offset));
  else
    core::log_info("streamcorr ROLLBACK Stream(s) by " + std::to_string(r.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(r.offset) + " offsets");
  // topicidbatch was checked (trimmed, whole number) by the handler.
  if (!r.topicidbatch.empty())
    if (auto id = common::parse_whole(rawrecords::trim_blanks(r.topicidbatch))) r.topicid = *id;

  w.offset = narrow(r.offset);
  w.enabletls = narrow(r.enabletls);
  w.delay = narrow(r.delay);
  w.maxrows = narrow(r.maxrows);
  if (r.topicid != -999) {
    w.topics = {r.topic};
    w.option = 7;
    w.topicid = narrow(r.topicid);
    w.streams = streams;
  } else {
    w.topics = topics;
    w.option = 4;
    w.topicid = -999;
  }
  const std::string window = s.read(w);
  if (window.empty()) return {};
  const std::string wrapped = "{ \"Preprocessdata\":[" + window + "]}";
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
  r.correlationtype = rawrecords::lower(r.correlationtype);
  const CorrState state = run_pair_loops(*series, r, t);
  const Stamp stamp = s.messages.stamp();
  auto result = build_result(state, r, t, stamp);
  if (!result) return {};

  core::log_info("streamcorr Writing stream correlation results to Topic=" + r.preprocesstopic +
                 " with Topicid=" + std::to_string(r.topicid));
  core::log_plain(result->record, core::LogGate::Debug);
  const auto sent = s.messages.send(r.enabletls, result->produceto, result->key, result->record);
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
    auto plain = std::make_shared<const PairMessages>(std::move(result->plain));
    auto cross = std::make_shared<const PairMessages>(std::move(result->cross));
    s.spawn([services, plain] { writecorrstotopic(*plain, *services); });
    s.spawn([services, cross] { writecorrstotopic(*cross, *services); });
  }
  return {};
}

}  // namespace tarvo::correlation
