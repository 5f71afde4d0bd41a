// Series of one entity and one sub-topic of raw JSON records, and the texts
// that go with each preprocessed record built from them.
//
// Collection, per record in order (paths come from the sub-topic spec line):
// - value: the text at the value path; an empty one adds nothing. An array or
//   object gives its elements' texts without "[" "]" (numbers among them are
//   numbers) and the label "Array"; a number is a number and its own label;
//   any other text is a value text without label.
// - message id: the first message-id path gives the id (arrays and objects
//   are skipped with a WARN line), every later path "<path>=<text>"; a record
//   with an id and a label adds "<id>(<label>):<path>=<text>,...".
// - positions: the numbers at the position paths (0 for a text that is no
//   number); a record with two of them and an id also fills the call's
//   message -> position map.
// - time: texts of 19 or more characters are cut before a zone or a fraction
//   and read as YYYY-MM-DDTHH:MM:SS UTC (an unreadable one gives the current
//   time with an ERROR line); a date of 10 characters is midnight UTC; Unix
//   seconds are that instant; an empty or other text is the current time.
//   Time texts are written in UTC, so the times are the true instants.
// - identifier: "[" -> "(", "]" -> ")", blanks -> "-", "," and "~" removed.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/attributes.hpp"
#include "rawrecords/latlongs.hpp"

namespace tarvo::rawrecords {

// Longest caller path read (longer ones read nothing).
inline constexpr std::size_t kMaxCallerPathLength = 1000;

// A caller's path, or nothing when it does not parse or is too long.
std::optional<json::Path> caller_path(std::string_view text);

// The eight items of a sub-topic spec line with the paths it names.
struct SubtopicSpec {
  std::string index, subtopic, value, identifier, datetime, matched, msgid, latlong;
  std::optional<json::Path> subtopic_path, value_path, identifier_path, datetime_path;
  std::vector<std::pair<std::string, std::optional<json::Path>>> msgid_paths, latlong_paths;
  // The sub-topic label: the path when it is the value path, else the matched value.
  const std::string& label() const { return subtopic == value ? subtopic : matched; }
  static std::optional<SubtopicSpec> parse(std::string_view line);  // nullopt: not 8 items
};

struct Series {
  std::vector<std::string> cvaluestrarr;
  std::vector<double> cvaluefloatarr;
  std::vector<std::string> msgidarr;
  std::vector<double> latlongarr;
  std::vector<double> cdatetimefloatarr;
  std::vector<std::string> cdatetimestrarr;
  std::vector<std::string> cidstrarr;
  // Empties every list, keeping its room for the next series.
  void clear() {
    cvaluestrarr.clear();
    cvaluefloatarr.clear();
    msgidarr.clear();
    latlongarr.clear();
    cdatetimefloatarr.clear();
    cdatetimestrarr.clear();
    cidstrarr.clear();
  }
  // Enough to compute: more than one value text or number, more than one time.
  bool enough() const {
    return (cvaluestrarr.size() > 1 || cvaluefloatarr.size() > 1) && cdatetimefloatarr.size() > 1;
  }
};

// The values of a call's records at the paths it reads, found in one walk
// over each record's members instead of one lookup per path and record (a
// window is read at the same few paths by several steps). A path of one key,
// the usual caller path, is read by the walk; any other path is read with
// the path reader when asked. Either way a value is exactly what json::get
// finds. Records of arrays that were not walked are looked up when asked.
class RecordTable {
 public:
  // The slot of a path; paths of one equal key share a slot. nullopt: a path
  // that reads nothing. A path added after the first walk is read with the
  // path reader (unless its key was walked already).
  std::size_t add(const std::optional<json::Path>& path);
  // The slot whose key was walked when `path` is one key, else nothing.
  std::optional<std::size_t> walked_slot(const json::Path& path) const;
  // Walks every record of `records` (one window element's records; a value
  // that is not an array holds none). Slots are added before the walks.
  void walk(const json::Value& records);
  // The value of `rec` at a slot: a pointer into the record, into `holder`
  // for the list a "#" path gives, or nullptr when absent.
  const json::Value* at(const json::Value& rec, std::size_t slot, json::Value& holder) const;

  // One record's walked values, found once for the reads of several slots.
  struct Row {
    const json::Value* rec = nullptr;
    const json::Value* const* values = nullptr;  // nullptr: not walked
  };
  Row row(const json::Value& rec) const;
  // at(*row.rec, slot, holder).
  const json::Value* at(const Row& row, std::size_t slot, json::Value& holder) const;

 private:
  struct Slot {
    std::optional<json::Path> path;
    std::string key;      // the one key of a walked path
    bool walked = false;  // read by the walk
    std::size_t column = 0;
  };
  struct Walked {
    const json::Value* first = nullptr;
    std::size_t count = 0;
    std::size_t offset = 0;  // of the first record's row in values_
  };
  const Walked* walked_of(const json::Value* rec) const;
  std::vector<Slot> slots_;
  std::vector<std::size_t> walked_slots_;  // one per column
  std::vector<std::string> walked_keys_;   // one per column
  // The columns by the first byte of their key (empty keys under 256), so
  // each member is compared with the few keys that can be it: columns
  // by_first_[by_first_at_[b]] up to by_first_[by_first_at_[b + 1]].
  std::vector<std::size_t> by_first_at_, by_first_;
  std::vector<Walked> walked_;
  std::vector<const json::Value*> values_;  // one row of columns per walked record
};

// The slots of a spec line's paths in a call's table.
struct SpecSlots {
  std::size_t subtopic = 0, value = 0, identifier = 0, datetime = 0;
  std::vector<std::size_t> msgids, latlongs;
  static SpecSlots of(const SubtopicSpec& spec, RecordTable& table);
};

void collect_series(std::span<const json::Value* const> records, const SubtopicSpec& spec,
                    std::chrono::system_clock::time_point now, Series& out,
                    MessagePositions& latlongformsgid);
// The same with the records' values read from the call's table.
void collect_series(std::span<const json::Value* const> records, const SubtopicSpec& spec,
                    const RecordTable& table, const SpecSlots& slots,
                    std::chrono::system_clock::time_point now, Series& out,
                    MessagePositions& latlongformsgid);

// The text a caller reads at a value found by a path: a string's contents, a
// number's canonical text, "" for null and for no value (json::Result::text).
std::string value_text(const json::Value* v);
// value_text(v) == expected, without copying a string value.
bool value_text_equals(const json::Value* v, std::string_view expected);

// One time value of a record: the text kept (absent when only a time was
// given) and its Unix nanoseconds.
struct SeriesTime {
  std::optional<std::string> text;
  double unix_nanos = 0;
};
SeriesTime series_time(const json::Value* value, std::chrono::system_clock::time_point now);

// An identifier text without what would break "~"- and ","-separated names:
// brackets become parentheses, blanks "-", "," and "~" go.
std::string series_identifier(std::string_view text);

// "uid:..,subtopic:.. (..),value:..,identifier:..,datetime:..,<key>:<value>,Joinedidentifiers:.."
std::string search_text(std::string_view uidkey, const SubtopicSpec& spec, std::string_view jkey,
                        std::string_view jvalue, std::string_view joined);

// "oem:..~lat:..~long:..~location:..~identifier:..,<customidentifier>", or "".
std::string attribute_text(const AttrList* attrs, std::string_view customidentifier);

// The own-position text and the numbers it was made from (absent: no text).
struct OwnPosition {
  std::string text;
  std::vector<double> uid_pair;  // the entity's latitude and longitude
  std::vector<double> distinct;  // the sub-topic's positions, repeats removed
};
std::optional<OwnPosition> own_position(const AttrList* attrs,
                                        const std::vector<double>& latlongarr);

// How the message-id text gets its positions (chosen once per driver call).
enum class PositionMode { none = 0, by_uid = 1, by_attributes = 2 };

struct MessageIdInputs {
  PositionMode mode = PositionMode::none;
  const std::vector<std::string>* rows = nullptr;  // position rows of the message ids
  const PositionMap* per_uid = nullptr;
  const MessagePositions* per_message = nullptr;
};
std::string message_id_text(const std::vector<std::string>& entries, std::string_view label,
                            std::string_view uid, const std::optional<OwnPosition>& own,
                            const MessageIdInputs& in);

// The record's "Identifier".
struct IdentifierParts {
  std::string_view label;
  const std::vector<std::string>* identifiers;  // distinct, or empty
  std::string_view maintopic, search, attributes, msgids, uid;
};
std::string custom_identifier(const IdentifierParts& p);
// The same written over `out`, in its room.
void custom_identifier(const IdentifierParts& p, std::string& out);

}  // namespace tarvo::rawrecords
