/*
 * Turns the records of one entity and sub-topic into parallel lists of values, times, identifiers
 * and message ids, and builds the "~"-separated text that describes them. A spec line is parsed
 * into paths, each path gets a slot in a lookup table, and the table may walk the record array
 * once so that later lookups are plain pointer reads. Slots must be added before that walk to gain
 * from it; otherwise, the value is found by path with the same result. The table keeps pointers
 * into the records, so these must stay in place and unchanged while it is used. The text builders
 * at the end take the collected lists as input.
 */
#include "rawrecords/customjson_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <variant>

#include "algoutils/timehelpers.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"
#include "rawrecords/subtopics.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;

// The value at a path: a pointer into the record, or into `holder` for the
// list a "#" path gives; nullptr when absent.
const json::Value* value_at(const json::Value& rec, const std::optional<json::Path>& path,
                            json::Value& holder) {
  // A missing path reads the same as a missing value. When the result lands in `holder`, the
  // returned pointer is good only until the next lookup that uses the same holder.
  if (!path) return nullptr;
  const json::Result r = json::get(rec, *path);
  if (r.kind() == json::Result::Kind::value) return r.value();
  if (r.kind() == json::Result::Kind::absent) return nullptr;
  holder = r.to_value();
  return &holder;
}

// Absent and null both give the empty text, which callers take as "no value". Arrays and objects
// are written out as text, so callers that must refuse them test structured() separately.
std::string text_of(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  // A number with a fraction is written as the JSON writer writes it (which
  // refuses only what a read document cannot hold), without its checks.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return {};
    std::string out;
    common::append_shortest_number(out, d);
    return out;
  }
  return json::Result::of_value(v).text();
}

bool structured(const json::Value* v) {
  return v != nullptr && (v->is_array() || v->is_object());
}

// Present-day nanosecond counts are near 1.7e18, beyond the 2^53 a double holds exactly, so the
// last digits are rounded in steps of 256 ns.
double nanos_of(std::int64_t seconds) {
  return static_cast<double>(seconds) * 1e9;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

double nanos_now(std::chrono::system_clock::time_point t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The current time to the second, as a text and as that instant.
SeriesTime current_time(std::chrono::system_clock::time_point now) {
  const std::int64_t s = seconds_of(now);
  return {algoutils::format_time_text(s), nanos_of(s)};
}

// Gives an instant but no text. collect_series then adds to the number list only, so the two time
// lists can differ in length.
SeriesTime unreadable_time(std::string_view reason, std::chrono::system_clock::time_point now) {
  core::log_error("parsecustomjson Time format issue:" + std::string(reason) +
                      " - Using current Unixnano time instead.  You should fix your time format "
                      "to comply with UTC format: 2006-01-02T15:04:05",
                  LogGate::None);
  return {std::nullopt, nanos_now(now)};
}

std::string fmt5(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

}  // namespace

// Text that is too long or does not parse becomes nullopt, which lookups treat as an absent value
// rather than an error.
std::optional<json::Path> caller_path(std::string_view text) {
  if (text.size() > kMaxCallerPathLength) return std::nullopt;
  auto p = json::Path::parse(text);
  return p ? std::optional<json::Path>(std::move(*p)) : std::nullopt;
}

std::string value_text(const json::Value* v) {
  return text_of(v);
}

// A string is compared in place to spare a copy. An absent or null value equals the empty text.
bool value_text_equals(const json::Value* v, std::string_view expected) {
  if (v != nullptr && v->is_string()) return v->get_ref<const std::string&>() == expected;
  return text_of(v) == expected;
}

// Returns the slot to use with at(). Only paths made of a single key can become a walked column,
// and asking twice for such a key gives the same slot.
std::size_t RecordTable::add(const std::optional<json::Path>& path) {
  const json::Path::Key* one = nullptr;
  if (path && path->segments().size() == 1)
    one = std::get_if<json::Path::Key>(&path->segments().front());
  if (one != nullptr) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].walked && slots_[i].key == one->name) return i;
  }
  Slot slot{path, {}, false, 0};
  // Once a window has been walked, the row width is fixed, so a new key gets a plain slot that is
  // looked up by path each time. Adding a column then would shift the places of values already
  // stored.
  if (one != nullptr && walked_.empty()) {
    by_first_at_.clear();  // sorted again by the next walk
    slot.key = one->name;
    slot.walked = true;
    slot.column = walked_slots_.size();
    walked_slots_.push_back(slots_.size());
    walked_keys_.push_back(one->name);
  }
  slots_.push_back(std::move(slot));
  return slots_.size() - 1;
}

// Gives the slot of a path only if it is a walked column; longer paths, index paths and unknown
// keys give nullopt.
std::optional<std::size_t> RecordTable::walked_slot(const json::Path& path) const {
  if (path.segments().size() != 1) return std::nullopt;
  const auto* one = std::get_if<json::Path::Key>(&path.segments().front());
  if (one == nullptr) return std::nullopt;
  for (std::size_t c = 0; c < walked_keys_.size(); ++c)
    if (walked_keys_[c] == one->name) return walked_slots_[c];
  return std::nullopt;
}

// Fills one row of pointers per record, one column per walked key, with nullptr for a key the
// record lacks. May be called for several arrays; each call appends its own block. Anything but a
// non-empty array is left out and is later read by path.
void RecordTable::walk(const json::Value& records) {
  const std::size_t width = walked_slots_.size();
  if (width == 0 || !records.is_array() || records.empty()) return;
  if (by_first_at_.empty()) {
    // Slots are all added before the first walk: the columns are sorted by
    // first byte once.
    by_first_at_.assign(258, 0);
    const auto first_of = [](const std::string& k) {
      return k.empty() ? std::size_t{256} : static_cast<unsigned char>(k[0]);
    };
    // A counting sort. For the keys uid, val, unit, the counts are 2 for "u" and 1 for "v"; after
    // the running sum, "u" owns places 0 to 1 and "v" place 2, so by_first_ becomes 0, 2, 1.
    for (const std::string& k : walked_keys_) ++by_first_at_[first_of(k) + 1];
    for (std::size_t b = 1; b < by_first_at_.size(); ++b) by_first_at_[b] += by_first_at_[b - 1];
    by_first_.resize(walked_keys_.size());
    // The next free place of each bucket, kept in a copy because by_first_at_ must go on holding
    // the bucket starts.
    std::vector<std::size_t> next(by_first_at_.begin(), by_first_at_.end() - 1);
    for (std::size_t c = 0; c < walked_keys_.size(); ++c)
      by_first_[next[first_of(walked_keys_[c])]++] = c;
  }
  const auto& array = records.get_ref<const json::Value::array_t&>();
  // The block is remembered by offset, not by pointer, since the resize below, or that of a later
  // walk, may move the storage.
  const Walked w{array.data(), array.size(), values_.size()};
  values_.resize(values_.size() + array.size() * width, nullptr);
  for (std::size_t r = 0; r < array.size(); ++r) {
    const json::Value& rec = array[r];
    const json::Value** row = values_.data() + w.offset + r * width;
    if (!rec.is_object()) {
      // A key on an array is an index: the path reader decides.
      for (std::size_t c = 0; c < width; ++c) {
        const json::Result got = json::get(rec, *slots_[walked_slots_[c]].path);
        row[c] = got.kind() == json::Result::Kind::value ? got.value() : nullptr;
      }
      continue;
    }
    // Keys of an object are distinct, and so are the walked keys: each
    // member fills at most one column. The first byte picks the keys it can
    // be, length tells most of those apart before their bytes are compared.
    std::size_t found = 0;
    for (const auto& [key, value] : rec.get_ref<const json::Value::object_t&>()) {
      const std::size_t n = key.size();
      const std::size_t b = n == 0 ? 256 : static_cast<unsigned char>(key[0]);
      for (std::size_t i = by_first_at_[b]; i < by_first_at_[b + 1]; ++i) {
        const std::size_t c = by_first_[i];
        const std::string& wanted = walked_keys_[c];
        if (wanted.size() == n && std::memcmp(wanted.data(), key.data(), n) == 0) {
          row[c] = &value;
          ++found;
          break;
        }
      }
      // All columns are filled, so the remaining members of a large record need not be looked at.
      if (found == width) break;
    }
  }
  walked_.push_back(w);
}

// Finds the block by the record's address, so a copy of a walked record is not recognised and is
// read by path. std::less is used because it orders pointers into different arrays, which the
// built-in < does not promise.
const RecordTable::Walked* RecordTable::walked_of(const json::Value* rec) const {
  const std::less<const json::Value*> before;
  for (const Walked& w : walked_)
    if (!before(rec, w.first) && before(rec, w.first + w.count)) return &w;
  return nullptr;
}

// The address gives the record's index in its array. With width 3, record 4 and column 1, the
// value sits at offset + 13. Unwalked slots and unknown records fall through to the path lookup.
const json::Value* RecordTable::at(const json::Value& rec, std::size_t slot,
                                   json::Value& holder) const {
  const Slot& s = slots_[slot];
  if (s.walked) {
    if (const Walked* w = walked_of(&rec))
      return values_[w->offset + static_cast<std::size_t>(&rec - w->first) * walked_slots_.size() +
                     s.column];
  }
  return value_at(rec, s.path, holder);
}

// Does the block search once for a record, so that reading several slots of it costs one index
// each. The row points into the table's storage; a later walk may move that storage, so take rows
// after the last walk.
RecordTable::Row RecordTable::row(const json::Value& rec) const {
  const Walked* w = walked_of(&rec);
  if (w == nullptr) return {&rec, nullptr};
  return {&rec, values_.data() + w->offset +
                    static_cast<std::size_t>(&rec - w->first) * walked_slots_.size()};
}

const json::Value* RecordTable::at(const Row& row, std::size_t slot, json::Value& holder) const {
  const Slot& s = slots_[slot];
  if (s.walked && row.values != nullptr) return row.values[s.column];
  return value_at(*row.rec, s.path, holder);
}

// Call this before the table is walked, or the single-key paths not yet known to it get no column.
// The msgids keep the order of spec.msgid_paths, because collect_series reads both with the same
// index.
SpecSlots SpecSlots::of(const SubtopicSpec& spec, RecordTable& table) {
  SpecSlots s;
  s.subtopic = table.add(spec.subtopic_path);
  s.value = table.add(spec.value_path);
  s.identifier = table.add(spec.identifier_path);
  s.datetime = table.add(spec.datetime_path);
  for (const auto& [text, path] : spec.msgid_paths) s.msgids.push_back(table.add(path));
  for (const auto& [text, path] : spec.latlong_paths) s.latlongs.push_back(table.add(path));
  return s;
}

std::optional<SubtopicSpec> SubtopicSpec::parse(std::string_view line) {
  // Exactly eight "~" parts are required; a line with more or fewer is refused as a whole. A part
  // that is no valid path does not refuse the line, it only leaves that path empty.
  const auto items = common::split(line, '~');
  if (items.size() != 8) return std::nullopt;
  SubtopicSpec s{items[0], items[1], items[2], items[3], items[4], items[5], items[6],
                 items[7], {},       {},       {},       {},       {},       {}};
  const auto path = [](const std::string& t) { return caller_path(t); };
  s.subtopic_path = path(s.subtopic);
  s.value_path = path(s.value);
  s.identifier_path = path(s.identifier);
  s.datetime_path = path(s.datetime);
  // Each path is kept next to its text because the text itself is written as the name in the
  // message-id entry.
  for (const auto& p : common::split(s.msgid, ':')) s.msgid_paths.emplace_back(p, path(p));
  for (const auto& p : common::split(s.latlong, ':')) s.latlong_paths.emplace_back(p, path(p));
  return s;
}

// Tries the forms in a fixed order: digits as a Unix time, a text of 19 or more characters as date
// and time, ten characters as a date, then empty text and other whole numbers. Arrays and objects
// skip the first two steps, since their written-out text could pass for a time by its length
// alone.
SeriesTime series_time(const json::Value* value, std::chrono::system_clock::time_point now) {
  // A string is read in place: only the text kept is copied.
  std::string owned;
  std::string_view text;
  if (value != nullptr && value->is_string()) {
    text = value->get_ref<const std::string&>();
  } else {
    owned = text_of(value);
    text = owned;
  }
  // Digits only: a Unix time in the unit its length tells.
  if (!structured(value)) {
    if (const auto s = common::whole_unix_seconds(text))
      return {algoutils::format_time_text(*s), nanos_of(*s)};
  }
  // Only the first 19 characters count, so "2024-05-06 07:08:09+02:00" is read as
  // "2024-05-06T07:08:09": the offset is dropped, not applied.
  if (!structured(value) && text.size() >= 19) {
    char first[19];
    text.copy(first, sizeof first);
    if (text.size() > 10 && first[10] == ' ') first[10] = 'T';
    const std::string_view head(first, sizeof first);
    // The usual text, a date and time without zone or fraction, is kept
    // whole: no "-" after the date, no "." and no "Z" (what the cuts below
    // look for).
    bool plain = true;
    for (std::size_t i = 0; i < head.size() && plain; ++i) {
      const char ch = head[i];
      // The dashes of a full date stand at positions 4 and 7, so one at 9 or later belongs to a
      // zone.
      plain = !((ch == '-' && i >= 9) || (ch == '.' && i > 0) || ch == 'Z' || ch == 'z');
    }
    if (plain) {
      std::string kept(head);
      if (const auto s = algoutils::parse_time_text(kept)) return {std::move(kept), nanos_of(*s)};
      return unreadable_time("cannot read \"" + kept + "\" as 2006-01-02T15:04:05", now);
    }
    // Reached when a shorter time leaves room for a zone or fraction inside the 19 characters. In
    // "2024-5-6T7:08:09-05" the last dash is at 16, so "2024-5-6T7:08:09" is kept; a "." before
    // that dash moves the cut further left.
    std::size_t cut = 19;
    const auto h = head.rfind('-');
    if (h != std::string_view::npos && h >= 9) {
      cut = h;
      const auto dot = head.substr(0, h).rfind('.');
      if (dot != std::string_view::npos && dot > 0) cut = dot;
    } else if (const auto dot = head.rfind('.'); dot != std::string_view::npos && dot > 0) {
      cut = dot;
    }
    const std::string_view before_cut = head.substr(0, cut);
    // A "Z" at the end of the kept text is dropped by stepping back one character.
    if (cut > 0 && std::any_of(before_cut.begin(), before_cut.end(),
                               [](char ch) { return ch == 'Z' || ch == 'z'; }))
      --cut;
    std::string kept(head.substr(0, cut));
    if (const auto s = algoutils::parse_time_text(kept)) return {std::move(kept), nanos_of(*s)};
    return unreadable_time("cannot read \"" + kept + "\" as 2006-01-02T15:04:05", now);
  }
  const auto seconds = common::parse_whole(text);
  // A bare date such as "2024-05-06" counts as midnight, "2024-05-06T00:00:00".
  if (text.size() == 10) {
    std::string day(text);
    day += "T00:00:00";
    if (const auto s = algoutils::parse_time_text(day)) return {std::move(day), nanos_of(*s)};
    // Unix seconds have had ten digits since 2001: they are instants, not
    // dates that fail to read.
    if (!seconds)
      return unreadable_time("cannot read \"" + std::string(text) + "\" as 2006-01-02", now);
  }
  // A missing time is not an error: the current time is used without a log line, and unlike an
  // unreadable one it also yields a text.
  if (text.empty()) return current_time(now);
  if (seconds) return {algoutils::format_time_text(*seconds), nanos_of(*seconds)};
  core::log_warn(
      "parsecustomjson Cannot parse JSON - Datetime looks to be a JSON array, it needs to be a "
      "String value. Using current time.",
      LogGate::None);
  return current_time(now);
}

// Removes the characters that would break the combined identifier, where "," and "~" separate
// fields. "Pump [A], no~1" becomes "Pump-(A)-no1".
std::string series_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[')
      out += '(';
    else if (c == ']')
      out += ')';
    else if (c == ' ')
      out += '-';
    else if (c != ',' && c != '~')
      out += c;
  }
  return out;
}

// For callers without a shared table. This table is never walked, so each value is found by path;
// the outcome is that of the other overload, only with more work per record.
void collect_series(std::span<const json::Value* const> records, const SubtopicSpec& spec,
                    std::chrono::system_clock::time_point now, Series& out,
                    MessagePositions& latlongformsgid) {
  RecordTable table;
  const SpecSlots slots = SpecSlots::of(spec, table);
  collect_series(records, spec, table, slots, now, out, latlongformsgid);
}

// Appends to `out` and clears nothing, so calls for several groups of records can build up one
// series. The lists do not line up index by index: arrays add several values, while non-numeric
// values, unreadable times and empty identifiers leave gaps in their own lists.
void collect_series(std::span<const json::Value* const> records, const SubtopicSpec& spec,
                    const RecordTable& table, const SpecSlots& slots,
                    std::chrono::system_clock::time_point now, Series& out,
                    MessagePositions& latlongformsgid) {
  json::Value holder;
  // Room for one value, time and identifier per record (arrays may add more).
  out.cvaluestrarr.reserve(out.cvaluestrarr.size() + records.size());
  out.cvaluefloatarr.reserve(out.cvaluefloatarr.size() + records.size());
  out.cdatetimefloatarr.reserve(out.cdatetimefloatarr.size() + records.size());
  out.cdatetimestrarr.reserve(out.cdatetimestrarr.size() + records.size());
  out.cidstrarr.reserve(out.cidstrarr.size() + records.size());
  if (!spec.msgid_paths.empty()) out.msgidarr.reserve(out.msgidarr.size() + records.size());
  // Room for the values the later steps find at a "#" path.
  json::Value scratch;
  for (const json::Value* rec : records) {
    const RecordTable::Row row = table.row(*rec);
    // 1-2. Value and label.
    const json::Value* value = table.at(row, slots.value, holder);
    std::string value_text = text_of(value);
    // A record without a value is skipped entirely: its time, identifier, message id and position
    // are not collected either.
    if (value_text.empty()) continue;
    // The value text itself once it is in the list (nothing is added to the
    // list again before the label is used), or "Array".
    std::string_view label;
    if (structured(value)) {
      std::vector<json::Value> elements;
      if (value->is_array())
        elements.assign(value->begin(), value->end());
      else
        elements.push_back(*value);
      // Marks where this record's values begin, so numbers from earlier records are not added a
      // second time.
      const std::size_t before = out.cvaluestrarr.size();
      out.cvaluestrarr = ParseJsonarray(std::move(out.cvaluestrarr), elements);
      for (std::size_t i = before; i < out.cvaluestrarr.size(); ++i)
        if (const auto d = common::parse_float64(out.cvaluestrarr[i]))
          out.cvaluefloatarr.push_back(*d);
      label = "Array";
    } else {
      // A number with a fraction is its own text read back: its shortest
      // text reads as the same double.
      const auto d = value->is_number_float() ? std::optional<double>(value->get<double>())
                                              : common::parse_float64(value_text);
      out.cvaluestrarr.push_back(std::move(value_text));
      // Text that is no number stays in the string list but leaves the label empty, and without a
      // label the record gets no message-id entry below.
      if (d) {
        out.cvaluefloatarr.push_back(*d);
        label = out.cvaluestrarr.back();
      }
    }
    // 3. Message id and the other message-id paths.
    std::string msgid, rest;
    // The first path gives the message id, the others add "name=value," pairs. If the first one
    // holds an array or object, the id stays empty, and with it both the entry and the per-message
    // position are missing.
    for (std::size_t i = 0; i < spec.msgid_paths.size(); ++i) {
      json::Value& h = scratch;
      const json::Value* v = table.at(row, slots.msgids[i], h);
      if (structured(v)) {
        core::log_warn(
            "parsecustomjson Cannot parse JSON - Msgid looks to be a JSON array, it needs to be a "
            "String value",
            LogGate::None);
        continue;
      }
      if (i == 0) {
        if (v != nullptr && v->is_string())
          msgid = v->get_ref<const std::string&>();
        else
          msgid = text_of(v);
      } else {
        rest += spec.msgid_paths[i].first;
        rest += '=';
        rest += text_of(v);
        rest += ',';
      }
    }
    // With the paths id, site and line, id "m1" and value 21.5, the entry reads
    // "m1(21.5):site=A,line=3"; pop_back removes the comma after the last pair.
    if (!msgid.empty() && !label.empty()) {
      if (!rest.empty()) rest.pop_back();
      std::string entry;
      entry.reserve(msgid.size() + label.size() + rest.size() + 3);
      entry += msgid;
      entry += '(';
      entry += label;
      entry += "):";
      entry += rest;
      out.msgidarr.push_back(std::move(entry));
    }
    // 4. Positions.
    std::vector<double> pair;
    // The first two non-empty values make the pair. A lone value still enters latlongarr but gives
    // no pair, and a repeated message id keeps the position of its last record.
    for (const std::size_t slot : slots.latlongs) {
      const std::string t = text_of(table.at(row, slot, scratch));
      if (t.empty()) continue;
      // Text that is present but not a number counts as 0, so it still takes its place in the
      // pair.
      const double d = common::parse_float64(t).value_or(0);
      out.latlongarr.push_back(d);
      pair.push_back(d);
      if (pair.size() == 2) {
        if (!msgid.empty()) latlongformsgid[msgid] = pair;
        break;
      }
    }
    // 5. Time.
    {
      SeriesTime t = series_time(table.at(row, slots.datetime, scratch), now);
      if (t.text) out.cdatetimestrarr.push_back(std::move(*t.text));
      out.cdatetimefloatarr.push_back(t.unix_nanos);
    }
    // 6. Identifier.
    {
      const json::Value* v = table.at(row, slots.identifier, scratch);
      // Only the identifier is dropped here; what the earlier steps collected from the record
      // stays.
      if (structured(v)) {
        core::log_error(
            "parsecustomjson Cannot parse JSON - Identifier looks to be a JSON array, it needs to "
            "be a String value",
            LogGate::None);
      } else if (v != nullptr && v->is_string()) {
        // A string is read in place.
        if (const std::string& t = v->get_ref<const std::string&>(); !t.empty())
          out.cidstrarr.push_back(series_identifier(t));
      } else if (const std::string t = text_of(v); !t.empty()) {
        out.cidstrarr.push_back(series_identifier(t));
      }
    }
  }
}

std::string search_text(std::string_view uidkey, const SubtopicSpec& spec, std::string_view jkey,
                        std::string_view jvalue, std::string_view joined) {
  std::string out = "uid:";
  out.append(uidkey);
  out += ",subtopic:" + spec.subtopic + " (" + spec.matched + "),value:" + spec.value +
         ",identifier:" + spec.identifier + ",datetime:" + spec.datetime + ",";
  out.append(jkey);
  out += ':';
  out.append(jvalue);
  out += ",Joinedidentifiers:";
  out.append(joined);
  return out;
}

// Without attributes the result is empty and customidentifier is left out too.
std::string attribute_text(const AttrList* a, std::string_view customidentifier) {
  if (a == nullptr) return {};
  return "oem:" + (*a)[0] + "~lat:" + (*a)[1] + "~long:" + (*a)[2] + "~location:" + (*a)[3] +
         "~identifier:" + (*a)[4] + "," + std::string(customidentifier);
}

// Needs both coordinates of the entity; "n/a" in either gives no own position, and message_id_text
// then goes by the position mode. Other text that is no number counts as 0.
std::optional<OwnPosition> own_position(const AttrList* a, const std::vector<double>& latlongarr) {
  if (a == nullptr || (*a)[1] == "n/a" || (*a)[2] == "n/a") return std::nullopt;
  OwnPosition p;
  p.uid_pair = {common::parse_float64((*a)[1]).value_or(0),
                common::parse_float64((*a)[2]).value_or(0)};
  // Collects the different numbers of all records, compared exactly. 43.1, -79.2, 43.1, -79.2
  // leaves two, which are written as the pair; records at different places leave more than two,
  // and equal latitude and longitude leave one, both written as "na".
  for (double d : latlongarr)
    if (std::find(p.distinct.begin(), p.distinct.end(), d) == p.distinct.end())
      p.distinct.push_back(d);
  p.text = "~latuid=" + fmt5(p.uid_pair[0]) + ",longuid=" + fmt5(p.uid_pair[1]);
  if (p.distinct.size() == 2)
    p.text += ",latmerch=" + fmt5(p.distinct[0]) + ",longmerch=" + fmt5(p.distinct[1]);
  else
    p.text += ",latmerch=na,longmerch=na";
  return p;
}

// An own position takes precedence over the mode: the entries are joined with commas and its text
// is appended.
std::string message_id_text(const std::vector<std::string>& entries, std::string_view label,
                            std::string_view uid, const std::optional<OwnPosition>& own,
                            const MessageIdInputs& in) {
  if (own) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + own->text;
  }
  static const std::vector<std::string> kNoRows;
  static const PositionMap kNoMap;
  static const MessagePositions kNoPositions;
  const PositionMap& per_uid = in.per_uid ? *in.per_uid : kNoMap;
  switch (in.mode) {
    case PositionMode::by_attributes:
      return formatLatlongs2(entries, per_uid, label,
                             in.per_message ? *in.per_message : kNoPositions)
                 .text +
             "~latlong=";
    case PositionMode::by_uid: {
      // An entity without a stored position still gets the "~latlong=" field, with nothing after
      // it.
      const auto it = per_uid.find(std::string(uid));
      return formatLatlongs(entries, in.rows ? *in.rows : kNoRows, label).text +
             "~latlong=" + (it == per_uid.end() ? std::string() : it->second);
    }
    case PositionMode::none:
      break;
  }
  // Without position rows only the message heads are written; with rows the text is formatted like
  // the by-uid mode but has no "~latlong=" field.
  if (in.rows == nullptr || in.rows->empty()) return message_heads_text(entries);
  return formatLatlongs(entries, *in.rows, label).text;
}

std::string custom_identifier(const IdentifierParts& p) {
  std::string out;
  custom_identifier(p, out);
  return out;
}

// Writes into a string the caller can reuse, which keeps its storage from call to call. No part
// may refer to `out` itself, since it is cleared before the parts are read.
void custom_identifier(const IdentifierParts& p, std::string& out) {
  // The fixed pieces need 25 characters at most (12 for "~Msgsjoined=", 9 for "~mainuid=", 4
  // single "~"), so 32 covers them and the text is built in one allocation.
  std::size_t room = p.label.size() + p.maintopic.size() + p.search.size() + p.attributes.size() +
                     p.msgids.size() + p.uid.size() + 32;
  if (p.identifiers != nullptr)
    for (const std::string& i : *p.identifiers) room += i.size() + 1;
  out.clear();
  out.reserve(room);
  out += p.label;
  out += '~';
  // Without identifiers their field and its "~" are both left out: "L~a,b~topic~..." becomes
  // "L~topic~...", so a reader cannot count on a fixed number of fields.
  if (p.identifiers != nullptr && !p.identifiers->empty()) {
    for (std::size_t i = 0; i < p.identifiers->size(); ++i) {
      if (i > 0) out += ',';
      out += (*p.identifiers)[i];
    }
    out += '~';
  }
  out.append(p.maintopic);
  out += '~';
  out.append(p.search);
  out += '~';
  out.append(p.attributes);
  out += "~Msgsjoined=";
  out.append(p.msgids);
  out += "~mainuid=";
  out.append(p.uid);
}

}  // namespace tarvo::rawrecords
