/*
 * Builds the series that the correlations run on out of a JSON window of preprocessed records.
 * getalltopics goes over the parsed window twice: the first pass applies the stream choice and the
 * where-condition to collect stream names, the second gathers the records of those streams whether
 * or not they pass the condition themselves. A last loop turns each stream's records into one
 * Tinfo with its numbers, times, raw rows and window bounds. The record lists hold pointers into
 * the parsed document, so it must stay alive and unchanged until the map is built.
 */
#include "correlation/series.hpp"

#include <cstdio>
#include <unordered_map>

#include "algoutils/timewindow.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "json/whole_value.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::correlation {

std::expected<json::Value, std::string> read_series_window(std::string_view myjson) {
  auto doc = rawrecords::read_window_checked("getalltopics", myjson, false);
  if (doc) return std::move(*doc);
  return std::unexpected(rawrecords::window_refusal_error(doc.error()));
}

// Lower-cases the condition once and picks the mode from its first character. An "N/A" condition
// gives mode none but keeps the text "n/a", which getalltopics later stores in Wherecondition.
Where where_of(std::string_view wherecond) {
  Where w;
  w.condition = common::ascii_lower(wherecond);
  // The empty test must come before front(), which is undefined on an empty string.
  if (w.condition.empty() || w.condition == "n/a") return w;
  switch (w.condition.front()) {
    case '[':
      w.mode = WhereMode::equal;
      break;
    case '(':
      w.mode = WhereMode::contains;
      break;
    case '{':
      w.mode = WhereMode::excludes;
      break;
    default:
      w.mode = WhereMode::equal;
      break;
  }
  return w;
}

bool where_passes(const Where& w, std::string_view field) {
  switch (w.mode) {
    case WhereMode::none:
      return true;
    case WhereMode::equal:
      return field == w.condition;
    case WhereMode::contains:
      return field.find(w.condition) != std::string_view::npos;
    case WhereMode::excludes:
      return field != w.condition && field.find(w.condition) == std::string_view::npos;
  }
  return true;
}

void set_window(Tinfo& t) {
  const auto window = algoutils::Gettimewindow(t.Unixtime);
  t.WindowStartTime = window.start_local;
  t.WindowEndTime = window.end_local;
  t.WindowStartUnixtime = window.start_unix;
  t.WindowEndUnixtime = window.end_unix;
}

std::string matrix_size(std::size_t n) {
  return std::to_string(n) + " by " + std::to_string(n);
}

const json::Value* topic_reads(const json::Value& element) {
  if (!element.is_object()) return nullptr;
  const auto details = element.find("StreamTopicDetails");
  if (details == element.end() || !details->is_object()) return nullptr;
  const auto reads = details->find("TopicReads");
  if (reads == details->end() || !reads->is_array()) return nullptr;
  return &*reads;
}

// The pointers refer into doc's own array, so they hold only while doc lives and that array is not
// changed.
std::vector<const json::Value*> window_elements(const json::Value& doc) {
  std::vector<const json::Value*> out;
  const auto it = doc.find("Preprocessdata");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(&e);
  return out;
}

std::string field_text(const json::Value& record, std::string_view key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end()) return {};
  return json::Result::of_value(&*it).text();
}

// An empty path and one that does not parse look the same to the caller. path_text then gives ""
// for each record, so with a condition set, equal and contains reject each record while excludes
// lets each one through.
std::optional<json::Path> caller_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto p = json::Path::parse(text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::string path_text(const json::Value& record, const std::optional<json::Path>& path) {
  if (!path) return {};
  return json::get(record, *path).text();
}

namespace {

std::string commas_to_semicolons(std::string s) {
  for (char& c : s)
    if (c == ',') c = ';';
  return s;
}

// A value written bare: a JSON number as it stands, anything else as a JSON
// string, so the row stays JSON whatever a producer put there.
void append_bare(std::string& out, const json::Value& record, std::string_view key) {
  // A record that is not an object takes the end() branch and, like one without the field, is
  // written as a quoted empty text.
  const auto it = record.is_object() ? record.find(key) : record.end();
  if (it != record.end() && it->is_number()) {
    out += json::Result::of_value(&*it).text();
    return;
  }
  out += json::quote_text(field_text(record, key));
}

// Starts with a comma, so it must follow another member of the row. The key goes in as it is and
// must be a plain literal; only the value passes through quote_text.
void append_quoted(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += json::quote_text(value);
}

// The stream name is itself the first key, with the prediction as its value. The closing comma
// belongs to the row, so Rawbuf grows by plain appending and ends in a comma.
void append_raw_row(std::string& out, const std::string& name, const json::Value& r) {
  out += '{';
  out += json::quote_text(name);
  out += ':';
  append_bare(out, r, "hyperprediction");
  out += ",\"unixtime\":";
  append_bare(out, r, "Unixtime");
  out += ",\"numberofmessages\":";
  append_bare(out, r, "Numberofmessages");
  append_quoted(out, "identifier", commas_to_semicolons(field_text(r, "Identifier")));
  append_quoted(out, "kafkakey", field_text(r, "kafkakey"));
  append_quoted(out, "preprocesstype", field_text(r, "Preprocesstype"));
  append_quoted(out, "timestamp", field_text(r, "TimeStamp"));
  append_quoted(out, "windowstarttime", field_text(r, "WindowStartTime"));
  append_quoted(out, "windowendtime", field_text(r, "WindowEndTime"));
  append_quoted(out, "windowstartunixtime", field_text(r, "WindowStartUnixTime"));
  append_quoted(out, "windowendunixtime", field_text(r, "WindowEndUnixTime"));
  append_quoted(out, "conditions", commas_to_semicolons(field_text(r, "Conditions")));
  out += "},";
}

}  // namespace

std::expected<SeriesMap, std::string> getalltopics(std::string_view myjson,
                                                   std::string_view wherekey,
                                                   std::string_view wherecond,
                                                   std::string_view streamstojoin,
                                                   std::int64_t topicid) {
  core::log_info("getalltopics");
  auto doc = read_series_window(myjson);
  if (!doc) return std::unexpected(doc.error());

  const Where where = where_of(wherecond);
  const auto wherepath = caller_path(wherekey);
  // The trailing underscore keeps ids apart: "topicid5_" is no prefix of "topicid51_x".
  const std::string prefix = "topicid" + std::to_string(topicid) + "_";
  const auto elements = window_elements(*doc);

  // Streams selected by at least one passing record, in first-seen order.
  std::vector<std::string> names;
  // Serves as a set: emplace reports true only for a new topic, so names gets each stream once
  // even when several records pass or, with topicid -1, the same records are considered again for
  // each part.
  std::unordered_map<std::string, bool> seen;
  auto consider = [&](const json::Value& record) {
    const std::string topic = field_text(record, "Topic");
    if (!where_passes(where, common::ascii_lower(path_text(record, wherepath)))) return;
    if (seen.emplace(topic, true).second) names.push_back(topic);
  };
  const std::string joins(common::trim_white_space(streamstojoin));
  const auto parts = common::split(joins, ',');
  for (const json::Value* element : elements) {
    const json::Value* reads = topic_reads(*element);
    if (!reads) continue;
    if (!streamstojoin.empty()) {
      for (const auto& part : parts) {
        const std::string wanted = prefix + part;
        for (const auto& record : *reads)
          if (topicid == -1 || field_text(record, "Topic") == wanted) consider(record);
      }
    } else {
      for (const auto& record : *reads)
        if (topicid == -1 || field_text(record, "Topic").starts_with(prefix)) consider(record);
    }
  }

  // Every record of each selected stream, in window order.
  std::unordered_map<std::string, std::vector<const json::Value*>> records;
  for (const json::Value* element : elements) {
    const json::Value* reads = topic_reads(*element);
    if (!reads) continue;
    for (const auto& record : *reads) {
      const std::string topic = field_text(record, "Topic");
      if (seen.contains(topic)) records[topic].push_back(&record);
    }
  }

  SeriesMap out;
  // Counts the selected streams before those without numbers are dropped: three names of which one
  // has no number give two series, both marked "3 by 3".
  const std::string matrix = matrix_size(names.size());
  for (const auto& name : names) {
    Tinfo t;
    for (const json::Value* record : records[name]) {
      // Values and times are collected independently. A record whose prediction is not a number
      // still adds its time and its raw row, so Floatarr and Unixtime can differ in length and
      // must not be paired by index.
      if (auto v = common::parse_float64(field_text(*record, "hyperprediction")))
        t.Floatarr.push_back(*v);
      if (record->is_object()) {
        if (const auto u = record->find("Unixtime"); u != record->end()) {
          // Nanosecond times of today are near 1.7e18, beyond the 2^53 up to which a double holds
          // each whole number, so they are not read through parse_float64.
          if (const auto whole = json::whole_value(*u)) t.Unixtime.push_back(*whole);
        }
      }
      // Overwritten on each turn, so the series keeps the identifier and preprocess type of its
      // last record in the window.
      t.Identifier2 = commas_to_semicolons(field_text(*record, "Identifier"));
      t.Preprocesstype2 = field_text(*record, "Preprocesstype");
      append_raw_row(t.Rawbuf, name, *record);
    }
    if (t.Floatarr.empty()) continue;
    t.Correlationtype = "processed";
    t.Topicid = topicid;
    t.Wherekey = std::string(wherekey);
    t.Wherecondition = where.condition;
    // Must follow the record loop, since the window bounds are computed from the collected times.
    set_window(t);
    t.Matrixsize = matrix;
    // The map orders by stream name, so the first-seen order of names does not reach the caller.
    out.emplace(name, std::move(t));
  }
  return out;
}

}  // namespace tarvo::correlation
