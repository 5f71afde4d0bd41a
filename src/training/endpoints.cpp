#include "training/endpoints.hpp"

#include "core/logline.hpp"
#include "training/createtrainingdata.hpp"
#include "training/replies.hpp"

namespace tarvo::training {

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
  steps.on_bind_error = [](const std::string& error) {
    core::log_error("createtrainingdata Error=" + error, core::LogGate::None,
                    core::Ship::StreamAndMail);
    return false;
  };
  steps.on_refused = [](http::AccessError why) {
    core::log_error(why == http::AccessError::WrongToken
                        ? "createtrainingdata Looks like you have the wrong token."
                        : "createtrainingdata Only TARVO administrators can create topics.",
                    core::LogGate::None, core::Ship::Stream);
  };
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
  switch (out.error().kind) {
    case CreateFailure::consumer_inactive:
      return http::write_error(reply, replies::kConsumerNotWorking);
    case CreateFailure::not_json:
      return;
    case CreateFailure::builder:
      return reply.write(out.error().text);
    case CreateFailure::produce:
      return http::write_error_text(reply, out.error().text);
  }
}

void register_training_routes() {
  http::bind_route("/createtrainingdata",
                   [](http::CounterStore& cs, const http::Request& req, http::Reply& reply) {
                     createtrainingdata(cs, req, reply);
                   });
}

}  // namespace tarvo::training
