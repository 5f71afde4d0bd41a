#include "preprocess/window.hpp"

#include <cmath>

#include "common/number_text.hpp"
#include "json/whole_value.hpp"

namespace tarvo::preprocess {
namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The "TopicReads" array of one element, or nullptr.
const json::Value* topic_reads(const json::Value& element) {
  const json::Value* details = member(element, "StreamTopicDetails");
  if (details == nullptr) return nullptr;
  const json::Value* reads = member(*details, "TopicReads");
  return reads != nullptr && reads->is_array() ? reads : nullptr;
}

std::optional<double> as_number(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return common::parse_float64(v.get_ref<const std::string&>());
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  return std::nullopt;
}

void add_record(WindowLists& lists, const json::Value& record, bool& identifier_seen) {
  if (const json::Value* h = member(record, "hyperprediction")) {
    std::string text = value_text(*h);
    if (!text.empty()) {
      if (const auto n = as_number(*h)) lists.numbers.push_back(*n);
      lists.value_texts.push_back(std::move(text));
    }
  }
  if (const json::Value* id = member(record, "Identifier"); id != nullptr && !identifier_seen) {
    lists.identifier = value_text(*id);
    identifier_seen = true;
  }
  if (const json::Value* u = member(record, "Unixtime")) {
    if (const auto n = as_number(*u); n && std::isfinite(*n)) {
      lists.unix_times.push_back(*n);
      if (const auto whole = json::whole_value(*u)) lists.unix_nanos.push_back(*whole);
    }
  }
  if (const json::Value* t = member(record, "TimeStamp"))
    lists.time_texts.push_back(value_text(*t));
}

}  // namespace

std::string error_text(const WindowError& e) {
  if (e.code == WindowErrorCode::not_an_object) return std::string(kCannotParseJson);
  return std::string(kCannotParseTrainingData) + e.reason;
}

std::expected<json::Value, WindowError> parse_window(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    if (doc.error().code == json::ErrorCode::syntax) {
      return std::unexpected(WindowError{WindowErrorCode::not_an_object, doc.error().message});
    }
    return std::unexpected(WindowError{WindowErrorCode::not_encodable, doc.error().message});
  }
  if (!doc->is_object()) {
    return std::unexpected(WindowError{WindowErrorCode::not_an_object, "not a JSON object"});
  }
  return std::move(*doc);
}

std::string value_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return json::write(v).value_or(std::string());
}

std::vector<WindowLists> collect_lists(const json::Value& window,
                                       std::span<const std::string> topics) {
  std::vector<WindowLists> out(topics.size());
  const json::Value* elements = member(window, "Preprocessdata");
  if (elements == nullptr || !elements->is_array()) return out;
  static const json::Path kTopic = json::Path().key("Topic");
  for (const json::Value& element : *elements) {
    const json::Value* reads = topic_reads(element);
    if (reads == nullptr) continue;
    const auto groups = json::select_equal(*reads, kTopic, topics);
    for (std::size_t i = 0; i < topics.size(); ++i) {
      bool identifier_seen = false;
      for (const json::Value* record : groups[i]) add_record(out[i], *record, identifier_seen);
    }
  }
  for (WindowLists& lists : out) {
    std::vector<std::int64_t> times = lists.unix_nanos;
    lists.window = algoutils::Gettimewindow(times);
  }
  return out;
}

WindowLists collect_lists(const json::Value& window, std::string_view topic) {
  const std::string one[] = {std::string(topic)};
  return std::move(collect_lists(window, one).front());
}

}  // namespace tarvo::preprocess
