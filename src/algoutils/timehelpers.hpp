// Time texts of records: the one reading rule, ages, spans and Unix times.
//
// Contract:
// - A time text is YYYY-MM-DDTHH:MM:SS (19 characters, UTC). The reading rule
//   (`read_time_text`) drops a negative zone offset and a fraction of a second;
//   the service's own "TimeStamp" form, with a blank where the "T" stands,
//   reads as the same time; a text of digits only is a Unix time in seconds,
//   milliseconds, microseconds or nanoseconds by its length
//   (common::whole_unix_seconds). Times written out always carry the "T".
// - The list functions (`Dataage`, `Dataagesingle`, `Timediff`, `Avgtimediff`)
//   leave out a kept text without "T" with one WARN line ("<name> Invalid time:
//   <text> needs to be in this format: 2006-01-02T15:04:05"), cut valid texts
//   to 19 characters and keep their given order. A valid text that still does
//   not parse stands for the zero time (0001-01-01T00:00:00).
// - No-result values: -1 with an ERROR line when no (or too few) valid times
//   remain; -999 for an empty `Avgtimediff` list.
// - Every function taking "now" has an overload with an explicit clock value,
//   so tests fix it; the plain forms read the system clock.
// Log lines are printed whatever TARVODEBUG says and are not shipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::algoutils {

// The layout every time text is checked against, as the log lines quote it.
inline constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05";
// Seconds from the Unix epoch to the zero time, 0001-01-01T00:00:00 UTC.
inline constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// The reading rule: the text that is kept of a time text.
std::string read_time_text(std::string_view text);

// Parses exactly YYYY-MM-DDTHH:MM:SS (UTC) into Unix seconds.
std::optional<std::int64_t> parse_time_text(std::string_view text);

// Unix seconds written as YYYY-MM-DDTHH:MM:SS.
std::string format_time_text(std::int64_t unix_seconds);

// The reading rule and validation over a list, as the list functions do it;
// caller is the function name of the WARN lines. Returns Unix seconds of the
// valid texts in their given order.
std::vector<std::int64_t> valid_times(std::string_view caller,
                                      const std::vector<std::string>& texts);

// A span of whole seconds in a unit ("millisecond", "second", "minute",
// "hour", "day", compared lower-cased); any other unit gives 0.
double measure_span(std::int64_t seconds, std::string_view unit);

struct DataAge {
  double age = -1;
  std::string newest;   // the newest valid time, 19-character form
  std::string current;  // the current time with the offset, 19-character form
};

DataAge Dataage(const std::vector<std::string>& inspections, double utcoffset,
                std::string_view timetype);
DataAge Dataage(const std::vector<std::string>& inspections, double utcoffset,
                std::string_view timetype, std::chrono::system_clock::time_point now);
DataAge Dataagesingle(std::string_view dbuf, double utcoffset, std::string_view timetype);
DataAge Dataagesingle(std::string_view dbuf, double utcoffset, std::string_view timetype,
                      std::chrono::system_clock::time_point now);

double Timediff(const std::vector<std::string>& inspections);
double Avgtimediff(const std::vector<std::string>& inspections);
double Getimediff(std::string_view t1, std::string_view t2);

std::int64_t Datetounix(std::string_view dbuf);

// The clock of the plain forms above; nullptr restores the system clock.
void set_time_source_for_testing(std::function<std::chrono::system_clock::time_point()> now);
std::int64_t Datetounix(std::string_view dbuf, std::chrono::system_clock::time_point now);

}  // namespace tarvo::algoutils
