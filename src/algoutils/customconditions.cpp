/*
 * Evaluates coded tests over lists of field texts, and computes sums, means, time spans and
 * duplicate counts from such lists. A field test turns its code into a scan mode, judges one value
 * at a time against the whole test list, and stops at the first value that settles the answer.
 * Nothing is kept between calls. The time overload without a clock argument passes the current
 * time to the one that takes it, so a caller can fix the time and get repeatable ages.
 */
#include "algoutils/customconditions.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "algoutils/timehelpers.hpp"
#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"

namespace tarvo::algoutils {
namespace {

enum class Scan { kAny, kAll, kNone };

// The mode governs two loops: the tests tried on one value, and the values themselves. Under kAny
// one value passing one test is enough; under kAll and kNone no value may fail.
std::optional<Scan> scan_of(int code) {
  switch (code) {
    case 3:
    case 5:
    case 6:
    case 7:
      return Scan::kAny;
    case 4:
    case 51:
    case 61:
    case 71:
      return Scan::kAll;
    case 41:
      return Scan::kNone;
    default:
      return std::nullopt;
  }
}

bool is_text_code(int code) {
  return code == 3 || code == 4 || code == 41;
}

// The default also catches codes not listed here, so a new numeric code added to scan_of needs its
// own case or it compares as at least.
bool numeric_holds(int code, double v, double t) {
  switch (code) {
    case 5:
    case 51:
      return v == t;
    case 6:
    case 61:
      return v <= t;
    default:  // 7, 71
      return v >= t;
  }
}

// Whether one field value passes the test list.
bool value_passes(int code, Scan scan, const std::string& value,
                  const std::vector<std::string>& tests) {
  if (is_text_code(code)) {
    for (const auto& t : tests) {
      // An empty test text is found in every value, so it satisfies code 3 and fails code 41.
      const bool found = value.find(t) != std::string::npos;
      if (scan == Scan::kAny && found) return true;
      if (scan == Scan::kAll && !found) return false;
      if (scan == Scan::kNone && found) return false;
    }
    return scan != Scan::kAny;
  }
  // With code 6 and the test "5", the value "abc" passes, because 0 <= 5.
  const double v = common::parse_float64(value).value_or(0);
  for (const auto& t : tests) {
    const auto test = common::parse_float64(t);
    // A test that is not a number ends the search of an any-code and fails an
    // all-code: later tests are never consulted for this value.
    if (!test) return false;
    // Test order matters: for the value 7 under code 5, the tests "7", "x" pass while "x", "7" do
    // not.
    const bool holds = numeric_holds(code, v, *test);
    if (scan == Scan::kAny && holds) return true;
    if (scan == Scan::kAll && !holds) return false;
  }
  return scan != Scan::kAny;
}

void invalid_times_line() {
  core::log_error(
      "Timediff2 Invalid times or no valid times found. Time format needs to be in UTC: " +
      std::string(kTimeLayout));
}

std::int64_t offset_seconds(double utcoffset) {
  // NaN would pass through the clamp below and make the integer cast undefined.
  if (!std::isfinite(utcoffset)) return 0;
  // Part hours are dropped toward zero: 5.5 becomes 5 hours, 18000 seconds.
  return static_cast<std::int64_t>(std::clamp(std::trunc(utcoffset), -1e6, 1e6)) * 3600;
}

bool count_test_holds(std::int64_t count, std::int64_t typegtval, int typegt) {
  switch (typegt) {
    case 0:
      return count >= typegtval;
    case 1:
      return count <= typegtval;
    case 2:
      return count == typegtval;
    default:
      return false;
  }
}

}  // namespace

int Checkfieldsintimediff2(const std::vector<std::string>& convalarr,
                           const std::vector<std::string>& convalteststrings, int typegt) {
  const auto scan = scan_of(typegt);
  // Without the empty checks, kAll and kNone would run no iteration and report 1.
  if (!scan || convalteststrings.empty() || convalarr.empty()) return 0;
  for (const auto& value : convalarr) {
    const bool passes = value_passes(typegt, *scan, value, convalteststrings);
    if (*scan == Scan::kAny && passes) return 1;
    if (*scan != Scan::kAny && !passes) return 0;
  }
  return *scan == Scan::kAny ? 0 : 1;
}

Aggregate Sumdiff2(const std::vector<std::string>& a) {
  Aggregate out;
  for (const auto& text : a) {
    // Unreadable texts are skipped here, not counted as 0: "4", "x", "8" give 12 with count 2,
    // hence a mean of 6.
    if (const auto v = common::parse_float64(text)) {
      out.value += *v;
      ++out.count;
    }
  }
  return out;
}

Aggregate Avgdiff2(const std::vector<std::string>& a) {
  Aggregate out = Sumdiff2(a);
  if (out.count > 0) out.value /= static_cast<double>(out.count);
  return out;
}

Aggregate Timediff2(const std::vector<std::string>& inspections, double utcoffset,
                    std::string_view timetype, std::int64_t typegtval, int typegt,
                    std::chrono::system_clock::time_point now) {
  const std::string unit = common::ascii_lower(timetype);
  if (inspections.empty()) {
    core::log_warn("Timediff2 Times array is empty.");
    return {-1, 0};
  }
  // This branch is chosen by the raw list size, and it alone uses utcoffset; the count test is not
  // applied to it.
  if (inspections.size() == 1) {
    if (inspections.front().empty()) return {-1, 0};
    const auto times = valid_times("Timediff2", inspections);
    if (times.empty()) {
      invalid_times_line();
      return {-1, -1};
    }
    // The offset moves now, not the given time, so an offset of 2 adds 7200 seconds to the age.
    const std::int64_t current =
        std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() +
        offset_seconds(utcoffset);
    return {measure_span(current - times.front(), unit), 1};
  }
  std::vector<std::string> kept;
  kept.reserve(inspections.size());
  for (const auto& t : inspections)
    if (!t.empty()) kept.push_back(t);
  const auto times = valid_times("Timediff2", kept);
  // One time plus one empty text ends here rather than as an age, since the list held two entries.
  if (times.size() < 2) {
    invalid_times_line();
    return {-1, -1};
  }
  double total = 0;
  for (std::size_t i = 1; i < times.size(); ++i)
    total += measure_span(times[i] - times[i - 1], unit);
  // Times at 0, 60 and 180 seconds make two spans, 60 and 120, so the count is one less than the
  // times.
  const auto count = static_cast<std::int64_t>(times.size() - 1);
  // An unknown typegt fails the test unless typegtval is 0.
  if (typegtval != 0 && !count_test_holds(count, typegtval, typegt)) return {-1, count};
  return {total / static_cast<double>(count), count};
}

Aggregate Timediff2(const std::vector<std::string>& inspections, double utcoffset,
                    std::string_view timetype, std::int64_t typegtval, int typegt) {
  return Timediff2(inspections, utcoffset, timetype, typegtval, typegt,
                   std::chrono::system_clock::now());
}

std::vector<std::string> Countdupes(const std::vector<std::string>& Slice) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& s : Slice)
    if (counts[s]++ == 0) order.push_back(s);
  std::vector<std::string> out;
  out.reserve(order.size());
  // The separate order list is needed because the hash map has no dependable order: a, b, a gives
  // "a{2}", "b{1}".
  for (const auto& s : order) out.push_back(s + "{" + std::to_string(counts[s]) + "}");
  return out;
}

}  // namespace tarvo::algoutils
