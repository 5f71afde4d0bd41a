// One sorted copy of a window serves every statistic of order: each
// *_of_sorted / *_with_sorted function must give, bit for bit, what its
// namesake gives when it sorts (or selects) on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algoutils/judging.hpp"
#include "algoutils/stats.hpp"

namespace tarvo::algoutils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal as stored: same bits, any NaN equal to any NaN.
bool same(double a, double b) {
  // Plain == would take 0 and -0.0 for the same value and hide a different arrangement of zeros,
  // and it would call a NaN unequal to itself. Hence the bits, with NaN handled first because its
  // bits may differ.
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The sizes are compared first because this form of std::equal reads as many elements from b as a
// has.
bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) { return same(x, y); });
}

struct Series {
  std::string what;
  std::vector<double> y;
};

// Windows on which a shortcut could differ from the full computation: none, one and two values,
// odd and even counts, both zeros, NaN, infinities, repeats and outliers. The name of each is
// printed when a comparison fails.
std::vector<Series> series() {
  std::vector<Series> out = {
      {"empty", {}},
      {"one value", {4}},
      {"two equal", {7, 7}},
      {"two", {9, 2}},
      {"odd count", {5, 3, 9, 1, 4}},
      {"even count", {5, 3, 9, 1, 4, 8}},
      {"signed zeros among values", {0, -0.0, 1, -0.0, -1, 0, 2, -0.0, 0}},
      {"NaN among values", {kNaN, 3, 1, kNaN, 2, 8, 5}},
      {"NaN in the middle of the order", {kNaN, kNaN, kNaN, kNaN, 1, 2}},
      {"infinities",
       {std::numeric_limits<double>::infinity(), 1, 2, 3, 4, 5,
        -std::numeric_limits<double>::infinity()}},
      {"repeated three times each", {4, 1, 4, 1, 4, 1, 9, 9, 9, 1, 4, 9}},
      {"one far outlier", {10, 10, 10, 10, 10, 10, 10, 50}},
      {"mild and extreme outliers", {1, 2, 3, 4, 5, 6, 7, 8, 20, -30, 100}},
  };
  // The seed is fixed so that a failure can be repeated. No test relies on the numbers themselves,
  // only on two computations agreeing about them.
  std::mt19937_64 rng(54);
  std::normal_distribution<double> d(20, 5);
  Series big{"1,001 normal values, some repeated", {}};
  // Every seventh value is exactly 20 and the others are rounded to one decimal, so the window
  // holds many equal values.
  for (int i = 0; i < 1001; ++i) big.y.push_back(i % 7 == 0 ? 20.0 : std::round(d(rng) * 10) / 10);
  out.push_back(std::move(big));
  return out;
}

// The median absolute deviation the plain way: every deviation sorted.
double mad_by_full_sort(const std::vector<double>& y) {
  // Must come before the median below, which reads v[n / 2 - 1] and would run out of bounds with n
  // = 0.
  if (y.empty()) return kNoResult;
  std::vector<double> s = y;
  std::sort(s.begin(), s.end(), ValueOrder{});
  const auto median = [](const std::vector<double>& v) {
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double med = median(s);
  std::vector<double> dev;
  // In {NaN, 3, 1, NaN, 2, 8, 5} the NaNs sort first, so the median is 2. The deviations sort to
  // NaN, NaN, 0, 1, 1, 3, 6 and the result is 1. If the median itself is NaN, so is every
  // deviation, and the last line turns that into kNoResult.
  for (double x : y) dev.push_back(std::fabs(x - med));
  std::sort(dev.begin(), dev.end(), ValueOrder{});
  const double m = median(dev);
  return std::isfinite(m) ? m : kNoResult;
}

TEST(SortedCopy, SortValuesArrangesAsTheTotalOrderSort) {
  // Without a NaN the plain comparison is taken; the arrangement, signed
  // zeros included, must be the one the NaN-aware order gives.
  for (const Series& s : series()) {
    std::vector<double> ours = s.y;
    sort_values(ours);
    std::vector<double> reference = s.y;
    // ValueOrder gives NaN a place in the order. With plain < a NaN would break the ordering rules
    // that std::sort relies on.
    std::sort(reference.begin(), reference.end(), ValueOrder{});
    EXPECT_TRUE(same(ours, reference)) << s.what;
  }
}

TEST(SortedCopy, StatisticsOfOrderMatchTheirNamesakes) {
  for (const Series& s : series()) {
    // This one copy serves all the checks of the loop, as it would in a caller. The namesakes get
    // the values in their original order.
    const std::vector<double> sorted = sorted_values(s.y);
    EXPECT_TRUE(same(median_of_sorted(sorted), Median(s.y, {}, "t"))) << s.what;
    EXPECT_TRUE(same(trimean_of_sorted(sorted), Trimean(s.y))) << s.what;
    EXPECT_TRUE(same(midhinge_of_sorted(sorted), Midhinge(s.y))) << s.what;
    EXPECT_TRUE(same(iqr_of_sorted(sorted), IQR(s.y))) << s.what;
    EXPECT_TRUE(same(mad_of_sorted(sorted), Mad(s.y))) << s.what;
    // A second reference, worked out separately. If Mad and mad_of_sorted shared one mistake, the
    // line above would still pass.
    EXPECT_TRUE(same(mad_of_sorted(sorted), mad_by_full_sort(s.y))) << s.what;
  }
}

TEST(SortedCopy, JudgementsMatchTheirNamesakesAndLeaveTheValuesAlone) {
  // The pairs include -1 as the second number, two equal numbers and a first number above the
  // second. The test asks only that both ways agree, not what the answer is.
  const std::pair<int, int> bounds[] = {{5, -1}, {7, -1}, {12, -1}, {10, 20}, {999, 999}, {3, 2}};
  for (const Series& s : series()) {
    const std::vector<double> sorted = sorted_values(s.y);
    // Anomprob and Anomprobx get this copy and not the series, so whatever they do to their
    // argument cannot reach the later comparisons. It is filled again before each call in the loop
    // for the same reason.
    std::vector<double> scratch = s.y;
    EXPECT_TRUE(same(anomprob_of_sorted(sorted), Anomprob(scratch, {}, "t"))) << s.what;
    for (const auto& [p1, p2] : bounds) {
      scratch = s.y;
      const std::string at = s.what + " " + std::to_string(p1) + "," + std::to_string(p2);
      EXPECT_TRUE(same(anomprobx_of_sorted(sorted, p1, p2), Anomprobx(scratch, p1, p2))) << at;
      EXPECT_EQ(repetition_fires_sorted(sorted, p1, p2), repetition_fires(s.y, p1, p2)) << at;
      // Takes the values in both arrangements. The lists of outliers are compared element by
      // element, so their order must agree as well as their content.
      const Outliers x = outliersx_with_sorted(s.y, sorted, p1, p2);
      const Outliers ox = Getoutliersx(s.y, {}, "t", p1, p2);
      EXPECT_TRUE(same(x.extreme, ox.extreme) && same(x.mild, ox.mild)) << at;
    }
    const Outliers o = outliers_with_sorted(s.y, sorted);
    const Outliers reference = Getoutliers(s.y, {}, "t");
    EXPECT_TRUE(same(o.extreme, reference.extreme)) << s.what;
    EXPECT_TRUE(same(o.mild, reference.mild)) << s.what;
    // Comes last on purpose: every function above has had the sorted copy by now, and a fresh one
    // shows whether any of them changed it.
    EXPECT_TRUE(same(sorted, sorted_values(s.y))) << s.what << ": the sorted copy was changed";
  }
}

}  // namespace
}  // namespace tarvo::algoutils
