/*
 * Turns training calls over HTTP into records for the code that builds datasets and trains models.
 * Each single handler fills a KafkaCreateTrainingData with starting values, lets run_request_steps
 * bind the form over them and run its check, and goes on only when that returns true. The batch
 * handler trains nothing itself: it streams a loop that calls the single handler once per topic
 * id, each time with a rewritten query naming the id in topicidbatch. take_batch_id reads that id
 * back on the other side.
 */
#include "training/endpoints.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/batch_loop.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "training/batch.hpp"
#include "training/createtrainingdata.hpp"
#include "training/kolptraining.hpp"
#include "training/replies.hpp"

namespace tarvo::training {

// Binds and checks the form, calls create_training_data and maps its result onto the reply. The
// starting values are set before the steps run, because the binder writes into the same record.
void createtrainingdata(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaCreateTrainingData rec;
  rec.offset = -1;
  rec.delay = 100;
  rec.partition = -1;
  rec.topicid = -999;
  http::RequestSteps steps{.handler = "createtrainingdata",
                           .access = http::Access::AdminOnly,
                           .admin_action = replies::kCreateAdminAction,
                           .ship_tls_line = true};
  // Runs from inside run_request_steps and writes its own error reply, so the handler just returns
  // when the steps report false. One empty text among the seven is enough to refuse the call.
  steps.check = [&rec](http::Reply& r) {
    if (rec.consumefrom.empty() || rec.produceto.empty() || rec.dependentvariable.empty() ||
        rec.independentvariables.empty() || rec.companyname.empty() || rec.consumerid.empty() ||
        rec.producerid.empty()) {
      http::write_error(r, replies::kCreateRequired);
      core::log_error("createtrainingdata Data entry.", core::LogGate::None, core::Ship::Stream);
      return false;
    }
    return true;
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("consumefrom", rec.consumefrom)
                .text("produceto", rec.produceto)
                .text("dependentvariable", rec.dependentvariable)
                .text("independentvariables", rec.independentvariables)
                .integer("offset", rec.offset)
                .text("consumerid", rec.consumerid)
                .text("producerid", rec.producerid)
                .integer("maxrows", rec.totmaxrows)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .integer("enabletls", rec.enabletls)
                .integer("delay", rec.delay)
                .integer("partition", rec.partition)
                .integer("topicid", rec.topicid);
          },
          rec.token, rec.enabletls)) {
    return;
  }
  auto out = create_training_data(rec, http::ReadUserIP(req));
  if (out) return reply.write(*out);
  // The reply's form depends on the kind of failure: not_json leaves the reply untouched, builder
  // passes its text on unwrapped, and read and produce both go through write_error_text.
  switch (out.error().kind) {
    case CreateFailure::consumer_inactive:
      return http::write_error(reply, replies::kConsumerNotWorking);
    case CreateFailure::not_json:
      return;
    case CreateFailure::builder:
      return reply.write(out.error().text);
    case CreateFailure::read:
    case CreateFailure::produce:
      return http::write_error_text(reply, out.error().text);
  }
}

// Writes to the reply only when something fails. A run in which each id succeeds leaves the body
// empty, and kolp_batch relies on that to stay silent for such runs.
void tarvokolptraining(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaCreateTrainingData rec;
  rec.brokerport = -1;
  rec.kolpport = -1;
  rec.timeout = 0;  // seconds; 0: KOLPTRAININGTIMEOUTSECONDS
  rec.modelruns = 100;
  rec.partition = -1;
  rec.modelsearchtuner = 80;
  rec.fullpathtotrainingdata = "./models";
  rec.topicid = -999;
  http::RequestSteps steps{.handler = "tarvokolptraining",
                           .info = http::RequestSteps::Info::AfterForm};
  steps.on_form_error = [](const std::string&) {
    core::log_error("tarvokolptraining Parse form Error", core::LogGate::Quiet, core::Ship::Stream);
  };
  // The batch loop's delegated calls go on with the fields bound so far.
  steps.topicidbatch_from_query = &rec.topicidbatch;
  // Only these two fields are required; a request without a maintopic or dependentvariable still
  // passes this check.
  steps.check = [&rec](http::Reply& r) {
    if (rec.produceto.empty() || rec.companyname.empty()) {
      http::write_error(r, replies::kProducetoCompany);
      return false;
    }
    return true;
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("topicidbatch", rec.topicidbatch)
                .text("brokerhost", rec.brokerhost)
                .text("transformtype", rec.transformtype)
                .text("sendcoefto", rec.sendcoefto)
                .text("coeftoprocess", rec.coeftoprocess)
                .text("coefsubtopicnames", rec.coefsubtopicnames)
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
                .integer("islogistic", rec.islogistic)
                .integer("modelruns", rec.modelruns)
                .integer("enabletls", rec.enabletls)
                .integer("array", rec.array)
                .integer("partition", rec.partition)
                .integer("deploy", rec.deploy)
                .integer("delay", rec.delay)
                .integer("offset", rec.offset)
                .text("tarvoconfigfile", rec.tarvoconfigfile)
                .integer("modelsearchtuner", rec.modelsearchtuner)
                .text("maintopic", rec.maintopic)
                .text("identifier", rec.identifier)
                .text("independentvariables", rec.independentvariables)
                .text("dependentvariable", rec.dependentvariable)
                .text("fullpathtotrainingdata", rec.fullpathtotrainingdata)
                .integer("rollbackoffsets", rec.rollbackoffsets)
                .text("processlogic", rec.logisticlogic)
                .integer("topicid", rec.topicid);
          },
          rec.token, rec.enabletls)) {
    return;
  }
  // The form can overwrite the starting value with an empty text. The file path is built as folder
  // plus "/trainingdata_topicid7_.json", so an empty folder would put the file at the root of the
  // file system.
  if (rec.fullpathtotrainingdata.empty()) rec.fullpathtotrainingdata = "./models";
  // Must come before the ids are chosen, since it can replace topicid. With topicidbatch " 42 "
  // the text becomes "42", topicid becomes 42 and the run covers 42 alone, even if the request
  // also sent topicid -1.
  if (!take_batch_id("tarvokolptraining", rec.topicidbatch, rec.topicid, reply)) return;
  // The batch id is the only id; without one, the request's ids.
  const std::vector<std::int64_t> ids =
      rec.topicidbatch.empty() ? training_topic_ids(rec) : std::vector<std::int64_t>{rec.topicid};
  for (const auto& text : run_training(rec, ids, http::error_object_text))
    http::write_error_text(reply, text);
}

// The parse result has two levels: an error means the text is refused, while a good result may
// still hold no id, in which case topicid keeps the value it came with.
bool take_batch_id(std::string_view handler, std::string& topicidbatch, int& topicid,
                   http::Reply& reply) {
  topicidbatch = std::string(common::trim_white_space(topicidbatch));
  const auto id = core::parse_one_topic_id(topicidbatch);
  // A text that is no topic id runs nothing (rather than topic 0).
  if (!id) {
    http::refuse_topic_id(reply, handler, id.error());
    return false;
  }
  if (*id) topicid = static_cast<int>(**id);
  return true;
}

// Checks the call, prepares the query shared by the runs, takes a generation and then hands the
// loop to the reply as a stream. Steps that can refuse the call stay ahead of the takeover.
void kolp_batch(const BatchMember& member, const http::Handler& run, const http::Request& req,
                http::Reply& reply) {
  http::RequestSteps steps{.handler = member.handler, .info = http::RequestSteps::Info::AfterForm};
  std::string topicids, token, pathtoalgos;
  std::int64_t timedelay = 0, enabletls = 0;
  http::Form form;
  // The token and the TLS guard are checked here, before any loop starts, so
  // a caller without a valid token can neither start nor end a loop.
  if (!http::read_form(steps, req, reply, form) ||
      !http::run_form_steps(
          steps, req, form, reply,
          [&](http::FormBinder& b) {
            // Bound as text because the batch route takes a list here, where the single route
            // binds topicid as one integer.
            b.text("topicid", topicids).integer("timedelay", timedelay);
            if (member.sets_pathtoalgos) b.text("pathtoalgos", pathtoalgos);
            b.text("tarvotoken", token).integer("enabletls", enabletls);
          },
          token, enabletls))
    return;
  // Ids are checked before a generation is taken, so a refused call never
  // ends a running loop.
  const auto ids = core::parse_batch_ids(topicids);
  if (!ids) return http::refuse_topic_id(reply, member.handler, ids.error());
  http::Form query;
  (void)http::parse_urlencoded(req.query, query);  // read_form already accepted it
  http::Form base;
  // The caller's topicid and topicidbatch are left out because each run gets its own id below. A
  // query with maintopic=a gives the run for id 7 maintopic=a and topicidbatch=7.
  for (const auto& [k, v] : query.pairs())
    if (k != "topicid" && k != "topicidbatch" && !(member.sets_pathtoalgos && k == "pathtoalgos"))
      base.add(k, v);
  // Added back from the bound field, so the runs see one pathtoalgos even when it did not come in
  // the query.
  if (member.sets_pathtoalgos) base.add("pathtoalgos", pathtoalgos);

  const std::uint64_t generation = member.takeover->take();
  const long long width = core::batch_threads();

  // Each run is a request of the single route it stands for (its busy mark
  // included), not of this batch route.
  http::Request delegated = req;
  // If no route is found for the single path, the copy keeps the batch route.
  if (const http::RouteSpec* single = http::find_route(member.single_path))
    delegated.route = single;
  // The stream body holds its own copies of the handler, ids, base query and request. Only member
  // is held by reference, so it must outlive the stream.
  reply.stream([&member, run, generation, width, ids = *ids, base, delegated = std::move(delegated),
                timedelay](http::ReplyStream& out) {
    // Runs can overlap, up to width at a time, and share one output stream; this lock keeps their
    // writes apart.
    std::mutex out_mu;
    std::atomic<bool> client_gone{false};
    core::BatchWork work;
    // Builds the request for the id at index i. The shared pointer lets the returned function be
    // copied while its request stays alive until the last copy is gone.
    work.task_for = [&](std::size_t i) -> std::function<void()> {
      auto own = std::make_shared<http::Request>(delegated);
      http::Form q = base;
      q.add("topicidbatch", ids[i].text);
      own->query = http::encode_urlencoded(q);
      return [&, own] {
        // Each run has a fresh counter store and reply, so runs do not mix results. Only the body
        // is passed on; the run's status is not.
        http::CounterStore store;
        http::Reply r;
        run(store, *own, r);
        if (r.body.empty()) return;
        // One run's text goes out whole; after the caller has gone it is dropped.
        std::lock_guard lock(out_mu);
        // After the first failed write the flag short-circuits the test, so no later run writes to
        // the stream.
        if (!client_gone && !out.write(r.body)) client_gone = true;
      };
    };
    core::BatchLoopOptions options;
    options.name = std::string(member.handler);
    options.width = width;
    // A negative delay becomes 0 and 200,000,000 becomes 100,000,000 seconds. That limit is 1e17
    // nanoseconds, which still fits a 64-bit count.
    options.cycle_pause = std::chrono::seconds(std::clamp<std::int64_t>(timedelay, 0, 100'000'000));
    options.clock = batch_clock();
    options.stop = batch_stop();
    // A caller that has left does not end the loop: only a newer call or the
    // process's end does.
    core::run_batch_loop(*member.takeover, generation, ids.size(), options, work);
  });
}

// Passes the single route's own handler as the run, so a batch run follows the same checks and
// training path as a direct call.
void tarvokolptrainingbatch(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  kolp_batch(batch_member(BatchKind::training), tarvokolptraining, req, reply);
}

void register_training_routes() {
  http::bind_route("/createtrainingdata", createtrainingdata);
  http::bind_route("/tarvokolptraining", tarvokolptraining);
  http::bind_route("/tarvokolptrainingbatch", tarvokolptrainingbatch);
}

}  // namespace tarvo::training
