// /tarvoanomalytrain and /tarvoanomalypredict: bind, token, TLS guard, busy
// mark, the batch run's own id, one domain call, render. Their batch endpoints
// re-run them per topic id on the engine batch loops.
#include <string>

#include "anomaly/endpoints.hpp"
#include "anomaly/peergroup/batch.hpp"
#include "anomaly/peergroup/peergroup.hpp"
#include "core/logline.hpp"
#include "http/routes.hpp"
#include "training/endpoints.hpp"

namespace tarvo::anomaly {

namespace {

void render(const AnomalyOutcome& out, http::Reply& reply) {
  // The object kind goes out through write_error_text; the other kind is written untouched. That
  // other kind carries the engine's answer, but also the dataset builder's error text, so a plain
  // body does not by itself mean success.
  if (out.kind == AnomalyReply::object) return http::write_error_text(reply, out.text);
  reply.write(out.text);
}

// The form of /tarvoanomalytrain in binding order.
void bind_train(http::FormBinder& b, KafkaAnomaly& rec) {
  // topicid has to stay the last key. A batch loop's call carries the whole id list in it, and
  // such a call goes on with the fields bound so far, so a key placed after it could be left
  // unbound.
  b.text("brokerhost", rec.brokerhost)
      .integer("brokerport", rec.brokerport)
      .text("kolphost", rec.kolphost)
      .integer("kolpport", rec.kolpport)
      .integer("threshstring", rec.threshstring)
      .integer("threshnumber", rec.threshnumber)
      .integer("timeout", rec.timeout)
      .integer("offset", rec.offset)
      .integer("partition", rec.partition)
      .text("consumefrom", rec.consumefrom)
      .text("streamstoanalyse", rec.streamstoanalyse)
      .text("flags", rec.flags)
      .text("consumeridproduceto", rec.consumeridproduceto)
      .text("producepeergroupto", rec.producepeergroupto)
      .text("produceridpeergroup", rec.produceridpeergroup)
      .integer("lag", rec.lag)
      .text("zthresh", rec.zthresh)
      .text("influence", rec.influence)
      .text("produceto", rec.produceto)
      .text("consumerid", rec.consumerid)
      .text("producerid", rec.producerid)
      .text("tarvotoken", rec.token)
      .text("companyname", rec.companyname)
      .integer("enabletls", rec.enabletls)
      .integer("delay", rec.delay)
      .text("topicidbatch", rec.topicidbatch)
      .text("maintopic", rec.maintopic)
      .integer("rollbackoffsets", rec.rollbackoffsets)
      .text("tarvoconfigfile", rec.tarvoconfigfile)
      .text("fullpathtotrainingdata", rec.fullpathtotrainingdata)
      .integer("topicid", rec.topicid);
}

// The form of /tarvoanomalypredict in binding order.
void bind_predict(http::FormBinder& b, KafkaAnomaly& rec) {
  // Fills the same record type as training but binds fewer run settings: lag, zthresh, influence
  // and the two thresholds keep the record's defaults. It adds the input-stream keys and the
  // peer-group folder. As in bind_train, topicid comes last so that a batch call has its other
  // fields bound.
  b.text("brokerhost", rec.brokerhost)
      .integer("brokerport", rec.brokerport)
      .text("kolphost", rec.kolphost)
      .integer("kolpport", rec.kolpport)
      .text("flags", rec.flags)
      .integer("timeout", rec.timeout)
      .text("consumefrom", rec.consumefrom)
      .text("consumeinputstream", rec.consumeinputstream)
      .text("produceinputstreamtest", rec.produceinputstreamtest)
      .text("produceridinputstreamtest", rec.produceridinputstreamtest)
      .text("consumeridinputstream", rec.consumeridinputstream)
      .text("streamstoanalyse", rec.streamstoanalyse)
      .integer("offset", rec.offset)
      .integer("partition", rec.partition)
      .text("produceto", rec.produceto)
      .text("consumerid", rec.consumerid)
      .text("producerid", rec.producerid)
      .text("tarvotoken", rec.token)
      .text("companyname", rec.companyname)
      .integer("enabletls", rec.enabletls)
      .integer("delay", rec.delay)
      .text("topicidbatch", rec.topicidbatch)
      .integer("rollbackoffsets", rec.rollbackoffsets)
      .text("tarvoconfigfile", rec.tarvoconfigfile)
      .text("maintopic", rec.maintopic)
      .text("fullpathtopeergroupdata", rec.fullpathtopeergroupdata)
      .integer("topicid", rec.topicid);
}

// Either handler: its steps, the batch run's own id, its one domain call.
void peergroup_handler(std::string_view handler, void (*bind)(http::FormBinder&, KafkaAnomaly&),
                       AnomalyOutcome (*call)(KafkaAnomaly, const std::string&),
                       const http::Request& req, http::Reply& reply) {
  // The record is new for each request and goes to the domain call by value. That call replaces
  // consumer and producer ids in its own copy, so nothing carries over to another run of a batch.
  KafkaAnomaly rec;
  http::RequestSteps steps{.handler = handler};
  // The batch loops' per-id calls (whose form topicid holds the whole list)
  // go on with the fields bound so far.
  steps.topicidbatch_from_query = &rec.topicidbatch;
  // The token and TLS value are passed before bind has filled them, so the steps must read them
  // through references to the record. A false result ends the handler here with nothing more
  // written.
  if (!http::run_request_steps(
          steps, req, reply, [&](http::FormBinder& b) { bind(b, rec); }, rec.token, rec.enabletls))
    return;
  // Must come before the domain call, because rec.topicid decides there between the raw path and
  // the topic-id path and is also part of the file names. On a refusal the function has the reply
  // at hand, so the handler just returns.
  if (!training::take_batch_id(handler, rec.topicidbatch, rec.topicid, reply)) return;
  // The caller's address is passed along because the domain call books its reads and writes under
  // it.
  render(call(rec, http::ReadUserIP(req)), reply);
}

}  // namespace

void tarvoanomalytrain(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // The handler name, the binding and the domain call belong together. Mixing the two kinds would
  // still compile, as both bindings and both calls have the same signatures.
  peergroup_handler("tarvoanomalytrain", bind_train, anomaly_train, req, reply);
}

void tarvoanomalypredict(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  peergroup_handler("tarvoanomalypredict", bind_predict, anomaly_predict, req, reply);
}

void tarvoanomalytrainbatch(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // The batch member and the function must be of the same kind: the member carries the path
  // /tarvoanomalytrain, while the argument after it is the handler behind that path.
  training::kolp_batch(anomaly_batch_member(AnomalyBatch::train), tarvoanomalytrain, req, reply);
}

void tarvoanomalypredictbatch(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // Takes the predict member, which has its own take-over state, together with the single predict
  // handler that serves the member's path.
  training::kolp_batch(anomaly_batch_member(AnomalyBatch::predict), tarvoanomalypredict, req,
                       reply);
}

// The two single-run paths are also written in anomaly_batch_member, where each batch names the
// path it re-runs. Renaming one here means renaming it there as well.
void register_peergroup_routes() {
  http::bind_route("/tarvoanomalytrainbatch", tarvoanomalytrainbatch);
  http::bind_route("/tarvoanomalypredictbatch", tarvoanomalypredictbatch);
  http::bind_route("/tarvoanomalytrain", tarvoanomalytrain);
  http::bind_route("/tarvoanomalypredict", tarvoanomalypredict);
}

}  // namespace tarvo::anomaly
