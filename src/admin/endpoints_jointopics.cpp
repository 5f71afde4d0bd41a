// Handlers of the join-topic routes.
#include <string>

#include "admin/endpoints.hpp"
#include "admin/jointopics.hpp"
#include "admin/replies.hpp"
#include "core/logline.hpp"
#include "http/reply.hpp"
#include "persist/endpoints.hpp"

namespace tarvo::admin {

// Works in stages that each end the request on failure: form and token, TLS guard, join check,
// then creation. The result of the join check is handed on to create_join_topic, so the check
// cannot be dropped or moved after it.
void createjointopicstreams(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaCreateJoinStream rec;
  // The TLS guard comes after the checks, with its line shipped.
  http::RequestSteps steps =
      http::admin_steps("createjointopicstreams", replies::kCreateTopicsAction);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("topicname", rec.topicname)
                .text("topicstojoin", rec.topicsjoin)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .text("contactname", rec.contactname)
                .text("contactemail", rec.contactemail)
                .text("description", rec.description)
                .text("location", rec.location)
                .integer("replicationfactor", rec.replicationfactor)
                .integer("numpartitions", rec.numpartitions)
                .integer("enabletls", rec.enabletls)
                .integer("topicid", rec.topicid);
          },
          rec.token, rec.enabletls))
    return;
  // The guard is given the reply, and on false the handler returns without writing anything
  // itself. It needs the bound enabletls value, so it cannot run before the form is read.
  if (!http::tls_guard("createjointopicstreams", rec.enabletls, reply, true)) return;
  const auto joined = check_join_request(rec);
  if (!joined) return http::write_error(reply, joined.error().message);
  // Marked only once the join request has passed its check; a refused one returns above without
  // the mark.
  http::mark_busy(req);
  const auto created = create_join_topic(rec, *joined);
  if (!created) return http::write_error(reply, created.error().message);
  reply.write(*created);
}

// Sends a joined snapshot of several streams to one topic and answers with the partition. The
// steps carry no administrator action, and the busy mark is left to the handler.
void producetotopicstream(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaProduceJoined rec;
  http::RequestSteps steps{.handler = "producetotopicstream"};
  steps.busy = http::RequestSteps::Busy::ByHandler;
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("topicname", rec.topicname)
                .text("tarvotoken", rec.tarvotoken)
                .text("producerid", rec.producerid)
                .integer("offset", rec.offset)
                .integer("maxrows", rec.maxrows)
                .integer("enabletls", rec.enabletls)
                .integer("delay", rec.delay)
                .integer("partition", rec.partition)
                .integer("topicid", rec.topicid)
                .text("mainstreamtopic", rec.mainstreamtopic)
                .text("streamstojoin", rec.streamstojoin);
          },
          rec.tarvotoken, rec.enabletls))
    return;
  // The producer is chosen by the request's own TLS setting. The busy mark goes in as a callback,
  // so send_joined_snapshot decides when the work counts as started.
  const auto sent =
      send_joined_snapshot(rec, kafka::request_producer(kafka::tls_choice(rec.enabletls)),
                           [&] { http::mark_busy(req); });
  // An error here ends the request before usage is recorded. A failed delivery is not such an
  // error: it still yields a value and goes on to the lines below.
  if (!sent) return http::write_error(reply, sent.error().message);
  // Counted after a failed send too: the copy is then the message itself.
  persist::record_write_usage(req, sent->topic, "na", -1, "na",
                              static_cast<std::int64_t>(sent->delivery_copy_bytes));
  // The partition is text and is inserted without quotes, so it must already be a valid JSON
  // value: "3" gives {"Partition":3}.
  reply.write("{\"Partition\":" + sent->partition + "}");
}

// Called from register_admin_routes; a handler added to this area stays unreachable until it is
// bound here.
void register_jointopic_routes() {
  http::bind_route("/createjointopicstreams", createjointopicstreams);
  http::bind_route("/producetotopicstream", producetotopicstream);
}

}  // namespace tarvo::admin
