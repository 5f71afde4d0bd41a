/*
 * Turns a window of array-form messages into value, time and identifier lists per topic, and those
 * lists into a computed record. collect_array_lists walks the window once for all requested
 * topics; compute_array_record settles the cases in which the array form gives no record and
 * leaves the rest to compute_record. preprocess_array_window runs the two in that order for a
 * single topic, inside the callback it hands to compute_window, and dopreprocessingarray builds
 * its request from loose arguments. The code here keeps no state between calls, so the lists live
 * just as long as the computation that uses them.
 */
#include "preprocess/array_window.hpp"

#include <cmath>
#include <unordered_set>

#include "algoutils/stats.hpp"
#include "common/number_text.hpp"
#include "core/logline.hpp"
#include "json/whole_value.hpp"
#include "preprocess/conditions.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/types/type.hpp"

namespace tarvo::preprocess {
namespace {

// Integers are compared as integers, so large ids lose no digits to a double. For id 5, the number
// 5.0 and the text "5" match, while 5.5 and "05" do not, because texts must equal the decimal form
// exactly. Other JSON kinds never match.
bool same_topicid(const json::Value& v, std::int64_t topicid, const std::string& id_text) {
  if (v.is_number_integer()) return v.get<std::int64_t>() == topicid;
  if (v.is_number()) return v.get<double>() == static_cast<double>(topicid);
  if (v.is_string()) return v.get_ref<const std::string&>() == id_text;
  return false;
}

// The JSON text of the Row values of one topic, unwrapped as the window
// query gives it: "[\"12.5\"]" -> 12.5, "[7]" -> 7, "[\"1\",\"2\"]" -> 1","2.
// True when the writer would put the text between quotes unchanged.
bool writes_unchanged(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Refusing a character costs only speed: the caller then takes the slower path through the
    // JSON writer, which settles how the text really comes out.
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80)
      return false;
  }
  return true;
}

std::string row_value_text(const json::Value& row, const std::string& topic) {
  // The common case, one quoted value of the topic, without building the list.
  const json::Value* only = nullptr;
  std::size_t matches = 0;
  for (const json::Value& element : row) {
    const json::Value* t = member(element, "Topic");
    if (t == nullptr || !t->is_string() || t->get_ref<const std::string&>() != topic) continue;
    const json::Value* h = member(element, "hyperprediction");
    if (h == nullptr) continue;
    only = h;
    // The code below needs to tell apart only none, one and several matches, so the second match
    // ends the search.
    if (++matches > 1) break;
  }
  // An empty text means "no value" to collect_array_lists. A single value that is itself "" comes
  // out the same way and adds nothing either.
  if (matches == 0) return {};
  if (matches == 1 && only->is_string() && writes_unchanged(only->get_ref<const std::string&>()))
    return only->get<std::string>();
  std::string list = "[";
  bool any = false;
  for (const json::Value& element : row) {
    const json::Value* t = member(element, "Topic");
    if (t == nullptr || !t->is_string() || t->get_ref<const std::string&>() != topic) continue;
    const json::Value* h = member(element, "hyperprediction");
    if (h == nullptr) continue;
    if (any) list += ',';
    if (!json::append_written(list, *h)) continue;
    any = true;
  }
  list += ']';
  if (!any) return {};
  // Cuts the bracket and quote at both ends. ["1","2"] has 9 characters, so substr(2, 5) leaves
  // 1","2. The smallest quoted list, [""], has 4 characters, hence the length check before
  // subtracting.
  if (list.size() >= 4 && list[1] == '"') return list.substr(2, list.size() - 4);
  return list.substr(1, list.size() - 2);
}

// Expects the label from match_type, not the type text of the request, so the comparison is exact.
bool lacking_type(std::string_view label) {
  return label == "Entropy" || label == "Autocorrelation" || label == "Trend" || label == "Varied";
}

}  // namespace

std::vector<WindowLists> collect_array_lists(const json::Value& window,
                                             std::span<const std::string> topics,
                                             std::int64_t topicid) {
  // One entry per topic, in the order of `topics`, even when the window has no usable
  // "Preprocessdata"; callers may index the result without checking its size.
  std::vector<WindowLists> out(topics.size());
  const json::Value* elements = member(window, "Preprocessdata");
  if (elements == nullptr || !elements->is_array()) return out;
  const std::string id_text = std::to_string(topicid);
  // The window reader puts every array message of the main topic into the
  // element of each requested stream; each message counts once, by its key.
  std::unordered_set<std::string> counted;
  for (const json::Value& element : *elements) {
    const json::Value* reads = topic_reads(element);
    if (reads == nullptr) continue;
    // Starts afresh for each element, so a later element's first identifier replaces an earlier
    // one. With A and B in the first element and C in the second, the result is C; declared
    // outside the loop, it would stay A.
    std::vector<bool> identifier_seen(topics.size(), false);
    for (const json::Value& message : *reads) {
      if (!message.is_object()) continue;
      // The insert stands last on purpose: a key is remembered only for a message that also has a
      // "Row". Messages without a "Row" or without a text key are never skipped as copies. A
      // skipped copy gives no values, times or identifier.
      if (const json::Value* key = member(message, "kafkakey");
          key != nullptr && key->is_string() && member(message, "Row") != nullptr &&
          !counted.insert(key->get<std::string>()).second) {
        continue;
      }
      // Values are collected before the "Topicid" check below, so that check limits times and
      // identifiers but not values.
      if (const json::Value* row = member(message, "Row"); row != nullptr && row->is_array()) {
        for (std::size_t i = 0; i < topics.size(); ++i) {
          std::string text = row_value_text(*row, topics[i]);
          if (text.empty()) continue;
          // The number must be read before the text is moved away on the next line. "12.5" lands
          // in both lists, 1","2 only in value_texts, so positions in the two lists need not
          // correspond.
          if (const auto n = common::parse_float64(text)) out[i].numbers.push_back(*n);
          out[i].value_texts.push_back(std::move(text));
        }
      }
      const json::Value* tid = member(message, "Topicid");
      if (tid == nullptr || !same_topicid(*tid, topicid, id_text)) continue;
      for (std::size_t i = 0; i < topics.size(); ++i) {
        WindowLists& lists = out[i];
        if (const json::Value* u = member(message, "Unixtime")) {
          std::optional<double> n;
          if (u->is_number())
            n = u->get<double>();
          else if (u->is_string())
            n = common::parse_float64(u->get_ref<const std::string&>());
          // NaN and infinite times are left out of both time lists. unix_nanos also needs a result
          // from json::whole_value, so it can be shorter than unix_times.
          if (n && std::isfinite(*n)) {
            lists.unix_times.push_back(*n);
            if (const auto whole = json::whole_value(*u)) lists.unix_nanos.push_back(*whole);
          }
        }
        if (const json::Value* t = member(message, "TimeStamp"))
          lists.time_texts.push_back(value_text(*t));
        if (const json::Value* id = member(message, "Identifier");
            id != nullptr && !identifier_seen[i]) {
          lists.identifier = value_text(*id);
          identifier_seen[i] = true;
        }
      }
    }
  }
  for (WindowLists& lists : out) {
    // The window is worked out only after all elements are read, as it spans the whole list.
    // Gettimewindow gets a copy, so unix_nanos keeps its reading order whatever happens to the
    // argument.
    std::vector<std::int64_t> times = lists.unix_nanos;
    lists.window = algoutils::Gettimewindow(times);
  }
  return out;
}

Computed compute_array_record(const WindowLists& lists, const ComputeRequest& request,
                              const RecordEnv& env) {
  // A type that match_type does not know passes straight on to compute_record.
  if (const auto type = match_type(request.preprocesstype)) {
    const bool lacking = lacking_type(type->label);
    bool no_median = false;
    // The median is computed here only to recognise the no-result value; when there is a result,
    // compute_record works out the record itself.
    if (type->label == "Median") {
      const algoutils::RangeMap bounds =
          request.condition.empty() ? algoutils::RangeMap{}
                                    : formatforpreprocessing(request.condition, request.topicid);
      no_median = algoutils::Median(lists.numbers, bounds, request.topic) == algoutils::kNoResult;
    }
    if (lacking || no_median) {
      // The caller still gets a fresh key, as from compute_record, but the empty record and label
      // show that nothing was computed.
      Computed none;
      none.key = env.new_key();
      return none;
    }
  }
  return compute_record(lists, request, env);
}

DopreprocessingResult preprocess_array_window(std::string_view myjson,
                                              const ComputeRequest& request,
                                              std::string_view TARVODEBUG, const RecordEnv& env) {
  return compute_window(
      "dopreprocessingarray", myjson, request, TARVODEBUG, env, [&](const json::Value& window) {
        const std::string topics[] = {std::string(request.topic)};
        // Index 0 is valid because the result has one entry per topic, here exactly one. The
        // temporary vector lives until the whole expression ends, so the reference holds
        // throughout compute_array_record.
        return compute_array_record(collect_array_lists(window, topics, request.topicid)[0],
                                    request, env);
      });
}

// Uses the keys and times of current_record_env(); call preprocess_array_window directly to supply
// others.
DopreprocessingResult dopreprocessingarray(std::string_view myjson, std::string_view topic,
                                           std::string_view preprocesstype,
                                           std::string_view maintopic, std::string_view proid,
                                           std::int64_t topicid, std::string_view TARVODEBUG,
                                           std::string_view condition, std::string_view identifier,
                                           int rawdataoutput) {
  return preprocess_array_window(myjson,
                                 compute_request(topic, preprocesstype, maintopic, proid, topicid,
                                                 condition, identifier, rawdataoutput),
                                 TARVODEBUG, current_record_env());
}

}  // namespace tarvo::preprocess
