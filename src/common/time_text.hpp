// Time texts: the clock readings and the date-time layouts the service writes.
//
// All layouts are in local time (zone from TZ) unless they say otherwise.
//   timestamp_text     "2026-12-14 13:55:06"             records' TimeStamp
//   date_text          "2026-12-14"                      daily names and fields
//   rfc3339_nano_text  "2026-12-14T13:55:06.123456789+01:00"; the fraction
//                      loses its trailing zeros and is left out when zero; the
//                      zone is "Z" at offset zero
//   rfc3339_millis_text "2026-12-14T13:55:06.123+01:00"; always three digits
//                      and a numeric zone ("+00:00" at offset zero)
//   local_time_text    any strftime layout, for the few one-off texts
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::common {

using SystemTime = std::chrono::system_clock::time_point;

// Nanoseconds since the Unix epoch.
std::int64_t unix_nanos(SystemTime t);
std::int64_t unix_nanos_now();
// Whole seconds since the Unix epoch, now.
std::int64_t unix_seconds_now();

// strftime of the local time of `t` with `format` (at most 127 bytes of text).
std::string local_time_text(std::time_t t, const char* format);

std::string timestamp_text(std::time_t unix_seconds);
std::string timestamp_text(SystemTime t);
std::string timestamp_now();

std::string date_text(std::time_t unix_seconds);
std::string date_now();

std::string rfc3339_nano_text(SystemTime t);

// A time text of digits only read as a Unix time, its unit told by its
// length: up to 11 digits seconds, up to 14 milliseconds, up to 17
// microseconds, longer nanoseconds. Gives whole seconds (the fraction goes,
// as it does for date texts), so 1700000000, 1700000000123,
// 1700000000123456 and 1700000000123456789 are one instant. Nothing for an
// empty text, any other character, or more than 19 digits.
std::optional<std::int64_t> whole_unix_seconds(std::string_view text);
std::string rfc3339_millis_text(std::int64_t unix_nanos);

}  // namespace tarvo::common
