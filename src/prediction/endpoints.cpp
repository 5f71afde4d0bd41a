/*
 * Takes prediction and optimization requests over HTTP and turns each into a run. A handler puts
 * its defaults into a fresh record, has the shared request steps bind the form into it and check
 * the required fields, takes the batch id, and only then starts the run. The two prediction
 * endpoints share that sequence through prediction_steps, while the optimizer spells it out with
 * its own keys, check and replies. The batch handlers pass the single-request handler on to the
 * training code's batch runner. Each request works on its own record, so the handlers here share
 * no state.
 */
#include "prediction/endpoints.hpp"

#include <functional>
#include <string_view>

#include "core/logline.hpp"
#include "prediction/optimize.hpp"
#include "prediction/predict.hpp"
#include "prediction/process.hpp"
#include "prediction/replies.hpp"
#include "training/batch.hpp"
#include "training/endpoints.hpp"

namespace tarvo::prediction {

namespace {

// The four fields both prediction endpoints need; the refusal names more.
std::function<bool(http::Reply&)> required_fields(std::string_view handler,
                                                  const KafkaCreateTrainingData& rec) {
  // Captures rec by reference because the check is built before the form is bound: a copy would
  // hold only the defaults. rec and the text behind handler must therefore outlive the returned
  // function.
  return [handler, &rec](http::Reply& r) {
    if (!rec.consumefrom.empty() && !rec.produceto.empty() && !rec.companyname.empty() &&
        !rec.kolphost.empty())
      return true;
    const std::string name(handler);
    core::log_error(name + " Looks like data entry issue: " +
                    replies::logged_error_object(replies::kPredictRequired) + " .");
    // The printed line already went out; only the shorter one is shipped.
    core::ship_log_line(
        core::format_log_line(core::LogLevel::Error, name + " Looks like data entry issue",
                              std::chrono::system_clock::now()),
        false);
    // The refusal is written here, so a false result means that the reply is complete and the
    // caller just returns.
    http::write_error_text(r, replies::kPredictRequired);
    return false;
  };
}

// The keys of a prediction request in binding order (the first integer that
// does not bind is the one reported); /tarvokolppredictprocess also takes
// its processtype after pathtoalgos.
void bind_prediction(http::FormBinder& b, KafkaCreateTrainingData& rec, bool processtype) {
  b.text("topicidbatch", rec.topicidbatch)
      .text("brokerhost", rec.brokerhost)
      .integer("brokerport", rec.brokerport)
      .text("kolphost", rec.kolphost)
      .text("pathtoalgos", rec.pathtoalgos);
  // The chain is split here so that processtype keeps its place in the binding order. For
  // /tarvokolppredict the key is not bound and the field stays as it was.
  if (processtype) b.text("processtype", rec.processtype);
  b.integer("kolpport", rec.kolpport)
      .integer("timeout", rec.timeout)
      .text("consumefrom", rec.consumefrom)
      .text("inputdata", rec.inputdata)
      .text("algokey", rec.algokey)
      .text("produceto", rec.produceto)
      .text("consumerid", rec.consumerid)
      .text("producerid", rec.producerid)
      .text("tarvotoken", rec.token)
      .text("companyname", rec.companyname)
      .integer("offset", rec.offset)
      .integer("delay", rec.delay)
      .integer("array", rec.array)
      .integer("usedeploy", rec.usedeploy)
      .integer("enabletls", rec.enabletls)
      .integer("partition", rec.partition)
      .integer("maxrows", rec.maxrows)
      .text("maintopic", rec.maintopic)
      .text("streamstojoin", rec.streamstojoin)
      .integer("topicid", rec.topicid);
}

// The steps of both prediction handlers, through the batch run's own id;
// false when the reply is already complete.
bool prediction_steps(std::string_view handler, bool processtype, KafkaCreateTrainingData& rec,
                      const http::Request& req, http::Reply& reply) {
  http::RequestSteps steps{
      .handler = handler, .info = http::RequestSteps::Info::AfterForm, .ship_tls_line = true};
  // Points at the same field that the form binds and that take_batch_id is given below, so rec
  // must stay in place while the steps run.
  steps.topicidbatch_from_query = &rec.topicidbatch;  // a batch run's id
  steps.check = required_fields(handler, rec);
  // The && fixes the order: a request refused by the steps or by the check never gets as far as
  // taking a batch id.
  return http::run_request_steps(
             steps, req, reply, [&](http::FormBinder& b) { bind_prediction(b, rec, processtype); },
             rec.token, rec.enabletls) &&
         training::take_batch_id(handler, rec.topicidbatch, rec.topicid, reply);
}

}  // namespace

void tarvokolppredict(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // These values must be set before prediction_steps, because the binder writes into the same
  // fields. A topicid of -999 stands for no particular topic id, and the input-row code branches
  // on it.
  KafkaCreateTrainingData rec;
  rec.brokerport = 0;
  rec.kolpport = -1;
  rec.timeout = 120;
  rec.offset = 0;
  rec.delay = 100;
  rec.partition = -1;
  rec.maxrows = 0;
  rec.topicid = -999;
  if (!prediction_steps("tarvokolppredict", false, rec, req, reply)) return;
  // The run can hand back several texts, and each is written to the reply in order; with none,
  // nothing is added here.
  for (const auto& text : run_prediction(rec)) http::write_error_text(reply, text);
}

void tarvokolppredictbatch(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // Hands over the handler rather than run_prediction, so each run of the batch passes through the
  // same binding, field check and batch id step as a direct call.
  training::kolp_batch(training::batch_member(training::BatchKind::predict), tarvokolppredict, req,
                       reply);
}

void tarvokolppredictprocess(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // Sets fewer defaults than /tarvokolppredict: brokerport, offset and maxrows keep what the
  // record type gives them unless the form binds them.
  KafkaCreateTrainingData rec;
  rec.kolpport = -1;
  rec.timeout = 120;
  rec.delay = 100;
  rec.partition = -1;
  rec.topicid = -999;
  if (!prediction_steps("tarvokolppredictprocess", true, rec, req, reply)) return;
  for (const auto& text : run_prediction_process(rec)) http::write_error_text(reply, text);
}

void tarvokolpoptimize(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // The defaults differ from those for prediction: offset starts at -1 and partition at 0, where
  // tarvokolppredict uses 0 and -1.
  KafkaCreateTrainingData rec;
  rec.kolpport = -1;
  rec.timeout = 120;
  rec.offset = -1;
  rec.constraints = "best";
  rec.stretchbounds = 10;
  rec.constrainttype = 1;
  rec.epsilon = 20;
  rec.delay = 100;
  rec.partition = 0;
  rec.topicid = -999;
  http::RequestSteps steps{.handler = "tarvokolpoptimize", .ship_tls_line = true};
  steps.topicidbatch_from_query = &rec.topicidbatch;  // a batch run's id
  // Reads rec through a reference, since it runs on the bound fields and not on the defaults
  // present at this point.
  steps.check = [&rec](http::Reply& r) {
    if (rec.consumefrom.empty() || rec.produceto.empty() || rec.companyname.empty() ||
        rec.kolphost.empty()) {
      core::log_error("tarvokolpoptimize " + std::string(replies::kOptimizeRequired),
                      core::LogGate::None, core::Ship::Stream);
      http::write_error_text(r, replies::kOptimizeRequired);
      return false;
    }
    return true;
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // The order of the integers decides which one a refusal names. If partition and
            // enabletls both fail to bind, partition is reported here, whereas bind_prediction
            // would report enabletls, which it binds first.
            b.text("topicidbatch", rec.topicidbatch)
                .text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("kolphost", rec.kolphost)
                .integer("kolpport", rec.kolpport)
                .integer("timeout", rec.timeout)
                .text("consumefrom", rec.consumefrom)
                .text("produceto", rec.produceto)
                .text("consumerid", rec.consumerid)
                .text("producerid", rec.producerid)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .integer("offset", rec.offset)
                .integer("usedeploy", rec.usedeploy)
                .integer("ismin", rec.ismin)
                .text("constraints", rec.constraints)
                .integer("stretchbounds", rec.stretchbounds)
                .integer("constrainttype", rec.constrainttype)
                .integer("epsilon", rec.epsilon)
                .integer("delay", rec.delay)
                .integer("partition", rec.partition)
                .integer("enabletls", rec.enabletls)
                .integer("topicid", rec.topicid);
          },
          rec.token, rec.enabletls)) {
    return;
  }
  // Comes after the field check, as in prediction_steps, so a refused request takes no batch id.
  if (!training::take_batch_id("tarvokolpoptimize", rec.topicidbatch, rec.topicid, reply)) return;
  const auto done = run_optimization(rec);
  if (done) return;
  // An empty topic is answered with an object of its own through reply.write, and other stops go
  // out as error text. The return keeps the second form from being added after the first.
  if (done.error().kind == OptimizeStop::topic_empty) {
    return reply.write(replies::topic_empty_object(done.error().text));
  }
  http::write_error_text(reply, done.error().text);
}

void tarvokolpoptimizebatch(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  training::kolp_batch(training::batch_member(training::BatchKind::optimize), tarvokolpoptimize,
                       req, reply);
}

void register_prediction_routes() {
  // /tarvokolppredictprocess is the one endpoint here without a batch path.
  http::bind_route("/tarvokolppredict", tarvokolppredict);
  http::bind_route("/tarvokolppredictprocess", tarvokolppredictprocess);
  http::bind_route("/tarvokolpoptimize", tarvokolpoptimize);
  http::bind_route("/tarvokolpoptimizebatch", tarvokolpoptimizebatch);
  http::bind_route("/tarvokolppredictbatch", tarvokolppredictbatch);
}

}  // namespace tarvo::prediction
