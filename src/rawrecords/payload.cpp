/*
 * Takes payload texts out of stream records and builds attribute lists keyed by the records' uid
 * texts. payload_pieces collects the payload of every record, then uses the filter to decide
 * whether whole records are added because the selected ones hold no payload; getthepayload joins
 * the same pieces with commas. String payloads are passed on unparsed, so a piece need not be JSON
 * and a caller that needs JSON must parse it.
 */
#include "rawrecords/payload.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "core/logline.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::rawrecords {
namespace {

void join_into(std::string& out, std::string_view piece) {
  // An empty piece adds no comma, so the joined text has no gaps.
  if (piece.empty()) return;
  if (!out.empty()) out += ',';
  out += piece;
}

// The payload of one record as JSON text, or nothing when it holds none.
std::optional<std::string> payload_of(const json::Value& record, const json::Path& payloadpath) {
  // A list result gives its raw text, a string its own content, an object or array its text with
  // the HTML escapes undone. Numbers, booleans, null and empty strings give nothing.
  const auto r = json::get(record, payloadpath);
  if (r.kind() == json::Result::Kind::list) return r.raw();
  if (r.kind() != json::Result::Kind::value) return std::nullopt;
  const json::Value& v = *r.value();
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (v.is_object() || v.is_array()) return parsespecialchars(r.raw());
  return std::nullopt;
}

// The pointers refer into reads, which must outlive the result.
std::vector<const json::Value*> select(const json::Value& reads, const json::Path& key,
                                       std::string_view value) {
  std::vector<const json::Value*> out;
  if (!reads.is_array()) return out;
  const auto cond = json::equals(key, value);
  for (const auto& rec : reads)
    if (json::condition_holds(cond, json::get(rec, key))) out.push_back(&rec);
  return out;
}

bool any_payload(const std::vector<const json::Value*>& records, const json::Path& payloadpath) {
  // A payload needs at least three characters to count, so a text such as "{}" is taken as none.
  return std::any_of(records.begin(), records.end(),
                     [&](const json::Value* r) { return text_at(*r, payloadpath).size() >= 3; });
}

// The records as JSON texts, each its own piece.
void record_texts(const std::vector<const json::Value*>& records, std::vector<std::string>& out) {
  for (const auto* r : records) {
    auto written = json::write(*r);
    // A record that cannot be written is left out and the others are kept.
    if (written) {
      std::string text = parsespecialchars(*written);
      if (!text.empty()) out.push_back(std::move(text));
    }
  }
}

}  // namespace

// Turns the escapes of "<", ">" and "&" back into those characters and copies the rest. A
// backslash at the very end has nothing to escape and is copied too.
std::string parsespecialchars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const auto rest = text.substr(i + 1);
    if (rest.starts_with("u003c") || rest.starts_with("u003C")) {
      out += '<';
      // Five characters here and one from the loop's own step pass the six of the escape.
      i += 5;
    } else if (rest.starts_with("u003e") || rest.starts_with("u003E")) {
      out += '>';
      i += 5;
    } else if (rest.starts_with("u0026")) {
      out += '&';
      i += 5;
    } else {  // any other escape stays whole, so "\\u003c" is left alone
      out += c;
      out += text[i + 1];
      ++i;
    }
  }
  return out;
}

// Uses the same limit of three characters as any_payload, but looks at all elements without a
// filter.
bool jsonpayloadpathexist(const json::Value& jsb, const json::Path& payloadpath) {
  if (!jsb.is_array()) return false;
  for (const auto& e : jsb)
    if (text_at(e, payloadpath).size() >= 3) return true;
  return false;
}

std::vector<std::string> payload_pieces(std::string_view myjson, const json::Path& payloadpath,
                                        const RecordFilter& filter) {
  core::log_info("getthepayload", core::LogGate::Debug2);
  std::vector<std::string> out;
  auto doc = read_window("getthepayload", myjson, false);
  if (!doc) return out;

  static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
  const auto reads_result = json::get(*doc, kReads);
  // An empty array to refer to, so that reads is a valid reference when the window has no records.
  static const json::Value kNoRecords = json::Value::array();
  const json::Value& reads =
      reads_result.value() && reads_result.value()->is_array() ? *reads_result.value() : kNoRecords;

  // This pass ignores the filter: payloads of records it does not select are returned as well. The
  // filter only governs the whole records added below.
  for (const auto& rec : reads)
    if (auto p = payload_of(rec, payloadpath)) out.push_back(std::move(*p));
  if (!filter.key) return out;

  if (common::ascii_lower(filter.value) == "allrecords") {
    std::vector<const json::Value*> all;
    for (const auto& rec : reads) all.push_back(&rec);
    if (!any_payload(all, payloadpath)) record_texts(all, out);
  } else if (filter.value.find('|') == std::string::npos) {
    const auto chosen = select(reads, *filter.key, filter.value);
    if (!any_payload(chosen, payloadpath)) record_texts(chosen, out);
  } else {
    // Each alternative is judged by itself. With "x|y", where only the x records hold payloads,
    // the y records are still added whole. An alternative that matches no record adds nothing.
    std::string_view rest = filter.value;
    while (true) {
      const auto bar = rest.find('|');
      const auto alt = common::trim_white_space(rest.substr(0, bar));
      const auto chosen = select(reads, *filter.key, alt);
      if (!any_payload(chosen, payloadpath)) record_texts(chosen, out);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return out;
}

std::string getthepayload(std::string_view myjson, const json::Path& payloadpath,
                          const RecordFilter& filter) {
  std::string out;
  for (const auto& piece : payload_pieces(myjson, payloadpath, filter)) join_into(out, piece);
  return out;
}

std::map<std::string, AttrList> getlatlongfromrawjson(const json::Value& records,
                                                      const AttrPaths& paths) {
  // Input that is not an array gives an empty map; otherwise the work is done by the overload on
  // pointers.
  if (!records.is_array()) return {};
  std::vector<const json::Value*> each;
  each.reserve(records.size());
  for (const auto& rec : records) each.push_back(&rec);
  return getlatlongfromrawjson(std::span<const json::Value* const>(each), paths);
}

std::map<std::string, AttrList> getlatlongfromrawjson(std::span<const json::Value* const> records,
                                                      const AttrPaths& paths) {
  // A later record with the same key replaces the list: build each list once,
  // from the last record of its key.
  std::unordered_map<std::string, const json::Value*> last;
  for (const json::Value* each : records) {
    const json::Value& rec = *each;
    std::string key;
    // The texts are joined without a separator, and a path without text adds its own path text.
    // For paths site and id, a record with site "Hall 2" and no id gets the key "Hall_2id". With
    // no uid paths all records share the empty key and only the last one remains.
    for (const auto& p : paths.uid) {
      std::string t = text_at(rec, p);
      if (t.empty()) {
        key += p.text();
        continue;
      }
      std::replace(t.begin(), t.end(), ' ', '_');
      key += t;
    }
    last.insert_or_assign(std::move(key), &rec);
  }
  std::map<std::string, AttrList> out;
  for (const auto& [key, rec] : last) out.emplace(key, attribute_list(*rec, paths));
  return out;
}

}  // namespace tarvo::rawrecords
