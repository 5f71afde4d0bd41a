// One statistic over one topic's (or tagged stream's) window, as a
// preprocessed record.
//
// compute_record takes the lists of the topic (preprocess/window.hpp) and the
// request values, and gives the record text, its message key and the sub-topic
// name. It writes nothing: records of the raw type come back in `raw`, one per
// number, for the caller to send.
//
// - Fewer than 2 numbers and fewer than 2 value texts: no record (only the
//   type "consistency" goes on).
// - A type text that matches no row, a statistic without a value, a row whose
//   statistic this engine does not compute yet, and a malformed data-age text
//   (`malformed_dataage`): no record, no error.
// - The key is always made (one per call, and one more per raw record).
// - The clock and the key source are injected (RecordEnv), so a test fixes
//   every byte of a record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "preprocess/record.hpp"
#include "preprocess/types/type.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {

// Topic id of a pass over whole topics rather than tagged streams: the Kafka
// layer's all-topics id, as the 64-bit id requests carry.
inline constexpr std::int64_t kAllTopics = kafka::kAllTopics;

struct RecordEnv {
  std::function<std::string()> new_key;      // "ZEK-" and 30 characters
  std::function<std::string()> timestamp;    // local "YYYY-MM-DD HH:MM:SS"
  std::function<std::int64_t()> unix_nanos;  // now
  // The process's key source and clock.
  static RecordEnv system();
};

struct ComputeRequest {
  std::string_view topic;           // input topic, or "topicid<id>_<stream>"
  std::string_view preprocesstype;  // the request's type text, untrimmed
  std::string_view maintopic;       // "Maintopic" of the tagged layout
  std::string_view producer_id;
  std::int64_t topicid = kAllTopics;
  std::string_view condition;   // range condition text, or empty
  std::string_view identifier;  // "PreprocessIdentifier"
  int rawdataoutput = 0;        // 1 appends "RawData"
  // Builders that name records and ranges differently (custom JSON): the name
  // the range bounds are looked up under (empty: topic; when set, a condition
  // without bounds for that name is not applied), an array appended
  // after "RawData" when rawdataoutput is 1 and it has items, rows tried when
  // the type table has no match, and the positions those rows may read.
  std::string_view bounds_topic;
  const AppendedArray* after_rawdata = nullptr;
  std::span<const TypeRow> extra_types;
  std::span<const double> latlonguid;
  std::span<const double> latlonguser;
  // The members that the records of several types over the same lists and
  // request texts share, written once (see SharedMembers); nullptr: each
  // record writes its own.
  SharedMembers* shared_members = nullptr;
  // The row of `preprocesstype` when the caller matched it already (with
  // these extra rows) for several records; nullptr: it is matched here.
  const std::optional<MatchedType>* matched = nullptr;
};

struct RawRecord {
  std::string record;
  std::string key;
};

struct Computed {
  std::string record;  // empty: no record for this topic
  std::string key;
  std::string subtopic;  // tagged layout: topic + "_preprocessed_" + label
  std::string label;     // "" when the type matched no row
  std::vector<RawRecord> raw;
  bool malformed_dataage = false;
};

Computed compute_record(const WindowLists& lists, const ComputeRequest& request,
                        const RecordEnv& env);

}  // namespace tarvo::preprocess
