/*
 * Turns the text of a window into one WindowLists per requested topic, by two paths that must
 * agree. The document path runs parse_window, then collect_lists, which hands each selected record
 * to add_record. The viewed path, collect_lists_viewed, walks the text directly with
 * add_viewed_record and returns nullopt when the caller has to take the document path instead.
 * Both take the time window only after the last record is in. SortedNumbers keeps a sorted copy of
 * the numbers behind a mutex for the order statistics. A change to how a record is read belongs in
 * both paths.
 */
#include "preprocess/window.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "algoutils/stats.hpp"
#include "common/number_text.hpp"
#include "json/view.hpp"
#include "json/whole_value.hpp"

namespace tarvo::preprocess {

// The result points into `v`, so it is valid only while that value lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* topic_reads(const json::Value& element) {
  const json::Value* details = member(element, "StreamTopicDetails");
  if (details == nullptr) return nullptr;
  const json::Value* reads = member(*details, "TopicReads");
  return reads != nullptr && reads->is_array() ? reads : nullptr;
}

namespace {

// Booleans and null give no number. A record holding true thus adds to value_texts but not to
// numbers, so the two lists can differ in length and must not be paired by index.
std::optional<double> as_number(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return common::parse_float64(v.get_ref<const std::string&>());
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  return std::nullopt;
}

// `identifier_seen` is carried by the caller across the records of one element and starts false
// for each new element.
void add_record(WindowLists& lists, const json::Value& record, bool& identifier_seen) {
  if (const json::Value* h = member(record, "hyperprediction")) {
    std::string text = value_text(*h);
    // Null and "" both give an empty text and add to neither list.
    if (!text.empty()) {
      if (const auto n = as_number(*h)) lists.numbers.push_back(*n);
      lists.value_texts.push_back(std::move(text));
    }
  }
  // The first identifier within an element wins, and a later element overwrites it: identifiers A
  // and B in one element and C in the next leave C.
  if (const json::Value* id = member(record, "Identifier"); id != nullptr && !identifier_seen) {
    lists.identifier = value_text(*id);
    identifier_seen = true;
  }
  if (const json::Value* u = member(record, "Unixtime")) {
    // Strings such as "nan" or "inf" parse as numbers, so the finite test keeps them out.
    // unix_nanos is filled only when a whole value exists and may end up shorter than unix_times.
    if (const auto n = as_number(*u); n && std::isfinite(*n)) {
      lists.unix_times.push_back(*n);
      if (const auto whole = json::whole_value(*u)) lists.unix_nanos.push_back(*whole);
    }
  }
  if (const json::Value* t = member(record, "TimeStamp"))
    lists.time_texts.push_back(value_text(*t));
}

}  // namespace

// For not_an_object the reason is dropped and the text is fixed; the other code appends its
// reason.
std::string error_text(const WindowError& e) {
  if (e.code == WindowErrorCode::not_an_object) return std::string(kCannotParseJson);
  return std::string(kCannotParseTrainingData) + e.reason;
}

std::expected<json::Value, WindowError> parse_window(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) {
    // Only a syntax error counts as not_an_object here; every other parser error is reported as
    // not_encodable.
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
  // A value that cannot be written gives "", which add_record then treats like a missing one.
  return json::write(v).value_or(std::string());
}

std::vector<WindowLists> collect_lists(const json::Value& window,
                                       std::span<const std::string> topics) {
  // One entry per topic is created up front, so the result lines up with `topics` by index even
  // when nothing is found.
  std::vector<WindowLists> out(topics.size());
  const json::Value* elements = member(window, "Preprocessdata");
  if (elements == nullptr || !elements->is_array()) return out;
  static const json::Path kTopic = json::Path().key("Topic");
  for (const json::Value& element : *elements) {
    const json::Value* reads = topic_reads(element);
    if (reads == nullptr) continue;
    const auto groups = json::select_equal(*reads, kTopic, topics);
    for (std::size_t i = 0; i < topics.size(); ++i) {
      // Starting afresh for each element is what lets a later element replace the identifier.
      bool identifier_seen = false;
      for (const json::Value* record : groups[i]) add_record(out[i], *record, identifier_seen);
    }
  }
  for (WindowLists& lists : out) {
    // The helper gets a copy, so unix_nanos keeps its record order whatever is done to the
    // argument.
    std::vector<std::int64_t> times = lists.unix_nanos;
    lists.window = algoutils::Gettimewindow(times);
  }
  return out;
}

namespace {

// The viewed forms of value_text, as_number and add_record above.
std::string viewed_text(const json::Node& v) {
  // Must give the same text as value_text for the same JSON value, or the lists would depend on
  // the path taken.
  switch (v.kind()) {
    case json::Node::Kind::string:
      return std::string(v.string());
    case json::Node::Kind::null:
      return {};
    case json::Node::Kind::boolean:
      return v.boolean() ? "true" : "false";
    case json::Node::Kind::integer:
    case json::Node::Kind::unsigned_integer:
    case json::Node::Kind::floating: {
      std::string out;
      v.append_number_text(out);
      return out;
    }
    default: {
      std::string out;
      json::write_canonical(out, v);
      return out;
    }
  }
}

std::optional<double> viewed_number(const json::Node& v) {
  if (v.is_number()) return v.number();
  if (v.is_string()) return common::parse_float64(v.string());
  return std::nullopt;
}

void add_viewed_record(WindowLists& lists, const json::Node& record, bool& identifier_seen) {
  // One walk over the members; of duplicate names the last counts.
  std::optional<json::Node> h, id, u, t;
  // The members are only noted here and handled after the walk, so their order in the text has no
  // effect on the lists.
  record.each_member([&](std::string_view k, json::Node v) {
    if (k == "hyperprediction")
      h = v;
    else if (k == "Identifier")
      id = v;
    else if (k == "Unixtime")
      u = v;
    else if (k == "TimeStamp")
      t = v;
  });
  if (h) {
    std::string text = viewed_text(*h);
    if (!text.empty()) {
      if (const auto n = viewed_number(*h)) lists.numbers.push_back(*n);
      lists.value_texts.push_back(std::move(text));
    }
  }
  if (id && !identifier_seen) {
    lists.identifier = viewed_text(*id);
    identifier_seen = true;
  }
  if (u) {
    if (const auto n = viewed_number(*u); n && std::isfinite(*n)) {
      lists.unix_times.push_back(*n);
      if (const auto whole = json::whole_value(*u)) lists.unix_nanos.push_back(*whole);
    }
  }
  if (t) lists.time_texts.push_back(viewed_text(*t));
}

}  // namespace

std::optional<std::vector<WindowLists>> collect_lists_viewed(std::string_view text,
                                                             std::span<const std::string> topics) {
  const auto view = json::View::read(text);
  // No error is reported from here: nullopt sends the caller to parse_window, which produces the
  // error if there is one.
  if (!view || !view->root().is_object()) return std::nullopt;
  std::vector<WindowLists> out(topics.size());
  // A record's "Topic" matches a wanted text as json::select_equal matches
  // it: a string by its contents, true/false by those words. A number that
  // may equal a wanted text sends the window to the document path, which
  // compares numbers with their exact integer rules.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
  bool numeric_topics = false;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    // A topic requested twice keeps both indices, so each of its result entries is filled. The
    // keys are views into `topics`.
    by_text[topics[i]].push_back(i);
    const auto d = common::parse_float64(topics[i]);
    // A single requested topic that reads as a finite number, such as "12", is enough to make
    // numeric "Topic" values matter.
    numeric_topics = numeric_topics || (d && std::isfinite(*d));
  }
  const auto elements = view->root().find("Preprocessdata");
  if (elements && elements->is_array()) {
    std::vector<char> identifier_seen(topics.size());
    bool numeric_match = false;
    elements->each_element([&](json::Node element) {
      const auto details = element.find("StreamTopicDetails");
      const auto reads = details ? details->find("TopicReads") : std::nullopt;
      if (!reads || !reads->is_array()) return;
      // Cleared for each element, as the document path does with its own flag.
      std::fill(identifier_seen.begin(), identifier_seen.end(), 0);
      reads->each_element([&](json::Node record) {
        const auto topic = record.find("Topic");
        if (!topic) return;
        const std::vector<std::size_t>* wanted = nullptr;
        if (topic->is_string()) {
          const auto it = by_text.find(topic->string());
          if (it != by_text.end()) wanted = &it->second;
        } else if (topic->kind() == json::Node::Kind::boolean) {
          const auto it = by_text.find(topic->boolean() ? "true" : "false");
          if (it != by_text.end()) wanted = &it->second;
        } else if (topic->is_number() && numeric_topics) {
          // The record is only flagged, not added; the walk goes on, but its result will be
          // discarded.
          numeric_match = true;
        }
        if (wanted == nullptr) return;
        for (const std::size_t i : *wanted) {
          bool seen = identifier_seen[i] != 0;
          add_viewed_record(out[i], record, seen);
          identifier_seen[i] = seen ? 1 : 0;
        }
      });
    });
    // The lists may lack records whose numeric topic equals a wanted text, so they are dropped as
    // a whole.
    if (numeric_match) return std::nullopt;
  }
  for (WindowLists& lists : out) {
    std::vector<std::int64_t> times = lists.unix_nanos;
    lists.window = algoutils::Gettimewindow(times);
  }
  return out;
}

// Assignment copies no sorted data; it only marks this copy as stale, because the numbers it
// belongs to are being replaced. The next call of `of` sorts again.
SortedNumbers& SortedNumbers::operator=(const SortedNumbers&) noexcept {
  std::lock_guard lock(mutex_);
  ready_ = false;
  return *this;
}

SortedNumbers& SortedNumbers::operator=(SortedNumbers&&) noexcept {
  std::lock_guard lock(mutex_);
  ready_ = false;
  return *this;
}

// Once ready, the argument is ignored and the stored copy returned, so an object must serve one
// list only. The span is used after the lock is released; it stays valid until an assignment and a
// following call refill the vector.
std::span<const double> SortedNumbers::of(std::span<const double> numbers) const {
  std::lock_guard lock(mutex_);
  if (!ready_) {
    sorted_.assign(numbers.begin(), numbers.end());
    algoutils::sort_values(sorted_);
    ready_ = true;
  }
  return sorted_;
}

WindowLists collect_lists(const json::Value& window, std::string_view topic) {
  const std::string one[] = {std::string(topic)};
  // One topic gives exactly one entry, so front() exists; it is moved out before the temporary
  // vector is destroyed.
  return std::move(collect_lists(window, one).front());
}

}  // namespace tarvo::preprocess
