// The first and last time of a window, for the window members of the
// preprocessed record.
//
// Gettimewindow(u): u holds Unix times in nanoseconds. It sorts u ascending in
// place (the caller's list stays sorted) and returns the first and the last
// time, each truncated to a whole number and written in decimal, and the same
// two moments as local-time texts in the process's zone:
//   "2024-03-05 14:07:09 +0100 CET", with ".5" style fractions of a second
//   (trailing zeros dropped) after the seconds when the fraction is not zero.
// An empty list gives four empty texts. Entries that cannot be a moment (NaN,
// infinities, anything beyond the range of 64-bit nanoseconds) are sorted
// with the rest but never chosen as first or last; a list of only such
// entries gives four empty texts.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::algoutils {

struct TimeWindow {
  std::string start_unix;   // "WindowStartUnixTime"
  std::string end_unix;     // "WindowEndUnixTime"
  std::string start_local;  // "WindowStartTime"
  std::string end_local;    // "WindowEndTime"
};

TimeWindow Gettimewindow(std::vector<double>& u);

// The same over whole nanoseconds as records carry them: the first and last
// time come out with every digit (a double cannot tell apart times of one
// second that differ in their last two or three digits). Sorts u in place.
TimeWindow Gettimewindow(std::vector<std::int64_t>& u);

// One moment (Unix nanoseconds) as the local-time text above.
std::string local_time_text(std::int64_t unix_nanos);

// The local-time texts of one piece of work, each moment converted once: the
// windows of many entities in one window mostly share their moments, and the
// conversion to local time is the costly part. Keep one only as long as the
// process's zone cannot change (one call); not for use by several threads.
class LocalTimeTexts {
 public:
  const std::string& text(std::int64_t unix_nanos);

 private:
  std::unordered_map<std::int64_t, std::string> texts_;
};

// Gettimewindow with the local-time texts taken from `texts`.
TimeWindow Gettimewindow(std::vector<double>& u, LocalTimeTexts& texts);
// The same written over `out`, in the room of its texts.
void Gettimewindow(std::vector<double>& u, LocalTimeTexts& texts, TimeWindow& out);

}  // namespace tarvo::algoutils
