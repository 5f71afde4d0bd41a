// Handlers of the consumer and consumer-group routes.
#include <functional>
#include <string>

#include "admin/endpoints.hpp"
#include "admin/group_replies.hpp"
#include "admin/groups.hpp"
#include "admin/replies.hpp"
#include "admin/topics.hpp"
#include "core/logline.hpp"
#include "http/reply.hpp"
#include "persist/endpoints.hpp"

namespace tarvo::admin {

namespace {

using Busy = http::RequestSteps::Busy;

// failure_reply picks both the text and the form it is written in. The switch has no default, so a
// new ReplyForm needs its own case here or the client gets nothing written.
void write_failure(http::Reply& reply, const GroupFailure& failure) {
  const replies::FailureReply r = replies::failure_reply(failure);
  switch (r.form) {
    case replies::ReplyForm::ErrorObject:
      http::write_error(reply, r.text);
      break;
    case replies::ReplyForm::ErrorLine:
      http::write_error_line(reply, r.text);
      break;
    case replies::ReplyForm::AsIs:
      reply.write(r.text);
      break;
  }
}

// A value is written unchanged, even when it is a registry message that reads like an error; only
// the failure side goes through the reply forms. modify_consumer relies on this for a malformed
// consumer id.
void write_outcome(http::Reply& reply, const GroupOutcome<std::string>& outcome) {
  if (outcome)
    reply.write(*outcome);
  else
    write_failure(reply, outcome.error());
}

// Shared body of the two group switches. The flag selects the handler name, the admin action and
// the shape of the answer, which is not symmetric: activation is silent on success and explains a
// failure, while deactivation writes a fixed text either way.
void switch_group_handler(bool active, const http::Request& req, http::Reply& reply) {
  KafkaDeleteGroup rec;
  http::RequestSteps steps =
      http::admin_steps(active ? "activategroup" : "deactivategroup",
                        active ? replies::kActivateGroupAction : replies::kDeactivateGroupAction);
  // A false result means the request ended inside the steps, so the handler leaves without writing
  // more. The other handlers here follow the same pattern.
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("groupid", rec.groupid)
                .text("groupname", rec.groupname)
                .text("tarvotoken", rec.token);
            // Marking inside the binder means a request whose token is then refused has been
            // marked already; one whose form did not bind is not marked here.
            if (b.ok()) http::mark_busy(req);  // before the token is looked at
          },
          rec.token, http::kNoEnabletls))
    return;
  auto switched = switch_group(rec.groupid, active);
  if (active) {
    if (!switched) write_failure(reply, switched.error());
    return;  // success keeps the empty body
  }
  // The reason held in switched.error() is not used on this path: each failed deactivation gets
  // the same kGroupError text.
  reply.write(switched ? replies::kGroupDeactivated : replies::kGroupError);
}

}  // namespace

// The TLS guard and the field check are set on the steps, so both are run by run_request_steps,
// and the group is created only after it returns true.
void createconsumergroup(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaConsumerGroup rec;
  http::RequestSteps steps = http::admin_steps("createconsumergroup", replies::kCreateGroupsAction);
  steps.tls_guard = true;
  steps.ship_tls_line = true;
  // The check captures rec by reference because the lambda is built while the record is still
  // empty; it must see the fields the binder fills in later. It writes its own failure reply and
  // returns false to end the request.
  steps.check = [&](http::Reply& r) {
    auto ok = check_group_request(rec);
    if (!ok) write_failure(r, ok.error());
    return ok.has_value();
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("topic", rec.topic)
                .text("contactname", rec.contactname)
                .text("groupname", rec.groupname)
                .text("contactemail", rec.contactemail)
                .text("tarvotoken", rec.token)
                .text("location", rec.location)
                .text("companyname", rec.companyname)
                .text("description", rec.description)
                .integer("enabletls", rec.enabletls);
          },
          rec.token, rec.enabletls))
    return;
  // The busy mark is passed as a callback, which leaves the moment of marking to
  // create_consumer_group instead of fixing it before the call.
  write_outcome(reply, create_consumer_group(rec, [&] { http::mark_busy(req); }));
}

void activategroup(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  switch_group_handler(true, req, reply);
}

void deactivategroup(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  switch_group_handler(false, req, reply);
}

// The form has no enabletls field, so kNoEnabletls stands in its place. Missing fields are not
// caught here but in subscribe_consumer, whose failure is then written by write_outcome.
void tarvosubscribe(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  Tarvosubscribe rec;
  http::RequestSteps steps = http::admin_steps("tarvosubscribe", replies::kSubscribeAction);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // There is no b.ok() test around this mark, unlike in switch_group_handler, so it is
            // set even when a field below fails to bind.
            http::mark_busy(req);  // once the form is read, whatever follows
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .text("contactname", rec.contactname)
                .text("contactemail", rec.contactemail)
                .text("location", rec.location)
                .text("description", rec.description)
                .text("topic", rec.topic)
                .text("groupid", rec.groupid);
          },
          rec.token, http::kNoEnabletls))
    return;
  write_outcome(reply, subscribe_consumer(rec));
}

void tarvounsubscribe(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  Tarvounsubscribe rec;
  http::RequestSteps steps = http::admin_steps("tarvounsubscribe", replies::kUnsubscribeAction);
  steps.info = http::RequestSteps::Info::AfterForm;
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // Marked before the fields are bound, as in tarvosubscribe, so neither a bad field nor
            // a refused token prevents the mark.
            http::mark_busy(req);
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token)
                .text("consumerid", rec.consumerid)
                .integer("reinstate", rec.reinstate);
          },
          rec.token, http::kNoEnabletls))
    return;
  // An unknown consumer arrives here as a failure and takes its reply form from failure_reply,
  // while the success text is written as it is.
  write_outcome(reply, unsubscribe_consumer(rec));
}

void modifyconsumerdetails(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaModifyConsumer rec;
  http::RequestSteps steps =
      http::admin_steps("modifyconsumerdetails", replies::kModifyConsumerAction);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .text("contactname", rec.contactname)
                .text("contactemail", rec.contactemail)
                .text("description", rec.description)
                .text("location", rec.location)
                .text("consumerid", rec.consumerid)
                .text("groupid", rec.groupid);
            // The log line announces the token step that follows the form, so it is left out when
            // the form did not bind.
            if (b.ok()) core::log_info("modifyconsumerdetails Checking Token");
          },
          rec.token, http::kNoEnabletls))
    return;
  // An empty id is about to be refused by modify_consumer, so it is not marked. A malformed but
  // non-empty id is marked, although it never reaches the registry.
  if (!rec.consumerid.empty()) http::mark_busy(req);
  write_outcome(reply, modify_consumer(rec));
}

void batchconsumeractivate(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  batch_activate("batchconsumeractivate", replies::kActivateConsumersAction, activate_consumers,
                 req, reply);
}

// Reads a topic on behalf of a group member. The order matters: form and token, field check,
// membership, busy mark, read, reply, and last the usage record, which needs the byte count of the
// finished read.
void consumergroupconsumefromtopic(http::CounterStore&, const http::Request& req,
                                   http::Reply& reply) {
  GroupReadRequest rec;
  // Built directly instead of through admin_steps, since this route names no administrator action.
  http::RequestSteps steps{.handler = "consumergroupconsumefromtopic"};
  // The handler sets the busy mark itself, after the membership check below.
  steps.busy = Busy::ByHandler;
  steps.check = [&](http::Reply& r) {
    auto ok = check_read_request(rec);
    if (!ok) write_failure(r, ok.error());
    return ok.has_value();
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("groupid", rec.groupid)
                .text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .integer("delay", rec.delay)
                .integer("rollbackoffset", rec.rollback)
                .text("topic", rec.topic)
                .integer("offset", rec.offset)
                .integer("partition", rec.partition)
                .text("protocol", rec.protocol)
                .text("tarvotoken", rec.token)
                .text("consumerid", rec.consumerid)
                .text("companyname", rec.companyname)
                .integer("enabletls", rec.enabletls)
                .text("preprocesstype", rec.preprocesstype);
          },
          rec.token, rec.enabletls))
    return;
  // Membership is settled before the mark and the read, so a consumer that is refused neither
  // marks the request nor causes a read. Returning the call is valid because write_failure is
  // void.
  if (auto member = check_group_member(rec); !member) return write_failure(reply, member.error());
  http::mark_busy(req);
  auto read = read_through_group(rec);
  if (!read) return write_failure(reply, read.error());
  reply.write(read->reply);
  // Reached only after a successful read, so failed reads leave no usage record here.
  persist::record_read_usage(req, rec.consumerid, 0, rec.topic, read->bytes_read);
}

// Two paths differ from their handler names: /subscribeconsumer goes to tarvosubscribe and
// /unsubscribeconsumer to tarvounsubscribe. The steps are given the handler name, not the path.
void register_group_routes() {
  http::bind_route("/subscribeconsumer", tarvosubscribe);
  http::bind_route("/unsubscribeconsumer", tarvounsubscribe);
  http::bind_route("/modifyconsumerdetails", modifyconsumerdetails);
  http::bind_route("/batchconsumeractivate", batchconsumeractivate);
  http::bind_route("/createconsumergroup", createconsumergroup);
  http::bind_route("/activategroup", activategroup);
  http::bind_route("/deactivategroup", deactivategroup);
  http::bind_route("/consumergroupconsumefromtopic", consumergroupconsumefromtopic);
}

}  // namespace tarvo::admin
