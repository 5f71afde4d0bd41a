/*
 * Serves the rule upload and the on-demand checks, and turns their results into reply text.
 * Registration binds the upload handler and, from one constant table, a route per check. A check
 * request first passes the administrator steps, then runs its check with dorealrun 0 and renders
 * the outcome. An upload follows a fixed order: parse the body, test that the document can be
 * written, check the token found in the body, and only then store.
 */
#include "alerts/endpoints.hpp"

#include <string>

#include "alerts/checks.hpp"
#include "alerts/replies.hpp"
#include "alerts/rules.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"

namespace tarvo::alerts {
namespace {

// The one place a check's outcome becomes reply text.
void render(const CheckOutcome& outcome, http::Reply& reply) {
  if (outcome) {
    switch (*outcome) {
      case CheckDone::check_email:
        reply.write(replies::kCheckEmail);
        return;
      case CheckDone::check_servicenow:
        reply.write(replies::kCheckServiceNow);
        return;
      case CheckDone::no_alerts:
        reply.write(replies::kNoAlertsFound);
        return;
    }
    // A value outside the three enumerators must stop here: going on would call error() on an
    // outcome that holds a value, which is undefined.
    return;
  }
  const CheckError& e = outcome.error();
  switch (e.kind) {
    case CheckErrorKind::rules_not_object:
      // This failure goes through write_error; the three below are written as plain text, a prefix
      // followed by the message of the first failure.
      http::write_error(reply, replies::kCannotParseJson);
      return;
    case CheckErrorKind::send_failed:
      reply.write(std::string(replies::kSendFailedPrefix) + e.message);
      return;
    case CheckErrorKind::post_failed:
      reply.write(std::string(replies::kPostFailedPrefix) + e.message);
      return;
    case CheckErrorKind::scan_failed:
      reply.write(std::string(replies::kFailedPrefix) + e.message);
      return;
  }
}

struct OnDemand {
  std::string_view path;
  std::string_view handler;
  CheckId check;
  std::string_view admin_action;
};

constexpr OnDemand kOnDemand[] = {
    {"/consendemail", "consendemail", CheckId::consumer_sendemail, replies::kDeactivateTopicAction},
    {"/conautodisable", "conautodisable", CheckId::consumer_autodisable,
     replies::kDeactivateTopicAction},
    {"/conservicenow", "conservicenow", CheckId::consumer_servicenow,
     replies::kDeactivateTopicAction},
    {"/conegress", "conegress", CheckId::consumer_egress, replies::kCheckAlertsAction},
    {"/prosendemail", "prosendemail", CheckId::producer_sendemail, replies::kDeactivateTopicAction},
    {"/proautodisable", "proautodisable", CheckId::producer_autodisable,
     replies::kDeactivateTopicAction},
    {"/proservicenow", "proservicenow", CheckId::producer_servicenow,
     replies::kDeactivateTopicAction},
    {"/proingress", "proingress", CheckId::producer_ingress, replies::kCheckAlertsAction},
};

void on_demand(const OnDemand& e, const http::Request& req, http::Reply& reply) {
  std::string token;
  // A check marks nothing busy.
  const http::RequestSteps steps = http::admin_steps(e.handler, e.admin_action);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("tarvotoken", token);
            if (b.ok()) core::log_info(std::string(e.handler) + " - Checking Token");
          },
          token, http::kNoEnabletls))
    return;
  render(run_check(e.check, 0), reply);
}

bool form_encoded(const http::Request& req) {
  return req.header("Content-Type").starts_with("application/x-www-form-urlencoded");
}

void tarvoalerts(const http::Request& req, http::Reply& reply) {
  std::string alertsjson, token;
  // The token of an upload is in its body: this handler checks it and
  // answers a refusal with nothing.
  http::RequestSteps steps{.handler = "tarvoalerts", .access = http::Access::ByHandler};
  steps.tls_guard = false;
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // Only a GET takes its fields from the form. For a POST token is still empty here,
            // because it is read from the JSON body further down.
            if (req.method == "GET") b.text("alertsjson", alertsjson).text("tarvotoken", token);
          },
          token, http::kNoEnabletls))
    return;
  if (req.method == "GET") {
    if (core::Checktarvotoken(token).empty()) {
      core::log_error("tarvoalerts Alerts Token Error", core::LogGate::None, core::Ship::Stream);
      return;
    }
    // The reply a caller may rely on stays, but nothing was stored.
    core::log_warn(
        "tarvoalerts Nothing stored: a GET stores no rules (POST the rule document as the body)");
    reply.write(replies::kAlertsAdded);
    return;
  }
  if (req.method != "POST") return;
  // A URL-encoded body was taken as the form: no JSON is left in it.
  auto upload = read_upload(form_encoded(req) ? std::string_view() : std::string_view(req.body));
  if (!upload) {
    // read_upload fails in two ways: a body that is no JSON object gets the fixed file-error text,
    // one that is too large gets the prefix and the byte counts of its message.
    if (upload.error().kind == UploadErrorKind::not_object) {
      core::log_error("tarvoalerts Cannot read JSON");
      reply.write(replies::kAlertsNotAddedFileError);
    } else {
      core::log_error("tarvoalerts Cannot read JSON - " + upload.error().message);
      reply.write(std::string(replies::kAlertsNotAddedPrefix) + upload.error().message);
    }
    return;
  }
  // The text is dropped here and built again in store_rules. This early call gives a document that
  // cannot be written its own message, where a store_rules failure gets the fixed file-error text.
  if (auto text = rule_file_text(upload->document); !text) {
    core::log_error("tarvoalerts Cannot marshal JSON - " + text.error().message);
    reply.write(std::string(replies::kAlertsNotAddedPrefix) + text.error().message);
    return;
  }
  const std::string role = core::Checktarvotoken(upload->token);
  if (role.empty()) {
    core::log_error("tarvoalerts Alerts Token Error");
    return;
  }
  // The role must be exactly "admin". Another role is logged and, like an empty one, gets no reply
  // text from this handler.
  if (role != "admin") {
    core::log_error("tarvoalerts Alerts Token Error: Invalid token only Admin token allowed.");
    return;
  }
  if (auto stored = store_rules(upload->document); !stored) {
    core::log_error("tarvoalerts Cannot write the rule files - " + stored.error().message);
    reply.write(replies::kAlertsNotAddedFileError);
    return;
  }
  // store_rules also succeeds when it had no file to write, so the lists are asked for again to
  // notice that case. It changes only the log; the reply is the same.
  if (!carries_list(upload->document, kConsumerRuleList) &&
      !carries_list(upload->document, kProducerRuleList)) {
    core::log_warn(
        "tarvoalerts Nothing stored: the document has no \"ConsumerAlerts\" and no "
        "\"ProducerAlerts\" list (a missing, null or \"\" list stores nothing)");
  }
  reply.write(replies::kAlertsAdded);
}

}  // namespace

void register_alerts_routes() {
  http::bind_route("/tarvoalerts", [](http::CounterStore&, const http::Request& req,
                                      http::Reply& reply) { tarvoalerts(req, reply); });
  // Each lambda keeps a reference to its table row, which stays valid after this function returns
  // because kOnDemand has static storage. Rows in a local container would leave the routes with
  // dangling references.
  for (const auto& e : kOnDemand)
    http::bind_route(e.path, [&e](http::CounterStore&, const http::Request& req,
                                  http::Reply& reply) { on_demand(e, req, reply); });
}

}  // namespace tarvo::alerts
