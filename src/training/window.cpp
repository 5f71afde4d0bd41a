#include "training/window.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "common/number_text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "json/items.hpp"
#include "json/json.hpp"

namespace tarvo::training::detail {

namespace {

const json::Path& record_identifiers_path() {
  static const json::Path p = json::Path::of("StreamTopicDetails.TopicReads.#.Identifier");
  return p;
}

json::Path records() {
  return json::Path().key("StreamTopicDetails").key("TopicReads");
}

// Every result as the callers read it: strings without quotes, other values
// in canonical JSON text.
std::vector<std::string> result_texts(const json::Result& r) {
  std::vector<std::string> out;
  if (r.kind() == json::Result::Kind::list) {
    out.reserve(r.items().size());
    for (const auto& item : r.items()) out.push_back(item.text());
  } else if (r.exists()) {
    out.push_back(r.text());
  }
  return out;
}

}  // namespace

std::expected<json::Value, WindowError> read_window(std::string_view myjson) {
  const auto first = myjson.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || myjson[first] != '{') {
    return std::unexpected(WindowError{WindowFailure::not_object, {}});
  }
  auto doc = json::parse_lenient(myjson);
  if (!doc) return std::unexpected(WindowError{WindowFailure::not_encodable, doc.error().message});
  if (!doc->is_object()) return std::unexpected(WindowError{WindowFailure::not_object, {}});
  return std::move(*doc);
}

std::vector<std::vector<const json::Value*>> window_members(const json::Value& doc) {
  std::vector<std::vector<const json::Value*>> members;
  const auto it = doc.find("TopicReads");
  if (it == doc.end()) return members;
  // A member's elements are the values inside its brackets or braces; the
  // keys of an object member are strings and can never hold records.
  auto elements_of = [](const json::Value& member) {
    std::vector<const json::Value*> elements;
    if (member.is_array() || member.is_object()) {
      for (const auto& e : member) elements.push_back(&e);
    }
    return elements;
  };
  if (it->is_array() || it->is_object()) {
    for (const auto& member : *it) members.push_back(elements_of(member));
  } else {
    members.push_back(elements_of(*it));
  }
  return members;
}

std::vector<std::string> plain_values(const json::Value& element, std::string_view name) {
  const json::Path path =
      records().all_where(json::equals(json::Path().key("Topic"), name)).key("hyperprediction");
  return result_texts(json::get(element, path));
}

std::vector<std::string> array_values(const json::Value& element, std::string_view name) {
  const json::Path path = records()
                              .each()
                              .key("Row")
                              .all_where(json::equals(json::Path().key("Topic"), name))
                              .key("hyperprediction");
  const json::Result r = json::get(element, path);
  std::vector<std::string> out;
  for (const auto& item : r.items()) {
    std::string t = item.text();
    if (t.size() >= 2) {
      const std::size_t cut = (t[1] == '"' && t.size() >= 4) ? 2 : 1;
      t = t.substr(cut, t.size() - 2 * cut);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::string> first_row_identifier(const json::Value& element, std::string_view name) {
  const json::Path path = records()
                              .each()
                              .key("Row")
                              .all_where(json::equals(json::Path().key("Topic"), name))
                              .key("Identifier");
  const json::Result r = json::get(element, path);
  if (r.items().empty()) return std::nullopt;
  return r.items().front().text();
}

std::string first_record_identifier(const json::Value& element) {
  for (const auto& t : result_texts(json::get(element, record_identifiers_path()))) {
    if (!t.empty()) return t;
  }
  return {};
}

namespace {

// A value's text as a result reads: a string without quotes, null as "",
// anything else in canonical JSON text.
std::string value_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_discarded()) return {};
  return json::write(v).value_or(std::string{});
}

// The canonical JSON text of the array of KEY's values of some rows (rows
// without KEY add nothing), as a list result of a path query writes it.
std::string list_text(const std::vector<const json::Value*>& rows, const char* key) {
  std::string out = "[";
  bool first = true;
  for (const json::Value* row : rows) {
    const auto& obj = row->get_ref<const json::Value::object_t&>();
    const auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (!first) out += ',';
    first = false;
    out += json::write(it->second).value_or(std::string{});
  }
  out += ']';
  return out;
}

// An array result's text without its brackets, or without bracket and quote
// at each end when it holds strings.
std::string unbracketed(std::string t) {
  if (t.size() >= 2) {
    const std::size_t cut = (t[1] == '"' && t.size() >= 4) ? 2 : 1;
    t = t.substr(cut, t.size() - 2 * cut);
  }
  return t;
}

const json::Path& topic_key() {
  static const json::Path p = json::Path().key("Topic");
  return p;
}

}  // namespace

ElementScan scan_element(const json::Value& element, std::span<const std::string> names,
                         bool array) {
  ElementScan scan;
  scan.values.resize(names.size());
  scan.row_identifier.resize(names.size());
  const json::Value* reads = nullptr;
  if (element.is_object()) {
    const auto d = element.find("StreamTopicDetails");
    if (d != element.end() && d->is_object()) {
      const auto t = d->find("TopicReads");
      if (t != d->end() && t->is_array()) reads = &*t;
    }
  }
  if (reads == nullptr) return scan;
  const auto& records = reads->get_ref<const json::Value::array_t&>();
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    const auto id = rec.find("Identifier");
    if (id != rec.end()) {
      std::string t = value_text(*id);
      if (!t.empty()) {
        scan.record_identifier = std::move(t);
        break;
      }
    }
  }
  if (!array) {
    const auto groups = json::select_equal(*reads, topic_key(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (const json::Value* rec : groups[i]) {
        const auto hp = rec->find("hyperprediction");
        if (hp != rec->end()) scan.values[i].push_back(value_text(*hp));
      }
    }
  }
  // The row-identifier query runs for both builders (a window may mix
  // array-form records into plain ones); only the array builder takes its
  // values from the rows.
  for (const auto& rec : records) {
    if (!rec.is_object()) continue;
    const auto row = rec.find("Row");
    if (row == rec.end() || !row->is_array()) continue;
    // Every record carrying a "Row" array gives one result per name, an
    // empty one when none of its rows has the name.
    const auto groups = json::select_equal(*row, topic_key(), names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (array) scan.values[i].push_back(unbracketed(list_text(groups[i], "hyperprediction")));
      if (!scan.row_identifier[i]) scan.row_identifier[i] = list_text(groups[i], "Identifier");
    }
  }
  return scan;
}

std::vector<std::vector<ElementScan>> scan_window(const json::Value& doc,
                                                  std::span<const std::string> names, bool array) {
  std::vector<std::vector<ElementScan>> out;
  for (const auto& elements : window_members(doc)) {
    auto& scans = out.emplace_back();
    scans.reserve(elements.size());
    for (const json::Value* element : elements) {
      scans.push_back(scan_element(*element, names, array));
    }
  }
  return out;
}

std::optional<std::vector<std::vector<ElementScan>>> scan_window_text(
    std::string_view myjson, std::span<const std::string> names, bool array) {
  // The document: one object, with at most one "TopicReads" (reading keeps
  // the first of repeated keys; a repeat is left to that reading).
  const auto top = json::container_items(myjson);
  if (!top || myjson[myjson.find_first_not_of(" \t\r\n")] != '{') return std::nullopt;
  const json::Item* reads = nullptr;
  for (const json::Item& item : *top) {
    if (item.key != "TopicReads") continue;
    if (reads != nullptr) return std::nullopt;
    reads = &item;
  }
  std::vector<std::vector<ElementScan>> out;
  if (reads == nullptr) return out;
  const char first = reads->value.front();
  if (first != '{' && first != '[') {
    out.emplace_back();  // a member with no elements
    return out;
  }
  auto members = json::container_items(reads->value, 1);
  if (!members) return std::nullopt;
  if (first == '{') {
    // Members in key order, as the document keeps them; a repeated key is
    // left to the whole reading.
    std::stable_sort(members->begin(), members->end(),
                     [](const json::Item& a, const json::Item& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < members->size(); ++i)
      if ((*members)[i].key == (*members)[i - 1].key) return std::nullopt;
  }
  // Members are read and scanned apart from each other: a large window's
  // members go to a few threads in runs of kMembersPerTask, each scan into
  // its own slot, so the order stays the document's.
  constexpr std::size_t kMembersPerTask = 64;
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kBytesForThreads = std::size_t{1} << 20;
  out.resize(members->size());
  std::atomic<bool> unreadable{false};
  const auto scan_run = [&](std::size_t task) {
    const std::size_t from = task * kMembersPerTask;
    const std::size_t to = std::min(from + kMembersPerTask, members->size());
    for (std::size_t m = from; m < to && !unreadable.load(std::memory_order_relaxed); ++m) {
      auto value = json::parse_lenient((*members)[m].value);
      if (!value) {
        unreadable = true;
        return;
      }
      auto& scans = out[m];
      if (value->is_array() || value->is_object()) {
        scans.reserve(value->size());
        for (const auto& element : *value) scans.push_back(scan_element(element, names, array));
      }
    }
  };
  const std::size_t tasks = (members->size() + kMembersPerTask - 1) / kMembersPerTask;
  const std::size_t threads = myjson.size() >= kBytesForThreads ? kThreads : 1;
  const auto failures = core::run_bounded(tasks, threads, scan_run);
  core::rethrow_first(failures);
  if (unreadable) return std::nullopt;
  return out;
}

std::optional<double> numeric(std::string_view text) {
  const auto v = common::parse_float64(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::string kept_number_text(std::string_view text, double value) {
  const bool starts_like_json =
      !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
  if (starts_like_json && json::is_valid(text)) return std::string(text);
  return common::shortest_number(value);
}

void append_fixed6(std::string& out, double v) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

void append_entry(std::string& out, bool dependent, std::string_view name, std::size_t rows,
                  std::string_view values_joined) {
  out += dependent ? "{\"Dependentvariable\":\"" : "{\"Independentvariable\":\"";
  out += json::escape_text(name);
  out += "\",\"rows\":";
  out += std::to_string(rows);
  out += ",\"Values\":[";
  out += values_joined;
  out += "]},";
}

}  // namespace tarvo::training::detail
