/*
 * Flattens the JSON wrapper of a stream window into parallel lists for clustering.
 * parsejsonforclusters drives the work: it reads the filter and value condition once, checks the
 * wrapper, then walks the records, using the helpers above it for single fields. A record passes
 * the filter, the number check and the condition before anything is stored; then it adds one entry
 * to each list of the caller's ClusterInput, so an index means the same record in all of them.
 */
#include "correlation/clustering/input.hpp"

#include <cmath>
#include <optional>

#include "algoutils/timehelpers.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::correlation::clustering {
namespace {

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

// `skip` counts from the start of the text, not from the operator, and callers make sure the text
// is longer. A number that does not parse counts as 0, so ">x" means above 0.
double threshold_after(std::string_view text, std::size_t skip) {
  const auto n = common::parse_float64(common::trim_white_space(text.substr(skip)));
  return n ? *n : 0;
}

std::string text_at(const json::Value& record, std::string_view path_text) {
  auto path = json::Path::parse(path_text);
  if (!path) return {};
  return json::get(record, *path).text();
}

// The part's text between its first "=" and the next "=" (or its end).
std::string after_equals(std::string_view part) {
  // Without a "=" find gives npos, and npos + 1 wraps to 0, which would return the whole part;
  // pick tests for "=" beforehand. "lat=43.5=x" gives "43.5".
  const auto eq = part.find('=');
  const auto rest = part.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

// A position outside the parts, such as the default -1, gives `missing`. With needs_dot,
// "lat=43.5" gives "43.5" while "lat=43" counts as missing.
std::string pick(const std::vector<std::string>& parts, std::int64_t pos, bool needs_dot,
                 std::string_view missing) {
  if (pos < 0 || pos >= static_cast<std::int64_t>(parts.size())) return std::string(missing);
  const std::string& part = parts[static_cast<std::size_t>(pos)];
  if ((needs_dot && !contains(part, ".")) || !contains(part, "=")) return std::string(missing);
  return after_equals(part);
}

void clear(ClusterInput& in) {
  in = ClusterInput{};
}

}  // namespace

bool ValueCondition::passes(double v) const {
  if (threshold == -999) return true;
  switch (kind) {
    case Kind::None:
      return true;
    case Kind::Greater:
      return v > threshold;
    case Kind::Less:
      return v < threshold;
    case Kind::GreaterEqual:
      return v >= threshold;
    case Kind::LessEqual:
      return v <= threshold;
    case Kind::Equal:
      return v == threshold;
  }
  return true;
}

// The one-sign forms step aside when ge or le is set, so ">=5" falls through to GreaterEqual with
// 5. A bare operator, or a text without one, ends as the default condition, which passes every
// value.
ValueCondition parse_value_condition(std::string_view t) {
  using K = ValueCondition::Kind;
  const bool ge = contains(t, ">="), le = contains(t, "<=");
  if (contains(t, ">") && t.size() > 1 && !ge) return {K::Greater, threshold_after(t, 1)};
  if (contains(t, "<") && t.size() > 1 && !le) return {K::Less, threshold_after(t, 1)};
  if (contains(t, ">") && t.size() > 2 && ge) return {K::GreaterEqual, threshold_after(t, 2)};
  if (contains(t, "<") && t.size() > 2 && le) return {K::LessEqual, threshold_after(t, 2)};
  if (contains(t, "=") && t.size() > 1 && !ge && !le) return {K::Equal, threshold_after(t, 1)};
  return {};
}

// Nineteen characters reach to the seconds: "2024-05-06 07:08:09.123" becomes
// "2024-05-06T07:08:09". A text with shorter parts can still hold an offset, a fraction or a Z
// after the cut.
std::string cut_datetime(std::string_view text) {
  std::string s(text.substr(0, 19));
  for (char& c : s)
    if (c == ' ') c = 'T';
  // The dashes of the date stand at index 4 and 7, so a last dash beyond 8 starts an offset. It is
  // dropped, not applied: "2024-05-06T07:08-05" becomes "2024-05-06T07:08".
  const auto p = s.rfind('-');
  if (p != std::string::npos && p > 8) {
    const auto dot = s.rfind('.', p);
    s.resize(dot != std::string::npos && dot > 0 ? dot : p);
  } else if (const auto dot = s.rfind('.'); dot != std::string::npos && dot > 0) {
    s.resize(dot);
  }
  if (!s.empty() && (contains(s, "Z") || contains(s, "z"))) s.pop_back();
  return s;
}

IdentifierPicks pick_identifier(std::string_view identifier, const InputNames& names) {
  if (identifier.empty()) return {"n/a", "not-defined", "not-defined", "n/a", "not-defined"};
  const auto parts = common::split(identifier, '~');
  IdentifierPicks out;
  std::string subject;
  // Positions "0,2" turn "a~b~c" into "a-c-" and, after the pop, "a-c". Positions that do not
  // parse or lie outside the parts are passed over; if nothing is left, the whole identifier is
  // the subject.
  for (const auto& pos_text : common::split(names.identifierextractpos, ',')) {
    const auto p = common::parse_whole(pos_text);
    if (p && *p >= 0 && *p < static_cast<std::int64_t>(parts.size()))
      subject += parts[static_cast<std::size_t>(*p)] + "-";
  }
  if (!subject.empty()) subject.pop_back();
  out.subject = subject.empty() ? std::string(identifier) : subject;
  out.latitude = pick(parts, names.latitude_pos, true, "not-defined");
  out.longitude = pick(parts, names.longitude_pos, true, "not-defined");
  out.joined = pick(parts, names.joined_pos, true, "not-defined");
  out.location = pick(parts, names.location_pos, false, "n/a");
  return out;
}

std::string parsejsonforclusters(std::string_view wrapped, const InputNames& names,
                                 ClusterInput& out) {
  clear(out);
  core::log_info("parsejsonforclusters");
  const auto filter_parts = common::split(names.filterkey, '=');
  std::optional<json::Condition> filter;
  // Kept apart from an empty `filter`, which lets every record through.
  bool filter_unusable = false;
  if (filter_parts.size() >= 2) {
    if (auto path = json::Path::parse(filter_parts[0]))
      filter = json::equals(*path, filter_parts[1]);
    else
      filter_unusable = true;  // a path that cannot be read selects nothing
  }
  const ValueCondition condition = parse_value_condition(names.valuecondition);

  auto doc = json::parse(wrapped);
  if (!doc && doc.error().code == json::ErrorCode::syntax) {
    core::log_error("parsejsonforclusters Cannot parse JSON=");
    return "ERROR:Cannot parse json. Check if its a valid JSON.";
  }
  if (!doc) {
    core::log_error("parsejsonforclusters Cannot parse training data: " + doc.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return "ERROR:Cannot parse training data:" + doc.error().message;
  }
  if (!doc->is_object()) {
    core::log_error("parsejsonforclusters Cannot parse JSON=");
    return "ERROR:Cannot parse json. Check if its a valid JSON.";
  }
  const auto value_path = json::Path::parse(names.valuekey);
  const auto reads_path = json::Path::of("StreamTopicDetails.TopicReads");
  const auto data = doc->find("Preprocessdata");
  // None of these cases is an error: the caller gets an empty text and empty lists. The end() test
  // must come before the iterator is read.
  if (data == doc->end() || !data->is_array() || filter_unusable || !value_path) return {};

  for (const json::Value& element : *data) {
    const json::Result reads = json::get(element, reads_path);
    if (!reads.value() || !reads.value()->is_array()) continue;
    for (const json::Value& record : *reads.value()) {
      if (filter && !json::condition_holds(*filter, json::get(record, *filter->key))) continue;
      const auto value = common::parse_float64(json::get(record, *value_path).text());
      // The last point where a record may be left out; skipping it after the first push_back would
      // shift the lists against each other.
      if (!value || !std::isfinite(*value) || !condition.passes(*value)) continue;
      out.valuearr.push_back(*value);

      const std::string when = text_at(record, names.datetimekey);
      // Digits only: a Unix time in the unit its length tells.
      const auto whole = common::whole_unix_seconds(when);
      const std::string dt = whole ? algoutils::format_time_text(*whole) : cut_datetime(when);
      out.datetimearr.push_back(dt);
      if (const auto secs = algoutils::parse_time_text(dt)) {
        // Seconds become nanoseconds, the unit of the fallback below: 1700000000 becomes 1.7e18.
        out.unixtimearr.push_back(static_cast<double>(*secs) * 1e9);
      } else {
        core::log_error("parsejsonforclusters Time format issue:parsing time \"" + dt + "\" as \"" +
                        std::string(algoutils::kTimeLayout) +
                        "\" failed - Using current Unixnano time instead.  You should fix your "
                        "time format to comply with UTC format: " +
                        std::string(algoutils::kTimeLayout));
        // Only the number is replaced; datetimearr keeps the text that did not parse.
        out.unixtimearr.push_back(static_cast<double>(common::unix_nanos_now()));
      }

      IdentifierPicks picks = pick_identifier(text_at(record, names.identifier), names);
      out.identifierarr.push_back(std::move(picks.subject));
      out.latarr.push_back(std::move(picks.latitude));
      out.longarr.push_back(std::move(picks.longitude));
      out.joinedarr.push_back(std::move(picks.joined));
      out.locarr.push_back(std::move(picks.location));

      std::string group = text_at(record, names.groupkey);
      out.grouparr.push_back(group.empty() ? "n/a" : std::move(group));

      // Spaces become dashes and commas vanish, so "a, b" is stored as "a-b"; commas alone end as
      // "n/a".
      std::string factor;
      for (char c : text_at(record, names.valueidentifier))
        if (c == ' ')
          factor += '-';
        else if (c != ',')
          factor += c;
      out.valueidarr.push_back(factor.empty() ? "n/a" : std::move(factor));

      std::string id = text_at(record, names.msgid);
      out.msgidarr.push_back(id.empty() ? "n/a" : std::move(id));
    }
  }
  return {};
}

}  // namespace tarvo::correlation::clustering
