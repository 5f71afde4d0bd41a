/*
 * Reads the criteria text and the window JSON of one request and builds the per-uid search
 * records. The criteria are first split into path texts per key, then parsed into JSON paths, and
 * those paths are read from each record that passes the filter. Records are grouped by uid before
 * the fields are filled, so a later record of a uid can replace the identifier and position of an
 * earlier one. The grouping holds pointers into the parsed window, which therefore has to outlive
 * it.
 */
#include "anomaly/textsearch/gathering.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "algoutils/timehelpers.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "rawrecords/subtopics.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::anomaly::textsearch {

namespace {

// Prefixes the error texts as well as the log lines, so callers see it in the error they receive.
constexpr std::string_view kCaller = "parsesearchanomaly";

// Checked in this order: "joinidentifiers=" before "identifiers=", which it contains.
constexpr std::string_view kListKeys[] = {
    "uid",   "searchfields",  "joinidentifiers", "identifiers", "datetime",
    "msgid", "testtopicpath", "latitude",        "longitude",   "location"};

// The first path of a key; empty when the key is absent or its first path is.
std::string first_path(const CriteriaMap& c, const std::string& key) {
  // With "latitude=a,b" only path a counts. The emptiness test has to come first, because front()
  // on an empty vector is undefined.
  auto it = c.find(key);
  if (it == c.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string text_at(const json::Value& record, const json::Path& path) {
  return json::get(record, path).text();
}

// The text pump becomes "pump" with quotes, and an empty text becomes a bare pair of quotes. A
// text that begins with a quote is stored unchanged, whether or not it also ends with one.
void add_search_text(std::vector<std::string>& out, std::string text) {
  if (!text.empty() && text.front() == '"')
    out.push_back(std::move(text));
  else
    out.push_back("\"" + text + "\"");
}

// The search texts one searchfields path gives in one record.
void gather_field(const json::Value& record, const json::Path& path,
                  std::vector<std::string>& out) {
  // A path can yield several matches, one array, one object or a plain value. The first three are
  // brought into one element list so that ParseJsonarray can flatten them together.
  const json::Result r = json::get(record, path);
  std::vector<json::Value> elements;
  if (r.kind() == json::Result::Kind::list) {
    for (const auto& item : r.items()) elements.push_back(item.to_value());
  } else if (r.kind() == json::Result::Kind::value && r.value()->is_array()) {
    for (const auto& v : *r.value()) elements.push_back(v);
  } else if (r.kind() == json::Result::Kind::value && r.value()->is_object()) {
    elements.push_back(*r.value());
  } else {
    // A plain value skips the flattening, and an empty text adds nothing, so no empty pair of
    // quotes arises here.
    std::string t = r.text();
    if (!t.empty()) add_search_text(out, std::move(t));
    return;
  }
  for (auto& t : rawrecords::ParseJsonarray({}, elements)) add_search_text(out, std::move(t));
}

// An unset optional means the criterion was not given. That differs from a path that is set but
// finds nothing in a record, where the text read still replaces the default.
struct Paths {
  std::optional<json::Path> uid, datetime, msgid, identifiers, latitude, longitude, location;
  std::vector<json::Path> searchfields;
  std::optional<std::pair<json::Path, std::string>> filter;
};

// Paths of the criteria; an empty path text counts as not given. A path that
// does not parse is refused with its text.
std::expected<Paths, std::string> read_paths(const CriteriaMap& c) {
  Paths p;
  // Returns an error text only for a path that does not parse. An absent key also returns nullopt
  // and leaves the target unset.
  auto one = [&](const char* key, std::optional<json::Path>& into) -> std::optional<std::string> {
    const std::string text = first_path(c, key);
    if (text.empty()) return std::nullopt;
    auto parsed = json::Path::parse(text);
    if (!parsed) return std::string(key) + " path does not parse: " + text;
    into = std::move(*parsed);
    return std::nullopt;
  };
  // The order of this table decides which path is reported when several do not parse.
  for (auto [key, into] : {std::pair{"uid", &p.uid},
                           {"datetime", &p.datetime},
                           {"msgid", &p.msgid},
                           {"identifiers", &p.identifiers},
                           {"latitude", &p.latitude},
                           {"longitude", &p.longitude},
                           {"location", &p.location}})
    if (auto err = one(key, *into)) return std::unexpected(*err);
  // Unlike the keys above, searchfields uses its whole list of paths, skipping empty pieces.
  if (auto it = c.find("searchfields"); it != c.end()) {
    for (const auto& text : it->second) {
      if (text.empty()) continue;
      auto parsed = json::Path::parse(text);
      if (!parsed) return std::unexpected("searchfields path does not parse: " + text);
      p.searchfields.push_back(std::move(*parsed));
    }
  }
  // The filter value stays plain text, because only its first entry is a path.
  if (auto it = c.find("filter"); it != c.end() && it->second.size() >= 2) {
    auto parsed = json::Path::parse(it->second[0]);
    if (!parsed) return std::unexpected("filter path does not parse: " + it->second[0]);
    p.filter.emplace(std::move(*parsed), it->second[1]);
  }
  return p;
}

}  // namespace

// A key given twice keeps its last item, and an item that matches no key is ignored.
CriteriaMap parsejsoncriteriasearch(std::string_view jsoncriteria) {
  CriteriaMap criteria;
  for (const auto& item : common::split(common::trim_white_space(jsoncriteria), '~')) {
    // Tested before the key list, so an item containing "filter:" is never read as another key.
    // For example, "filter:a.b=3" splits at the colon and then at the equals sign into path a.b
    // and value 3.
    if (item.find("filter:") != std::string::npos) {
      const auto pieces = common::split(item, ':');
      const auto pair =
          pieces.size() >= 2 ? common::split(pieces[1], '=') : std::vector<std::string>{};
      // An item without both a path and a value also removes a filter set by an earlier item.
      if (pair.size() >= 2)
        criteria["filter"] = {pair[0], pair[1]};
      else
        criteria.erase("filter");
      continue;
    }
    for (std::string_view key : kListKeys) {
      if (item.find(std::string(key) + "=") == std::string::npos) continue;
      const auto pieces = common::split(item, '=');
      // "searchfields=a,b" gives the paths a and b. With nothing after the key, the empty text is
      // split instead of reading a missing piece.
      criteria[std::string(key)] = common::split(pieces.size() >= 2 ? pieces[1] : "", ',');
      break;
    }
  }
  return criteria;
}

std::expected<SearchMap, std::string> parsesearchanomaly(std::string_view myjson,
                                                         std::string_view jsoncriteria) {
  core::log_info(kCaller, core::LogGate::Quiet);
  const CriteriaMap criteria = parsejsoncriteriasearch(jsoncriteria);
  auto doc = rawrecords::read_window_checked(kCaller, myjson, true);
  if (!doc) return std::unexpected(rawrecords::window_refusal_error(doc.error()));
  // A failure is kept here and judged only once records are found, so a window without records
  // gives an empty map even when a path does not parse.
  auto paths = read_paths(criteria);

  // The window records, element after element, filtered.
  std::vector<const json::Value*> records;
  const json::Value& window = *doc;
  if (auto it = window.find("Preprocessdata"); it != window.end() && it->is_array()) {
    static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
    for (const auto& element : *it) {
      const json::Result reads = json::get(element, kReads);
      // Elements without a TopicReads array are passed over and do not end the analysis.
      if (reads.kind() != json::Result::Kind::value || !reads.value()->is_array()) continue;
      for (const auto& read : *reads.value()) {
        // When the paths failed to parse no filter applies, so any record at all leads to the
        // error below.
        if (paths && paths->filter) {
          const auto& [fpath, fvalue] = *paths->filter;
          if (!json::condition_holds(json::equals(fpath, fvalue), json::get(read, fpath))) continue;
        }
        // Points into doc, so doc must stay alive and unchanged until the last field has been
        // read.
        records.push_back(&read);
      }
    }
  }
  if (records.empty()) return SearchMap{};
  if (!paths) {
    const std::string line = std::string(kCaller) + " Error=jsoncriteria " + paths.error();
    core::log_error(line, core::LogGate::None, core::Ship::Stream);
    return std::unexpected(line);
  }
  // The uid path is the one required criterion, since grouping depends on it.
  if (!paths->uid) {
    const std::string line = std::string(kCaller) + " Error=jsoncriteria names no uid path";
    core::log_error(line, core::LogGate::None, core::Ship::Stream);
    return std::unexpected(line);
  }

  // Records grouped by uid, uids in first-met order.
  std::vector<std::string> order;
  // Each group keeps its records in window order, which the last-record-wins fields below rely on.
  std::unordered_map<std::string, std::vector<const json::Value*>> by_uid;
  for (const json::Value* r : records) {
    std::string uid = text_at(*r, *paths->uid);
    auto [it, fresh] = by_uid.try_emplace(uid);
    if (fresh) order.push_back(uid);
    it->second.push_back(r);
  }

  SearchMap result;
  for (const auto& uid : order) {
    Deviceinfosearch info;
    std::string ident;
    std::string lat(kNotAvailable), lon(kNotAvailable), loc(kNotAvailable);
    std::vector<std::string> searches;
    for (const json::Value* r : by_uid[uid]) {
      if (paths->datetime) {
        std::string when = text_at(*r, *paths->datetime);
        // The conversion reads the text before the next line moves it away. Both arrays grow
        // together, so equal indexes belong to the same record.
        info.Unixtimearr.push_back(algoutils::Datetounix(when));
        info.Datearr.push_back(std::move(when));
      }
      if (paths->msgid) info.Msgidarr.push_back(text_at(*r, *paths->msgid));
      // Overwritten by each record, so the last record of the uid decides, even if its text is
      // empty. The position fields follow the same rule.
      if (paths->identifiers) ident = text_at(*r, *paths->identifiers);
      if (paths->latitude) lat = text_at(*r, *paths->latitude);
      if (paths->longitude) lon = text_at(*r, *paths->longitude);
      if (paths->location) loc = text_at(*r, *paths->location);
      for (const auto& field : paths->searchfields) gather_field(*r, field, searches);
    }
    // The set takes a copy before the text is moved out, and only a first insertion is kept: a, b,
    // a becomes a, b.
    std::unordered_set<std::string> seen;
    for (auto& s : searches)
      if (seen.insert(s).second) info.Usersearchesarr.push_back(std::move(s));
    // With identifier p1 and only a latitude of 51 given, this reads
    // p1~latitude=51~longitude=n/a~location=n/a.
    info.Identifier = ident + "~latitude=" + lat + "~longitude=" + lon + "~location=" + loc;
    result.emplace(uid, std::move(info));
  }
  return result;
}

}  // namespace tarvo::anomaly::textsearch
