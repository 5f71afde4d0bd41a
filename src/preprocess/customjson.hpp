// One preprocess type over the values of one entity and one sub-topic of raw
// JSON records, as a preprocessed record.
//
// The custom-JSON driver gathers each entity's values, times, message ids and
// positions out of raw records and makes one call per entity, sub-topic and
// type. The call reads no window: it takes those lists, applies the type
// table of the window builders (preprocess/types) plus the type geodiff, and
// gives the record.
//
// - The record: "ProducerId" "customjson"; topic id -999: "Topic" is the
//   main topic and there is no "Maintopic"; any other id: "Maintopic" is the
//   main topic and "Topic" "topicid<id>_<subtopic>_preprocessed_<label>".
//   "Identifier" is mainidentifier, "PreprocessIdentifier" identifier.
// - Range bounds are looked up under the sub-topic name, whatever the topic
//   id, so a condition named like the sub-topic applies to it.
// - rawdataoutput 1 appends "RawData" (distinct value texts) and then, when
//   there are message ids, "MsgIdData": "<id>{<count>}" per distinct id in
//   first-seen order.
// - geodiff: the great-circle distance in kilometres between latlonguid and
//   latlonguser ("%.2f"); fewer than two numbers in either gives no record.
// - The returned record is finished: every text inserted is cleaned and
//   escaped minimally (quote, backslash, control characters), so the caller
//   writes it as it is and must not clean it again (cleaning would strip the
//   escapes and break the JSON).
// - raw: each number becomes a record of its own with an empty "Identifier",
//   written at once to the main topic on the producer `enabletls` chooses;
//   the call then returns an empty record and the last key.
// - Returned topic text: with a topic id other than -999 and a record built
//   (or raw records written) "<subtopic>_preprocessed_<label>"; else the
//   sub-topic.
// - Too few values (fewer than two numbers and fewer than two texts, for any
//   type but consistency), a type in no row, or a statistic without a value:
//   no record; a malformed data-age type also logs its ERROR line.
// - The call works on copies of the lists: calls side by side over one
//   entity's lists never see each other's sorting, and the caller's lists are
//   left as they were.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "preprocess/compute.hpp"
#include "preprocess/driver.hpp"

namespace tarvo::preprocess {

struct CustomJsonCall {
  std::string_view maintopic;
  std::string_view subtopic;
  std::string_view preprocesstype;
  std::int64_t topicid = kAllTopics;  // the entity's id, or -999
  std::string_view TARVODEBUG;
  std::span<const double> floatarr;          // numbers, in record order
  std::span<const std::string> floatarrstr;  // the values as texts
  std::span<const std::string> identifiers;  // accepted, not used
  std::string_view condition;                // range condition, or empty
  std::span<const double> unixtimearr;       // Unix nanoseconds of the values
  std::string_view mainidentifier;           // "Identifier"
  std::string_view identifier;               // "PreprocessIdentifier"
  int rawdataoutput = 0;
  std::span<const std::string> msgidarr;    // message ids of the values
  std::span<const std::string> timestrarr;  // date-time texts of the values
  std::span<const double> latlonguid;       // the entity's latitude, longitude
  std::span<const double> latlonguser;      // the position compared with
  int enabletls = 0;                        // the producer of raw records
  RecordSink* sink = nullptr;               // nullptr: the start-up producer
  // The window of `unixtimearr` when the caller has it already (several
  // types over the same values); nullptr: computed here.
  const algoutils::TimeWindow* window = nullptr;
  // The lists customjson_lists made of this call's values when the caller
  // has them already (several types over the same values: the statistics of
  // order then share one sorted copy); nullptr: made here. The raw type
  // always makes its own (its records carry no identifier).
  const WindowLists* lists = nullptr;
  // The members that the records of this call's types share, written once
  // (see SharedMembers); nullptr: each record writes its own.
  SharedMembers* shared_members = nullptr;
  // Whether the returned topic text is wanted (for the caller's log line);
  // raw records always have it.
  bool keep_topic = true;
  // customjson_type(preprocesstype) when the caller has it already (the
  // same type for many entities); nullptr: matched here.
  const std::optional<MatchedType>* matched = nullptr;
  // "topicid<topicid>_<subtopic>" when the caller made it already (every
  // type of one entity and sub-topic has it); empty: made here.
  std::string_view tagged_topic;
};

// The row a type text selects for these records (the type table and geodiff).
std::optional<MatchedType> customjson_type(std::string_view preprocesstype);
// The rows these records know beside the type table (geodiff).
std::span<const TypeRow> customjson_extra_types();

// The lists a call computes over: copies of its values, times and time texts,
// "Identifier" mainidentifier, and the window (`window`, or computed).
WindowLists customjson_lists(const CustomJsonCall& call);

struct CustomJsonResult {
  std::string error;   // always empty: no input makes the call fail
  std::string record;  // finished record, or empty: nothing to send
  std::string key;
  std::string topic;  // for the caller's log line
};

CustomJsonResult dopreprocessingcustomjson(const CustomJsonCall& call, const RecordEnv& env);
// With the process's key source and clock.
CustomJsonResult dopreprocessingcustomjson(const CustomJsonCall& call);

// The argument list of the other builders' callers; raw records go on the
// TLS producer.
CustomJsonResult dopreprocessingcustomjson(
    std::string_view maintopic, std::string_view subtopic, std::string_view preprocesstype,
    std::int64_t topicid, std::string_view TARVODEBUG, const std::vector<double>& floatarr,
    const std::vector<std::string>& floatarrstr, const std::vector<std::string>& identifiers,
    std::string_view condition, const std::vector<double>& unixtimearr,
    std::string_view mainidentifier, std::string_view identifier, int rawdataoutput,
    const std::vector<std::string>& msgidarr, const std::vector<std::string>& timestrarr,
    const std::vector<double>& latlonguid, const std::vector<double>& latlonguser);

}  // namespace tarvo::preprocess
