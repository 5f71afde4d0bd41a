/*
 * Carries one optimisation request from start to end: it settles the cluster, checks the consumer,
 * reads the algorithm-key record from the input topic, queries the engine and produces the
 * engine's reply with the request's Kafka details added. The cluster step comes first because it
 * may fill in the request's broker host and port, which the produced record reports. Each failing
 * step ends the run with an OptimizeFailure, so nothing is produced unless the engine answered
 * with success and a JSON object. An empty topic is reported as its own kind, apart from the other
 * failures.
 */
#include "prediction/optimize.hpp"

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/kolp/kolp.hpp"
#include "persist/topicactive.hpp"
#include "prediction/input_rows.hpp"
#include "prediction/model_details.hpp"
#include "prediction/record_members.hpp"
#include "prediction/replies.hpp"
#include "streams/window_reader.hpp"
#include "training/kolptraining.hpp"

namespace tarvo::prediction {

namespace {

constexpr std::string_view kFn = "tarvokolpoptimize";
// The read's window: the newest hundred messages of each partition.
constexpr int kWindow = 100;

std::string line(std::string_view text) {
  return std::string(kFn) + std::string(text);
}

// Does not log, so a caller using it directly writes its own log line first; stop_shipped does
// both.
std::unexpected<OptimizeFailure> stop(std::string text) {
  return std::unexpected(OptimizeFailure{OptimizeStop::failed, std::move(text)});
}

// An ERROR line "tarvokolpoptimize: <text>", shipped, and the text for the reply.
std::unexpected<OptimizeFailure> stop_shipped(std::string text) {
  core::log_error(line(": ") + text, core::LogGate::None, core::Ship::Stream);
  return stop(std::move(text));
}

}  // namespace

std::map<std::string, std::string> optimize_query(const training::KafkaCreateTrainingData& r,
                                                  const std::string& algokey,
                                                  const std::string& fullpathtomodels,
                                                  const std::string& identifier) {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  // The key, model folder and identifier come from the model's record, everything else from the
  // request. The map keeps its keys sorted, so the order of this list has no effect.
  return {{"a1constype", n(r.constrainttype)},
          {"algokey", algokey},
          {"constraints", r.constraints},
          {"epsilon", n(r.epsilon)},
          {"fullpathtomodels", fullpathtomodels},
          {"identifier", identifier},
          {"ismin", n(r.ismin)},
          {"stretchbounds", n(r.stretchbounds)},
          {"topicid", n(r.topicid)},
          {"usedeploy", n(r.usedeploy)}};
}

std::string optimization_record(const std::string& compacted,
                                const training::KafkaCreateTrainingData& r,
                                const std::string& key) {
  bool empty_reply = false;
  std::string record = detail::open_object(compacted, empty_reply);
  // The comma is needed only after existing members: {"a":1} continues as
  // {"a":1,"AdditionDetails":{ while {} becomes {"AdditionDetails":{ without one.
  record += empty_reply ? "\"AdditionDetails\":{" : ",\"AdditionDetails\":{";
  detail::add_text(record, "Consumerid", r.consumerid, true);
  detail::add_text(record, "Producerid", r.producerid);
  detail::add_text(record, "Consumefrom", r.consumefrom);
  detail::add_text(record, "Produceto", r.produceto);
  detail::add_text(record, "Brokerhost", r.brokerhost);
  detail::add_number(record, "Brokerport", r.brokerport);
  // The size is taken before this member is appended, so its position matters: moving it, or
  // adding a member above it, changes the reported number.
  detail::add_number(record, "BytesWritten", static_cast<std::int64_t>(record.size()));
  detail::add_text(record, "kafkakey", key);
  // The first brace closes "AdditionDetails", the second the reply object left open at the top.
  record += "}}";
  return record;
}

// Changes `r` when it names no broker host, so it has to run before the record is built. With a
// host given, "broker1" and 9092 simply make "broker1:9092" and `r` stays as it is.
std::string optimization_cluster(training::KafkaCreateTrainingData& r) {
  if (!r.brokerhost.empty()) return r.brokerhost + ":" + std::to_string(r.brokerport);
  const std::string bootstrap = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  // A setting of "broker1:9092" gives host "broker1" and port 9092. The returned cluster text is
  // the whole setting, not the parts stored in `r`.
  const auto parts = common::split(bootstrap, ':');
  r.brokerhost = parts.front();
  // Without a port in the setting the call goes on with port 0.
  r.brokerport = parts.size() > 1 ? common::parse_whole(parts[1]).value_or(0) : 0;
  return bootstrap;
}

std::expected<void, OptimizeFailure> run_optimization(training::KafkaCreateTrainingData& r) {
  const std::string cluster = optimization_cluster(r);
  // A request without a consumer id skips the activity check.
  if (!r.consumerid.empty() && persist::checkconsumeractive(r.consumerid, r.consumefrom) != 1) {
    return stop_shipped(std::string(replies::kConsumerNotWorking) + r.consumerid);
  }
  core::log_info(line(" Reading from Kafka cluster topic - ") + r.consumefrom);
  // Partition -1 stands for all partitions, so their number is asked of the cluster; a request
  // naming one partition counts as 1.
  const int partitions =
      r.partition == -1
          ? kafka::gettopicpartition(r.consumefrom, kafka::tls_choice(r.enabletls), cluster)
          : 1;
  const auto read = model_window(r, cluster, partitions, kWindow, kFn);
  // The failure text here is the topic's name, not an error message; the caller words the reply
  // from it.
  if (read.reads.empty()) {
    core::log_info(line(": ") + replies::topic_empty_object(r.consumefrom));
    return std::unexpected(OptimizeFailure{OptimizeStop::topic_empty, r.consumefrom});
  }
  core::log_info(line(" Success reading message(s) from: ") + r.consumefrom + " - " +
                 std::to_string(read.reads.size()) + " bytes read");
  const auto [error, d] = tarvokolpgetalgokey(read.reads, r.topicid);
  // The order of these checks decides which error is reported. A record such as {} parses without
  // error and yields empty texts, so it is stopped by the last check and not the first. Islogistic
  // matches whether the record holds the string "1" or the number 1, as both are read as the same
  // text.
  if (!error.empty()) return stop_shipped(error);
  if (d.Islogistic == "1") return stop_shipped(std::string(replies::kLogisticRefused));
  if (d.Algokey.empty() || d.Algo.empty()) return stop_shipped(std::string(replies::kKeyNotFound));
  detail::ship_only(core::LogLevel::Info,
                    line(": Algokey=") + d.Algokey + " Model Path=" + d.Fullpathtomodels);

  outbound::kolp::KolpCall call;
  call.kolphost = r.kolphost;
  call.kolpport = r.kolpport;
  call.path = outbound::kolp::KolpPath::optimize;
  call.timeout = r.timeout;
  call.query = optimize_query(r, d.Algokey, d.Fullpathtomodels, d.Identifier);
  // Resolved before the call so that a bad host or port ends the run here, and because the log
  // line below needs the full address.
  const auto base = outbound::kolp::base_url(r.kolphost, r.kolpport);
  if (!base) {
    core::log_info(line(": ") + replies::logged_error_object(base.error()));
    return stop(base.error());
  }
  core::log_info(line(" Calling KOLP - ") + outbound::kolp::call_url(*base, call));
  const auto answer = outbound::kolp::call_kolp(call);
  // Comes before the answer is examined, so the failing paths below pass through it too.
  training::CloseHttpClient();
  // Either no answer came or its body could not be read to the end; a partly read body is never
  // used.
  if (!answer || !answer->read_error.empty()) {
    const std::string text = !answer ? answer.error().text : answer->read_error;
    core::log_info(line(": ") + replies::logged_error_object(text));
    return stop(text);
  }
  if (!answer->success()) {
    // Whatever its body says, a non-2xx answer holds no optimal values.
    const std::string text = "KOLP status " + std::to_string(answer->status);
    core::log_error(line(" ") + text, core::LogGate::None, core::Ship::Stream);
    return stop(text);
  }
  // One key serves as the message key and as "kafkakey" inside the record, so the two can be
  // matched.
  const std::string key = core::GenerateRandomStringConsumer(30);
  std::string compacted;
  if (auto packed = json::compact(answer->body)) {
    compacted = std::move(*packed);
  } else {
    core::log_warn(line(" Cannot compact buffer"));
  }
  // Only an object can take "AdditionDetails".
  if (compacted.empty() || compacted.front() != '{') {
    core::log_error(line(" ") + std::string(replies::kBufferEmpty), core::LogGate::None,
                    core::Ship::Stream);
    return stop(std::string(replies::kBufferEmpty));
  }
  const std::string record = optimization_record(compacted, r, key);
  if (r.enabletls == 1) core::log_info(line(": SSL/TLS enabled"));
  const auto sent = kafka::Startproducerfast(
      kafka::request_producer(kafka::tls_choice(r.enabletls)), r.produceto, record, key);
  // Speaks of the engine's reply, not of the delivery, which is judged only by the check that
  // follows.
  core::log_info(line(" SUCCESS RECEIVED KOLP RESPONSE"));
  if (sent.failed()) {
    // "-1" positions mean nothing was delivered: a failure, never a success.
    return stop_shipped(sent.error.empty() ? std::string(replies::kNoProducer) : sent.error);
  }
  core::log_info(line(" Results written to Topic=") + r.produceto +
                 ", Partition=" + sent.partition + ", Offset=" + sent.offset);
  return {};
}

}  // namespace tarvo::prediction
