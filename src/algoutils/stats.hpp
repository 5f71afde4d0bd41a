// Descriptive statistics over the numeric values of one window.
//
// Contract shared by every function here:
// - Values are 64-bit doubles in window order; times are Unix nanoseconds held
//   as doubles, parallel to the values.
// - kNoResult (-999) means "no number": callers then write no record for the
//   statistic. Functions that cannot give a number return it; they never throw
//   and never log.
// - A range map holds, per topic, "<topic lower-cased>_low" and
//   "<topic lower-cased>_high" with decimal bounds; "-99999" as the low bound
//   and "99999" as the high bound leave that side open. The functions that
//   take a map apply it only when it has entries; an empty map lets every
//   value count. `Parsemap` marks a value outside the range with
//   kOutOfRange (-9999999), which callers treat as "not counted".
// - Inputs are left as they were, except `Entropy` (leaves each value divided
//   by the sum) and `Unixtimesort` with the two difference functions (leave
//   the times sorted ascending).
// - Wherever values are sorted, NaN sorts before every number, so a NaN in a
//   window gives a defined (if unhelpful) result instead of undefined order.
//
// Functions over all values (Trimean .. Autocorrelation) return kNoResult for
// fewer values than their minimum, and also when the result is not finite;
// CV, Linreg and MeanCI return what they compute (see each).
#pragma once

#include <cmath>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::algoutils {

inline constexpr double kNoResult = -999;
inline constexpr double kOutOfRange = -9999999;
inline constexpr double kOpenLow = -99999;
inline constexpr double kOpenHigh = 99999;

// Bound texts keyed "<topic>_low" / "<topic>_high" (topic lower-cased).
using RangeMap = std::map<std::string, std::string, std::less<>>;

// The two keys of a topic's range.
std::string range_low_key(std::string_view topic);
std::string range_high_key(std::string_view topic);

// c when it lies in the topic's range (bounds included), else kOutOfRange.
// A missing or empty bound makes every value out of range; a bound text that
// does not read as a number counts as 0.
double Parsemap(double c, std::string_view topic, const RangeMap& m);

// ---- functions that honour the range map ----
// First value (counted or not), replaced by each later smaller in-range value.
double FindMin(std::span<const double> a, const RangeMap& m, std::string_view topic);
double FindMax(std::span<const double> a, const RangeMap& m, std::string_view topic);
// Sum of the in-range values; 0 for none.
double FindSum(std::span<const double> a, const RangeMap& m, std::string_view topic);
// Sum of the in-range values over the number of all values; 0 for none.
double FindAvg(std::span<const double> a, const RangeMap& m, std::string_view topic);
// In-range values with a non-empty map, else all values.
double FindCount(std::span<const double> a, const RangeMap& m, std::string_view topic);
// Population variance of the in-range values; kNoResult when none counts.
double Variance(std::span<const double> Y, const RangeMap& m, std::string_view topic);
// Median of the in-range values; NaN (not kNoResult) when none counts.
double Median(std::span<const double> Y, const RangeMap& m, std::string_view topic);

// ---- functions over all values ----
double Trimean(std::span<const double> Y);   // (Q1 + 2 Q2 + Q3) / 4, at least 2 values
double Midhinge(std::span<const double> Y);  // (Q1 + Q3) / 2, at least 2 values
double IQR(std::span<const double> Y);       // Q3 - Q1, at least 2 values
double Mad(std::span<const double> Y);       // median absolute deviation, at least 1 value
double HM(std::span<const double> Y);        // harmonic mean; kNoResult when a value is <= 0
double GM(std::span<const double> Y);        // geometric mean
// Population standard deviation over the mean; kNoResult when the mean is 0
// or not finite, otherwise the quotient as computed.
double CV(std::span<const double> Y);
double Skewness(std::span<const double> Y);  // sample skewness, at least 10 values
double Kurtosis(std::span<const double> Y);  // sample excess kurtosis, at least 10 values
// -sum(p ln p), p = value / sum, zero values skipped; leaves a[i] = p.
double Entropy(std::vector<double>& a);
// Lag-1 autocorrelation: sum over i = 1..n-1 of (a[i-1]-m)(a[i]-m), divided by
// the sum over all n values of (a[i]-m)^2. At least 6 values.
double Autocorrelation(std::span<const double> a);
// Least-squares slope through (1, a[0]) .. (n, a[n-1]); at least 6 values;
// kNoResult only when the slope is NaN.
double Linreg(std::span<const double> a);

struct MeanInterval {
  double mean = kNoResult;
  double lower = kNoResult;
  double upper = kNoResult;
};
// Student-t interval of the mean at `confidence` (0.95, 0.99); at least 6
// values, else kNoResult three times. confidence <= 0: zero half-width;
// >= 1: infinite half-width.
MeanInterval MeanCI(std::span<const double> x, double confidence);

// Quantile of Student's t distribution with `df` degrees of freedom at
// probability p (0 < p < 1, df > 0).
double student_t_quantile(double p, double df);

// ---- order ----
// The ordering every sort here uses: NaN first, then ascending. Inline, so
// the sorts compare without a call.
inline bool value_less(double a, double b) noexcept {
  return a < b || (std::isnan(a) && !std::isnan(b));
}
struct ValueOrder {
  bool operator()(double a, double b) const noexcept { return value_less(a, b); }
};
using TimeValueMap = std::map<double, double, ValueOrder>;

// Sorts under value_less. Without a NaN, value_less is plain `<` for every
// pair, so the cheaper comparison gives the very same arrangement.
void sort_values(std::span<double> v);
// A sorted copy.
std::vector<double> sorted_values(std::span<const double> v);

// The statistics of order, from values already sorted by sort_values: one
// sorted copy of a window serves all of them. Each gives what its namesake
// above gives for the same values.
double median_of_sorted(std::span<const double> s);  // NaN for none
struct Quartiles {
  double q1, q2, q3;
};
Quartiles quartiles_of_sorted(std::span<const double> s);
double trimean_of_sorted(std::span<const double> s);
double midhinge_of_sorted(std::span<const double> s);
double iqr_of_sorted(std::span<const double> s);
double mad_of_sorted(std::span<const double> s);

// ---- first-to-last difference over a time-ordered window ----
// Sorts u ascending in place and returns the time -> value map (for equal
// times the later index wins; empty when a is empty).
TimeValueMap Unixtimesort(std::span<const double> a, std::vector<double>& u);

struct Difference {
  double diff = 0;   // FindDiff: last - first; FindDiffmargin: the margin
  double last = 0;   // value at the latest time
  double first = 0;  // value at the earliest time
};
// (0, 0, 0) unless a and u are non-empty and of equal length. The map and
// topic are accepted and not used.
Difference FindDiff(std::span<const double> a, std::vector<double>& u, const RangeMap& m,
                    std::string_view topic);
// margin = (last - first) / last; 0 when last equals first or last is 0.
Difference FindDiffmargin(std::span<const double> a, std::vector<double>& u, const RangeMap& m,
                          std::string_view topic);

}  // namespace tarvo::algoutils
