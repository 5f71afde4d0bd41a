// /preprocessproducetotopicstream: bind, access check, TLS guard, busy mark,
// one domain call (preprocess_on_request), render.
#include "preprocess/endpoints.hpp"

#include <limits>
#include <thread>

#include "common/clamp.hpp"
#include "common/split.hpp"
#include "core/background_queue.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "preprocess/batch.hpp"
#include "preprocess/kafka_sink.hpp"
#include "preprocess/replies.hpp"
#include "preprocess/request.hpp"
#include "streams/producetotopic.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::preprocess {
namespace {

// Driver runs that outlive their request (topic id -999 and a given id) wait
// here for one of a few workers; a full queue makes the next request wait for
// room instead of starting one more thread.
core::BackgroundQueue& driver_tasks() {
  static core::BackgroundQueue queue(64, 8, "tarvo-preproc");
  return queue;
}

using core::LogGate;
using core::setting;
using core::Ship;
using http::Access;
using http::CounterStore;
using http::Form;
using http::FormBinder;
using http::Reply;
using http::Request;
using streams::KafkaProduce;

// Form keys in the order they bind; binding stops at the first that fails.
// /preprocessbatch binds 21 keys: timedelay after delay, and the topic-id
// list as text.
void bind_preprocess(FormBinder& b, KafkaProduce& r, BatchRequest* batch = nullptr) {
  b.text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .text("topicname", r.topic)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .integer("offset", r.offset)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("maxrows", r.maxrows)
      .integer("enabletls", r.enabletls)
      .integer("delay", r.delay);
  if (batch != nullptr) b.integer("timedelay", batch->timedelay);
  b.integer("array", r.array)
      .integer("saveasarray", r.saveasarray)
      .integer("partition", r.partition);
  if (batch != nullptr)
    b.text("topicid", batch->topicids);
  else
    b.integer("topicid", r.topicid);
  b.text("mainstreamtopic", r.mainstreamtopic)
      .text("streamstojoin", r.streamstojoin)
      .text("preprocesslogic", r.preprocesslogic)
      .text("preprocessconditions", r.preprocessconditions)
      .text("identifier", r.identifier)
      .text("preprocesstopic", r.preprocesstopic);
}

PreprocessRequest domain_request(const KafkaProduce& r) {
  PreprocessRequest p;
  p.cluster = core::cluster_address(r.brokerhost, r.brokerport);
  p.topicname = r.topic;
  p.producerid = r.producerid;
  p.offset = common::clamp_to_int(r.offset);
  p.rawdataoutput = common::clamp_to_int(r.rawdataoutput);
  p.maxrows = common::clamp_to_int(r.maxrows);
  p.enabletls = common::clamp_to_int(r.enabletls);
  p.delay = common::clamp_to_int(r.delay);
  p.array = common::clamp_to_int(r.array);
  p.saveasarray = common::clamp_to_int(r.saveasarray);
  p.topicid = r.topicid;
  p.streamstojoin = r.streamstojoin;
  p.preprocesslogic = r.preprocesslogic;
  p.preprocessconditions = r.preprocessconditions;
  p.identifier = r.identifier;
  p.preprocesstopic = r.preprocesstopic;
  return p;
}

PreprocessServices kafka_services() {
  PreprocessServices s;
  s.read = [](const WindowRead& w) {
    return streams::consumetopicstream(w.offset, w.topics, w.cluster, w.enabletls, w.delay,
                                       w.maxrows, w.option, w.topicid, w.streams, w.types,
                                       std::string(kHandlerName))
        .text;
  };
  s.sink = request_sink;
  s.spawn = [](std::function<void()> task) { driver_tasks().post(std::move(task)); };
  s.env = current_record_env();
  s.TARVODEBUG = setting("TARVODEBUG");
  s.KUBERNETES = setting("KUBERNETES");
  return s;
}

void preprocessproducetotopicstream(CounterStore&, const Request& req, Reply& reply) {
  KafkaProduce rec;
  rec.maxrows = 100;
  rec.delay = 100;
  rec.partition = -1;
  rec.topicid = -999;
  http::RequestSteps steps{
      .handler = kHandlerName, .info = http::RequestSteps::Info::AfterForm, .nosniff = false};
  // Every request that got past its checks marks the service busy.
  steps.busy = http::RequestSteps::Busy::ByHandler;
  if (!http::run_request_steps(
          steps, req, reply, [&](FormBinder& b) { bind_preprocess(b, rec); }, rec.tarvotoken,
          rec.enabletls))
    return;
  const auto done = preprocess_on_request(domain_request(rec), kafka_services());
  if (!done) {
    http::write_error(reply, done.error().message);
    return;
  }
  http::mark_busy(req);
}

void preprocessbatch(CounterStore&, const Request& req, Reply& reply) {
  KafkaProduce rec;
  rec.maxrows = 100;
  rec.delay = 100;
  rec.partition = -1;
  BatchRequest batch;
  http::RequestSteps steps{
      .handler = kBatchHandlerName, .info = http::RequestSteps::Info::AfterForm, .nosniff = false};
  steps.busy = http::RequestSteps::Busy::ByHandler;
  if (!http::run_request_steps(
          steps, req, reply, [&](FormBinder& b) { bind_preprocess(b, rec, &batch); },
          rec.tarvotoken, rec.enabletls))
    return;
  batch.request = domain_request(rec);
  if (auto checked = check_batch_request(batch); !checked) {
    const bool ship = checked.error().code != RequestError::preprocess_empty;
    core::log_error(std::string(kBatchHandlerName) + " " + checked.error().message, LogGate::None,
                    ship ? Ship::Stream : Ship::No);
    http::write_error(reply, checked.error().message);
    return;
  }
  // The ids are checked before a generation is taken: a refused call leaves
  // a running loop alone.
  const auto ids = core::parse_batch_ids(batch.topicids);
  if (!ids) return http::refuse_topic_id(reply, kBatchHandlerName, ids.error());
  // Once per call, not once per cycle.
  warn_unknown_types(kBatchHandlerName, common::split(rec.preprocesslogic, ','));
  BatchServices services;
  services.services = kafka_services();
  services.threads = core::batch_threads();
  http::mark_busy(req);
  preprocessbatch_run(batch, *ids, services);
}

}  // namespace

void register_preprocess_routes() {
  http::bind_route("/preprocessproducetotopicstream", preprocessproducetotopicstream);
  http::bind_route("/preprocessbatch", preprocessbatch);
}

}  // namespace tarvo::preprocess
