/*
 * Finds the topic ids in a window and cuts out the records of one id. topic_ids and records_of_id
 * work on a parsed window and keep no state, so several threads may read the same window through
 * them. The two parsetopicids functions wrap them for callers holding only text: they parse, log a
 * failure and return it as the second of the pair.
 */
#include "preprocess/topicids.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "common/text.hpp"
#include "core/logline.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {
namespace {

using core::log_error;
using core::LogGate;
using core::Ship;

// The pointer refers into the window and is valid only as long as the window is; null means there
// is no such array.
const json::Value* elements_of(const json::Value& window) {
  if (!window.is_object()) return nullptr;
  const auto it = window.find("Preprocessdata");
  return it != window.end() && it->is_array() ? &*it : nullptr;
}

// "TopicID12_temp" is lower-cased, its first piece is "topicid12", and the rest after seven
// characters is "12", so the id is 12.
std::optional<std::int64_t> id_of(const json::Value& record) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find("Topic");
  if (it == record.end()) return std::nullopt;
  const std::string topic = common::ascii_lower(value_text(*it));
  if (topic.find("topicid") == std::string::npos) return std::nullopt;
  const std::string_view first = std::string_view(topic).substr(0, topic.find('_'));
  if (first.size() < 7) return std::nullopt;
  std::string_view digits = first.substr(7);
  // from_chars takes a leading '-' but not a '+', so the plus is dropped here. "+-3" must be
  // refused by hand, or it would then read as -3.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Parsing must use up the whole piece: "12a" is skipped, and so is a number too large for 64
  // bits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

void log_failure(std::string_view who, const WindowError& e) {
  const std::string text = e.code == WindowErrorCode::not_an_object
                               ? std::string(who) + " Cannot parse JSON="
                               : std::string(who) + " Cannot parse training data: " + e.reason;
  log_error(text, LogGate::None, Ship::Stream);
}

}  // namespace

std::vector<std::int64_t> topic_ids(const json::Value& window) {
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  const json::Value* elements = elements_of(window);
  if (elements == nullptr) return ids;
  for (const json::Value& element : *elements) {
    const json::Value* reads = topic_reads(element);
    if (reads == nullptr) continue;
    for (const json::Value& record : *reads) {
      // insert reports true only for an id not seen before, which removes duplicates while the
      // vector keeps the order of appearance.
      if (const auto id = id_of(record); id && seen.insert(*id).second) ids.push_back(*id);
    }
  }
  return ids;
}

std::string records_of_id(const json::Value& window, std::int64_t tid) {
  const json::Value* elements = elements_of(window);
  if (elements == nullptr || elements->empty()) return {};
  const json::Value* reads = topic_reads(elements->front());
  if (reads == nullptr || reads->empty()) return {};
  // The closing underscore keeps id 1 from also taking the records of "topicid12_".
  const std::string prefix = "topicid" + std::to_string(tid) + "_";
  std::string out = "[";
  bool first = true;
  for (const json::Value& record : *reads) {
    if (!record.is_object()) continue;
    const auto it = record.find("Topic");
    if (it == record.end() || !it->is_string()) continue;
    if (!it->get_ref<const std::string&>().starts_with(prefix)) continue;
    if (!first) out += ',';
    first = false;
    // One record that cannot be written drops the whole result, so a caller never gets an array
    // cut short.
    if (!json::append_written(out, record)) return {};
  }
  out += ']';
  return out;
}

std::pair<std::vector<std::int64_t>, std::string> parsetopicids(std::string_view myjson) {
  auto window = parse_window(myjson);
  if (!window) {
    log_failure("parsetopicids", window.error());
    return {{}, error_text(window.error())};
  }
  return {topic_ids(*window), {}};
}

std::pair<std::string, std::string> parsetopicidsextractjsons(std::string_view myjson,
                                                              std::int64_t tid) {
  auto window = parse_window(myjson);
  if (!window) {
    log_failure("parsetopicidsextractjsons", window.error());
    return {{}, error_text(window.error())};
  }
  return {records_of_id(*window, tid), {}};
}

}  // namespace tarvo::preprocess
