/*
 * Turns one model and one input row into an engine request, and the engine's JSON reply into a
 * prediction record. The call is checked, sent, and its answer tested for transport, read and
 * status failures before the body is used. The compacted reply is then reopened and the request's
 * own members are appended. An in-process call gets the record and its numeric value back for
 * combining; other calls produce the record to Kafka and return it with its position. Failures
 * come back as an outcome with an empty result, not as an exception raised here.
 */
#include "prediction/predictsend.hpp"

#include <cmath>

#include "common/number_text.hpp"
#include "common/time_text.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/kolp/kolp.hpp"
#include "prediction/record_members.hpp"
#include "prediction/replies.hpp"
#include "training/kolptraining.hpp"

namespace tarvo::prediction {

namespace {

constexpr std::string_view kFn = "tarvohyperpredictsend";
constexpr std::int64_t kDefaultMaxQueryBytes = 20000;

// Read anew at each use. A setting that is not a whole number, or is 0 or negative, gives the
// default, so "5000" yields 5000 and "-5" yields 20000.
std::int64_t max_query_bytes() {
  const std::string v = core::setting("MAXURLQUERYSTRINGBYTESNUM");
  const auto n = common::parse_whole(v);
  return n && *n > 0 ? *n : kDefaultMaxQueryBytes;
}

}  // namespace

std::optional<double> reply_hyperprediction(std::string_view reply) {
  const auto doc = json::parse(reply);
  if (!doc) return std::nullopt;
  // These zeros are real values, unlike nullopt: a readable reply without a prediction counts as 0
  // when a row is combined, while nullopt makes an in-process call fail. A member that is neither
  // number nor string, such as null, also ends as 0.
  if (!doc->is_object()) return 0;
  const auto it = doc->find("Hyperprediction");
  if (it == doc->end()) return 0;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    value = common::parse_float64(it->get<std::string>()).value_or(0);
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

PredictionRecord prediction_record(std::string text) {
  // Read before the return statement, because the braced list there moves text out first and a
  // later read would see a moved-from string.
  const double value = reply_hyperprediction(text).value_or(0);
  return {.text = std::move(text), .hyperprediction = value};
}

// Inputsstream is not copied: a call carries one row, which the caller puts into inputdata.
void set_model(PredictSend& call, const Inputstruct& m) {
  call.algokey = m.Algokey;
  call.fieldnames = m.Fieldnames;
  call.depvar = m.Depvar;
  call.fullpathtomodels = m.Fullpathtomodels;
  call.mainalgo = m.Mainalgo;
  call.islogistic = m.Islogistic;
  call.identifier = m.Identifier;
  call.minmax = m.Minmax;
  call.mlname = m.MachineLearningAlgorithm;
  call.pest = m.ParameterEstimates;
  call.hasconst = m.HasConstantTerm;
  call.transformtype = m.Transformtype;
}

// Consumer and producer ids, the dependent variable and the broker address are not sent to the
// engine; they only join the record after the reply. The map orders the keys alphabetically,
// whatever the order written here.
std::map<std::string, std::string> prediction_query(const PredictSend& c) {
  return {{"algokey", c.algokey},
          {"mainalgo", c.mainalgo},
          {"islogistic", c.islogistic},
          {"inputdata", c.inputdata},
          {"usedeploy", std::to_string(c.usedeploy)},
          {"fieldnames", c.fieldnames},
          {"topicid", std::to_string(c.topicid)},
          {"fullpathtomodels", c.fullpathtomodels},
          {"identifier", c.identifier},
          {"produceto", c.produceto},
          {"kafkacluster", c.kafkacluster},
          {"minmax", c.minmax},
          {"mlname", c.mlname},
          {"pest", c.pest},
          {"hasconst", c.hasconst},
          {"transformtype", c.transformtype}};
}

// run_prediction_process runs this from several tasks at once, so whatever belongs to one call
// must stay in locals.
PredictOutcome tarvohyperpredictsend(const PredictSend& c) {
  const std::string fn(kFn);
  const auto base = outbound::kolp::base_url(c.kolphost, c.kolpport);
  if (!base) {
    core::log_error(fn + ": " + replies::logged_error_object(base.error()));
    detail::ship_only(core::LogLevel::Error, fn + ": sending data for predictions:" + base.error());
    return {.result = {}, .error = base.error()};
  }
  outbound::kolp::KolpCall call;
  call.kolphost = c.kolphost;
  call.kolpport = c.kolpport;
  call.path = outbound::kolp::KolpPath::hyperpredict;
  call.timeout = c.timeout;
  call.query = prediction_query(c);
  if (c.inprocess == 1) {
    const std::int64_t limit = max_query_bytes();
    // The limit itself is allowed: with the default, an identifier of 20000 bytes goes on and one
    // of 20001 stops here.
    if (static_cast<std::int64_t>(c.identifier.size()) > limit) {
      core::log_error(fn + " Query string too big Length=" + std::to_string(c.identifier.size()) +
                          ".  Max is " + std::to_string(limit) + " bytes",
                      core::LogGate::None, core::Ship::Stream);
      // Neither a result nor an error: the in-process caller leaves the slot empty and drops it,
      // so the row is combined from the other models and the reply shows nothing.
      return {};
    }
  }
  core::log_info(fn + " CALLING KOLP - " + outbound::kolp::call_url(*base, call),
                 core::LogGate::None);
  const auto answer = outbound::kolp::call_kolp(call);
  const auto failed = [&](const std::string& text) {
    core::log_error(fn + " Error=" + text + " - " + replies::logged_error_object(text));
    detail::ship_only(core::LogLevel::Error, fn + " Error=" + text);
    training::CloseHttpClient();
    return PredictOutcome{.result = {}, .error = text};
  };
  if (!answer) return failed(answer.error().text);
  // Tested before the status, so an answer whose body could not be read is reported by its read
  // error even when the status is a success.
  if (!answer->read_error.empty()) return failed(answer->read_error);
  if (!answer->success()) {
    // Whatever its body says, a non-2xx answer is no prediction.
    const std::string text = "KOLP status " + std::to_string(answer->status);
    core::log_error(fn + " " + text, core::LogGate::None, core::Ship::Stream);
    training::CloseHttpClient();
    return {.result = {}, .error = text};
  }
  // Each path past the engine call closes the client once: the failure paths do it before
  // returning, the others here.
  training::CloseHttpClient();
  // Drawn once and used twice, as the record's "kafkakey" member and as the message key of the
  // send; a second draw would break their match.
  const std::string key = core::GenerateRandomStringConsumer(30);
  if (c.enabletls == 1) core::log_info(fn + " SSL/TLS enabled");
  std::string compacted;
  // A body that cannot be compacted is only a warning at this point. It leaves compacted empty,
  // which the next check turns into the kNoPredictionResults error, as it does for a valid array
  // such as [1,2].
  if (auto packed = json::compact(answer->body)) {
    compacted = std::move(*packed);
  } else {
    core::log_warn(fn + " Cannot compact buffer");
  }
  // Only an object can take the record's members.
  if (compacted.empty() || compacted.front() != '{') {
    core::log_error(fn + ": " + std::string(replies::kNoPredictionResults), core::LogGate::None,
                    core::Ship::Stream);
    return {.result = {}, .error = std::string(replies::kNoPredictionResults)};
  }
  // Read once here: the members added below never name "Hyperprediction",
  // so the record's value is the reply's.
  double value = 0;
  // Only in-process records are compared and averaged by value, so only they are refused for a
  // value that is not finite. A produced record passes on whatever the engine wrote.
  if (c.inprocess != 0) {
    const auto read = reply_hyperprediction(compacted);
    if (!read) {
      const std::string text(replies::kNotFinitePrediction);
      core::log_error(fn + ": " + text, core::LogGate::None, core::Ship::Stream);
      return {.result = {}, .error = text};
    }
    value = *read;
  }
  // Tells the first added member whether anything stands before it. After {"a":1} it needs a
  // comma; after {} a comma would break the JSON. The later members follow "Unixtime" and need no
  // flag.
  bool empty_reply = false;
  std::string record = detail::open_object(compacted, empty_reply);
  detail::add_number(record, "Unixtime", common::unix_nanos_now(), empty_reply);
  detail::add_text(record, "ConsumeridKOLP", c.consumerid);
  detail::add_text(record, "Producerid", c.producerid);
  detail::add_text(record, "KOLPHOST", c.kolphost);
  detail::add_number(record, "KOLPPORT", c.kolpport);
  detail::add_text(record, "Consumefrom", c.consumefrom);
  detail::add_text(record, "Brokerhost", c.brokerhost);
  detail::add_number(record, "Brokerport", c.brokerport);
  detail::add_text(record, "kafkakey", key);
  detail::add_text(record, "DependentVariable", c.depvar);
  record += '}';
  if (c.inprocess != 0) {
    core::log_info(fn + " SUCCESS RECEIVED KOLP RESPONSE");
    return {.result = std::move(record), .hyperprediction = value, .error = std::nullopt};
  }
  // The message is sent without "Partition" and "Offset", which exist only once the send has
  // succeeded. They appear in the returned text alone.
  const auto sent = kafka::Startproducerfast(
      kafka::request_producer(kafka::tls_choice(c.enabletls)), c.produceto, record, key);
  if (sent.failed()) {
    // "-1" positions mean nothing was delivered: a failure, never a success.
    const std::string text = sent.error.empty() ? std::string(replies::kNoProducer) : sent.error;
    detail::ship_only(core::LogLevel::Error, fn + ": " + text);
    return {.result = {}, .error = "Cannot write to Topic=" + c.produceto + ": " + text};
  }
  core::log_info(fn + " SUCCESS RECEIVED KOLP RESPONSE");
  // Reopens the closed record to add the position. Both values are texts written without quotes,
  // so "0" and "42" end the record with "Partition":0,"Offset":42 as JSON numbers.
  record.pop_back();
  record += ",\"Partition\":" + sent.partition + ",\"Offset\":" + sent.offset + "}";
  return {.result = std::move(record), .error = std::nullopt};
}

}  // namespace tarvo::prediction
