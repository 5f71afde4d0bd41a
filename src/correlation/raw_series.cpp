/*
 * Turns a window of raw JSON records into one series per sub-topic value. getalltopicsunprocessed
 * splits the criteria, asks the entity-id reader for the subjects, then the sub-topic reader for
 * the specifications, and packs both into a CorrmapCall for getcorrmapunprocessed. That function
 * nests its loops as subject, window element, specification, and stores each series under its
 * sub-topic value alone, so a later one replaces an earlier one. Record times go through
 * raw_record_time, which falls back on the instant it is given. The call record borrows from its
 * caller's locals, which must live until the series are built.
 */
#include "correlation/raw_series.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "algoutils/timehelpers.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"
#include "rawrecords/customjson_series.hpp"
#include "rawrecords/entityids.hpp"
#include "rawrecords/subtopics.hpp"

namespace tarvo::correlation {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

double nanos_of(std::chrono::system_clock::time_point t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

bool is_container(const json::Value* v) {
  return v && (v->is_array() || v->is_object());
}

std::string text_of(const json::Value* v) {
  return v ? json::Result::of_value(v).text() : std::string();
}

const json::Value* value_at(const json::Value& record, const std::optional<json::Path>& path) {
  if (!path) return nullptr;
  const auto r = json::get(record, *path);
  return r.kind() == json::Result::Kind::value ? r.value() : nullptr;
}

void time_format_issue(const std::string& error) {
  core::log_error("getcorrmapunprocessed Time format issue:" + error +
                  " - Using current Unixnano time instead.  You should fix your time format to "
                  "comply with UTC format: " +
                  std::string(algoutils::kTimeLayout));
}

// A YYYY-MM-DDTHH:MM:SS text in UTC, or the current time after the ERROR line.
double read_utc(const std::string& text, std::chrono::system_clock::time_point now) {
  if (auto secs = algoutils::parse_time_text(text)) {
    // kLimit is 9223372036, the largest number of whole seconds whose nanoseconds fit in 64 bits.
    // The test precedes the multiplication because signed overflow is undefined; a time outside it
    // is replaced by now.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanos;
    if (*secs > -kLimit && *secs < kLimit) return static_cast<double>(*secs * kNanos);
  }
  time_format_issue("parsing time \"" + text + "\" as \"" + std::string(algoutils::kTimeLayout) +
                    "\" failed");
  return nanos_of(now);
}

std::string list_text(const std::vector<std::string>& v) {
  return "[" + common::join(v, " ") + "]";
}

// The paths come from one eight-field specification text. Without a subtopic path no record
// matches; without a datetime path records still count and get the current time.
struct Spec {
  std::optional<json::Path> subtopic, value, identifier, datetime, msgid;
  std::string subtopic_value;
};

}  // namespace

// An array or object is treated as the empty text, which fits none of the forms tried below and so
// ends at the warning with now.
double raw_record_time(const json::Value* at, std::chrono::system_clock::time_point now) {
  const std::string t = is_container(at) ? std::string() : text_of(at);
  // Digits only: a Unix time in the unit its length tells.
  if (const auto secs = common::whole_unix_seconds(t))
    return static_cast<double>(*secs) * static_cast<double>(kNanos);
  if (!is_container(at) && t.size() >= 19) {
    std::string s = t;
    if (s[10] == ' ') s[s.find(' ')] = 'T';
    // Worked case: "2024-05-06 07:08:09.5+02:00" has its T by now. The last dash of the head is at
    // 7, below 9, and the head holds no dot, so cut is 19 and "2024-05-06T07:08:09" is read as
    // UTC, the offset not applied.
    const std::string head = s.substr(0, 19);
    auto m = head.rfind('-');
    std::size_t cut = m == std::string::npos ? 0 : m;
    // A dash at 9 or later lies past the date's own dashes at 4 and 7. In "2024-05-06T07:08-05:00"
    // m is 16, and the text is cut there unless a dot stands before it.
    if (m != std::string::npos && m >= 9) {
      const auto dot = s.substr(0, m).rfind('.');
      if (dot != std::string::npos && dot > 0) cut = dot;
    } else {
      const auto dot = head.rfind('.');
      cut = dot != std::string::npos && dot > 0 ? dot : 19;
    }
    // A Z can still stand inside the kept part when the seconds are short: "2024-05-06T07:08:9Z"
    // has 19 characters with the Z at 18, so cut goes from 19 to 18.
    if (s.substr(0, cut).find_first_of("Zz") != std::string::npos && cut > 0) --cut;
    return read_utc(s.substr(0, cut), now);
  }
  const auto whole = common::parse_whole(t);
  if (!whole && t.size() == 10) return read_utc(t + "T00:00:00", now);
  if (!whole) {
    core::log_warn(
        "getcorrmapunprocessed Cannot parse JSON - Datetime looks to be a JSON array, it needs to "
        "be a String value. Using current time.");
    return nanos_of(now);
  }
  // Unix seconds are an instant already: no zone is involved.
  return static_cast<double>(*whole) * static_cast<double>(kNanos);
}

namespace {

// Views and pointers are borrowed, and the pointers are followed without a null test, so specs,
// uids, ids and attrs must be set and outlive the call. uidpath may hold alternatives separated by
// "|".
struct CorrmapCall {
  std::string_view myjson;
  std::string_view wherekey;
  std::string_view wherecond;
  std::string uidpath;
  const std::vector<std::string>* specs;
  const std::vector<std::string>* uids;
  const persist::QelidMap* ids;
  const rawrecords::AttrMap* attrs;
  std::int64_t nlp = 0;
  std::vector<json::Path> joins;
  std::chrono::system_clock::time_point now;
};

std::expected<SeriesMap, std::string> getcorrmapunprocessed(const CorrmapCall& call) {
  core::log_info("getcorrmapunprocessed Main UID values to search: \n" + list_text(*call.uids),
                 core::LogGate::Debug);
  auto doc = read_series_window(call.myjson);
  if (!doc) return std::unexpected(doc.error());

  const Where where = call.wherekey.empty() ? Where{} : where_of(call.wherecond);
  const auto wherepath = caller_path(call.wherekey);
  std::vector<json::Path> uidpaths;
  for (const auto& alt : common::split(call.uidpath, '|'))
    if (auto p = caller_path(alt)) uidpaths.push_back(std::move(*p));

  std::vector<Spec> specs;
  for (const auto& text : *call.specs) {
    const auto f = common::split(text, '~');
    if (f.size() != 8) continue;
    specs.push_back({caller_path(f[1]), caller_path(f[2]), caller_path(f[3]), caller_path(f[4]),
                     caller_path(f[6]), f[5]});
  }
  // Both sizes count the specification texts as received, including those skipped above for not
  // having eight fields.
  const std::string total = std::to_string(call.specs->size());
  const std::string matrix = matrix_size(call.specs->size());
  const auto elements = window_elements(*doc);

  SeriesMap out;
  for (const auto& uid : *call.uids) {
    const auto id_it = call.ids->find(uid);
    const std::int64_t id = id_it == call.ids->end() ? 0 : id_it->second;
    rawrecords::AttrList attrs{"n/a", "n/a", "n/a", "n/a", "n/a"};
    if (const auto a = call.attrs->find(uid); a != call.attrs->end()) attrs = a->second;

    for (const json::Value* element : elements) {
      const json::Value* reads = topic_reads(*element);
      if (!reads) continue;
      json::Value subject = json::Value::array();
      for (const auto& record : *reads) {
        // The first path giving a non-empty text settles whose record this is, matching or not.
        // With paths a and b, a record holding a=x and b=y belongs to x and is not tried as y.
        for (const auto& p : uidpaths) {
          const std::string u = json::get(record, p).text();
          if (u.empty()) continue;
          if (u == uid) subject.push_back(record);
          break;
        }
      }
      if (subject.empty()) continue;
      const std::string joined = rawrecords::getjoinedidentifiers(subject, call.joins);

      for (const Spec& spec : specs) {
        Tinfo t;
        for (const auto& record : subject) {
          if (!spec.subtopic || json::get(record, *spec.subtopic).text() != spec.subtopic_value)
            continue;
          // Paths may also select a count ("#") or a list ("#" with more segments).
          const json::Result found = spec.value ? json::get(record, *spec.value) : json::Result();
          const json::Value* value = found.value();
          const std::string value_text = found.text();
          // A record dropped here adds neither value nor time. The record's own text is lowered
          // before the test, so letter case in the data makes no difference.
          if (value_text.empty() ||
              !where_passes(where, common::ascii_lower(path_text(record, wherepath))))
            continue;
          if (is_container(value) || found.kind() == json::Result::Kind::list) {
            std::vector<json::Value> items;
            // Lists are handled first; in the branches after them is_container has held, so value
            // is not null. An array is spread into its elements, while an object stays one item.
            if (found.kind() == json::Result::Kind::list) {
              for (const auto& item : found.items()) items.push_back(item.to_value());
            } else if (value->is_array()) {
              items.assign(value->begin(), value->end());
            } else {
              items.push_back(*value);
            }
            if (items.empty())
              core::log_error(
                  "getcorrmapunprocessed Value is empty - nothing to process.  Your JSON query "
                  "is: " +
                  (spec.value ? spec.value->text() : std::string()) + ", check if correct: ");
            // before marks the old end, so earlier texts are not converted twice: with 2 present
            // and 3 added, indexes 2 to 4 are parsed. A text that is not a number stays in
            // Floatarrstr alone, so Floatarr can be shorter.
            const std::size_t before = t.Floatarrstr.size();
            t.Floatarrstr = rawrecords::ParseJsonarray(std::move(t.Floatarrstr), items);
            for (std::size_t i = before; i < t.Floatarrstr.size(); ++i)
              if (auto v = common::parse_float64(t.Floatarrstr[i])) t.Floatarr.push_back(*v);
          } else {
            t.Floatarrstr.push_back(value_text);
            if (auto v = common::parse_float64(value_text)) t.Floatarr.push_back(*v);
          }
          if (is_container(value_at(record, spec.msgid)))
            core::log_error(
                "getcorrmapunprocessed Cannot parse JSON - Msgid looks to be a JSON array, it "
                "needs to be a String value");
          // One time per counted record, not per value: a record whose value is an array of three
          // still adds a single time.
          t.Unixtime.push_back(static_cast<std::int64_t>(
              raw_record_time(value_at(record, spec.datetime), call.now)));
          const json::Value* ident = value_at(record, spec.identifier);
          if (is_container(ident)) {
            core::log_error(
                "getcorrmapunprocessed Cannot parse JSON - Identifier looks to be a JSON array, "
                "it needs to be a String value");
          } else if (const std::string it = text_of(ident); !it.empty()) {
            // Each counted record may overwrite this, so the last non-empty identifier remains.
            t.Identifier2 = rawrecords::series_identifier(it);
          }
        }
        // Skipping an empty series also keeps one stored earlier under the same sub-topic value
        // from being replaced.
        if (t.Floatarrstr.empty() && t.Floatarr.empty()) continue;
        t.Identifierarr = uid + "~subtopic=" + spec.subtopic_value + "~totalsubtopics=" + total +
                          "~Oem=" + attrs[0] + "~Latitude=" + attrs[1] + "~Longitude=" + attrs[2] +
                          "~Location=" + attrs[3] + "~Identifier=" + attrs[4] +
                          "~Joinedidentifiers=" + joined;
        t.Preprocesstype2 = call.nlp != 0 ? "NLP Correlation" : "Correlation";
        t.Matrixsize = matrix;
        t.Correlationtype = "unprocessed";
        t.Wherekey = std::string(call.wherekey);
        t.Wherecondition = common::ascii_lower(call.wherecond);
        t.Topicid = id;
        t.Topic = spec.subtopic_value;
        set_window(t);
        out.insert_or_assign(spec.subtopic_value, std::move(t));
      }
    }
  }
  return out;
}

}  // namespace

std::expected<SeriesMap, std::string> getalltopicsunprocessed(const RawSeriesCall& call) {
  core::log_info("getalltopicsunprocessed");
  const auto parts = common::split(common::trim_white_space(call.jsoncriteria), '~');

  rawrecords::QelidCall q;
  q.myjson = call.myjson;
  q.filter = parts[0];
  // Clamping before the narrowing keeps large values from wrapping: 4294967297 becomes 2, where a
  // plain cast to a 32-bit int would give 1.
  q.usemysql = static_cast<int>(std::clamp<std::int64_t>(call.usemysql, -1, 2));
  q.pathtoqelattrs = call.pathtoqelattrs;
  q.streamstojointopics = call.streamstojoin;
  q.mysql = call.mysql;
  const auto qel = rawrecords::getqelid(q);
  if (core::gate_open(core::LogGate::Debug2)) {
    std::ostringstream ids;
    ids << "map[";
    if (qel.ids) {
      std::map<std::string, std::int64_t> sorted(qel.ids->begin(), qel.ids->end());
      bool first = true;
      for (const auto& [k, v] : sorted)
        ids << (std::exchange(first, false) ? "" : " ") << k << ":" << v;
    }
    ids << "]";
    core::log_info("getalltopicsunprocessed Returned values from getqelid=\nqelids=" + ids.str() +
                       " jkey=" + qel.jkey + " jvalue=" + qel.jvalue + " uidkey=" + qel.uidkey +
                       " uidvalue=" + list_text(qel.uniquedsns),
                   core::LogGate::Debug2);
  }

  // A payload from the entity-id reader replaces the window for both later steps. text then views
  // a string inside qel, so qel must outlive it.
  const bool payload = !qel.payloadjson.empty();
  const std::string_view text = payload ? std::string_view(qel.payloadjson) : call.myjson;
  rawrecords::SubtopicsCall s;
  s.myjson = text;
  s.filterarr = parts;
  s.jkey = caller_path(qel.jkey);
  s.jvalue = qel.jvalue;
  s.streamstojointopics = call.streamstojoin;
  const auto specs = rawrecords::parsesubtopics(s);
  // A database that could not be asked is answered as itself: the criteria
  // may well be sound.
  if (!qel.ids && qel.mysql_failure) return std::unexpected("ERROR:" + qel.mysql_failure->message);
  if (!qel.ids || !specs) return std::unexpected(std::string(kCriteriaError));
  core::log_info("getalltopicsunprocessed Main subtopics returned values from parsesubtopics=\n" +
                     list_text(*specs),
                 core::LogGate::Debug2);

  std::vector<json::Path> joins;
  for (const auto& part : parts) {
    // The first part naming joinidentifiers, in any letter case, ends the search even without an
    // "=". For "joinidentifiers=a.b,c" the paths tried are "a.b" and "c"; one that caller_path
    // refuses is dropped.
    if (common::ascii_lower(part).find("joinidentifiers") == std::string::npos) continue;
    const auto pieces = common::split(part, '=');
    if (pieces.size() >= 2)
      for (const auto& p : common::split(pieces[1], ','))
        if (auto path = caller_path(p)) joins.push_back(std::move(*path));
    break;
  }

  CorrmapCall c;
  c.myjson = text;
  c.wherekey = call.wherekey;
  c.wherecond = call.wherecond;
  c.uidpath = qel.uidkey;
  c.specs = &*specs;
  c.uids = &qel.uniquedsns;
  c.ids = &*qel.ids;
  c.attrs = &qel.qelattrmap;
  c.nlp = call.nlp;
  c.joins = std::move(joins);
  // The clock is read once, so records without a usable time share the same instant within a call.
  c.now = call.now ? call.now() : std::chrono::system_clock::now();
  return getcorrmapunprocessed(c);
}

}  // namespace tarvo::correlation
