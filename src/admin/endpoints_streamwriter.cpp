// Handler of /writestreamtobrokers.
#include <string>

#include "admin/endpoints.hpp"
#include "admin/replies.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "core/logline.hpp"
#include "http/reply.hpp"

namespace tarvo::admin {

// The request's form (with its passwords) is never logged, only what the
// checks say about it.
void writestreamtobrokers(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  // Each cluster names its own security switch; the form has no enabletls.
  streamwriter::WriteStreamRequest rec;
  // The busy mode is passed outright as Always here, where the topic routes either leave it at its
  // default or pass ByRoute.
  http::RequestSteps steps = http::admin_steps("writestreamtobrokers", replies::kCopyTopicsAction,
                                               http::RequestSteps::Busy::Always);
  // A false result ends the handler without a word of its own, so whatever the client gets in that
  // case has to come from the steps. rec.token is still empty when this call is made; the binder
  // fills it while the steps run.
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // Binds straight into rec by reference, so the fields have their values only once the
            // steps have run the binder.
            b.text("tarvotoken", rec.token)
                .text("enabletlsfrom", rec.enabletlsfrom)
                .text("enabletlsto", rec.enabletlsto)
                .text("replicationfactorfrom", rec.replicationfactorfrom)
                .text("replicationfactorto", rec.replicationfactorto)
                .text("compressionfrom", rec.compressionfrom)
                .text("compressionto", rec.compressionto)
                .text("saslfrom", rec.saslfrom)
                .text("saslto", rec.saslto)
                .integer("rollbackoffset", rec.rollbackoffset)
                .integer("maintainmessagepartition", rec.maintainmessagepartition)
                .text("partitions", rec.partitions)
                .integer("changepartitionperc", rec.changepartitionperc)
                .integer("changereplication", rec.changereplication)
                .text("filter", rec.filter)
                .text("servicenamefrom", rec.servicenamefrom)
                .text("servicenameto", rec.servicenameto)
                .text("brokerlistfrom", rec.brokerlistfrom)
                .text("brokerlistto", rec.brokerlistto)
                .text("topiclist", rec.topiclist)
                .text("brokercloudusernamepassfrom", rec.brokercloudusernamepassfrom)
                .text("brokercloudusernamepassto", rec.brokercloudusernamepassto);
          },
          rec.token, http::kNoEnabletls))
    return;
  // Drops whatever the form gave for changereplication: a request that sends 1 still reaches the
  // copy with 0. It has to stand after the steps, because binding the form would put the request's
  // value back.
  rec.changereplication = 0;
  // Only a failure is written from here; on success the handler adds nothing to the reply.
  if (auto done = streamwriter::writestreamtobrokers(rec); !done)
    http::write_error(reply, done.error().message);
}

// The unqualified name below is the handler of this namespace, not
// streamwriter::writestreamtobrokers, which the handler calls.
void register_streamwriter_routes() {
  http::bind_route("/writestreamtobrokers", writestreamtobrokers);
}

}  // namespace tarvo::admin
