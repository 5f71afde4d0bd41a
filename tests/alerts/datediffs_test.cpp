// Day counts: every edge of the calendar carry and of the 292-year bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "alerts/datediffs/datediffs.hpp"

namespace {

using namespace std::chrono;
using tarvo::alerts::datediffs::Checkdates;

sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(Checkdates, EdgeTable) {
  const struct {
    const char* date;
    sys_seconds now;
    std::int64_t want;
  } cases[] = {
      {"2024-05-06", at(2024, 5, 7, 23, 29, 59), 0},
      {"2024-05-06", at(2024, 5, 7, 23, 30, 0), 1},
      {"2024-05-06", at(2024, 5, 16, 12, 0, 0), 9},
      // Today before and after 23:30 UTC.
      {"2024-05-06", at(2024, 5, 6, 1, 0, 0), 0},
      {"2024-05-06", at(2024, 5, 6, 23, 45, 0), 0},
      // Two days ahead at noon: -59.5 hours.
      {"2024-05-08", at(2024, 5, 6, 12, 0, 0), -2},
      // 2024-02-30 is 2024-03-01: one day old at 2024-03-02 23:30.
      {"2024-02-30", at(2024, 3, 2, 23, 29, 59), 0},
      {"2024-02-30", at(2024, 3, 2, 23, 30, 0), 1},
      // No day part: day 0 is 2024-04-30.
      {"2024-05", at(2024, 5, 1, 23, 30, 0), 1},
      {"2024-05", at(2024, 5, 1, 23, 29, 0), 0},
      // A month that is no number counts as 0: 6 December 2023.
      {"2024-xx-06", at(2023, 12, 7, 23, 30, 0), 1},
      {"2024-xx-06", at(2023, 12, 7, 23, 29, 0), 0},
      // Month 13 is January of the year after; day 32 of May is 1 June.
      {"2023-13-01", at(2024, 1, 2, 23, 30, 0), 1},
      {"2024-05-32", at(2024, 6, 2, 23, 30, 0), 1},
      // Signs and later parts.
      {"+2024-05-06", at(2024, 5, 7, 23, 30, 0), 1},
      {"2024-05-06-99", at(2024, 5, 7, 23, 30, 0), 1},
      {"+-2024-05-06", at(2024, 5, 7, 23, 30, 0), 106751},
      // Beyond 292 years: the elapsed time stops at its bound.
      {"0000-00-00", at(2024, 5, 7, 0, 0, 0), 106751},
      {"2024/05/06", at(2024, 5, 7, 0, 0, 0), 106751},
      {"", at(2024, 5, 7, 0, 0, 0), 106751},
      {"9999-01-01", at(2024, 5, 7, 0, 0, 0), -106751},
      {"99999999999999999999-01-01", at(2024, 5, 7, 0, 0, 0), 106751},
      {"1000000000000000-01-01", at(2024, 5, 7, 0, 0, 0), -106751},
      {"2024-999999999999999-01", at(2024, 5, 7, 0, 0, 0), -106751},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Checkdates(c.date, c.now), c.want)
        << c.date << " at " << c.now.time_since_epoch().count();
  }
}

TEST(Checkdates, InjectedNowIsUsedAndRestored) {
  tarvo::alerts::datediffs::set_now_source(
      [] { return system_clock::time_point(at(2024, 5, 16, 12, 0, 0)); });
  EXPECT_EQ(Checkdates("2024-05-06"), 9);
  tarvo::alerts::datediffs::set_now_source(nullptr);
  EXPECT_GT(Checkdates("2024-05-06"), 900);
}

}  // namespace
