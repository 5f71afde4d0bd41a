/*
 * Gathers the route registration of the administration areas behind one call, and holds the shared
 * handler body that turns a form with an id list into one batch activation.
 */
#include "admin/endpoints.hpp"

#include "admin/replies.hpp"

namespace tarvo::admin {

// One line per area.
void register_admin_routes() {
  register_topic_routes();
  register_jointopic_routes();
  register_streamwriter_routes();
  register_group_routes();
}

// The activate callback returns nothing, so the client gets the same answer whichever ids it
// skipped.
void batch_activate(std::string_view handler, std::string_view admin_action,
                    void (*activate)(const std::string& cids), const http::Request& req,
                    http::Reply& reply) {
  KafkaDeleteTopic rec;
  http::RequestSteps steps =
      http::admin_steps(handler, admin_action, http::RequestSteps::Busy::ByRoute);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) { b.text("cids", rec.cids).text("tarvotoken", rec.token); },
          rec.token, rec.enabletls))
    return;
  activate(rec.cids);
  reply.write(replies::kBatchActivated);
}

}  // namespace tarvo::admin
