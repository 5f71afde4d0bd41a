/*
 * Builds the JSON texts written to Kafka by appending members to a string in a fixed order, and
 * sends one of those forms itself. Single-value records take their shared fields from a
 * RecordCommon made once per request, while the array forms read the clock and the compression
 * setting when their header is built. Both single-value forms end in the same tail, and both array
 * forms start with the same header, so a change to either helper alters two layouts. Escaping
 * happens as each text is inserted, except for array rows that arrive as finished JSON.
 */
#include "streams/produced_records.hpp"

#include <chrono>
#include <ctime>

#include "common/time_text.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::streams {

using core::record_text;

std::string record_timestamp(std::int64_t unix_seconds) {
  return common::timestamp_text(static_cast<std::time_t>(unix_seconds));
}

std::string record_timestamp() {
  return common::timestamp_now();
}

std::int64_t unix_nanos_now() {
  return common::unix_nanos_now();
}

// Reads the clock and both settings once, so records built from one result carry the same
// TimeStamp text even when their Unixtime values, passed in separately, differ.
RecordCommon record_common(std::string identifier) {
  return {record_timestamp(), std::move(identifier), core::setting("COMPRESSIONTYPE"),
          core::setting("SASLMECHANISM")};
}

std::string stream_tag(std::int64_t topicid, std::string_view subtopic) {
  return "topicid" + std::to_string(topicid) + "_" + std::string(subtopic);
}

namespace {

// Appends "key":"value" with no comma before or after; separators are the caller's job. Neither
// text is escaped here, so the value must arrive already escaped or a quote in it would end the
// string early.
void member(std::string& out, std::string_view key, std::string_view escaped_value) {
  out += '"';
  out += key;
  out += "\":\"";
  out += escaped_value;
  out += '"';
}

// The members from "Type" on, shared by the core and sub-topic forms.
void value_record_tail(std::string& out, std::string_view producerid, std::int64_t unixtime,
                       std::string_view key, const RecordCommon& c) {
  // Starts with its own comma and closes the object, so callers stop right after their Topic value
  // and add nothing afterwards.
  out += ",\"Type\":\"External\",";
  member(out, "ProducerId", record_text(producerid));
  out += ',';
  member(out, "TimeStamp", json::escape_text(c.timestamp));
  out += ",\"Unixtime\":";
  // Written without quotes, so readers get Unixtime as a JSON number, unlike the quoted TimeStamp.
  out += std::to_string(unixtime);
  out += ',';
  member(out, "kafkakey", json::escape_text(key));
  out += ',';
  member(out, "Identifier", record_text(c.identifier));
  out += ',';
  member(out, "COMPRESSIONTYPE", json::escape_text(c.compression_type));
  out += ',';
  member(out, "SASLMECHANISM", json::escape_text(c.sasl_mechanism));
  out += '}';
}

}  // namespace

std::string value_record(std::string_view value, std::string_view topic,
                         std::string_view producerid, std::int64_t unixtime, std::string_view key,
                         const RecordCommon& common) {
  std::string out = "{";
  out.reserve(256 + value.size());
  member(out, "hyperprediction", record_text(value));
  out += ',';
  member(out, "Topic", record_text(topic));
  value_record_tail(out, producerid, unixtime, key, common);
  return out;
}

// The tag is used as the complete Topic value; the caller composes it with stream_tag beforehand.
std::string subtopic_record(std::string_view value, std::string_view maintopic,
                            std::string_view tag, std::string_view producerid,
                            std::int64_t unixtime, std::string_view key,
                            const RecordCommon& common) {
  std::string out = "{";
  out.reserve(288 + value.size());
  member(out, "hyperprediction", record_text(value));
  out += ',';
  member(out, "Maintopic", record_text(maintopic));
  out += ',';
  member(out, "Topic", record_text(tag));
  value_record_tail(out, producerid, unixtime, key, common);
  return out;
}

namespace {

// Leaves the object and its Row array open: the caller must append the rows and then " ] }" to get
// valid JSON.
std::string array_header(std::string_view maintopic, std::int64_t topicid, std::string_view key,
                         std::string_view identifier) {
  // One clock reading feeds both time members, so they name the same second: 1700000000123456789
  // is written whole as Unixtime and divided down to 1700000000 for TimeStamp.
  std::int64_t now = unix_nanos_now();
  std::string out = "{";
  member(out, "Maintopic", record_text(maintopic));
  out += ",\"Topic\":\"_array_\",\"Topicid\":";
  out += std::to_string(topicid);
  out += ',';
  member(out, "TimeStamp", record_timestamp(now / 1000000000));
  out += ",\"Unixtime\":";
  out += std::to_string(now);
  out += ',';
  member(out, "kafkakey", json::escape_text(key));
  out += ',';
  member(out, "Identifier", record_text(identifier));
  out += ',';
  member(out, "COMPRESSIONTYPE", json::escape_text(core::setting("COMPRESSIONTYPE")));
  out += ",\"Row\":[";
  return out;
}

}  // namespace

std::string formatjsonforproducer(std::int64_t topicid, std::string_view Vkey,
                                  std::string_view identifier, std::string_view maintopic,
                                  const std::vector<std::string>& substreams,
                                  const std::vector<std::string>& values) {
  if (substreams.empty()) return {};
  std::string out = array_header(maintopic, topicid, Vkey, identifier);
  for (std::size_t i = 0; i < substreams.size(); i++) {
    if (i > 0) out += ',';
    // The sub-topics decide the row count. With three sub-topics and two values the third row gets
    // an empty value; values beyond the last sub-topic are ignored.
    std::string_view value = i < values.size() ? std::string_view(values[i]) : std::string_view();
    // With topicid 7 a sub-topic "temp" is named "topicid7_temp"; with kAllTopics it stays "temp".
    std::string name =
        topicid == kafka::kAllTopics ? substreams[i] : stream_tag(topicid, substreams[i]);
    out += '{';
    member(out, "hyperprediction", record_text(value));
    out += ',';
    member(out, "Topic", record_text(name));
    out += '}';
  }
  out += " ] }";
  return out;
}

std::string preprocess_array_record(std::string_view maintopic,
                                    const std::vector<std::string>& messages,
                                    std::string_view identifier, std::int64_t topicid,
                                    std::string_view key) {
  if (messages.empty()) return {};
  std::string out = array_header(maintopic, topicid, key, identifier);
  for (std::size_t i = 0; i < messages.size(); i++) {
    if (i > 0) out += ',';
    // Inserted without escaping, because each message is itself a JSON object; escaping would turn
    // its quotes into text, and a malformed message would make the whole array unparsable.
    out += messages[i];
  }
  out += " ] }";
  return out;
}

std::string formatjsonforpreprocessproducer(const std::string& maintopic,
                                            const std::vector<std::string>& messages,
                                            const std::string& identifier, std::int64_t topicid,
                                            int enabletls) {
  // The same random key goes into the record's kafkakey member and onto the Kafka message, so the
  // two match.
  std::string key = core::GenerateRandomStringConsumer(core::kIdLength);
  std::string text = preprocess_array_record(maintopic, messages, identifier, topicid, key);
  // Empty only when there were no messages, since the header alone already yields text; returning
  // here keeps an empty message out of the topic.
  if (text.empty()) return text;
  kafka::SendResult r =
      kafka::Startproducerfastone(kafka::request_producer(enabletls), {maintopic, key, text, -1});
  const std::string who = enabletls == 1 ? "formatjsonforpreprocessproducer" : "startpreprocessing";
  if (r.failed()) {
    // A "-1" partition or offset (no producer open) is a failed send too.
    std::string error = r.error.empty() ? "no producer is open" : r.error;
    core::log_error(
        enabletls == 1
            ? "formatjsonforpreprocessproducer Cannot write to Kafka Topic=" + maintopic +
                  ".  Error=" + error
            : "startpreprocessing Cannot write to Kafka topic=" + maintopic + ".  Error=" + error,
        core::LogGate::None, core::Ship::Stream);
  } else {
    core::log_info(who + " Success writing preprocess to maintopic=" + maintopic +
                   " to Kafka partition=" + r.partition + " offset=" + r.offset);
  }
  // Returned after a failed send as well; the outcome of the send appears only in the log.
  return text;
}

}  // namespace tarvo::streams
