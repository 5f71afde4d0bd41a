// Handlers of the topic administration routes.
#include <expected>
#include <functional>
#include <string>

#include "admin/endpoints.hpp"
#include "admin/replies.hpp"
#include "admin/topics.hpp"
#include "core/logline.hpp"
#include "http/reply.hpp"
#include "json/json.hpp"

namespace tarvo::admin {

namespace {

using core::LogGate;

using Busy = http::RequestSteps::Busy;

// The cluster keys of /deletetopics and /listtopics, in their order.
void bind_cluster(http::FormBinder& b, KafkaDeleteTopic& rec) {
  // Shared so that both routes read the same three keys into the same record; each caller binds
  // its token, and its topic if it has one, before calling this.
  b.integer("enabletls", rec.enabletls)
      .text("brokerhost", rec.brokerhost)
      .integer("brokerport", rec.brokerport);
}

// Turns one entry into a JSON object. The meaning of entry.text follows the kind: for Registered
// it is the producer id, for Refused the error message. Topic "a" registered with text "p1" gives
// {"Topic":"a","ProducerId":"p1"}.
std::string render_entry(const TopicEntry& entry) {
  switch (entry.kind) {
    case TopicEntry::Kind::Registered:
      return "{\"Topic\":" + json::quote_text(entry.topic) +
             ",\"ProducerId\":" + json::quote_text(entry.text) + "}";
    // The whole sentence is built first and quoted once, so special characters in the topic name
    // are escaped along with it. Topic "a" gives {"Topic":"Topic a deleted if it existed"}.
    case TopicEntry::Kind::Deleted:
      return "{\"Topic\":" + json::quote_text("Topic " + entry.topic + " deleted if it existed") +
             "}";
    case TopicEntry::Kind::Refused:
      return http::error_object_text(entry.text);
    // Leaves the switch for the common return below, which also gives a value outside the
    // enumerators a defined result.
    case TopicEntry::Kind::RegistryLocked:
      break;
  }
  return std::string(replies::kDatabaseLocked);
}

// Builds a JSON array in the order of the entries. The comma goes in front of each entry but the
// first, so there is no trailing one, and an empty list gives "[]".
std::string render_entries(const TopicEntries& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); i++) {
    if (i != 0) out += ',';
    out += render_entry(entries[i]);
  }
  out += ']';
  return out;
}

// The comma-list road shows its whole answer at TARVODEBUG 1 and 2.
void dump_listed_reply(const std::string& text) {
  // The level is compared as text, and other values dump nothing here.
  const std::string level = core::tarvodebug();
  if (level == "1" || level == "2") core::log_debug_dump("createtopicsfast", text, LogGate::Debug);
}

// The render overloads are the part of write_outcome that differs by result type; a new result
// type needs an overload of its own.
std::string render(const TopicEntries& entries) {
  return render_entries(entries);
}

// A refused partition does not replace the answer: its error object is put in front and the answer
// follows directly. Without a refusal the answer goes out alone. The topic name comes from the
// request, which is why this overload needs it as context.
std::string render(const ModifyOutcome& outcome, const KafkaModifyTopic& request) {
  std::string out;
  if (outcome.partition_refused)
    out = http::error_object_text(std::string(replies::kPartitionNotUpdated) + request.topic);
  return out + outcome.answer;
}

// For results that are already reply text. It must be declared before write_outcome:
// argument-dependent lookup for a std::string searches only namespace std, so a later declaration
// would not be found.
std::string render(const std::string& text) {
  return text;
}

// Writes a result through the render overload that fits its type, with the context arguments
// passed along. A failure marked answered writes nothing here, because a second message would be
// added to a reply that has already been given; other failures send their message.
template <typename T, typename... Context>
void write_outcome(http::Reply& reply, const std::expected<T, TopicFailure>& out,
                   const Context&... context) {
  if (out)
    reply.write(render(*out, context...));
  else if (!out.error().answered)
    http::write_error(reply, out.error().message);
}

// Common body of the activate and deactivate routes; active selects the step name, the action word
// and the direction of the switch. The form's enabletls is not bound here, so rec.enabletls keeps
// the value KafkaDeleteTopic starts with.
void switch_handler(bool active, const http::Request& req, http::Reply& reply) {
  KafkaDeleteTopic rec;
  http::RequestSteps steps =
      http::admin_steps(active ? "activatetopics" : "deactivatetopics",
                        active ? replies::kActivateTopicAction : replies::kDeactivateTopicAction);
  steps.info = http::RequestSteps::Info::AfterForm;
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // The busy mark depends on b.ok(), so a form that does not bind leaves the request
            // unmarked.
            b.text("topic", rec.topic).text("tarvotoken", rec.token);
            if (b.ok()) http::mark_busy(req);  // before the token is looked at
          },
          rec.token, rec.enabletls))
    return;
  // A successful switch adds nothing to the reply here; only the failure message is written.
  if (auto done = switch_topic(rec.topic, active); !done)
    http::write_error(reply, done.error().message);
}

}  // namespace

// Creates topics on one of two roads, chosen by whether zundaalgoserver is given. The steps, the
// TLS guard and the busy mark come before the creation, and each refusal on the way ends the
// request.
void createtopics(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaCreateTopic rec;
  http::RequestSteps steps = http::admin_steps("createtopics", replies::kCreateTopicsAction);
  // Captures rec by reference because the form is not bound yet when the check is set up. It
  // writes its own error before returning false, so nobody else has to know the reason.
  steps.check = [&](http::Reply& r) {
    if (auto ok = check_topic_details(rec); !ok) {
      http::write_error(r, ok.error().message);
      return false;
    }
    return true;
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token)
                .text("zundaalgoserver", rec.zundaalgoserver)
                .integer("zundaport", rec.zundaport)
                .text("zundamicroservice", rec.zundamicroservice)
                .text("zundatoken", rec.zundatoken)
                .text("topic", rec.topic)
                .text("zundaalgokey", rec.zundaalgokey)
                .integer("replicationfactor", rec.replicationfactor)
                .integer("numpartitions", rec.numpartitions)
                .text("companyname", rec.companyname)
                .text("contactname", rec.contactname)
                .text("contactemail", rec.contactemail)
                .text("description", rec.description)
                .text("location", rec.location)
                .text("dependentvariable", rec.dependentvariable)
                .text("independentvariables", rec.independentvariables)
                .integer("enabletls", rec.enabletls);
          },
          rec.token, rec.enabletls))
    return;
  // The guard gets the reply and the handler returns without writing, so a refusal's text is the
  // guard's to give.
  if (!http::tls_guard("Createtopics", rec.enabletls, reply)) return;
  // Marked only once the steps and the TLS guard have passed, unlike the switch and list routes,
  // which mark while the form is being bound.
  http::mark_busy(req);
  core::log_info("Createtopics - Token Good");
  // The callback writes a Zunda error into the reply at the moment it is reported. The answered
  // flag of the failure is what keeps write_outcome from writing over it.
  auto created = create_topics(rec, [&](outbound::ZundaError e) {
    http::write_error(reply, outbound::zunda_error_text(e));
  });
  // An empty zundaalgoserver means the comma-list road, whose text is rendered once and used for
  // both the debug dump and the reply. Failures of either road, and successes of the other one, go
  // to write_outcome, which makes no dump.
  if (created && rec.zundaalgoserver.empty()) {
    const std::string text = render_entries(*created);
    dump_listed_reply(text);
    reply.write(text);
    return;
  }
  write_outcome(reply, created);
}

void activatetopics(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  switch_handler(true, req, reply);
}

void deactivatetopics(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  switch_handler(false, req, reply);
}

// Hands the work to batch_activate, with activate_topics as the operation to run. The CORS headers
// are set before anything can write a reply, so refusals carry them too.
void batchproduceractivate(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  http::setCors(reply);
  batch_activate("batchproduceractivate", replies::kActivateTopicsAction, activate_topics, req,
                 reply);
}

void modifytopicdetails(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaModifyTopic rec;
  http::RequestSteps steps =
      http::admin_steps("modifytopicdetails", replies::kModifyTopicsAction, Busy::ByRoute);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("topic", rec.topic)
                .text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("tarvotoken", rec.token)
                .text("companyname", rec.companyname)
                .text("contactname", rec.contactname)
                .text("contactemail", rec.contactemail)
                .text("description", rec.description)
                .text("location", rec.location)
                .integer("isgroup", rec.isgroup)
                .integer("partition", rec.partition)
                .integer("enabletls", rec.enabletls);
            // Logged while the form is being bound, and only if the binding has succeeded so far.
            if (b.ok()) core::log_info("modifytopicdetails Checking Token");
          },
          rec.token, rec.enabletls))
    return;
  // The request goes along as context, since render names its topic when the partition was
  // refused.
  write_outcome(reply, modify_topic(rec), rec);
}

// Reads the form itself instead of using run_request_steps, so that it can look at the topic
// before the remaining steps see the token.
void deletetopics(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  http::setCors(reply);
  KafkaDeleteTopic rec;
  http::RequestSteps steps =
      http::admin_steps("deletetopics", replies::kDeleteListTopicsAction, Busy::ByRoute);
  // An empty topic is refused before the token is looked at.
  auto bind = [&](http::FormBinder& b) {
    // The same lambda serves the early look and the real steps, so both read the same keys into
    // rec; the second binding simply fills the fields again from the same form.
    b.text("topic", rec.topic).text("tarvotoken", rec.token);
    bind_cluster(b, rec);
  };
  http::Form form;
  if (!http::read_form(steps, req, reply, form)) return;
  {
    // A throwaway binder for the early look. If it fails, nothing is answered here: run_form_steps
    // binds the same form again and meets the same error.
    http::FormBinder peek(form);
    bind(peek);
    if (peek.ok() && rec.topic.empty()) {
      reply.write(replies::kTopicEmpty);
      core::log_error("deletetopics Topic cannot be empty");
      return;
    }
  }
  if (!http::run_form_steps(steps, req, form, reply, bind, rec.token, rec.enabletls)) return;
  write_outcome(reply, delete_topics(rec));
}

void listtopics(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  http::setCors(reply);
  KafkaDeleteTopic rec;
  http::RequestSteps steps = http::admin_steps("listtopics", replies::kDeleteListTopicsAction);
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("tarvotoken", rec.token);
            bind_cluster(b, rec);
            if (b.ok()) http::mark_busy(req);  // before the token is looked at
          },
          rec.token, rec.enabletls))
    return;
  write_outcome(reply, list_topics(rec));
}

// The comma-list road for callers that have no http::Reply: the text is returned instead of
// written. A failure gives an empty string, which differs from the "[]" of a call that succeeded
// with no entries.
std::string createtopicsfast(const std::vector<std::string>& brokers,
                             const std::vector<std::string>& topics,
                             const kafka::KafkaConfig& config, std::int64_t numpartitions,
                             std::int64_t replicationfactor, const KafkaCreateTopic& request) {
  const ListedTopics listed{.brokers = brokers,
                            .topics = topics,
                            .numpartitions = numpartitions,
                            .replicationfactor = replicationfactor};
  auto entries = create_listed_topics(listed, config, request);
  if (!entries) return "";
  std::string text = render_entries(*entries);
  dump_listed_reply(text);
  return text;
}

// The paths say activatetopic and deactivatetopic in the singular, while the handlers and their
// step names use the plural; clients depend on the paths, so the two must not be evened out by
// accident.
void register_topic_routes() {
  http::bind_route("/createtopics", createtopics);
  http::bind_route("/activatetopic", activatetopics);
  http::bind_route("/deactivatetopic", deactivatetopics);
  http::bind_route("/batchproduceractivate", batchproduceractivate);
  http::bind_route("/modifytopicdetails", modifytopicdetails);
  http::bind_route("/deletetopics", deletetopics);
  http::bind_route("/listtopics", listtopics);
}

}  // namespace tarvo::admin
