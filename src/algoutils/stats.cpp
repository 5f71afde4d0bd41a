/*
 * Computes statistics over lists of doubles: averages, spread, order statistics, shape, trend and
 * the change from first to last. An optional range map limits some of them to the values that
 * Parsemap finds within a topic's bounds. The order statistics are split in two: the versions for
 * sorted input do the work, and the plain ones sort a copy and call them. Results that cannot be
 * computed often come back as kNoResult, in many cases through finite_or_none. Entropy,
 * Unixtimesort and the FindDiff pair change the caller's vector, so the order of calls on the same
 * data matters.
 */
#include "algoutils/stats.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/number_text.hpp"
#include "common/text.hpp"

namespace tarvo::algoutils {
namespace {

// Turns NaN and both infinities into kNoResult, so the formulas below may divide by zero or
// overflow without a check of their own.
double finite_or_none(double x) {
  return std::isfinite(x) ? x : kNoResult;
}

// The values that count under the map: all of them with an empty map.
std::vector<double> counted(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  // An empty map means no filter, but a non-empty map without both keys of the topic drops every
  // value, because Parsemap then returns kOutOfRange.
  if (m.empty()) return {a.begin(), a.end()};
  std::vector<double> out;
  out.reserve(a.size());
  for (double v : a) {
    if (Parsemap(v, topic, m) != kOutOfRange) out.push_back(v);
  }
  return out;
}

bool in_range(double v, const RangeMap& m, std::string_view topic) {
  return m.empty() || Parsemap(v, topic, m) != kOutOfRange;
}

double mean(std::span<const double> Y) {
  return std::accumulate(Y.begin(), Y.end(), 0.0) / static_cast<double>(Y.size());
}

// Divides by n - 1, so it needs at least two values; the size checks in MeanCI, Skewness and
// Kurtosis ensure that.
double sample_sd(std::span<const double> Y, double m) {
  double ss = 0;
  for (double y : Y) ss += (y - m) * (y - m);
  return std::sqrt(ss / static_cast<double>(Y.size() - 1));
}

// The sum over Y of ((y - mean) / sample standard deviation)^power.
double standardised_power_sum(std::span<const double> Y, int power) {
  const double mu = mean(Y);
  // If the deviation is 0, the divisions below give no finite sum, and both callers return
  // kNoResult.
  const double sd = sample_sd(Y, mu);
  double sum = 0;
  for (double y : Y) sum += std::pow((y - mu) / sd, power);
  return sum;
}

}  // namespace

void sort_values(std::span<double> v) {
  // NaN breaks the strict weak ordering that std::sort requires of <, which would make the sort
  // undefined. ValueOrder is used only when a NaN is present.
  if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) {
    std::sort(v.begin(), v.end(), ValueOrder{});
  } else {
    std::sort(v.begin(), v.end());
  }
}

std::vector<double> sorted_values(std::span<const double> v) {
  std::vector<double> s(v.begin(), v.end());
  sort_values(s);
  return s;
}

// Expects sorted input. An even count averages the two middle values: {1, 2, 4, 10} gives 3. An
// empty list gives NaN, which Median passes on unchanged.
double median_of_sorted(std::span<const double> s) {
  if (s.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2;
}

// Q1 and Q3 are the medians of the lower and upper halves; the middle value
// of an odd count belongs to neither half.
Quartiles quartiles_of_sorted(std::span<const double> s) {
  // {1, 2, 3, 4, 5} has halves {1, 2} and {4, 5}, so the quartiles are 1.5, 3 and 4.5.
  const std::size_t half = s.size() / 2;
  return {median_of_sorted(s.first(half)), median_of_sorted(s), median_of_sorted(s.last(half))};
}

double trimean_of_sorted(std::span<const double> s) {
  // With a single value both halves are empty and their medians NaN, hence the minimum of two here
  // and in the next two functions.
  if (s.size() < 2) return kNoResult;
  const Quartiles q = quartiles_of_sorted(s);
  // The median counts twice: for {1, 2, 3, 4, 5} this is (1.5 + 6 + 4.5) / 4 = 3.
  return finite_or_none((q.q1 + 2 * q.q2 + q.q3) / 4);
}

double midhinge_of_sorted(std::span<const double> s) {
  if (s.size() < 2) return kNoResult;
  const Quartiles q = quartiles_of_sorted(s);
  return finite_or_none((q.q1 + q.q3) / 2);
}

double iqr_of_sorted(std::span<const double> s) {
  if (s.size() < 2) return kNoResult;
  const Quartiles q = quartiles_of_sorted(s);
  return finite_or_none(q.q3 - q.q1);
}

// Median of the distances from the median. For {1, 2, 4, 10} the median is 3 and the distances are
// 2, 1, 1 and 7, whose two middle values 1 and 2 give 1.5. The distances are not in order even
// though s is.
double mad_of_sorted(std::span<const double> s) {
  if (s.empty()) return kNoResult;
  const double med = median_of_sorted(s);
  std::vector<double> dev;
  dev.reserve(s.size());
  for (double y : s) dev.push_back(std::fabs(y - med));
  // Only the middle of the deviations is wanted: selection under the same
  // order gives the values a full sort would put there.
  const std::size_t n = dev.size();
  // Each call reorders dev, so positions in it no longer correspond to those in s.
  const auto at = [&](std::size_t k) {
    std::nth_element(dev.begin(), dev.begin() + static_cast<std::ptrdiff_t>(k), dev.end(),
                     ValueOrder{});
    return dev[k];
  };
  if (n % 2 == 1) return finite_or_none(at(n / 2));
  const double upper = at(n / 2);
  // After the selection everything before n / 2 is not above it: the lower
  // middle is the largest of those.
  const double lower = *std::max_element(
      dev.begin(), dev.begin() + static_cast<std::ptrdiff_t>(n / 2), ValueOrder{});
  return finite_or_none((lower + upper) / 2);
}

// The topic is lowered here, so "Price" and "price" share the key "price_low"; keys in the map
// must be in lower case to be found.
std::string range_low_key(std::string_view topic) {
  return common::ascii_lower(topic) + "_low";
}
std::string range_high_key(std::string_view topic) {
  return common::ascii_lower(topic) + "_high";
}

// Returns c itself when it lies within the topic's bounds, both ends included, and kOutOfRange
// otherwise. Both keys must be present with non-empty texts, even for a side that is open.
double Parsemap(double c, std::string_view topic, const RangeMap& m) {
  const auto lo = m.find(range_low_key(topic));
  const auto hi = m.find(range_high_key(topic));
  if (lo == m.end() || hi == m.end() || lo->second.empty() || hi->second.empty()) {
    return kOutOfRange;
  }
  const double low = common::parse_float64(lo->second).value_or(0);
  const double high = common::parse_float64(hi->second).value_or(0);
  // An open side is marked by a special bound value, compared exactly. NaN fails every comparison
  // below, so it is inside only when both sides are open.
  const bool low_open = low == kOpenLow;
  const bool high_open = high == kOpenHigh;
  bool inside;
  if (low_open && high_open) {
    inside = true;
  } else if (low_open) {
    inside = c <= high;
  } else if (high_open) {
    inside = c >= low;
  } else {
    inside = low <= c && c <= high;
  }
  return inside ? c : kOutOfRange;
}

double FindMin(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  if (a.empty()) return kNoResult;
  double best = a[0];
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] < best && in_range(a[i], m, topic)) best = a[i];
  }
  return best;
}

double FindMax(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  if (a.empty()) return kNoResult;
  double best = a[0];
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] > best && in_range(a[i], m, topic)) best = a[i];
  }
  return best;
}

// An empty list, or one with no value in range, sums to 0 and not to kNoResult.
double FindSum(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  double sum = 0;
  for (double v : a) {
    if (in_range(v, m, topic)) sum += v;
  }
  return sum;
}

double FindAvg(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  if (a.empty()) return 0;
  return FindSum(a, m, topic) / static_cast<double>(a.size());
}

double FindCount(std::span<const double> a, const RangeMap& m, std::string_view topic) {
  return static_cast<double>(counted(a, m, topic).size());
}

// The population variance, dividing by n and not by n - 1 as sample_sd does: {1, 3} gives 1, not
// 2. The mean and the divisor both use only the values that count.
double Variance(std::span<const double> Y, const RangeMap& m, std::string_view topic) {
  const std::vector<double> v = counted(Y, m, topic);
  if (v.empty()) return kNoResult;
  const double mu = mean(v);
  double ss = 0;
  for (double y : v) ss += (y - mu) * (y - mu);
  return ss / static_cast<double>(v.size());
}

double Median(std::span<const double> Y, const RangeMap& m, std::string_view topic) {
  // counted returns a copy, so sorting it leaves the caller's data in order.
  std::vector<double> v = counted(Y, m, topic);
  sort_values(v);
  return median_of_sorted(v);
}

// This and the next three sort a copy and pass it on; a caller that already has sorted data can
// use the _of_sorted versions and save the sort.
double Trimean(std::span<const double> Y) {
  return trimean_of_sorted(sorted_values(Y));
}

double Midhinge(std::span<const double> Y) {
  return midhinge_of_sorted(sorted_values(Y));
}

double IQR(std::span<const double> Y) {
  return iqr_of_sorted(sorted_values(Y));
}

double Mad(std::span<const double> Y) {
  return mad_of_sorted(sorted_values(Y));
}

// Harmonic mean: {2, 6} gives 2 / (1/2 + 1/6) = 3. A single value of zero or below leaves the
// whole list without a result.
double HM(std::span<const double> Y) {
  if (Y.empty()) return kNoResult;
  double inv = 0;
  for (double y : Y) {
    if (y <= 0) return kNoResult;
    inv += 1 / y;
  }
  return finite_or_none(static_cast<double>(Y.size()) / inv);
}

double GM(std::span<const double> Y) {
  if (Y.empty()) return kNoResult;
  const double n = static_cast<double>(Y.size());
  const bool any_negative = std::any_of(Y.begin(), Y.end(), [](double y) { return y < 0; });
  const bool any_zero = std::any_of(Y.begin(), Y.end(), [](double y) { return y == 0; });
  // Answered before the logarithms, since log(0) is minus infinity; one zero makes the whole
  // product 0.
  if (!any_negative && any_zero) return 0;
  if (!any_negative) {
    // Through logarithms: the plain product of a long window overflows to
    // infinity (or underflows to 0) long before its root does.
    double logsum = 0;
    for (double y : Y) logsum += std::log(y);
    return finite_or_none(std::exp(logsum / n));
  }
  // Logarithms do not exist for negative values, so the product is taken directly. {-2, -8} gives
  // the root of 16, 4, while {-2, -2, -2} has a negative product, for which pow returns NaN, and
  // so ends as kNoResult.
  double product = 1;
  for (double y : Y) product *= y;
  return finite_or_none(std::pow(product, 1 / n));
}

double CV(std::span<const double> Y) {
  if (Y.empty()) return kNoResult;
  const double mu = mean(Y);
  // The mean is the divisor, so 0 is refused. A negative mean is allowed and makes the result
  // negative.
  if (!std::isfinite(mu) || mu == 0) return kNoResult;
  double ss = 0;
  for (double y : Y) ss += (y - mu) * (y - mu);
  return std::sqrt(ss / static_cast<double>(Y.size())) / mu;
}

double Skewness(std::span<const double> Y) {
  // The minimum of ten also keeps the factors n - 1 and n - 2 above zero.
  if (Y.size() < 10) return kNoResult;
  const double n = static_cast<double>(Y.size());
  const double sum = standardised_power_sum(Y, 3);
  return finite_or_none(n / ((n - 1) * (n - 2)) * sum);
}

double Kurtosis(std::span<const double> Y) {
  if (Y.size() < 10) return kNoResult;
  const double n = static_cast<double>(Y.size());
  const double sum = standardised_power_sum(Y, 4);
  // The subtracted term moves the scale so that normally distributed data come out near 0. For n =
  // 10 the factor is 110 / 504 and the term 243 / 56, about 4.34.
  return finite_or_none(n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * sum -
                        3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3)));
}

// Replaces the caller's values with their shares of the total, so a second call sees the shares.
// {1, 1, 2} becomes 0.25, 0.25 and 0.5, with an entropy of about 1.04 in natural logarithms.
double Entropy(std::vector<double>& a) {
  if (a.empty()) return kNoResult;
  const double total = std::accumulate(a.begin(), a.end(), 0.0);
  double h = 0;
  for (double& v : a) {
    v /= total;
    // A share of 0 adds nothing; computing it would give 0 times minus infinity, which is NaN.
    if (v != 0) h -= v * std::log(v);
  }
  return finite_or_none(h);
}

// Correlates each value with the one before it, so list order matters. For 1 to 6 the products of
// neighbouring deviations add up to 8.75 and the squares to 17.5, giving 0.5. Equal values with no
// deviation lead to 0 / 0 and kNoResult.
double Autocorrelation(std::span<const double> a) {
  if (a.size() < 6) return kNoResult;
  const double mu = mean(a);
  double num = 0;
  for (std::size_t i = 1; i < a.size(); ++i) num += (a[i - 1] - mu) * (a[i] - mu);
  double den = 0;
  for (double v : a) den += (v - mu) * (v - mu);
  return finite_or_none(num / den);
}

double Linreg(std::span<const double> a) {
  if (a.size() < 6) return kNoResult;
  const double n = static_cast<double>(a.size());
  // The values are taken as evenly spaced at positions 1 to n, whose mean is (n + 1) / 2. The
  // slope is therefore the change per position: {3, 5, 7, 9, 11, 13} gives 2.
  const double xbar = (n + 1) / 2;
  const double ybar = mean(a);
  double sxy = 0;
  double sxx = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double dx = static_cast<double>(i + 1) - xbar;
    sxy += dx * (a[i] - ybar);
    sxx += dx * dx;
  }
  const double slope = sxy / sxx;
  return std::isnan(slope) ? kNoResult : slope;
}

MeanInterval MeanCI(std::span<const double> x, double confidence) {
  if (x.size() < 6) return {};
  const double n = static_cast<double>(x.size());
  const double mu = mean(x);
  const double s = sample_sd(x, mu);
  double half;
  // No confidence shrinks the interval to the mean itself; full confidence makes it unbounded.
  // Both are handled apart so that the quantile is asked only for probabilities strictly between
  // 0.5 and 1.
  if (confidence <= 0) {
    half = 0;
  } else if (confidence >= 1) {
    half = std::numeric_limits<double>::infinity();
  } else {
    // The part left out is split over both tails: a confidence of 0.95 asks for the 0.975 quantile
    // with n - 1 degrees of freedom.
    half = student_t_quantile(1 - (1 - confidence) / 2, n - 1) * s / std::sqrt(n);
  }
  return {mu, mu - half, mu + half};
}

TimeValueMap Unixtimesort(std::span<const double> a, std::vector<double>& u) {
  TimeValueMap byTime;
  if (!a.empty()) {
    // Pairs are taken while u[i] still belongs to a[i]; the sort below ends that link for the
    // caller too. Surplus entries of the longer list are ignored, and a repeated time keeps its
    // later value.
    for (std::size_t i = 0; i < u.size() && i < a.size(); ++i) byTime[u[i]] = a[i];
  }
  sort_values(u);
  return byTime;
}

Difference FindDiff(std::span<const double> a, std::vector<double>& u, const RangeMap&,
                    std::string_view) {
  // Lists of different lengths cannot be paired, so the result is the default one and u stays
  // unsorted.
  if (a.empty() || u.empty() || a.size() != u.size()) return {};
  // The values at the earliest and the latest time, as the time -> value map
  // of Unixtimesort gives them (of equal times the later index counts),
  // found in one walk instead of through the map.
  std::size_t earliest = 0, latest = 0;
  for (std::size_t i = 1; i < u.size(); ++i) {
    // The negated comparisons are also true for equal times, so the later index wins at both ends.
    // With times {5, 1, 1, 5}, earliest ends at index 2 and latest at index 3.
    if (!value_less(u[earliest], u[i])) earliest = i;
    if (!value_less(u[i], u[latest])) latest = i;
  }
  const double first = a[earliest];
  const double last = a[latest];
  sort_values(u);
  return {last - first, last, first};
}

Difference FindDiffmargin(std::span<const double> a, std::vector<double>& u, const RangeMap& m,
                          std::string_view topic) {
  Difference d = FindDiff(a, u, m, topic);
  if (a.empty() || u.empty() || a.size() != u.size()) return {};
  // The change is relative to the last value, not the first: from 4 to 5 gives 0.2. A last value
  // of 0 gives 0 instead of a division by zero.
  d.diff = (d.last == d.first || d.last == 0) ? 0 : (d.last - d.first) / d.last;
  return d;
}

}  // namespace tarvo::algoutils
