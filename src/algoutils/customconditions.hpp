// Aggregates and field tests of the custom-condition language, computed over
// the messages of one entity in a window, and the duplicate counter of the
// custom-JSON records.
//
// Contract:
// - Field values and test values are texts, one per message / per test.
// - A value "reads as a number" when common::parse_float64 accepts the whole
//   text; field values that do not read count as 0 in the numeric tests.
// - Field-test codes: 3 contains-any, 4 contains-all, 41 contains-none,
//   5 equal-any, 51 equal-all, 6 at-most-any, 61 at-most-all, 7 at-least-any,
//   71 at-least-all. Any other code, an empty test list or an empty list of
//   field values gives 0.
// - No function fails or throws; only `Timediff2` logs (printed whatever
//   TARVODEBUG says, never shipped).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::algoutils {

// An aggregate and how many values (or time spans) it covers.
struct Aggregate {
  double value = 0;
  std::int64_t count = 0;
};

// 1 when the field test `typegt` holds over the field values, else 0.
int Checkfieldsintimediff2(const std::vector<std::string>& convalarr,
                           const std::vector<std::string>& convalteststrings, int typegt);

// Sum of the values that read as numbers and their count (0 and 0 for none).
Aggregate Sumdiff2(const std::vector<std::string>& a);
// Mean of the values that read as numbers and their count (0 and 0 for none).
Aggregate Avgdiff2(const std::vector<std::string>& a);

// One time text: its age against now plus `utcoffset` hours, in `timetype`,
// with count 1. Several: the mean span between successive valid times (empty
// texts skipped) with the number of spans, then the count test (`typegt` 0 at
// least, 1 at most, 2 exactly `typegtval`; a `typegtval` of 0 skips it). A
// failed count test gives -1 with the count; no (or too few) valid times give
// -1 and -1; an empty list or a single empty text gives -1 and 0.
Aggregate Timediff2(const std::vector<std::string>& inspections, double utcoffset,
                    std::string_view timetype, std::int64_t typegtval, int typegt);
Aggregate Timediff2(const std::vector<std::string>& inspections, double utcoffset,
                    std::string_view timetype, std::int64_t typegtval, int typegt,
                    std::chrono::system_clock::time_point now);

// "<text>{<count>}" per distinct text, in the order of first occurrence.
std::vector<std::string> Countdupes(const std::vector<std::string>& Slice);

}  // namespace tarvo::algoutils
