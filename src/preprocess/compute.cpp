#include "preprocess/compute.hpp"

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "algoutils/timewindow.hpp"
#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/gentoken/gentoken.hpp"
#include "json/json.hpp"
#include "preprocess/conditions.hpp"
#include "preprocess/record.hpp"
#include "preprocess/types/type.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::preprocess {
namespace {

AppendedArray raw_data(const WindowLists& lists) {
  AppendedArray a{"RawData", {}};
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : lists.value_texts) {
    if (!seen.insert(text).second) continue;
    a.items.push_back(bare_json_number(text) ? text : string_item(text));
  }
  return a;
}

}  // namespace

// Texts such as "+1", "0x10" or "NaN" read as numbers but would break a
// record written bare, so they go in quotes like any other text; so does
// "1e999", which no reader of doubles could read back.
bool bare_json_number(std::string_view text) {
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
    return false;
  }
  const auto n = common::parse_float64(text);
  return n && std::isfinite(*n) && json::is_valid(text);
}

RecordEnv RecordEnv::system() {
  // A pass or call makes a key and a record time per record. The keys' random
  // characters are read from the random source for 128 keys at a time (each
  // character still one random byte of its own, as GenerateRandomStringConsumer
  // makes them), and the record time is written once per second: the same
  // texts, without a system call and a local-time conversion per record.
  struct Shared {
    std::mutex mutex;
    std::string chars;  // random key characters not handed out yet
    std::size_t used = 0;
    std::time_t second = -1;
    std::string timestamp;
  };
  constexpr std::size_t kKeysPerRead = 128;
  auto shared = std::make_shared<Shared>();
  return {[shared] {
            std::lock_guard lock(shared->mutex);
            if (shared->chars.size() - shared->used < core::kIdLength) {
              shared->chars = core::random_alphabet_text(core::kIdLength * kKeysPerRead);
              shared->used = 0;
              if (shared->chars.empty()) return std::string();  // no random source
            }
            std::string key = "ZEK-";
            key.append(shared->chars, shared->used, core::kIdLength);
            shared->used += core::kIdLength;
            return key;
          },
          [shared] {
            const std::time_t now = std::time(nullptr);
            std::lock_guard lock(shared->mutex);
            if (now != shared->second) {
              shared->timestamp = streams::record_timestamp(now);
              shared->second = now;
            }
            return shared->timestamp;
          },
          [] { return streams::unix_nanos_now(); }};
}

Computed compute_record(const WindowLists& lists, const ComputeRequest& req, const RecordEnv& env) {
  Computed out;
  out.key = env.new_key();
  const std::string timestamp = env.timestamp();

  if (lists.numbers.size() < 2 && lists.value_texts.size() < 2 &&
      common::ascii_lower(req.preprocesstype) != "consistency") {
    return out;
  }
  const std::size_t number_of_messages =
      !lists.numbers.empty() ? lists.numbers.size() : lists.value_texts.size();
  algoutils::RangeMap bounds = req.condition.empty()
                                   ? algoutils::RangeMap{}
                                   : formatforpreprocessing(req.condition, req.topicid);
  // A condition text that holds bounds for other names only does not apply:
  // read through a map without this name every value would be out of range.
  if (!req.bounds_topic.empty() && !bounds.empty() &&
      !bounds.contains(algoutils::range_low_key(req.bounds_topic)) &&
      !bounds.contains(algoutils::range_high_key(req.bounds_topic)))
    bounds.clear();

  std::optional<MatchedType> own_type;
  if (req.matched == nullptr) own_type = match_type(req.preprocesstype, req.extra_types);
  const std::optional<MatchedType>& type = req.matched != nullptr ? *req.matched : own_type;
  if (!type) return out;
  out.label = type->label;
  const bool tagged = req.topicid != kAllTopics;
  // Made once, in the returned record: the record's "Topic" reads it there.
  // It is emptied again on the returns that give no sub-topic.
  if (tagged) out.subtopic = subtopic_name(req.topic, type->label);

  RecordParts parts;
  if (tagged) parts.maintopic = req.maintopic;
  parts.topic = tagged ? std::string_view(out.subtopic) : req.topic;
  parts.producer_id = req.producer_id;
  parts.timestamp = timestamp;
  parts.label = type->label;
  parts.window = &lists.window;
  parts.conditions = req.condition;
  parts.identifier = lists.identifier;
  parts.preprocess_identifier = req.identifier;
  parts.number_of_messages = number_of_messages;

  const TypeRow& row = *type->row;
  if (row.kind == RowKind::raw) {
    const RecordTemplate shared = record_template(parts);
    out.raw.reserve(lists.numbers.size());
    for (double n : lists.numbers) {
      RawRecord r;
      r.key = env.new_key();
      r.record = fill_record(shared, fixed(n, 3), env.unix_nanos(), r.key);
      out.key = r.key;
      out.raw.push_back(std::move(r));
    }
    if (lists.numbers.empty()) out.subtopic.clear();
    return out;
  }
  if (row.match == Match::dataage && !type->params.dataage_well_formed) {
    out.malformed_dataage = true;
    out.subtopic.clear();
    return out;
  }
  if (row.compute == nullptr) return out;

  const TypeArgs args{
      lists,        bounds,         req.bounds_topic.empty() ? req.topic : req.bounds_topic,
      type->params, req.latlonguid, req.latlonguser};
  std::optional<TypeValue> value = row.compute(args);
  if (!value) return out;

  std::vector<AppendedArray> arrays = std::move(value->arrays);
  if (req.rawdataoutput == 1) {
    arrays.push_back(raw_data(lists));
    if (req.after_rawdata != nullptr && !req.after_rawdata->items.empty())
      arrays.push_back(*req.after_rawdata);
  }
  parts.value = value->value;
  parts.key = out.key;
  parts.dataage = value->dataage ? &*value->dataage : nullptr;
  parts.arrays = arrays;
  parts.unixtime = env.unix_nanos();
  parts.shared = req.shared_members;
  out.record = preprocessed_record(parts);
  return out;
}

}  // namespace tarvo::preprocess
