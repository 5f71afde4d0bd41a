#include "alerts/datediffs/datediffs.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "common/number_text.hpp"

namespace tarvo::alerts::datediffs {
namespace {

// 128 bits keep the calendar arithmetic of clamped dates exact.
__extension__ typedef __int128 Int128;

std::mutex g_now_mu;
std::function<TimePoint()> g_now;

// A part of the date text: optional sign and decimal digits that fit a
// signed 64-bit number, else 0. Values far outside any calendar are then
// clamped: they end beyond the 292-year bound either way, and the clamp keeps
// the arithmetic below from overflowing.
std::int64_t date_part(std::string_view s) {
  const std::int64_t v = common::parse_whole(s).value_or(0);
  constexpr std::int64_t kClamp = 1'000'000'000'000;  // 10^12
  return std::clamp(v, -kClamp, kClamp);
}

// Days from 1970-01-01 to year y, month m (1..12), day 1 of the proleptic
// Gregorian calendar (H. Hinnant's days_from_civil), in 128 bits.
Int128 days_from_civil(Int128 y, Int128 m) {
  y -= m <= 2 ? 1 : 0;
  const Int128 era = (y >= 0 ? y : y - 399) / 400;
  const Int128 yoe = y - era * 400;
  const Int128 mp = (m + 9) % 12;
  const Int128 doy = (153 * mp + 2) / 5;
  const Int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Int128 floor_div(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t Checkdates(std::string_view thedate, TimePoint now_tp) {
  std::int64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dash = thedate.find('-', start);
    parts[i] =
        date_part(thedate.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Month carry: month 0 is December of the year before, 13 January after.
  const Int128 month0 = static_cast<Int128>(parts[1]) - 1;
  const Int128 year = parts[0] + floor_div(month0, 12);
  const Int128 month = month0 - floor_div(month0, 12) * 12 + 1;
  // Day carry: day d is d - 1 days after the first of the month.
  const Int128 days = days_from_civil(year, month) + (static_cast<Int128>(parts[2]) - 1);
  constexpr Int128 kNsPerSecond = 1'000'000'000;
  const Int128 reference_ns = (days * 86400 + 23 * 3600 + 30 * 60) * kNsPerSecond;
  const Int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp.time_since_epoch()).count();
  Int128 elapsed = now_ns - reference_ns;
  constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<std::int64_t>::min();
  if (elapsed > kMax) elapsed = kMax;
  if (elapsed < kMin) elapsed = kMin;
  const std::int64_t e = static_cast<std::int64_t>(elapsed);
  constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
  const double hours =
      static_cast<double>(e / kNsPerHour) + static_cast<double>(e % kNsPerHour) / 3.6e12;
  return static_cast<std::int64_t>(hours / 24);
}

std::int64_t Checkdates(std::string_view thedate) {
  return Checkdates(thedate, now());
}

TimePoint now() {
  std::function<TimePoint()> source;
  {
    std::lock_guard lock(g_now_mu);
    source = g_now;
  }
  return source ? source() : std::chrono::system_clock::now();
}

void set_now_source(std::function<TimePoint()> source) {
  std::lock_guard lock(g_now_mu);
  g_now = std::move(source);
}

std::string local_date(TimePoint when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace tarvo::alerts::datediffs
