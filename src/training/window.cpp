#include "training/window.hpp"

#include <cmath>
#include <cstdio>

#include "common/number_text.hpp"
#include "core/logline.hpp"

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
  auto doc = json::parse_lenient(myjson, json::Numbers::through_double);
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

std::vector<std::string> split_names(std::string_view names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = names.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(names.substr(start));
      return out;
    }
    out.emplace_back(names.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string esc(std::string_view text) {
  return core::json_escape_log_text(text);
}

void append_entry(std::string& out, bool dependent, std::string_view name, std::size_t rows,
                  std::string_view values_joined) {
  out += dependent ? "{\"Dependentvariable\":\"" : "{\"Independentvariable\":\"";
  out += esc(name);
  out += "\",\"rows\":";
  out += std::to_string(rows);
  out += ",\"Values\":[";
  out += values_joined;
  out += "]},";
}

}  // namespace tarvo::training::detail
