// Time texts in a fixed zone, given to the program at build time: a half-hour
// zone east of UTC, and UTC itself (where the two RFC 3339 forms differ).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/time_text.hpp"

#ifndef TARVO_TEST_TZ
#error "TARVO_TEST_TZ names the zone of this test program"
#endif

namespace tarvo::common {
namespace {

// Before any test reads the clock texts (which read TZ once).
const bool kZoneSet = ::setenv("TZ", TARVO_TEST_TZ, 1) == 0;

// The match is on the exact text, so UTC spelled any other way in TARVO_TEST_TZ would select the
// +05:30 expectations.
const bool kUtc = std::string(TARVO_TEST_TZ) == "UTC0";

// 2025-12-14 13:55:06 UTC.
constexpr std::time_t kSeconds = 1765720506;

SystemTime at(std::int64_t nanos) {
  return SystemTime(std::chrono::nanoseconds(nanos));
}

TEST(CommonTimeText, LocalLayouts) {
  // Without the zone set, the texts below would depend on the host's own zone, so the test stops
  // here.
  ASSERT_TRUE(kZoneSet);
  EXPECT_EQ(timestamp_text(kSeconds), kUtc ? "2025-12-14 13:55:06" : "2025-12-14 19:25:06");
  // One nanosecond short of 13:55:07 still reads :06, because the fraction is cut, not rounded.
  EXPECT_EQ(timestamp_text(at(kSeconds * 1000000000LL + 999999999)),
            kUtc ? "2025-12-14 13:55:06" : "2025-12-14 19:25:06");
  // Five hours on it is 18:55:06 in UTC but already 00:25:06 of the next day at +05:30, so the
  // date must come from local time.
  EXPECT_EQ(date_text(kSeconds + 5 * 3600), kUtc ? "2025-12-14" : "2025-12-15");
  EXPECT_EQ(local_time_text(kSeconds, "%Y/%m/%d %H:%M:%S "),
            kUtc ? "2025/12/14 13:55:06 " : "2025/12/14 19:25:06 ");
}

TEST(CommonTimeText, Rfc3339Forms) {
  struct Case {
    std::int64_t nanos;
    const char* nano_utc;
    const char* nano_east;
    const char* millis_utc;
    const char* millis_east;
  };
  const std::int64_t s = kSeconds * 1000000000LL;
  // The nano form drops trailing zeros, and the point too when nothing follows it: 120000000 gives
  // .12 and 0 gives no fraction. The millis form has three digits in each row and cuts the rest,
  // so 999 ns gives .000.
  const Case cases[] = {
      {s, "2025-12-14T13:55:06Z", "2025-12-14T19:25:06+05:30", "2025-12-14T13:55:06.000+00:00",
       "2025-12-14T19:25:06.000+05:30"},
      {s + 120000000, "2025-12-14T13:55:06.12Z", "2025-12-14T19:25:06.12+05:30",
       "2025-12-14T13:55:06.120+00:00", "2025-12-14T19:25:06.120+05:30"},
      {s + 123456789, "2025-12-14T13:55:06.123456789Z", "2025-12-14T19:25:06.123456789+05:30",
       "2025-12-14T13:55:06.123+00:00", "2025-12-14T19:25:06.123+05:30"},
      {s + 999, "2025-12-14T13:55:06.000000999Z", "2025-12-14T19:25:06.000000999+05:30",
       "2025-12-14T13:55:06.000+00:00", "2025-12-14T19:25:06.000+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_nano_text(at(c.nanos)), kUtc ? c.nano_utc : c.nano_east) << c.nanos;
    EXPECT_EQ(rfc3339_millis_text(c.nanos), kUtc ? c.millis_utc : c.millis_east) << c.nanos;
  }
}

TEST(CommonTimeText, ClockReadingsAgree) {
  const auto before = std::chrono::system_clock::now();
  const std::int64_t nanos = unix_nanos_now();
  const std::int64_t seconds = unix_seconds_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(unix_nanos(before), nanos);
  EXPECT_LE(nanos, unix_nanos(after));
  // Whole seconds are compared with the bounds divided down to seconds, since all the readings may
  // fall within the same second.
  EXPECT_LE(seconds, unix_nanos(after) / 1000000000);
  EXPECT_GE(seconds, unix_nanos(before) / 1000000000);
  // Counts from 10^18 (September 2001) up to the int64 maximum have 19 digits.
  EXPECT_EQ(std::to_string(nanos).size(), 19u);  // the width golden files and readers expect
}

}  // namespace
}  // namespace tarvo::common
