// /streamcorr: bind, access check, TLS guard, one domain call (streamcorr),
// render. The reply body is empty unless something is refused.
#include "correlation/endpoints.hpp"

#include <mutex>

#include "common/number_text.hpp"
#include "common/time_text.hpp"
#include "core/background_queue.hpp"
#include "core/batch_loop.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "correlation/streamcorr.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "rawrecords/text.hpp"
#include "streams/window_reader.hpp"
#include "training/kolptraining.hpp"

namespace tarvo::correlation {
namespace {

constexpr std::string_view kHandler = "streamcorr";

void bind_streamcorr(http::FormBinder& b, StreamcorrRequest& r) {
  b.text("topicidbatch", r.topicidbatch)
      .text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .integer("usemysql", r.usemysql)
      .integer("nlp", r.nlp)
      .integer("docrosscorr", r.docrosscorr)
      .text("correlationtype", r.correlationtype)
      .integer("mincorrvectorlen", r.mincorrvectorlen)
      .integer("outputtopicnames", r.outputtopicnames)
      .text("jsoncriteria", r.jsoncriteria)
      .text("writecorrstotopic", r.writecorrstotopic)
      .text("qelfilepath", r.qelfilepath)
      .text("pathtoqelattrs", r.pathtoqelattrs)
      .integer("threshhold", r.threshhold)
      .integer("pvalue", r.pvalue)
      .integer("topcorrnum", r.topcorrnum)
      .text("identifierextractpos", r.identifierextractpos)
      .text("topicname", r.topic)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .text("wherecondition", r.wherecondition)
      .text("wheresearchkey", r.wheresearchkey)
      .integer("offset", r.offset)
      .integer("maxrows", r.maxrows)
      .integer("enabletls", r.enabletls)
      .integer("delay", r.delay)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("array", r.array)
      .integer("saveasarray", r.saveasarray)
      .integer("partition", r.partition)
      .text("mainstreamtopic", r.mainstreamtopic)
      .text("streamstojoin", r.streamstojoin)
      .text("preprocesslogic", r.preprocesslogic)
      .text("preprocessconditions", r.preprocessconditions)
      .text("identifier", r.identifier)
      .text("preprocesstopic", r.preprocesstopic)
      .text("description", r.description)
      .integer("topicid", r.topicid);
}

}  // namespace

// The disk fallback names a bare file in the working directory: a name that
// would leave it (or is no file name) is refused with the writer's own line.
bool write_json_here(const std::string& name, const std::string& text) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    core::log_error("WriteJsontodisk: Writing to file:" + name +
                        ", Error=refused file name (a bare name in the working directory is "
                        "required)",
                    core::LogGate::None, core::Ship::Stream);
    return false;
  }
  return training::WriteJsontodisk(name, text).first.empty();
}

namespace {

// Per-pair message tasks: a few workers, a bounded queue; a full queue makes
// the request wait for room rather than drop messages.
core::BackgroundQueue& pair_tasks() {
  static core::BackgroundQueue queue(256, 4);
  return queue;
}

std::mutex stamp_mutex;
std::function<Stamp()> stamp_source;

StreamcorrServices kafka_services() {
  StreamcorrServices s;
  s.read = [](const WindowRead& w) {
    return streams::consumetopicstream(w.offset, w.topics, w.cluster, w.enabletls, w.delay,
                                       w.maxrows, w.option, w.topicid, w.streams, {},
                                       "preprocessproducetotopicstream")
        .text;
  };
  s.messages.send = [](std::int64_t enabletls, const std::string& topic, const std::string& key,
                       const std::string& value) {
    return kafka::Startproducerfast(kafka::request_producer(static_cast<int>(enabletls)), topic,
                                    value, key);
  };
  {
    std::lock_guard lock(stamp_mutex);
    s.messages.stamp = stamp_source;
  }
  if (!s.messages.stamp)
    s.messages.stamp = [] {
      return Stamp{common::timestamp_now(), common::unix_nanos_now(),
                   core::GenerateRandomStringConsumer(30)};
    };
  s.write_disk = [](const std::string& name, const std::string& text) {
    (void)write_json_here(name, text);
  };
  s.spawn = [](std::function<void()> task) { pair_tasks().post(std::move(task)); };
  s.mark_busy = [] { http::set_busy(); };
  s.cluster_setting = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  return s;
}

void streamcorr_handler(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  StreamcorrRequest rec;
  http::RequestSteps steps{.handler = kHandler, .info = http::RequestSteps::Info::AfterForm};
  steps.busy = http::RequestSteps::Busy::ByHandler;
  std::optional<std::string> batch_from_query;
  steps.on_bind_error = [&](const std::string& error) {
    // A binding failure is forgiven when the URL query names the topic id.
    http::Form query;
    if (!http::parse_urlencoded(req.query, query))
      if (auto v = query.first("topicidbatch"); v && !v->empty()) {
        batch_from_query = std::string(*v);
        return true;
      }
    core::log_error(std::string(kHandler) + " Error=" + error, core::LogGate::None,
                    core::Ship::Stream);
    return false;
  };
  steps.on_refused = [](http::AccessError) {
    core::log_error(
        std::string(kHandler) + " Token refused: Checktarvotoken found no role for the token",
        core::LogGate::None, core::Ship::Stream);
  };
  steps.check = [&](http::Reply& r) {
    if (batch_from_query) rec.topicidbatch = *batch_from_query;
    const std::string batch(rawrecords::trim_blanks(rec.topicidbatch));
    if (batch.empty() || common::parse_whole(batch)) return true;
    r.status = 400;
    http::write_error(r, core::invalid_id_text(batch));
    core::log_error(std::string(kHandler) + " " + core::invalid_id_text(batch));
    return false;
  };
  if (!http::run_request_steps(
          steps, req, reply, [&](http::FormBinder& b) { bind_streamcorr(b, rec); }, rec.tarvotoken,
          rec.enabletls))
    return;
  if (auto done = streamcorr(rec, kafka_services()); !done) http::write_error(reply, done.error());
}

}  // namespace

void set_stamp_source_for_testing(std::function<Stamp()> source) {
  std::lock_guard lock(stamp_mutex);
  stamp_source = std::move(source);
}

void wait_pair_tasks_for_testing() {
  pair_tasks().wait_idle();
}

void register_correlation_routes() {
  http::bind_route("/streamcorr", [](http::CounterStore& cs, const http::Request& req,
                                     http::Reply& reply) { streamcorr_handler(cs, req, reply); });
}

}  // namespace tarvo::correlation
