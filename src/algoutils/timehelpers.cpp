/*
 * Reads time texts into Unix seconds and derives ages, spans and Unix nanoseconds from them. A
 * text is first reduced by read_time_text and then checked strictly by parse_time_text;
 * valid_times runs both over a list, and the age and difference functions over lists build on its
 * result. They keep the given order and do not sort, so first and last mean positions in the list.
 * Datetounix does its own cutting and falls back to the clock when a text cannot be read. The
 * forms without an explicit clock value go through now_time, whose replaceable source is shared
 * state behind a mutex.
 */
#include "algoutils/timehelpers.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/logline.hpp"

namespace tarvo::algoutils {
namespace {

using namespace std::chrono;
using core::log_error;
using core::log_warn;

// The caller must make sure that t has at least from + n characters; the length is not checked
// here.
bool digits(std::string_view t, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

int number(std::string_view t, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// The service writes its own "TimeStamp" with a blank in place of the "T".
void mend_blank_separator(std::string& t) {
  // The length test comes first because the tests after it read up to index 10.
  if (t.size() >= 11 && t[10] == ' ' && t[4] == '-' && t[7] == '-' && digits(t, 0, 4)) t[10] = 'T';
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<system_clock::time_point()>& time_source() {
  static std::function<system_clock::time_point()> source;
  return source;
}
system_clock::time_point now_time() {
  std::function<system_clock::time_point()> source;
  {
    std::lock_guard lock(clock_mutex());
    // The copy lets the source run after the lock is released, so a source that itself calls
    // set_time_source_for_testing does not deadlock on this non-recursive mutex.
    source = time_source();
  }
  return source ? source() : system_clock::now();
}

std::int64_t now_seconds(system_clock::time_point now) {
  // floor also rounds down before 1970, where a plain duration_cast would round towards zero.
  return floor<seconds>(now).time_since_epoch().count();
}

// Only whole hours count, cut towards zero: 5.5 gives 5 and -3.5 gives -3. NaN and infinities give
// 0, and the clamp keeps both the cast and the later product with 3600 in range.
std::int64_t offset_hours(double utcoffset) {
  if (!std::isfinite(utcoffset)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::trunc(utcoffset), -1e6, 1e6));
}

void invalid_line(std::string_view caller) {
  log_error(std::string(caller) +
            " Invalid times or no valid times found. Time format needs to be in UTC: " +
            std::string(kTimeLayout));
}

DataAge age_of(std::string_view caller, const std::vector<std::string>& texts, double utcoffset,
               std::string_view timetype, system_clock::time_point now) {
  const auto times = valid_times(caller, texts);
  if (times.empty()) {
    invalid_line(caller);
    return {-1, "", ""};
  }
  const std::int64_t current = now_seconds(now) + offset_hours(utcoffset) * 3600;
  // The last valid text is taken as the newest without sorting, which relies on the texts being
  // given in ascending order.
  const std::int64_t newest = times.back();
  return {measure_span(current - newest, timetype), format_time_text(newest),
          format_time_text(current)};
}

}  // namespace

std::string read_time_text(std::string_view text) {
  // A whole number is a Unix time in the unit its length tells.
  if (const auto secs = common::whole_unix_seconds(text)) return format_time_text(*secs);
  std::string kept(text);
  const auto dash = kept.rfind('-');
  // The dashes of a date stand at indexes 4 and 7, so a last dash beyond 8 starts a negative
  // offset: 2024-03-05T14:07:09.25-05:00 loses -05:00 first and then .25. The offset is dropped,
  // not applied to the hour.
  if (dash != std::string::npos && dash > 8 && !kept.empty()) {
    kept.resize(dash);
    const auto dot = kept.rfind('.');
    if (dot != std::string::npos && dot > 0) kept.resize(dot);
  } else {
    const auto dot = kept.rfind('.');
    if (dot != std::string::npos && dot > 0) kept.resize(dot);
  }
  mend_blank_separator(kept);
  return kept;
}

std::optional<std::int64_t> parse_time_text(std::string_view t) {
  // The exact length makes the fixed indexes below valid.
  if (t.size() != 19) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (!digits(t, 0, 4) || !digits(t, 5, 2) || !digits(t, 8, 2) || !digits(t, 11, 2) ||
      !digits(t, 14, 2) || !digits(t, 17, 2))
    return std::nullopt;
  const year_month_day date{year{number(t, 0, 4)}, month{static_cast<unsigned>(number(t, 5, 2))},
                            day{static_cast<unsigned>(number(t, 8, 2))}};
  const int h = number(t, 11, 2), m = number(t, 14, 2), s = number(t, 17, 2);
  // date.ok() turns down days the month does not have, such as 2023-02-29. A leap second written
  // as 60 is turned down too.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  // The LL factor keeps the product in 64 bits. 1970-01-02T00:00:01 gives 1 * 86400 + 1 = 86401.
  return sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600 + m * 60 + s;
}

std::string format_time_text(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  // Division cuts towards zero, so a time before 1970 has to borrow a day: -1 gives days 0 and
  // rest -1, which become -1 and 86399, written as 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

std::vector<std::int64_t> valid_times(std::string_view caller,
                                      const std::vector<std::string>& texts) {
  std::vector<std::int64_t> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    std::string kept = read_time_text(text);
    if (kept.find('T') == std::string::npos) {
      log_warn(std::string(caller) + " Invalid time: " + kept +
               " needs to be in this format: " + std::string(kTimeLayout));
      continue;
    }
    // parse_time_text takes exactly 19 characters, so a trailing Z or positive offset has to go
    // first; otherwise such a text would turn into the zero time.
    if (kept.size() > 19) kept.resize(19);
    out.push_back(parse_time_text(kept).value_or(kZeroTimeSeconds));
  }
  return out;
}

double measure_span(std::int64_t secs, std::string_view unit) {
  const std::string u = common::ascii_lower(unit);
  const double d = static_cast<double>(secs);
  if (u == "millisecond") return d * 1000;
  if (u == "second") return d;
  if (u == "minute") return d / 60;
  if (u == "hour") return d / 3600;
  if (u == "day") {
    // Only days are rounded, to three decimals, by writing the number and reading it back: 100000
    // seconds are 1.1574 days and give 1.157.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", d / 3600 / 24);
    return std::strtod(buf, nullptr);
  }
  return 0;
}

DataAge Dataage(const std::vector<std::string>& inspections, double utcoffset,
                std::string_view timetype, system_clock::time_point now) {
  // An empty list logs this warning and then the error line of age_of, which returns age -1.
  if (inspections.empty()) log_warn("Dataage Times array is empty.");
  return age_of("Dataage", inspections, utcoffset, timetype, now);
}

DataAge Dataage(const std::vector<std::string>& inspections, double utcoffset,
                std::string_view timetype) {
  return Dataage(inspections, utcoffset, timetype, now_time());
}

DataAge Dataagesingle(std::string_view dbuf, double utcoffset, std::string_view timetype,
                      system_clock::time_point now) {
  return age_of("Dataagesingle", {std::string(dbuf)}, utcoffset, timetype, now);
}

DataAge Dataagesingle(std::string_view dbuf, double utcoffset, std::string_view timetype) {
  return Dataagesingle(dbuf, utcoffset, timetype, now_time());
}

double Timediff(const std::vector<std::string>& inspections) {
  if (inspections.empty()) log_warn("Timediff Times array is empty.");
  // A single text gives 0 without being read, while a longer list with fewer than two valid texts
  // gives -1.
  if (inspections.size() < 2) return 0;
  const auto times = valid_times("Timediff", inspections);
  if (times.size() < 2) {
    invalid_line("Timediff");
    return -1;
  }
  return static_cast<double>(times.back() - times.front());
}

double Avgtimediff(const std::vector<std::string>& inspections) {
  if (inspections.empty()) return -999;
  const auto times = valid_times("Avgtimediff", inspections);
  if (times.size() < 2) {
    invalid_line("Avgtimediff");
    return -1;
  }
  double sum = 0;
  // The gaps add up to the last time minus the first; a step backwards counts as negative.
  for (std::size_t i = 1; i < times.size(); ++i)
    sum += static_cast<double>(times[i] - times[i - 1]);
  return sum / static_cast<double>(inspections.size());
}

// Gives t2 minus t1 in seconds, negative when t2 is earlier. An unreadable text is not logged and
// stands for the zero time, so two unreadable texts give 0.
double Getimediff(std::string_view t1, std::string_view t2) {
  const auto a = parse_time_text(read_time_text(t1)).value_or(kZeroTimeSeconds);
  const auto b = parse_time_text(read_time_text(t2)).value_or(kZeroTimeSeconds);
  return static_cast<double>(b - a);
}

std::int64_t Datetounix(std::string_view dbuf, system_clock::time_point now) {
  // This is 9223372036, the largest count of whole seconds whose nanoseconds still fit into 64
  // bits.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (const auto secs = common::whole_unix_seconds(dbuf))
    return *secs > kLimit ? std::numeric_limits<std::int64_t>::max() : *secs * 1'000'000'000;
  std::string error = "text shorter than 19 characters";
  if (dbuf.size() >= 19) {
    // Whatever follows the seconds is dropped here, an offset included: 2024-03-05T14:07:09+01:00
    // reads as 14:07:09 UTC.
    std::string t(dbuf.substr(0, 19));
    const auto dash = t.rfind('-');
    if (dash != std::string::npos && dash > 8) t.resize(dash);
    if (t.find_first_of("Zz") != std::string::npos && !t.empty()) t.pop_back();
    mend_blank_separator(t);
    if (auto secs = parse_time_text(t)) {
      // Times beyond the range of 64-bit nanoseconds (before 1678, after 2262)
      // saturate instead of wrapping.
      if (*secs > kLimit) return std::numeric_limits<std::int64_t>::max();
      if (*secs < -kLimit) return std::numeric_limits<std::int64_t>::min();
      return *secs * 1'000'000'000;
    }
    error = "parsing time \"" + t + "\" as \"" + std::string(kTimeLayout) + "\" failed";
  }
  // The caller receives the clock's time as an ordinary result; only this log line tells it from a
  // parsed one.
  log_error("Datetounix Time format issue:" + error +
            " - Using current Unixnano time instead.  You should fix your time format to comply "
            "with UTC format: 2006-01-02T15:04:05");
  return duration_cast<nanoseconds>(now.time_since_epoch()).count();
}

std::int64_t Datetounix(std::string_view dbuf) {
  return Datetounix(dbuf, now_time());
}

}  // namespace tarvo::algoutils

namespace tarvo::algoutils {
// Takes the same mutex as now_time. A call that has already copied the old source still finishes
// with it.
void set_time_source_for_testing(std::function<system_clock::time_point()> now) {
  std::lock_guard lock(clock_mutex());
  time_source() = std::move(now);
}
}  // namespace tarvo::algoutils
