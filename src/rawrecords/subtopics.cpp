/*
 * Turns filter criteria into spec lines, one per sub-topic index and distinct text found at that
 * sub-topic's path in the window's records. parsesubtopics reads the criteria, parses the paths,
 * obtains the window and scans the records last, reporting hits and misses of the data flow as it
 * goes. criteria_path_texts uses the same criteria reader to list the paths beforehand.
 * getjoinedidentifiers and ParseJsonarray work on their own and collect texts from JSON values.
 */
#include "rawrecords/subtopics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_set>
#include <variant>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "rawrecords/customjson_series.hpp"
#include "rawrecords/payload.hpp"
#include "rawrecords/watchdog.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;
using core::Ship;

// The default of a datetime, msgid or latlong that is not given. Because it is not empty, a
// missing datetime passes the check in read_criteria, while "datetime=" fails it.
constexpr const char* kNotAvailable = "-na-";

// Lines that go to the log stream only.
void ship_info(std::string_view message) {
  core::ship_log_line(
      core::format_log_line(core::LogLevel::Info, message, std::chrono::system_clock::now()),
      false);
}

enum class Key { subtopics, values, identifiers, datetime, msgid, latlong };

// Accepts three spellings, such as "msgid", "Msgid" and "MSGID". Another mix like "MsgId" is not
// recognised, and read_criteria skips that part.
std::optional<Key> key_of(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Key>, 6> kKeys{{
      {"subtopics", Key::subtopics},
      {"values", Key::values},
      {"identifiers", Key::identifiers},
      {"datetime", Key::datetime},
      {"msgid", Key::msgid},
      {"latlong", Key::latlong},
  }};
  for (const auto& [name, k] : kKeys) {
    std::string first(name);
    first[0] = common::ascii_upper(first[0]);
    const std::string upper = common::ascii_upper(name);
    if (key == name || key == first || key == upper) return k;
  }
  return std::nullopt;
}

// The three lists run in parallel: index i in each describes one sub-topic. read_criteria refuses
// unequal lengths, which spec_line relies on when it indexes them.
struct Criteria {
  std::vector<std::string> subtopics, values, identifiers;
  std::string datetime = kNotAvailable, msgid = kNotAvailable, latlong = kNotAvailable;
};

const char* const kShortCriteria =
    "parsesubtopics Invalid custom json parse length. Should contain: uid, subtopics, values, "
    "identifiers, datetime, msgid,latlong";
const char* const kUnequalCriteria =
    "parsesubtopics Invalid custom json parse length. Should contain: uid, subtopics, values, "
    "identifiers, datetime";

// `quiet`: read without the log lines (a caller's look ahead at the paths).
std::optional<Criteria> read_criteria(const std::vector<std::string>& parts, bool quiet = false) {
  Criteria c;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const auto eq = part.find('=');
    const auto key = common::trim_white_space(part.substr(0, eq));
    if (!quiet)
      core::log_info("parsesubtopics Starting Json processing criteria:" + std::string(key),
                     LogGate::Debug2);
    const auto k = key_of(key);
    // Unknown keys are skipped before a missing "=" is acted on, so a stray "note" changes
    // nothing, while a bare "values" makes the whole reading fail.
    if (!k) continue;
    if (eq == std::string_view::npos) {
      if (!quiet)
        core::log_error("parsesubtopics Filter array is empty - does not contain = signs!");
      return std::nullopt;
    }
    auto rest = part.substr(eq + 1);
    // The value ends at a second "=": "msgid=a=b" gives "a". When a key is given twice, the later
    // part replaces the earlier one.
    const std::string value(rest.substr(0, rest.find('=')));
    switch (*k) {
      case Key::subtopics:
        c.subtopics = common::split(value, ',');
        break;
      case Key::values:
        c.values = common::split(value, ',');
        break;
      case Key::identifiers:
        c.identifiers = common::split(value, ',');
        break;
      case Key::datetime:
        c.datetime = value;
        break;
      case Key::msgid:
        c.msgid = value;
        break;
      case Key::latlong:
        c.latlong = value;
        break;
    }
  }
  // With 2 sub-topics, 2 values and 1 identifier the criteria are refused. Criteria that name none
  // of the three lists pass with length 0 and produce no lines.
  if (c.values.size() != c.subtopics.size() || c.identifiers.size() != c.subtopics.size() ||
      c.datetime.empty()) {
    if (!quiet) core::log_error(kUnequalCriteria, LogGate::Quiet, Ship::Stream);
    return std::nullopt;
  }
  return c;
}

// Eight fields joined by "~", the found text in the sixth: index 0, paths "id", "val" and "unit",
// datetime "ts" and found text "temp" give "0~id~val~unit~ts~temp~-na-~-na-".
std::string spec_line(std::size_t i, const Criteria& c, std::string_view found) {
  std::string line = std::to_string(i);
  for (std::string_view f : {std::string_view(c.subtopics[i]), std::string_view(c.values[i]),
                             std::string_view(c.identifiers[i]), std::string_view(c.datetime),
                             found, std::string_view(c.msgid), std::string_view(c.latlong)}) {
    line += '~';
    line += f;
  }
  return line;
}

bool joined_allows(const std::vector<std::string>& joins, bool in_force, std::string_view t) {
  return !in_force || std::find(joins.begin(), joins.end(), t) != joins.end();
}

// The texts found so far, looked up without making a text of the one asked.
struct TextHash {
  using is_transparent = void;
  // The standard gives a string and a string_view of the same text the same hash; together with
  // is_transparent and std::equal_to<> this lets contains take a view.
  std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
};
using SeenTexts = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// What json::get(rec, path) finds, as its text: the walked value for a path
// of one walked key, the member itself for another path of one key on an
// object (the usual sub-topic path, read for every record), a string's text
// read in place. `owned` holds a text that had to be made. nullopt: nothing
// found.
std::optional<std::string_view> text_found(const json::Value& rec, const json::Path& path,
                                           const RecordTable* table,
                                           std::optional<std::size_t> slot, std::string& owned) {
  // The returned view leads into rec or into owned, so the caller must be done with it before rec
  // goes away or owned is filled again.
  if (slot) {
    json::Value holder;  // a walked key reads a member, never a list
    const json::Value* v = table->at(rec, *slot, holder);
    if (v == nullptr) return std::nullopt;
    // A string inside holder would vanish on return, so a string is passed on in place only when
    // it lies outside holder; anything else is copied into owned.
    if (v->is_string() && v != &holder) return std::string_view(v->get_ref<const std::string&>());
    owned = value_text(v);
    return std::string_view(owned);
  }
  if (rec.is_object() && path.segments().size() == 1) {
    if (const auto* key = std::get_if<json::Path::Key>(&path.segments().front())) {
      const auto& members = rec.get_ref<const json::Value::object_t&>();
      const auto it = members.find(key->name);
      if (it == members.end()) return std::nullopt;
      if (it->second.is_string()) return std::string_view(it->second.get_ref<const std::string&>());
      owned = json::Result::of_value(&it->second).text();
      return std::string_view(owned);
    }
  }
  const auto found = json::get(rec, path);
  if (!found.exists()) return std::nullopt;
  owned = found.text();
  return std::string_view(owned);
}

}  // namespace

// Applies the same length test and reader as parsesubtopics, but quietly, so the log lines do not
// appear twice. Criteria refused there give an empty list here.
std::vector<std::string> criteria_path_texts(const std::vector<std::string>& filterarr) {
  std::vector<std::string> out;
  if (filterarr.size() < 6) return out;
  const auto c = read_criteria(filterarr, true);
  if (!c) return out;
  for (const auto* list : {&c->subtopics, &c->values, &c->identifiers})
    out.insert(out.end(), list->begin(), list->end());
  out.push_back(c->datetime);
  // msgid and latlong may join several paths with ":", so "lat:long" adds "lat" and "long". A
  // default "-na-" is added to the list as well.
  for (const std::string* joined : {&c->msgid, &c->latlong})
    for (auto& piece : common::split(*joined, ':')) out.push_back(std::move(piece));
  return out;
}

bool joins_in_force(const std::vector<std::string>& streamstojointopics) {
  return !streamstojointopics.empty() && !streamstojointopics.front().empty();
}

// Returns nullopt when the criteria, a path or the window cannot be used, and an empty list when
// the scan found nothing; callers must keep the two apart.
std::optional<std::vector<std::string>> parsesubtopics(const SubtopicsCall& call) {
  const auto& parts = call.filterarr;
  if (parts.size() < 6) {
    core::log_error(kShortCriteria, LogGate::Quiet, Ship::Stream);
    return std::nullopt;
  }
  {
    std::string all;
    for (const auto& p : parts) all += " " + p;
    core::log_info(
        "parsesubtopics Getting: uid, subtopics, values, identifiers, datetime, msgid, latlong "
        "from here:" +
        all);
  }
  const auto criteria = read_criteria(parts);
  if (!criteria) return std::nullopt;

  std::vector<json::Path> topics;
  for (const auto& t : criteria->subtopics) {
    auto p = json::Path::parse(t);
    if (!p) {
      core::log_error("parsesubtopics Invalid format for sub-topic path: " + t, LogGate::None,
                      Ship::Stream);
      return std::nullopt;
    }
    topics.push_back(std::move(*p));
  }

  std::optional<json::Value> own;
  const json::Value* doc = call.window;
  if (doc == nullptr) {
    own = read_window("parsesubtopics", call.myjson, true);
    if (!own) return std::nullopt;
    doc = &*own;
  }

  static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
  const auto elements = doc->find("Preprocessdata");
  // Without this list the loop below still runs and reports a miss for each sub-topic.
  const bool have_elements = elements != doc->end() && elements->is_array();
  const bool in_force = joins_in_force(call.streamstojointopics);
  const auto alternatives = common::split(call.jvalue, '|');

  std::vector<std::string> lines;
  // Every record since the last miss has been counted as flowing data: a
  // further hit changes nothing, so only the first of a run takes the lock.
  bool hit_counted = false;
  std::string owned;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    // A line is made of its index and the found text, so the lines of one
    // index are told apart by that text alone (all one line when the
    // sub-topic is its value).
    SeenTexts seen;
    if (core::gate_open(LogGate::Debug2)) {
      std::string query = "StreamTopicDetails.TopicReads.#";
      if (call.jkey) query += "(" + call.jkey->text() + "==\"" + call.jvalue + "\")#";
      core::log_info(
          "parsesubtopics Searching JSON using query: " + query + "." + criteria->subtopics[i],
          LogGate::Debug2);
    }
    bool visited = false;
    // When a sub-topic is its own value, its text is a reading that changes between records: 20.1
    // and 20.3 at "temp" would make two lines. The path itself is then used as the found text, so
    // one line results.
    const bool topic_is_value = criteria->subtopics[i] == criteria->values[i];
    const std::optional<std::size_t> slot =
        call.table != nullptr ? call.table->walked_slot(topics[i]) : std::nullopt;
    if (have_elements) {
      for (const auto& element : *elements) {
        const auto reads = json::get(element, kReads);
        if (!reads.value() || !reads.value()->is_array()) continue;
        for (const auto& alt : alternatives) {
          // Without a key, or for the word "allrecords" in any case, the condition is not
          // evaluated. The loop must test this flag first, since jkey may be dereferenced only
          // when it is set.
          const bool every = !call.jkey || common::ascii_lower(alt) == "allrecords";
          const auto cond = call.jkey ? json::equals(*call.jkey, alt) : json::Condition{};
          for (const auto& rec : *reads.value()) {
            if (!every && !json::condition_holds(cond, json::get(rec, *call.jkey))) continue;
            const auto found = text_found(rec, topics[i], call.table, slot, owned);
            if (!found) continue;
            const std::string_view t = *found;
            // Tested before visited is set, so a sub-topic whose texts are all outside the join
            // list is reported as a miss.
            if (!joined_allows(call.streamstojointopics, in_force, t)) continue;
            visited = true;
            // An empty text makes no line and is reported as a miss, yet the sub-topic still
            // counts as visited. Clearing hit_counted lets the next non-empty text report a hit
            // again.
            if (t.empty()) {
              dataflow_miss(call.maintopic, call.mainsourcetopic);
              hit_counted = false;
              continue;
            }
            const std::string_view found_text =
                topic_is_value ? std::string_view(criteria->subtopics[i]) : std::string_view(t);
            if (!seen.contains(found_text)) {
              seen.emplace(found_text);
              lines.push_back(spec_line(i, *criteria, found_text));
            }
            if (!hit_counted) dataflow_hit();
            hit_counted = true;
          }
        }
      }
    }
    if (visited) {
      dataflow_hit();
      ship_info("parsesubtopics Record(s) found in Topic=" + call.mainsourcetopic +
                " - Tarvo writing results to preprocesstopic=" + call.maintopic +
                ".  YOU ARE STREAMING!");
    } else {
      dataflow_miss(call.maintopic, call.mainsourcetopic);
    }
  }
  if (!lines.empty()) {
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : " ") + l;
    ship_info("parsesubtopics Record(s) found=" + joined + ".  In Topic=" + call.mainsourcetopic +
              " - Tarvo writing results to preprocesstopic=" + call.maintopic +
              ". YOU ARE STREAMING!");
  }
  return lines;
}

// Goes path by path, then element by element, dropping empty and repeated texts: paths "id" and
// "loc" on records a/x and b/x give "a-b-x". A value that is no list gives an empty text.
std::string getjoinedidentifiers(const json::Value& myjson,
                                 const std::vector<json::Path>& joincriteria) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  if (myjson.is_array()) {
    for (const auto& path : joincriteria)
      for (const auto& e : myjson) {
        auto t = text_at(e, path);
        if (!t.empty() && seen.insert(t).second) found.push_back(std::move(t));
      }
  }
  std::string out;
  for (const auto& t : found) out += (out.empty() ? "" : "-") + t;
  return out;
}

std::vector<std::string> ParseJsonarray(std::vector<std::string> addarray,
                                        const std::vector<json::Value>& jsonarray) {
  for (const auto& v : jsonarray) {
    std::string t = json::Result::of_value(&v).text();
    if (!v.is_string()) t = parsespecialchars(t);
    // Brackets go from strings as well as from lists, wherever they stand: the string "a[0]"
    // becomes "a0".
    std::erase_if(t, [](char c) { return c == '[' || c == ']'; });
    addarray.push_back(std::move(t));
  }
  return addarray;
}

}  // namespace tarvo::rawrecords
