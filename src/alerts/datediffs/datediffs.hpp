// Day counts of the alert checks.
//
// Checkdates(thedate) turns a year-month-day text (as a rule the first ten
// characters of a stored date, e.g. "2024-05-06") into the number of whole
// days since 23:30:00 UTC of that date:
//   - the text is split at every "-"; the first three parts are year, month
//     and day, each a whole number with an optional sign; a missing part or
//     one that is no whole number counts as 0; later parts are ignored;
//   - months and days out of range carry over as the calendar counts (month 0
//     is December of the year before, day 0 the last day of the month before);
//   - the elapsed time is a signed 64-bit count of nanoseconds that stops at
//     its bounds (about 292 years either way), never wraps;
//   - the count is the elapsed hours (whole hours plus the fraction of the
//     rest) divided by 24, truncated toward zero: a date counts as one day old
//     from 23:30 UTC of the next day; a date in the future gives 0 for its last
//     24 hours and negative counts before that.
// It never fails, keeps no state and may run in any number of threads.
//
// "Now" comes from a replaceable source so tests can fix it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarvo::alerts::datediffs {

using TimePoint = std::chrono::system_clock::time_point;

std::int64_t Checkdates(std::string_view thedate);
std::int64_t Checkdates(std::string_view thedate, TimePoint now);

// The current time as the alert checks see it.
TimePoint now();
// Replaces the source of now() (an empty function restores the system clock).
void set_now_source(std::function<TimePoint()> source);

// The local calendar date of a time point as "YYYY-MM-DD" (zone from TZ).
std::string local_date(TimePoint when);

}  // namespace tarvo::alerts::datediffs
