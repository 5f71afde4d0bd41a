// The JSON layouts in which values are written into Kafka topics.
//
// Every layout is built by hand with its members in a fixed order and no
// blanks (the array forms end with " ] }"). Texts that come from a caller are
// cleaned (cleanData) and then JSON-escaped where they are inserted, so
// ordinary values give exactly the bytes of the layout and no value can break
// or forge a record; the finished record is never cleaned again.
//
// Value record:
//   {"hyperprediction":"<v>","Topic":"<topic>","Type":"External","ProducerId":"<id>",
//    "TimeStamp":"<local time>","Unixtime":<ns>,"kafkakey":"<key>","Identifier":"<id>",
//    "COMPRESSIONTYPE":"<c>","SASLMECHANISM":"<s>"}
// Sub-topic form: the same with "Maintopic" second and "Topic" the stream tag
// "topicid<id>_<name>".
// Array form: {"Maintopic":..,"Topic":"_array_","Topicid":<id>,"TimeStamp":..,
//   "Unixtime":..,"kafkakey":..,"Identifier":..,"COMPRESSIONTYPE":..,"Row":[rows ] }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::streams {

// The fields every value record of one request shares.
struct RecordCommon {
  std::string timestamp;         // the request's local time, "2024-03-05 14:07:09"
  std::string identifier;        // the request's identifier (caller text)
  std::string compression_type;  // process-wide COMPRESSIONTYPE
  std::string sasl_mechanism;    // process-wide SASLMECHANISM
};

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string record_timestamp();
std::string record_timestamp(std::int64_t unix_seconds);
// Unix time now in nanoseconds.
std::int64_t unix_nanos_now();
// The common fields for a request made now, from the process-wide settings.
RecordCommon record_common(std::string identifier);

// "topicid" + id + "_" + name (name as given; escaped where it is inserted).
std::string stream_tag(std::int64_t topicid, std::string_view subtopic);

std::string value_record(std::string_view value, std::string_view topic,
                         std::string_view producerid, std::int64_t unixtime, std::string_view key,
                         const RecordCommon& common);

std::string subtopic_record(std::string_view value, std::string_view maintopic,
                            std::string_view tag, std::string_view producerid,
                            std::int64_t unixtime, std::string_view key,
                            const RecordCommon& common);

// The array message for a request: one row per sub-topic with the value of
// the same position (a missing value counts as empty). No sub-topics: "".
std::string formatjsonforproducer(std::int64_t topicid, std::string_view Vkey,
                                  std::string_view identifier, std::string_view maintopic,
                                  const std::vector<std::string>& substreams,
                                  const std::vector<std::string>& values);

// The preprocess array text (messages are complete JSON records, inserted as
// they are). No messages: "".
std::string preprocess_array_record(std::string_view maintopic,
                                    const std::vector<std::string>& messages,
                                    std::string_view identifier, std::int64_t topicid,
                                    std::string_view key);

// Builds the preprocess array message, sends it to maintopic on the request
// producer of enabletls and returns the text sent ("" and nothing sent when
// there are no messages).
std::string formatjsonforpreprocessproducer(const std::string& maintopic,
                                            const std::vector<std::string>& messages,
                                            const std::string& identifier, std::int64_t topicid,
                                            int enabletls);

}  // namespace tarvo::streams
