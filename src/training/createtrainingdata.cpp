/*
 * Turns one read of a Kafka topic into a training dataset, sends it to another topic and returns
 * it with its delivery details. The steps run strictly in order: consumer check, window read, JSON
 * check, dataset build, send, reply. Each failure returns at once with its own CreateFailure, so
 * nothing is sent unless the earlier steps succeeded. Usage is recorded twice, after a good read
 * and after a confirmed send.
 */
#include "training/createtrainingdata.hpp"

#include <chrono>

#include "common/time_text.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "json/object_text.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "persist/usage_records.hpp"
#include "streams/window_reader.hpp"
#include "training/dataset.hpp"
#include "training/replies.hpp"

namespace tarvo::training {

namespace {

constexpr std::string_view kFn = "createtrainingdata";

std::string line(std::string_view message) {
  std::string out(kFn);
  out += ' ';
  out += message;
  return out;
}

// Prints one text and ships another (the printed one holds data the log
// stream should not carry).
void error_printed_and_shipped(const std::string& printed, const std::string& shipped) {
  // The two texts take separate paths: the printed one goes through log_error without asking for
  // the stream, and the shipped one is formatted here and handed over directly.
  core::log_error(printed);
  core::ship_log_line(
      core::format_log_line(core::LogLevel::Error, shipped, std::chrono::system_clock::now()),
      false);
}

}  // namespace

std::expected<std::string, CreateError> create_training_data(const KafkaCreateTrainingData& r,
                                                             const std::string& client_address) {
  // Only the answer 1 lets the call go on; any other result ends it before Kafka is touched.
  if (persist::checkconsumeractive(r.consumerid, r.consumefrom) != 1) {
    core::log_error(line("Your consumer id is not working or you are not authorized for this "
                         "topic or topic is deactivated/deleted - " +
                         r.consumerid),
                    core::LogGate::None, core::Ship::Stream);
    return std::unexpected(CreateError{CreateFailure::consumer_inactive, {}});
  }
  const std::string cluster = request_cluster(r);
  // The request's row limit counts only when the offset is -1. With offset 500 and totmaxrows 1000
  // the reader is given 0.
  const int rows = r.offset == -1 ? r.totmaxrows : 0;
  std::string read_error;
  const std::string read =
      streams::read_training_window({.offset = r.offset,
                                     .mpval = r.consumefrom,
                                     .kafkacluster = cluster,
                                     .consumerid = r.consumerid,
                                     .enabletls = kafka::tls_choice(r.enabletls),
                                     .maxrows = rows,
                                     .mpartition = r.partition,
                                     .topicid = r.topicid,
                                     .error = &read_error});
  if (!read_error.empty()) {
    // The broker went away mid-read: what arrived is part of the window only,
    // and a dataset built from it would pass for the whole one.
    const std::string message =
        "Cannot read Streams from Kafka Topic=" + r.consumefrom + ". Error=" + read_error;
    core::log_error(line(message), core::LogGate::None, core::Ship::Stream);
    return std::unexpected(CreateError{CreateFailure::read, message});
  }
  // This comes after the read_error test, so a broken read is reported as such and not as bad
  // JSON. An empty read without an error ends here too.
  if (!json::is_object_text(read)) {
    const std::string head = line("Cannot parse JSON.  It does not seem to be a valid JSON");
    error_printed_and_shipped(head + "=" + read, head);
    return std::unexpected(CreateError{CreateFailure::not_json, {}});
  }
  if (core::gate_open(core::LogGate::Debug2)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug2,
                   line("This is the JSON object to be parsed to Create MAIN TRAINING DATASET."));
    core::log_plain(read, core::LogGate::Debug2);
    core::log_plain("Dependent variable= " + r.dependentvariable, core::LogGate::Debug2);
    core::log_plain("Independent variables= " + r.independentvariables, core::LogGate::Debug2);
  }
  // Recorded before the build, so a read whose dataset later fails still counts, with its size in
  // bytes.
  persist::record_read_usage_from(client_address, r.consumerid, r.offset, r.produceto,
                                  static_cast<std::int64_t>(read.size()));
  // The message key for the send below; it is not repeated in the reply.
  const std::string key = core::GenerateRandomStringConsumer(30);

  TrainingRequest build;
  build.myjson = read;
  build.dependentvariable = r.dependentvariable;
  build.independentvariables = r.independentvariables;
  // Topic id -999 leaves the variable names as the request gave them. Any other id, -1 included,
  // has them prefixed, and the builder then looks for the prefixed names only.
  if (r.topicid != -999) {
    build.dependentvariable = prefixed_name(r.topicid, r.dependentvariable);
    build.independentvariables = prefixed_names(r.topicid, r.independentvariables);
    core::log_info(line("Re-Formatted variables for Topicid=" + std::to_string(r.topicid)));
    core::log_plain("Dependent Variable= " + build.dependentvariable, core::LogGate::Quiet);
    core::log_plain("Independent Variables= " + build.independentvariables, core::LogGate::Quiet);
  }
  build.consumer = r.consumerid;
  build.producer = r.producerid;
  build.hostport = cluster;
  build.consumefrom = r.consumefrom;
  build.topicid = r.topicid;
  build.partition = r.partition;
  // transformtype and islogistic are not set on this request, so the builder sees whatever
  // TrainingRequest starts with.
  const auto dataset = parsejsonfortraining(build);
  if (!dataset) {
    error_printed_and_shipped(line(dataset.error() + ". Training Dataset="), line(dataset.error()));
    return std::unexpected(CreateError{CreateFailure::builder, dataset.error()});
  }
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   line("Here is the MAIN TRAINING DATASET."));
    core::log_plain(dataset->dataset, core::LogGate::Debug);
  }
  core::log_info(line("Writing training dataset to Kafka topic - " + r.produceto));
  if (r.enabletls == 1) core::log_info(line("SSL/TLS enabled"));

  const kafka::SendResult sent = kafka::Startproducerfast(
      kafka::request_producer(kafka::tls_choice(r.enabletls)), r.produceto, dataset->dataset, key);
  if (sent.failed()) {
    // No send error but partition/offset -1: no producer was open for the
    // chosen TLS mode, or the delivery was not confirmed.
    const std::string error =
        sent.error.empty() ? std::string(replies::kNoProducerOpen) : sent.error;
    // Two lines are logged: the bare send error, then the fuller message that the caller also gets
    // as the error text.
    core::log_error(std::string(kFn) + ": " + error, core::LogGate::None, core::Ship::Stream);
    const std::string message =
        "Cannot write Streams to Kafka Topic=" + r.produceto + ". Error=" + error;
    core::log_error(line(message), core::LogGate::None, core::Ship::Stream);
    return std::unexpected(CreateError{CreateFailure::produce, message});
  }
  // Read before the clock reading behind "Createdon", so the two times in the reply can differ
  // slightly.
  const std::int64_t unix_ns = common::unix_nanos_now();
  core::log_info(line("Success Writing Streams to Kafka Topic=" + r.produceto +
                      " at Partition=" + sent.partition + ", Offset=" + sent.offset));
  std::string reply = dataset->dataset;
  // This relies on the builder ending its text with a brace: {"RowsAlignedData":[...]} loses it,
  // gains the five members and is closed again below. The message already sent lacks them, since
  // partition and offset are known only after the send.
  reply.pop_back();  // the dataset object's closing brace
  reply += ",\"Createdon\":\"";
  reply += core::format_log_time(std::chrono::system_clock::now());
  reply += "\",\"Topicid\":";
  reply += std::to_string(r.topicid);
  reply += ",\"Unixtime\":";
  reply += std::to_string(unix_ns);
  reply += ",\"Partition\":";
  // Partition and offset are strings placed without quotes, so they read as JSON numbers.
  reply += sent.partition;
  reply += ",\"Offset\":";
  reply += sent.offset;
  reply += '}';
  // The size counted is that of the whole reply, the appended members included, not that of the
  // message sent.
  persist::record_write_usage_from(client_address, r.produceto, "na", -1, "na",
                                   static_cast<std::int64_t>(reply.size()));
  return reply;
}

}  // namespace tarvo::training
