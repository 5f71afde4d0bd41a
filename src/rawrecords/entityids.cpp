/*
 * Turns a window of stream records and a caller's uid/filter text into distinct entity uids, their
 * attribute lists and their ids. getqelid parses the filter and attribute texts into paths, walks
 * the elements of the window to select records, and notes each uid with the last record that named
 * it. Attribute lists are built from those records after the scan, and must exist before
 * assign_ids, which stores them with the uids when the table is used. Records are held by pointer
 * into the window or into locally kept payloads, so they are read before getqelid returns. A
 * refused filter gives an empty result, a failed lookup fills mysql_failure.
 */
#include "rawrecords/entityids.hpp"

#include <algorithm>
#include <deque>
#include <expected>
#include <unordered_map>
#include <unordered_set>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "rawrecords/customjson_series.hpp"
#include "rawrecords/payload.hpp"
#include "rawrecords/subtopics.hpp"
#include "rawrecords/window_doc.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;
using core::Ship;

const char* const kZeroLength =
    "getqelid filter cannot be zero length: i.e. uid=subject.reference,filter:resourceType="
    "Observation";
const char* const kNoComma =
    "getqelid Invalid format - should contain comma to separate uid and filter: i.e. "
    "uid=subject.reference,filter:resourceType=Observation";
const char* const kNoEquals =
    "getqelid Invalid format - should contain equal sign to separate uid: i.e. "
    "uid=subject.reference,filter:resourceType=Observation";
// Also the answer to a path that does not parse, including the attribute paths, which are not part
// of the filter text.
const char* const kBadFilter =
    "getqelid Invalid format for filter should be like: i.e. "
    "uid=subject.reference,filter:resourceType=Observation";

// The text after the first "=", up to a second "=".
std::string after_equals(std::string_view s) {
  const auto eq = s.find('=');
  if (eq == std::string_view::npos) return {};
  auto rest = s.substr(eq + 1);
  // Without a second "=" the find gives npos and the whole rest is kept; "uid=a=b" gives "a".
  return std::string(rest.substr(0, rest.find('=')));
}

// How records are chosen: all needs no key, plain compares the text at a key, and payload takes
// its records from the texts at a payload path.
enum class Mode { all, plain, payload };

// key is set unless mode is all, and payload only when mode is payload, so code must look at the
// mode before it dereferences either.
struct ParsedFilter {
  Mode mode = Mode::plain;
  std::string uidkey, jkey, jvalue, payloadpath;
  std::vector<json::Path> uids;
  std::optional<json::Path> key;
  std::optional<json::Path> payload;
};

// Cuts the text first and parses the paths last.
// "uid=subject.reference,filter:resourceType=Observation" gives uidkey "subject.reference",
// selector "resourceType=Observation", jkey "resourceType" and jvalue "Observation".
std::expected<ParsedFilter, const char*> parse_filter(std::string_view part) {
  if (part.empty()) return std::unexpected(kZeroLength);
  const auto comma = part.find(',');
  if (comma == std::string_view::npos) return std::unexpected(kNoComma);
  const auto uidfield = part.substr(0, comma);
  if (uidfield.find('=') == std::string_view::npos) return std::unexpected(kNoEquals);
  ParsedFilter f;
  f.uidkey = after_equals(uidfield);
  const auto colon = part.find(':');
  // Without a colon the whole part is the selector, uid text included: "uid=a,b=c" is then read as
  // a payload filter with key "uid", value "a" and payload path "c".
  const std::string_view selector = colon == std::string_view::npos ? part : part.substr(colon + 1);
  // Only this exact spelling works without a key. "AllRecords" alone has no "=" and is refused
  // below, while "k=AllRecords" passes as a plain filter and selects every record in getqelid.
  if (selector == "allrecords") {
    f.mode = Mode::all;
    f.jvalue = "allrecords";
  } else if (selector.empty()) {
    return std::unexpected(kZeroLength);
  } else if (const auto pieces = common::split(selector, ','); pieces.size() == 2) {
    f.mode = Mode::payload;
    const auto kv = common::split(pieces[0], '=');
    if (pieces[1].find('=') == std::string::npos || kv.size() != 2)
      return std::unexpected(kBadFilter);
    f.jkey = kv[0];
    f.jvalue = kv[1];
    // Only the first "=" separates name and path here, so the payload path may itself hold "=".
    f.payloadpath = pieces[1].substr(pieces[1].find('=') + 1);
  } else {
    const auto kv = common::split(selector, '=');
    // Further "=" pieces are dropped: "a=b=c" keeps key "a" and value "b".
    if (kv.size() < 2) return std::unexpected(kBadFilter);
    f.jkey = kv[0];
    f.jvalue = kv[1];
  }
  // One alternative that does not parse refuses the whole filter, rather than being left out.
  for (const auto& alt : common::split(f.uidkey, '|')) {
    auto p = json::Path::parse(alt);
    if (!p) return std::unexpected(kBadFilter);
    f.uids.push_back(std::move(*p));
  }
  if (f.mode != Mode::all) {
    auto k = json::Path::parse(f.jkey);
    if (!k) return std::unexpected(kBadFilter);
    f.key = std::move(*k);
  }
  if (f.mode == Mode::payload) {
    auto p = json::Path::parse(f.payloadpath);
    if (!p) return std::unexpected(kBadFilter);
    f.payload = std::move(*p);
  }
  return f;
}

// Tells three cases apart: an error for a malformed path, an empty optional for a path not given,
// and the parsed path.
std::expected<std::optional<json::Path>, bool> one_path(const std::string& text) {
  if (text.empty()) return std::optional<json::Path>{};
  auto p = json::Path::parse(text);
  if (!p) return std::unexpected(false);
  return std::optional<json::Path>(std::move(*p));
}

// The paths are separated by ":". An empty text is a valid empty list, but one malformed piece
// fails the whole list.
std::expected<std::vector<json::Path>, bool> path_list(const std::string& text) {
  std::vector<json::Path> out;
  if (text.empty()) return out;
  for (const auto& piece : common::split(text, ':')) {
    auto p = json::Path::parse(piece);
    if (!p) return std::unexpected(false);
    out.push_back(std::move(*p));
  }
  return out;
}

// Gives nothing only when a text is malformed; attributes that were left out are accepted and stay
// empty.
std::optional<AttrPaths> attr_paths(const QelAttrTexts& t) {
  AttrPaths p;
  auto oem = one_path(t.oem), lat = one_path(t.lat), lon = one_path(t.lon);
  auto loc = path_list(t.location), ident = path_list(t.identifier), uid = path_list(t.uid);
  if (!oem || !lat || !lon || !loc || !ident || !uid) return std::nullopt;
  p.oem = std::move(*oem);
  p.lat = std::move(*lat);
  p.lon = std::move(*lon);
  p.location = std::move(*loc);
  p.identifier = std::move(*ident);
  p.uid = std::move(*uid);
  return p;
}

// The reason goes to the log only. The caller sees a result without ids, the same as when nothing
// was found.
QelidResult refused(const char* message) {
  core::log_error(message, LogGate::Quiet, Ship::Stream);
  return {};
}

// getmysqlconnection with the reason of a failure.
std::expected<persist::QelidMap, MysqlFailure> lookup_ids(
    const std::vector<std::string>& uniquedsns, const AttrMap& qelattrmap,
    const persist::MysqlConfig* mysql) {
  core::log_info("getmysqlconnection");
  auto db = mysql ? persist::opendb(*mysql) : persist::opendb();
  if (!db) {
    MysqlFailure f{"Problem Opening MySQL DB: " + db.error().text + " - Aborting.",
                   db.error().text};
    core::log_error("getmysqlconnection " + f.message, LogGate::None, Ship::Stream);
    return std::unexpected(std::move(f));
  }
  persist::AttributeMap attrs;
  // Entries exist only for uids met in records. A joined stream that no record named is in
  // uniquedsns without attributes here.
  for (const auto& [uid, a] : qelattrmap) attrs[uid] = {a[0], a[1], a[2], a[3], a[4]};
  auto ids = persist::queryqeltable(*db, uniquedsns, attrs);
  if (!ids) {
    MysqlFailure f{"Error querying QELID table: the lookup failed - Aborting.",
                   "the lookup failed"};
    core::log_error("getmysqlconnection " + f.message, LogGate::None, Ship::Stream);
    return std::unexpected(std::move(f));
  }
  return std::move(*ids);
}

// When ids is absent, failure tells why: set means the lookup failed, unset means there was
// nothing to number. After a failed lookup unique is still filled.
struct Assigned {
  std::optional<persist::QelidMap> ids;
  std::vector<std::string> unique;
  std::optional<MysqlFailure> failure;  // the lookup of usemysql 1 failed
};

// checkqelidassignment with the reason of a failed lookup.
Assigned assign_ids(std::vector<std::string> dsnlist, int usemysql, const AttrMap& qelattrmap,
                    const std::vector<std::string>& streamstojointopics,
                    const persist::MysqlConfig* mysql) {
  core::log_info("checkqelidassignment");
  // The streams go behind the found uids, so the found ones keep their places. Found c, a with
  // streams a, b, c becomes c, a, b, numbered 1, 2, 3 when the table is not used.
  if (joins_in_force(streamstojointopics))
    dsnlist.insert(dsnlist.end(), streamstojointopics.begin(), streamstojointopics.end());
  if (dsnlist.empty()) {
    core::log_warn("checkqelidassignment No QELIDs found", LogGate::Quiet);
    return {};
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  seen.reserve(dsnlist.size());
  // insert copies the text into the set, so moving it into unique afterwards leaves the set
  // intact.
  for (auto& d : dsnlist)
    if (seen.insert(d).second) unique.push_back(std::move(d));
  if (usemysql == 1) {
    auto ids = lookup_ids(unique, qelattrmap, mysql);
    if (!ids) return {std::nullopt, std::move(unique), std::move(ids.error())};
    return {std::move(*ids), std::move(unique), std::nullopt};
  }
  persist::QelidMap ids;
  // These numbers follow the position in unique and so hold for this call only; another window may
  // give the same uid another number.
  for (std::size_t i = 0; i < unique.size(); ++i) ids[unique[i]] = static_cast<std::int64_t>(i + 1);
  return {std::move(ids), std::move(unique), std::nullopt};
}

}  // namespace

// Keys match in any letter case, pieces without "=" and unknown keys are passed over, and a
// repeated key keeps its last value.
QelAttrTexts parseqelattrs(std::string_view pathtoqelattrs) {
  QelAttrTexts t;
  for (const auto& piece : common::split(pathtoqelattrs, ',')) {
    if (piece.find('=') == std::string::npos) continue;
    const std::string key = common::ascii_lower(piece.substr(0, piece.find('=')));
    const std::string value = after_equals(piece);
    if (key == "oem")
      t.oem = value;
    else if (key == "lat")
      t.lat = value;
    else if (key == "long")
      t.lon = value;
    else if (key == "location")
      t.location = value;
    else if (key == "identifier")
      t.identifier = value;
    else if (key == "uid")
      t.uid = value;
  }
  return t;
}

// Makes the same cut as parse_filter does for uidkey but checks nothing else, so a text that
// getqelid refuses can still give a path here.
std::string entity_path_text(std::string_view filter) {
  const auto comma = filter.find(',');
  if (comma == std::string_view::npos) return {};
  return after_equals(filter.substr(0, comma));
}

// Checks the texts before it reads the window, so a malformed filter costs no parsing. Both texts
// are parsed first, but a filter error is reported ahead of an attribute error.
QelidResult getqelid(const QelidCall& call) {
  core::log_info("getqelid");
  const auto attrs = attr_paths(parseqelattrs(call.pathtoqelattrs));
  auto filter = parse_filter(call.filter);
  if (!filter) return refused(filter.error());
  if (!attrs) return refused(kBadFilter);

  // Keeps a window parsed here alive until the end of the call, since doc and the record pointers
  // refer into it.
  std::optional<json::Value> own;
  const json::Value* doc = call.window;
  if (doc == nullptr) {
    own = read_window("getqelid", call.myjson, false);
    if (!own) return {};
    doc = &*own;
  }
  // The gate is asked first so that the text is not put together when the line would not be
  // written.
  if (core::gate_open(LogGate::Debug2))
    core::log_info("getqelid Top level json query: StreamTopicDetails.TopicReads.#(" +
                       filter->jkey + "==\"" + filter->jvalue + "\")#." + filter->uidkey,
                   LogGate::Debug2);

  QelidResult out;
  // Set before the scan, so the caller gets the filter's parts back even when no uid is found.
  out.jkey = filter->jkey;
  out.jvalue = filter->jvalue;
  out.uidkey = filter->uidkey;

  static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
  const bool every =
      filter->mode == Mode::all || common::ascii_lower(filter->jvalue) == "allrecords";
  const bool in_force = joins_in_force(call.streamstojointopics);
  // The uids in the order first met (repeats removed here: the order and the
  // set are what the id assignment keeps of the found-uid list) and, per uid,
  // the last record that named it. A later record replaces a uid's attribute
  // list, so each list is built once, from that record, after the scan
  // instead of once per record.
  std::vector<std::string> found;
  std::unordered_map<std::string, const json::Value*> last_record;
  bool gotlatlong = false;
  // The selected records of the element read last, by pointer into the
  // window (or into that element's payloads).
  std::vector<const json::Value*> last;
  // Every element's payload records, kept while their pointers are in use.
  std::deque<json::Value> payload_records;
  // Each entity path's slot in the caller's walk of the window, if it has one.
  std::vector<std::optional<std::size_t>> uid_slots;
  // Runs parallel to filter->uids: slot u belongs to path u, and an empty slot means that path is
  // read with text_at.
  for (const auto& path : filter->uids)
    uid_slots.push_back(call.table != nullptr ? call.table->walked_slot(path) : std::nullopt);
  json::Value holder;

  const auto elements = doc->find("Preprocessdata");
  // A window without this array skips the scan, yet joined streams in force can still get ids
  // below.
  if (elements != doc->end() && elements->is_array()) {
    for (const auto& element : *elements) {
      std::vector<const json::Value*> chosen;
      if (filter->mode == Mode::payload) {
        // payload_pieces reads a text, not a parsed value, so the element is written out first. An
        // element that cannot be written gives no records.
        const auto element_text = json::write(element);
        std::string text;  // the payloads that are JSON, joined by ","
        if (element_text) {
          for (auto& piece :
               payload_pieces(*element_text, *filter->payload, {filter->key, filter->jvalue})) {
            auto record = json::parse(piece);
            if (!record) {
              // One payload that is not JSON costs that payload only.
              core::log_error("getqelid Cannot parse JSON=" + piece.substr(0, 100));
              continue;
            }
            // A deque leaves its elements in place when it grows at the end. With a vector, growth
            // would break the pointers in chosen, last and last_record.
            chosen.push_back(&payload_records.emplace_back(std::move(*record)));
            if (!text.empty()) text += ',';
            text += piece;
          }
        }
        // Only pieces that parsed are in text, so the result is a JSON document itself. With no
        // pieces it still has an empty TopicReads list. Like last, it is replaced by each element.
        out.payloadjson =
            R"({ "Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[)" + text + "]}}]}";
      } else {
        const auto reads = json::get(element, kReads);
        if (reads.value() && reads.value()->is_array()) {
          // The key is dereferenced only when every is false, because a filter of mode all has
          // none.
          const auto cond = every ? json::Condition{} : json::equals(*filter->key, filter->jvalue);
          for (const auto& rec : *reads.value())
            if (every || json::condition_holds(cond, json::get(rec, *filter->key)))
              chosen.push_back(&rec);
        }
      }
      // Room for every chosen record's uids at once (the map is read in no
      // order), rather than growing uid by uid.
      last_record.reserve(last_record.size() + chosen.size() * filter->uids.size());
      for (const json::Value* each : chosen) {
        const json::Value& rec = *each;
        if (rec.is_null()) continue;
        bool accepted = false;
        // There is no break after a hit: a record with texts at two alternative paths gives both
        // uids, and both point at it.
        for (std::size_t u = 0; u < filter->uids.size(); ++u) {
          std::string uid = uid_slots[u] ? value_text(call.table->at(rec, *uid_slots[u], holder))
                                         : text_at(rec, filter->uids[u]);
          if (uid.empty()) continue;
          if (in_force &&
              std::find(call.streamstojointopics.begin(), call.streamstojointopics.end(), uid) ==
                  call.streamstojointopics.end())
            continue;
          // Exactly 500 bytes still pass. Cutting a longer uid could make two different entities
          // share one text and so one id.
          if (uid.size() > kMaxUidLength) {
            core::log_warn("getqelid Skipping a uid longer than " + std::to_string(kMaxUidLength) +
                           " characters: " + uid.substr(0, 40) + "...");
            continue;
          }
          accepted = true;
          // For records r1, r2, r3 naming a, b, a, found becomes a, b while a points at r3 and b
          // at r2. uid is passed as an lvalue and copied into the map, so it can still be moved
          // into found.
          const auto [at, fresh] = last_record.try_emplace(uid, &rec);
          if (fresh)
            found.push_back(std::move(uid));
          else
            at->second = &rec;
        }
        // Only records that gave a uid count, and one of the two coordinates is enough. Once set,
        // the flag spares later records these reads.
        if (accepted && !gotlatlong &&
            ((attrs->lat && !text_at(rec, *attrs->lat).empty()) ||
             (attrs->lon && !text_at(rec, *attrs->lon).empty())))
          gotlatlong = true;
      }
      last = std::move(chosen);
    }
  }
  for (const auto& [uid, rec] : last_record)
    out.qelattrmap.emplace(uid, attribute_list(*rec, *attrs));
  // The fallback looks at the records selected from the last element only, and keys them by the
  // attribute uid paths instead of the entity path.
  if (!gotlatlong) out.qelattrmapbackup = getlatlongfromrawjson(last, *attrs);
  // Must follow the loop over last_record, as qelattrmap is what goes to the table with the uids.
  auto assigned = assign_ids(std::move(found), call.usemysql, out.qelattrmap,
                             call.streamstojointopics, call.mysql);
  out.ids = std::move(assigned.ids);
  out.uniquedsns = std::move(assigned.unique);
  out.mysql_failure = std::move(assigned.failure);
  return out;
}

std::pair<std::optional<persist::QelidMap>, std::vector<std::string>> checkqelidassignment(
    std::vector<std::string> dsnlist, int usemysql, const AttrMap& qelattrmap,
    const std::vector<std::string>& streamstojointopics, const persist::MysqlConfig* mysql) {
  // The reason of a failure is dropped here, so absent ids may mean no uids or a failed lookup.
  auto a = assign_ids(std::move(dsnlist), usemysql, qelattrmap, streamstojointopics, mysql);
  return {std::move(a.ids), std::move(a.unique)};
}

std::optional<persist::QelidMap> getmysqlconnection(const std::vector<std::string>& uniquedsns,
                                                    const AttrMap& qelattrmap,
                                                    const persist::MysqlConfig* mysql) {
  // Passes the uids on as they are; removing repeats is left to the caller.
  auto ids = lookup_ids(uniquedsns, qelattrmap, mysql);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

}  // namespace tarvo::rawrecords
