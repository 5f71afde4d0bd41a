/*
 * Two request handlers that pass work to algorithm servers. Both first run the shared request
 * steps, which fill a local record from the form, and leave at once when those steps return false.
 * The optimisation handler then builds its query, lets the fail-over walk build the Kafka record
 * through a callback, sends it and replies; the list handler makes one call and relays the result.
 * Failures of the algorithm servers reach the client through one helper.
 */
#include "server/endpoints.hpp"

#include <chrono>
#include <ctime>

#include "common/time_text.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/outbound_http.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/usage_records.hpp"
#include "server/replies.hpp"

namespace tarvo::server {

namespace {

// Its length is fixed, so the masked query shows neither the token nor how long it is.
constexpr std::string_view kMask = "********************";

// Writes an algorithm-server failure the client is told about.
void write_zunda_error(http::Reply& reply, outbound::ZundaError error) {
  // An error with an empty text writes nothing to the reply.
  if (auto text = outbound::zunda_error_text(error); !text.empty()) http::write_error(reply, text);
}

}  // namespace

// Appends the fields in a fixed order after a constant first parameter. With ismin 1 and algo1 "x"
// the result begins hyperoptimize=1&ismin=1&algo1=x.
std::string zunda_optimize_query(const Tarvozundaoptimize& r, bool mask_token) {
  std::string q = "hyperoptimize=1";
  // Values are escaped so that an "&" or "=" inside one cannot start another parameter; the keys
  // are literals and go in as they are.
  auto text = [&](const char* k, const std::string& v) {
    q += std::string("&") + k + "=" + outbound::query_escape(v);
  };
  // Digits and a possible minus sign need no escaping.
  auto num = [&](const char* k, std::int64_t v) {
    q += std::string("&") + k + "=" + std::to_string(v);
  };
  num("ismin", r.ismin);
  text("algo1", r.algo1);
  text("algo2", r.algo2);
  text("algo3", r.algo3);
  text("perc", r.perc);
  text("a1cons", r.a1cons);
  text("a2cons", r.a2cons);
  text("a3cons", r.a3cons);
  num("rowlen", r.rowlen);
  num("step", r.step);
  text("objeq", r.objeq);
  num("forceupdate", r.forceupdate);
  text("blimits", r.blimits);
  // The token is added by hand because the mask must go in unescaped, while the real token is
  // escaped like the other texts.
  q += "&zundatoken=";
  q += mask_token ? std::string(kMask) : outbound::query_escape(r.zundatoken);
  return q;
}

void tarvozundaoptimize(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  Tarvozundaoptimize rec;
  http::RequestSteps steps{.handler = "tarvozundaoptimize",
                           .access = http::Access::AdminOnly,
                           .admin_action = kProduceToTopicAction};
  steps.busy = http::RequestSteps::Busy::ByHandler;  // after the producer id check
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("topic", rec.topic)
                .text("tarvotoken", rec.tarvotoken)
                .text("zundatoken", rec.zundatoken)
                .text("producerid", rec.producerid)
                .integer("ismin", rec.ismin)
                .text("algo1", rec.algo1)
                .text("algo2", rec.algo2)
                .text("algo3", rec.algo3)
                .text("perc", rec.perc)
                .text("a1cons", rec.a1cons)
                .text("a2cons", rec.a2cons)
                .text("a3cons", rec.a3cons)
                .integer("forceupdate", rec.forceupdate)
                .text("blimits", rec.blimits)
                .integer("step", rec.step)
                .integer("rowlen", rec.rowlen)
                .text("microservice", rec.microservice)
                .text("objeq", rec.objeq)
                .integer("enabletls", rec.enabletls)
                .integer("delay", rec.delay);
          },
          rec.tarvotoken, rec.enabletls))
    return;
  // Checked before the busy mark and before a server is asked, so a refused request causes no
  // outside work.
  if (rec.producerid.empty()) {
    http::write_error_line(reply, kMissingProducerId);
    core::log_error("tarvozundaoptimize producer - ERROR: Missing producerid");
    return;
  }
  // Both texts come from the same function, so they differ in the token value alone.
  const std::string query = zunda_optimize_query(rec, false);
  const std::string masked = zunda_optimize_query(rec, true);
  http::mark_busy(req);

  // The record is built when an answer arrives; an answer that does not make
  // one JSON object counts as unreadable and the next server is tried.
  const std::string key = core::GenerateRandomStringConsumer(core::kIdLength);
  // Filled by the callback below and read after the walk, so it is declared outside both.
  std::string record;
  outbound::ZundaWalk walk;
  walk.log_name = "tarvozundaoptimize";
  walk.connect_error_line = "Cannot connect to ZUNDA server.  TARVO trying backup server.";
  walk.read_error_line = "Cannot read response from ZUNDA server.  Check the ZUNDA server.";
  walk.acceptable = [&](const std::string& body) {
    // Read once, so Createdon and Unixtime name the same instant.
    const auto now = std::chrono::system_clock::now();
    // Starts with a comma because these members follow the ones the server sent. The key was made
    // before the walk, so kafkakey equals the message key of the send whichever server answers.
    const std::string members = ",\"ProducerId\":" + core::quoted_record_text(rec.producerid) +
                                ",\"Createdon\":" + json::quote_text(common::timestamp_text(now)) +
                                ",\"Unixtime\":" + std::to_string(common::unix_nanos(now)) +
                                ",\"kafkakey\":" + json::quote_text(key);
    auto built = outbound::extend_zunda_reply(body, 9, members);
    // Valid JSON is not enough: an array would pass that test too, but the reply adds members to
    // an object.
    if (!built || built->front() != '{' || !json::is_valid(*built)) return false;
    // Stored after the checks, so a rejected answer never reaches the record.
    record = std::move(*built);
    return true;
  };
  auto answer = outbound::zunda_failover(
      query, masked, [&](outbound::ZundaError e) { write_zunda_error(reply, e); }, walk);
  // Without an accepted answer nothing is sent to Kafka and no usage is recorded.
  if (!answer) {
    core::log_error(
        "tarvozundaoptimize Cannot read response from ZUNDA server.  Check the ZUNDA server.");
    write_zunda_error(reply, answer.error());
    return;
  }
  core::log_info("tarvozundaoptimize Writing to Kafka");
  if (rec.enabletls == 1) core::log_info("tarvozundaoptimize SSL/TLS enabled");
  // The record is a finished JSON text: its inserted producer id was cleaned
  // above; the server's JSON goes as received (cleaning would strip the
  // backslashes of its escapes).
  kafka::SendResult sent = kafka::Startproducerfast(
      kafka::request_producer(kafka::tls_choice(rec.enabletls)), rec.topic, record, key);
  // A send error is logged and does not end the request: the record still goes back to the client.
  if (!sent.error.empty()) core::log_error("tarvozundaoptimize: " + sent.error);
  // Drops the closing brace to add two members, then closes again: {"a":1} with partition 0 and
  // offset 42 becomes {"a":1,"Partition":0,"Offset":42}. Both values are texts put in without
  // quotes.
  std::string out = record.substr(0, record.size() - 1);
  out += ",\"Partition\":" + sent.partition + ",\"Offset\":" + sent.offset + "}";
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug, "TARVODEBUG=" + core::tarvodebug());
    core::log_plain(out, core::LogGate::Debug);
  }
  reply.write(out);
  // The size counted is that of the whole reply, including the partition and offset that the Kafka
  // record lacks.
  persist::record_zunda_write(rec.topic, answer->server, out.size(), http::ReadUserIP(req));
}

void getzundaalgos(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  Zundaalgos rec;
  http::RequestSteps steps{.handler = "getzundaalgos"};
  // This form has no enabletls field, which is also why kNoEnabletls is passed below.
  steps.tls_guard = false;
  steps.busy = http::RequestSteps::Busy::ByHandler;  // before the form is bound
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            // Placed in the binding callback so that it runs ahead of the first field.
            http::mark_busy(req);
            b.text("zundaalgoserver", rec.zundaalgoserver)
                .integer("zundaport", rec.zundaport)
                .text("tarvotoken", rec.tarvotoken)
                .text("zundamicroservice", rec.zundamicroservice)
                .text("zundatoken", rec.zundatoken);
          },
          rec.tarvotoken, http::kNoEnabletls))
    return;
  // Server and port are joined into one address, such as host:5500 for "host" and 5500.
  auto list = outbound::zunda_list(rec.zundaalgoserver + ":" + std::to_string(rec.zundaport),
                                   rec.zundamicroservice, rec.zundatoken);
  if (!list) {
    write_zunda_error(reply, list.error());
    core::log_warn("getzundaalgos Cannot get algorithms from ZUNDA");
    return;
  }
  reply.write(*list);
}

void register_server_routes() {
  http::bind_route("/tarvozundaoptimize", server::tarvozundaoptimize);
  // The unqualified name is found through the http types among the handler's parameters.
  bind_route("/getzundaalgos", server::getzundaalgos);
}

}  // namespace tarvo::server
