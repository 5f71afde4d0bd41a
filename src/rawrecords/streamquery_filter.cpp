/*
 * Parses a window, sorts its records into lists by stream, and turns those that pass a where
 * condition into a document, its parsed view, raw data and a time window. read_query_window reads
 * the text, the QueryWindow constructor builds the lists, and filter_records walks them without
 * changing them. Records and plain-form results hold pointers into the QueryWindow, which must
 * outlive them. The text and the parsed view of an element are built separately and have to agree,
 * so a change to one needs the same change in the other.
 */
#include "rawrecords/streamquery_filter.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "json/whole_value.hpp"
#include "preprocess/record.hpp"
#include "preprocess/window.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::rawrecords {
namespace {

// The quoted members of a plain-form element, after the three that may be
// numbers; their record fields in the same order.
constexpr std::array<std::string_view, 9> kTextKeys = {
    "identifier",          "kafkakey",          "preprocesstype",
    "timestamp",           "windowstarttime",   "windowendtime",
    "windowstartunixtime", "windowendunixtime", "conditions"};
// Paired by position with kTextKeys, so both arrays change together. append_element_text replaces
// commas in the first and the last position, which ties identifier and conditions to the two ends.
constexpr std::array<std::string_view, 9> kTextFields = {
    "Identifier",          "kafkakey",          "Preprocesstype",
    "TimeStamp",           "WindowStartTime",   "WindowEndTime",
    "WindowStartUnixTime", "WindowEndUnixTime", "Conditions"};

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A field as the filtering reads it; a missing field is "".
std::string field(const json::Value& record, std::string_view key) {
  const json::Value* v = member(record, key);
  return v == nullptr ? std::string() : preprocess::value_text(*v);
}

std::string commas_to_semicolons(std::string text) {
  for (char& c : text)
    if (c == ',') c = ';';
  return text;
}

// The number a text stands for in the document, when it goes in bare.
std::optional<double> bare_number(std::string_view text) {
  // The same test as in append_item, so a text that is quoted in the document never becomes a
  // number in the parsed view. "25.500" gives 25.5, an empty text gives nothing.
  if (!preprocess::bare_json_number(text)) return std::nullopt;
  return common::parse_float64(text);
}

// A value of the document: its own text when bare, else a JSON string.
void append_item(std::string& out, std::string_view text) {
  if (preprocess::bare_json_number(text)) {
    out += text;
  } else {
    out += preprocess::string_item(text);
  }
}

// The parsed view of a plain-form element: the members a numeric clause can
// hold, as reading the lower-cased element text would leave them (a later
// duplicate key replaces an earlier one; texts fail every clause, so a key
// whose last occurrence is a text is left out).
json::Value element_view(const std::string& lower_key, std::optional<double> value,
                         std::optional<double> unixtime, std::optional<double> count) {
  json::Value e = json::Value::object();
  auto put = [&](const std::string& key, std::optional<double> n) {
    if (n) {
      e[key] = *n;
    } else {
      // The later occurrence is a text, so a number stored earlier under this key has to go, or a
      // clause would match a value that the text overrides.
      e.erase(key);
    }
  };
  // The calls follow the order of the text. For a stream named "Unixtime" with value 7 and time
  // 100, the first call stores 7 and the second replaces it with 100.
  put(lower_key, value);
  put("unixtime", unixtime);
  put("numberofmessages", count);
  // The quoted members come last in the text, so a stream named like one of them, say
  // "identifier", ends up as a text whatever its value was.
  for (std::string_view k : kTextKeys)
    if (lower_key == k) e.erase(lower_key);
  return e;
}

void append_element_text(std::string& out, const QueryRecord& r, const std::string& key) {
  const json::Value& rec = *r.record;
  out += '{';
  out += preprocess::string_item(key);
  out += ':';
  append_item(out, field(rec, "hyperprediction"));
  out += ",\"unixtime\":";
  append_item(out, field(rec, "Unixtime"));
  out += ",\"numberofmessages\":";
  append_item(out, field(rec, "Numberofmessages"));
  for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
    out += ",\"";
    out += kTextKeys[i];
    out += "\":";
    std::string text = field(rec, kTextFields[i]);
    if (i == 0 || i + 1 == kTextKeys.size()) text = commas_to_semicolons(std::move(text));
    out += preprocess::string_item(text);
  }
  out += '}';
}

void append_raw_item(std::string& out, const QueryRecord& r, std::string_view wherekey,
                     const std::string& key) {
  const json::Value& rec = *r.record;
  std::string text = "kafkakey:" + field(rec, "kafkakey") + ";" + std::string(wherekey) + ":" +
                     commas_to_semicolons(field(rec, wherekey)) + ";Topic:" + key +
                     ";hyperprediction:" + field(rec, "hyperprediction") +
                     ";unixtime:" + field(rec, "Unixtime") +
                     ";identifier:" + commas_to_semicolons(field(rec, "Identifier"));
  out += preprocess::string_item(text);
}

enum class WhereKind { all, equal, contains, neither };
struct Where {
  WhereKind kind = WhereKind::all;
  std::string t;
};

// Starts from equal, so a leading "[" needs no case of its own. The marker is searched for
// literally: "(Pump" keeps records whose field contains "(pump", parenthesis included. The empty
// test comes first because front() may not be called on an empty text.
Where where_of(std::string_view condition) {
  Where w{WhereKind::equal, common::ascii_lower(condition)};
  if (w.t.empty() || w.t == "n/a") {
    w.kind = WhereKind::all;
  } else if (w.t.front() == '(') {
    w.kind = WhereKind::contains;
  } else if (w.t.front() == '{') {
    w.kind = WhereKind::neither;
  }
  return w;
}

// Both sides are lower-cased beforehand, t in where_of and v in index_record, so the comparison
// ignores ASCII case.
bool passes(const Where& w, const std::string& v) {
  switch (w.kind) {
    case WhereKind::all:
      return true;
    case WhereKind::equal:
      return v == w.t;
    case WhereKind::contains:
      return v.find(w.t) != std::string::npos;
    case WhereKind::neither:
      return v != w.t && v.find(w.t) == std::string::npos;
  }
  return false;
}

std::optional<double> number_field(const json::Value& record, std::string_view key) {
  const json::Value* v = member(record, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return common::parse_float64(v->get_ref<const std::string&>());
  return std::nullopt;
}

// Does the per-record work once, at indexing time. The address of the record is kept, so it must
// lie in the stored window and not be a temporary. The plain form fills element, the array form
// value; the other stays at its default.
QueryRecord index_record(const json::Value& record, const std::string& topic,
                         std::string_view wherekey, bool array) {
  QueryRecord r;
  r.record = &record;
  r.where_text = common::ascii_lower(field(record, wherekey));
  if (const json::Value* u = member(record, "Unixtime")) r.unixtime = json::whole_value(*u);
  if (array) {
    const auto v = number_field(record, "hyperprediction");
    // One infinite or NaN value would spoil the mean of the whole stream. Such a row gets no value
    // but is still counted and listed in the raw data.
    if (v && std::isfinite(*v)) r.value = v;
  } else {
    r.element = element_view(
        common::ascii_lower(topic), bare_number(field(record, "hyperprediction")),
        bare_number(field(record, "Unixtime")), bare_number(field(record, "Numberofmessages")));
  }
  return r;
}

const std::string* topic_of(const json::Value& record) {
  const json::Value* t = member(record, "Topic");
  return t != nullptr && t->is_string() ? &t->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string stream_key(std::int64_t topicid, std::string_view stream) {
  if (topicid == kNoTopicId) return std::string(stream);
  return "topicid" + std::to_string(topicid) + "_" + std::string(stream);
}

// window_ takes over the parsed value before the scan starts, because the records store addresses
// inside it; it must not be changed afterwards.
QueryWindow::QueryWindow(json::Value window, std::span<const std::string> stream_keys,
                         std::string_view wherekey, bool array)
    : window_(std::move(window)), wherekey_(wherekey) {
  // Creating the keys first makes this map the filter: the scan looks topics up and never adds
  // one, so records of other streams are dropped. A key given twice is entered once.
  for (const std::string& k : stream_keys) by_topic_.try_emplace(k);
  const json::Value* elements = member(window_, "Preprocessdata");
  if (elements == nullptr || !elements->is_array()) return;
  // The window reader copies every array message into the element of each
  // requested stream; each message counts once, by its key.
  std::unordered_set<std::string> counted;
  for (const json::Value& element : *elements) {
    const json::Value* details = member(element, "StreamTopicDetails");
    const json::Value* reads = details ? member(*details, "TopicReads") : nullptr;
    if (reads == nullptr || !reads->is_array()) continue;
    for (const json::Value& message : *reads) {
      if (!array) {
        const std::string* topic = topic_of(message);
        if (topic == nullptr) continue;
        const auto it = by_topic_.find(*topic);
        if (it != by_topic_.end())
          it->second.push_back(index_record(message, *topic, wherekey_, false));
        continue;
      }
      const json::Value* row = member(message, "Row");
      if (row == nullptr || !row->is_array()) continue;
      // insert reports false for a key already counted, which skips the whole copied message.
      // Without a text "kafkakey" a copy cannot be recognised and is indexed again. The check
      // follows the "Row" test, so a message without rows does not use up its key.
      if (const json::Value* key = member(message, "kafkakey");
          key != nullptr && key->is_string() && !counted.insert(key->get<std::string>()).second)
        continue;
      for (const json::Value& entry : *row) {
        const std::string* topic = topic_of(entry);
        if (topic == nullptr) continue;
        const auto it = by_topic_.find(*topic);
        if (it != by_topic_.end())
          it->second.push_back(index_record(entry, *topic, wherekey_, true));
      }
    }
  }
}

const std::vector<QueryRecord>* QueryWindow::records_of(const std::string& key) const {
  const auto it = by_topic_.find(key);
  return it == by_topic_.end() ? nullptr : &it->second;
}

std::string failure_text(const WindowFailure& f) {
  switch (f.code) {
    case WindowFailure::Code::not_an_object:
      return std::string(preprocess::kCannotParseJson);
    case WindowFailure::Code::not_encodable:
      return std::string(preprocess::kCannotParseTrainingData) + f.reason;
    case WindowFailure::Code::invalid_json:
      break;
  }
  return "invalid json";
}

std::expected<json::Value, WindowFailure> read_query_window(std::string_view caller,
                                                            std::string_view myjson) {
  core::log_info(caller);
  auto doc = read_window(caller, myjson, false);
  if (doc) return std::move(*doc);
  // read_window has logged which of the three it was; only the failing path
  // looks again to tell the caller.
  const auto again = json::parse(myjson);
  // A default WindowFailure already carries not_an_object, so a text that does not parse and one
  // that parses to a list or a number end the same way.
  if (!again || !again->is_object()) return std::unexpected(WindowFailure{});
  if (const auto w = json::write(*again); !w)
    return std::unexpected(WindowFailure{WindowFailure::Code::not_encodable, w.error().message});
  return std::unexpected(WindowFailure{WindowFailure::Code::invalid_json, {}});
}

// Gathers the kept records of the requested streams, in request order, into one result. The plain
// form adds one element per record, the array form at most one mean per stream. In the plain form
// the elements point into the window.
std::expected<FilterResult, std::string> filter_records(const QueryWindow& window,
                                                        const FilterRequest& request) {
  FilterResult out;
  std::vector<std::int64_t> unixtimearr;
  std::string querybuf;
  std::string rawbuf;
  const std::string_view wherekey = window.wherekey();
  for (std::size_t i = 0; i < request.topics.size(); ++i) {
    const std::string key = stream_key(request.topicid, request.topics[i]);
    // A stream beyond the end of the where list gets "", which keeps all its records.
    const Where where = where_of(i < request.where.size() ? request.where[i] : "");
    const std::vector<QueryRecord>* records = window.records_of(key);
    double sum = 0;
    std::size_t numbers = 0;
    if (records != nullptr) {
      for (const QueryRecord& r : *records) {
        if (!passes(where, r.where_text)) continue;
        // Counted before the value is looked at, so array rows without a usable number are in
        // nummessages though not in the mean.
        ++out.nummessages;
        if (r.unixtime) unixtimearr.push_back(*r.unixtime);
        if (!request.array) {
          out.elements.push_back(&r.element);
          if (request.with_text) {
            if (!querybuf.empty()) querybuf += ',';
            append_element_text(querybuf, r, key);
          }
          continue;
        }
        if (request.with_text) {
          if (!rawbuf.empty()) rawbuf += ',';
          append_raw_item(rawbuf, r, wherekey, key);
        }
        if (r.value) {
          sum += *r.value;
          ++numbers;
        }
      }
    }
    // A stream without a number gives no element, which also avoids a division by zero.
    if (request.array && numbers > 0) {
      const double mean = sum / static_cast<double>(numbers);
      // A sum beyond the range of a double has no mean to print.
      if (!std::isfinite(mean)) continue;
      // The longest "%.2f" text of a finite double has a sign, 309 digits, a point and 2 decimals:
      // 313 characters and the terminator, so 400 is enough.
      char text[400];
      std::snprintf(text, sizeof text, "%.2f", mean);
      json::Value e = json::Value::object();
      const std::string lower_key = common::ascii_lower(key);
      // The view takes the rounded text read back, so a clause compares what the document shows:
      // 20, 20 and 21 average 20.333..., print as "20.33" and compare as 20.33.
      e[lower_key] = common::parse_float64(text).value_or(mean);
      out.owned.push_back(std::move(e));
      if (request.with_text) {
        if (!querybuf.empty()) querybuf += ',';
        querybuf += "{" + preprocess::string_item(lower_key) + ":" + text + "}";
      }
    }
  }
  // Addresses are taken after the loop because push_back may relocate the contents of owned.
  // Returning out moves the vector with its storage, so the pointers stay valid; in a copy of the
  // result they would still point into the source.
  for (const json::Value& e : out.owned) out.elements.push_back(&e);
  out.window = algoutils::Gettimewindow(unixtimearr);
  if (out.elements.empty() || out.window.start_local.empty() || out.window.end_local.empty())
    return std::unexpected(std::string(kInvalidParameters));
  if (request.with_text) {
    out.document = "{\"topicreads\":[" + querybuf + "]}";
    // The document has copied querybuf by now, so the plain form can give the buffer away; this
    // must stay the last use of both buffers.
    out.rawdata = request.array ? std::move(rawbuf) : std::move(querybuf);
  }
  return out;
}

namespace {

// Indexes under the same keys that filter_records builds, by calling stream_key on the same names.
// The window is local, so the texts are copied out and the element pointers are left behind.
QueryFormat format_with(std::string_view caller, std::string_view myjson,
                        const std::vector<std::string>& topics, std::int64_t topicid,
                        const std::vector<std::string>& where, std::string_view wherekey,
                        bool array) {
  std::vector<std::string> keys;
  for (const std::string& t : topics) keys.push_back(stream_key(topicid, t));
  QueryFormat out;
  auto doc = read_query_window(caller, myjson);
  if (!doc) {
    out.error = failure_text(doc.error());
    return out;
  }
  const QueryWindow window(std::move(*doc), keys, wherekey, array);
  const auto result = filter_records(window, {topics, topicid, where, array, true});
  if (!result) {
    out.error = result.error();
    return out;
  }
  out.document = result->document;
  out.u1 = result->window.start_unix;
  out.u2 = result->window.end_unix;
  out.w1 = result->window.start_local;
  out.w2 = result->window.end_local;
  out.nummessages = result->nummessages;
  out.rawdata = result->rawdata;
  return out;
}

}  // namespace

QueryFormat queryjsonformat(std::string_view myjson, const std::vector<std::string>& topics,
                            std::int64_t topicid, const std::vector<std::string>& where,
                            std::string_view wherekey) {
  return format_with("queryjsonformat", myjson, topics, topicid, where, wherekey, false);
}

QueryFormat queryjsonformatarray(std::string_view myjson, const std::vector<std::string>& topics,
                                 std::int64_t topicid, const std::vector<std::string>& where,
                                 std::string_view wherekey) {
  return format_with("queryjsonformatarray", myjson, topics, topicid, where, wherekey, true);
}

// Counts 2 and 1 give 1; 3 and 0 give 0, since one condition without a match decides.
int parseQresults(std::span<const std::size_t> match_counts) {
  for (std::size_t n : match_counts)
    if (n == 0) return 0;
  return 1;
}

}  // namespace tarvo::rawrecords
