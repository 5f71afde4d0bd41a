/*
 * Reads the system clock and turns instants into local-time texts, with local_tm doing the zone
 * conversion and strftime the layout. The timestamp and date functions end in local_time_text,
 * while the two RFC 3339 functions add fraction and zone themselves. Reading digits back into
 * seconds is plain integer arithmetic and involves no zone.
 */
#include "common/time_text.hpp"

#include <cstdio>
#include <mutex>

namespace tarvo::common {

namespace {

std::tm local_tm(std::time_t t) {
  // localtime_r need not read TZ by itself; do it once for the process.
  static std::once_flag tz_once;
  // Threads that arrive during the first call wait here until tzset has finished.
  std::call_once(tz_once, [] { ::tzset(); });
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::int64_t unix_nanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_nanos_now() {
  return unix_nanos(std::chrono::system_clock::now());
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> whole_unix_seconds(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  // Unsigned because 9999999999999999999 is above the signed 64-bit range but below 2^64. Texts of
  // 18 or 19 digits are later divided by 1000000000, so the quotient fits the signed result.
  std::uint64_t v = 0;  // 19 digits fit
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::size_t n = text.size();
  const std::uint64_t per_second = n <= 11 ? 1 : n <= 14 ? 1000 : n <= 17 ? 1000000 : 1000000000;
  return static_cast<std::int64_t>(v / per_second);
}

std::string local_time_text(std::time_t t, const char* format) {
  const std::tm tm = local_tm(t);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit, and the contents of buf are
  // then unspecified; building the string from n gives "" in that case.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string timestamp_text(std::time_t unix_seconds) {
  return local_time_text(unix_seconds, "%Y-%m-%d %H:%M:%S");
}

std::string timestamp_text(SystemTime t) {
  return timestamp_text(std::chrono::system_clock::to_time_t(t));
}

std::string timestamp_now() {
  return timestamp_text(std::time(nullptr));
}

std::string date_text(std::time_t unix_seconds) {
  return local_time_text(unix_seconds, "%Y-%m-%d");
}

std::string date_now() {
  return date_text(std::time(nullptr));
}

std::string rfc3339_nano_text(SystemTime t) {
  const std::int64_t nanos = unix_nanos(t);
  std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
  long fraction = static_cast<long>(nanos % 1000000000);
  // Division truncates toward zero, so an instant before 1970 can leave a negative remainder:
  // -1500000000 splits into -1 and -500000000, which become -2 seconds and a fraction of
  // 500000000.
  if (fraction < 0) {
    fraction += 1000000000;
    seconds -= 1;
  }
  const std::tm local = local_tm(seconds);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (fraction != 0) {
    char digits[16];
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 50000000
    // becomes ".050000000", then ".05". The trimming stops at a non-zero digit, which a non-zero
    // fraction must have.
    std::snprintf(digits, sizeof digits, ".%09ld", fraction);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately so that hours and minutes are both positive: -12600 gives 3
    // and 30, written "-03:30".
    const long abs_offset = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600,
                  (abs_offset % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string rfc3339_millis_text(std::int64_t unix_nanos) {
  const std::time_t secs = static_cast<std::time_t>(unix_nanos / 1000000000);
  // Finer digits are cut, not rounded: 999999999 gives 999, so no carry into the seconds can
  // arise.
  const int millis = static_cast<int>((unix_nanos % 1000000000) / 1000000);
  const std::tm tm = local_tm(secs);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z(zone);  // +0200 becomes +02:00
  if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", millis);
  return std::string(base) + ms + z;
}

}  // namespace tarvo::common
