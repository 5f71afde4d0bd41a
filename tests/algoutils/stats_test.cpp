/*
 * Checks the statistics of value windows against results worked by hand or computed separately.
 * Several tests are tables: a row names its case and holds the input and the wanted result, and
 * one loop calls the function and prints the name on failure. The range functions take a map of
 * bounds looked up by topic, which range() builds; with an empty map they count every value, while
 * Parsemap then answers kOutOfRange. A statistic that cannot be given is kNoResult, except that
 * Median gives NaN when no value counts. Entropy and FindDiff change a vector passed to them,
 * which the tests check too.
 */
#include "algoutils/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::algoutils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The bounds are texts, as the map stores them, so a test can also pass one that is empty or not a
// number. The key functions build the two keys for the topic.
RangeMap range(const std::string& topic, const std::string& low, const std::string& high) {
  return {{range_low_key(topic), low}, {range_high_key(topic), high}};
}

TEST(AlgoutilsParsemap, BoundsOpenEndsAndMissingKeys) {
  struct Case {
    const char* what;
    RangeMap m;
    double c;
    bool inside;
  };
  // The texts -99999 and 99999 mark an open end. "abc" reads as 0, so "abc" to "5" accepts 0 and
  // refuses -1. An empty bound is different: it puts even 1 out of range, though 0 to 5 would hold
  // it.
  const Case cases[] = {
      {"inside, bounds included", range("temp", "10", "20"), 10, true},
      {"high bound included", range("temp", "10", "20"), 20, true},
      {"below", range("temp", "10", "20"), 9.999, false},
      {"above", range("temp", "10", "20"), 20.001, false},
      {"low open", range("temp", "-99999", "20"), -1e9, true},
      {"low open, above high", range("temp", "-99999", "20"), 21, false},
      {"high open", range("temp", "10", "99999"), 1e9, true},
      {"high open, below low", range("temp", "10", "99999"), 9, false},
      {"both open", range("temp", "-99999", "99999"), 1e12, true},
      {"bound that does not read counts as 0", range("temp", "abc", "5"), 0, true},
      {"bound that does not read, value below 0", range("temp", "abc", "5"), -1, false},
      {"empty bound: out of range", range("temp", "", "5"), 1, false},
      {"keys of another topic", range("hum", "0", "100"), 50, false},
      {"topic looked up in lower case", range("TEMP", "0", "100"), 50, true},
  };
  for (const Case& c : cases) {
    // The topic is asked for as "Temp" while the maps are built with "temp" or "TEMP", so each row
    // that is found also shows that case does not matter.
    const double got = Parsemap(c.c, "Temp", c.m);
    EXPECT_EQ(got, c.inside ? c.c : kOutOfRange) << c.what;
  }
  EXPECT_EQ(Parsemap(1, "temp", {}), kOutOfRange) << "no keys at all";
}

// The range functions on the windows the callers rely on; each row is one
// function over one window and map.
TEST(AlgoutilsRangeFunctions, EdgeCaseTable) {
  using Fn = std::function<double(const std::vector<double>&, const RangeMap&)>;
  // These wrappers fix the topic and give all the functions one signature, so that a table row can
  // hold any of them.
  const Fn min = [](auto& a, auto& m) { return FindMin(a, m, "temp"); };
  const Fn max = [](auto& a, auto& m) { return FindMax(a, m, "temp"); };
  const Fn sum = [](auto& a, auto& m) { return FindSum(a, m, "temp"); };
  const Fn avg = [](auto& a, auto& m) { return FindAvg(a, m, "temp"); };
  const Fn count = [](auto& a, auto& m) { return FindCount(a, m, "temp"); };
  const Fn var = [](auto& a, auto& m) { return Variance(a, m, "temp"); };
  const Fn med = [](auto& a, auto& m) { return Median(a, m, "temp"); };
  const RangeMap r10_20 = range("temp", "10", "20");
  const RangeMap low10 = range("temp", "10", "99999");
  const RangeMap other = range("hum", "0", "1");
  // With bounds 10 and 20 the 5 falls out and 15 and 12 stay. The sum is 27, but the average is 27
  // / 3 = 9. The variance divides by the number of counted values: their mean is 13.5 and both
  // deviations are 1.5, giving 2.25.
  const std::vector<double> w{5, 15, 12};
  struct Case {
    const char* what;
    Fn fn;
    std::vector<double> a;
    RangeMap m;
    double want;
  };
  // FindMin starts from the first value without asking for its range, so {5, 15, 12} gives 5,
  // while in {15, 5, 12} the 5 comes later, is tested and is skipped, which gives 12.
  const Case cases[] = {
      {"min starts from the first value, out of range or not", min, w, r10_20, 5},
      {"max", max, w, r10_20, 15},
      {"sum of in-range values", sum, w, r10_20, 27},
      {"avg divides by all values", avg, w, r10_20, 9},
      {"count of in-range values", count, w, r10_20, 2},
      {"variance of 15 and 12", var, w, r10_20, 2.25},
      {"median of 15 and 12", med, w, r10_20, 13.5},
      {"open high bound", sum, {5, 15}, low10, 15},
      {"map without the topic: sum", sum, w, other, 0},
      {"map without the topic: count", count, w, other, 0},
      {"map without the topic: min keeps the first", min, w, other, 5},
      {"map without the topic: variance", var, w, other, kNoResult},
      {"no map: every value counts (min)", min, w, {}, 5},
      {"no map: max", max, w, {}, 15},
      {"no map: count", count, w, {}, 3},
      {"no map: variance", var, {1, 2, 3, 4}, {}, 1.25},
      {"no map: median of an odd count", med, {3, 1, 2}, {}, 2},
      {"no map: median of an even count", med, {4, 1, 3, 2}, {}, 2.5},
      {"min of no values", min, {}, {}, kNoResult},
      {"max of no values", max, {}, {}, kNoResult},
      {"sum of no values", sum, {}, {}, 0},
      {"avg of no values", avg, {}, {}, 0},
      {"count of no values", count, {}, {}, 0},
      {"variance of no values", var, {}, {}, kNoResult},
      {"min later value smaller but out of range", min, {15, 5, 12}, r10_20, 12},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.fn(c.a, c.m), c.want) << c.what;
  // Kept out of the table because NaN is unequal to everything, itself included.
  EXPECT_TRUE(std::isnan(Median(w, other, "temp"))) << "median with no counted value is NaN";
}

TEST(AlgoutilsAllValueFunctions, EdgeCaseTable) {
  using Fn = std::function<double(const std::vector<double>&)>;
  const Fn trimean = [](auto& y) { return Trimean(y); };
  const Fn midhinge = [](auto& y) { return Midhinge(y); };
  const Fn iqr = [](auto& y) { return IQR(y); };
  const Fn mad = [](auto& y) { return Mad(y); };
  const Fn hm = [](auto& y) { return HM(y); };
  const Fn gm = [](auto& y) { return GM(y); };
  const Fn cv = [](auto& y) { return CV(y); };
  const Fn skew = [](auto& y) { return Skewness(y); };
  const Fn kurt = [](auto& y) { return Kurtosis(y); };
  const Fn autoc = [](auto& y) { return Autocorrelation(y); };
  const Fn linreg = [](auto& y) { return Linreg(y); };
  // These sum to 80, so the mean is 8. The squared deviations 36 + 3 * 16 + 2 * 9 + 1 + 1 + 4 +
  // 484 add up to 592, which divided by 9 is the variance used below.
  const std::vector<double> ten{2, 4, 4, 4, 5, 5, 7, 9, 10, 30};
  struct Case {
    const char* what;
    Fn fn;
    std::vector<double> y;
    double want;
  };
  // Some rows worked out: the trimean is (2 + 2 * 4 + 6) / 4 = 4. The mad window has median 2 and
  // sorted deviations 0, 0, 1, 1, 2, 4, 7, so 1. The cv window has mean 5 and variance 32 / 8 = 4,
  // so 2 / 5. The product of 400 values of 1e10 does not fit a double, so GM cannot simply
  // multiply. The rows of 9 and 5 values sit just below the least counts of 10 and 6.
  const Case cases[] = {
      // Quartiles: halves exclude the middle value of an odd count.
      {"trimean of 1..7: Q1 2, Q2 4, Q3 6", trimean, {7, 1, 6, 2, 5, 3, 4}, 4},
      {"midhinge of 1..8: Q1 2.5, Q3 6.5", midhinge, {1, 2, 3, 4, 5, 6, 7, 8}, 4.5},
      {"iqr of 1..8", iqr, {1, 2, 3, 4, 5, 6, 7, 8}, 4},
      {"iqr of two values", iqr, {3, 10}, 7},
      {"trimean of one value", trimean, {3}, kNoResult},
      {"midhinge of one value", midhinge, {3}, kNoResult},
      {"iqr of one value", iqr, {3}, kNoResult},
      {"mad", mad, {1, 1, 2, 2, 4, 6, 9}, 1},
      {"mad of one value", mad, {5}, 0},
      {"mad of no value", mad, {}, kNoResult},
      {"hm", hm, {1, 2, 4}, 3 / 1.75},
      {"hm with a zero", hm, {1, 0, 2}, kNoResult},
      {"hm with a negative", hm, {1, -1, 2}, kNoResult},
      {"gm", gm, {1, 2, 4}, 2},
      {"gm with a zero", gm, {1, 0, 4}, 0},
      {"gm of a long window does not overflow", gm, std::vector<double>(400, 1e10), 1e10},
      {"gm of a negative product", gm, {-1, 2, 4}, kNoResult},
      {"cv", cv, {2, 4, 4, 4, 5, 5, 7, 9}, 2.0 / 5.0},
      {"cv with mean 0", cv, {-1, 1}, kNoResult},
      {"cv of no value", cv, {}, kNoResult},
      {"skewness of 9 values", skew, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kNoResult},
      {"skewness of 10 equal values", skew, std::vector<double>(10, 4), kNoResult},
      {"skewness of a symmetric window", skew, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"kurtosis of 10 equal values", kurt, std::vector<double>(10, 4), kNoResult},
      {"kurtosis of 9 values", kurt, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kNoResult},
      {"autocorrelation of 5 values", autoc, {1, 2, 3, 4, 5}, kNoResult},
      // m = 3.5; numerator over i=1..5: (-2.5)(-1.5)+(-1.5)(-.5)+(-.5)(.5)+(.5)(1.5)+(1.5)(2.5)
      // = 3.75+.75-.25+.75+3.75 = 8.75; denominator 17.5.
      {"autocorrelation of 1..6", autoc, {1, 2, 3, 4, 5, 6}, 0.5},
      {"autocorrelation of a constant window", autoc, std::vector<double>(6, 2), kNoResult},
      {"linreg of 1..6", linreg, {1, 2, 3, 4, 5, 6}, 1},
      {"linreg of 5 values", linreg, {1, 2, 3, 4, 5}, kNoResult},
      {"linreg of a falling window", linreg, {12, 10, 8, 6, 4, 2}, -2},
  };
  for (const Case& c : cases) {
    // The tolerance grows with the wanted value: 1e-12 up to 1, but 0.01 for the row that wants
    // 1e10. kNoResult is compared like any other number, which works because it is not NaN.
    EXPECT_NEAR(c.fn(c.y), c.want, 1e-12 * std::max(1.0, std::fabs(c.want))) << c.what;
  }

  // Hand-worked: mean 8, sample sd sqrt(640/9); sum z^3 and z^4 from the
  // deviations -6 -4 -4 -4 -3 -3 -1 1 2 22.
  const double sd = std::sqrt(592.0 / 9.0);
  // Sums of the third and fourth powers of the standardised deviations. The lone 22 dominates
  // both, so an error in the weights shows clearly.
  double s3 = 0, s4 = 0;
  for (double d : {-6., -4., -4., -4., -3., -3., -1., 1., 2., 22.}) {
    s3 += std::pow(d / sd, 3);
    s4 += std::pow(d / sd, 4);
  }
  // The sample form with n = 10: the factor is n / ((n - 1)(n - 2)). The kurtosis below takes n(n
  // + 1) / ((n - 1)(n - 2)(n - 3)) and subtracts 3(n - 1)^2 / ((n - 2)(n - 3)), so a normal
  // distribution comes out near 0.
  EXPECT_NEAR(Skewness(ten), 10.0 / (9 * 8) * s3, 1e-12);
  EXPECT_NEAR(Kurtosis(ten), 10.0 * 11 / (9 * 8 * 7) * s4 - 3.0 * 81 / (8 * 7), 1e-12);
}

TEST(AlgoutilsEntropy, NormalisesInPlaceAndSkipsZeros) {
  std::vector<double> a{1, 1};
  // The natural logarithm is used: two equal shares of 0.5 give ln 2. The next line shows that the
  // caller's vector now holds the shares and not the counts.
  EXPECT_NEAR(Entropy(a), std::log(2.0), 1e-15);
  EXPECT_EQ(a, (std::vector<double>{0.5, 0.5}));
  // The zero must add nothing. Put through the formula, 0 * log 0 would be NaN and spoil the sum.
  std::vector<double> z{0, 2, 2};
  EXPECT_NEAR(Entropy(z), std::log(2.0), 1e-15);
  std::vector<double> none;
  EXPECT_EQ(Entropy(none), kNoResult);
  std::vector<double> zero_sum{1, -1};
  EXPECT_EQ(Entropy(zero_sum), kNoResult) << "a zero sum gives no finite entropy";
}

TEST(AlgoutilsMeanCI, StudentIntervalWorkedByHand) {
  // 1..6: mean 3.5, s = sqrt(17.5 / 5), t(0.975, 5) = 2.5705818356363148.
  const std::vector<double> x{1, 2, 3, 4, 5, 6};
  // The variance is 17.5 / 5 = 3.5. A confidence of 0.95 leaves 0.025 in each tail, hence the
  // 0.975 quantile with 5 degrees of freedom. The half width is about 1.9633, which puts the lower
  // end at 1.536686.
  const double half = 2.5705818356363148 * std::sqrt(3.5) / std::sqrt(6.0);
  const MeanInterval ci = MeanCI(x, 0.95);
  EXPECT_DOUBLE_EQ(ci.mean, 3.5);
  EXPECT_NEAR(ci.lower, 3.5 - half, 1e-12);
  EXPECT_NEAR(ci.upper, 3.5 + half, 1e-12);
  EXPECT_NEAR(ci.lower, 1.536686, 5e-7);

  // Five values are one too few, and all three fields say so.
  const MeanInterval short_window = MeanCI(std::vector<double>{1, 2, 3, 4, 5}, 0.95);
  EXPECT_EQ(short_window.mean, kNoResult);
  EXPECT_EQ(short_window.lower, kNoResult);
  EXPECT_EQ(short_window.upper, kNoResult);

  // Confidence 0 shrinks the interval to the mean, as the 0.5 quantile is 0. Confidence 1 opens it
  // to infinity on both sides, although student_t_quantile itself answers NaN for p = 1.
  const MeanInterval zero = MeanCI(x, 0);
  EXPECT_EQ(zero.lower, 3.5);
  EXPECT_EQ(zero.upper, 3.5);
  const MeanInterval one = MeanCI(x, 1);
  EXPECT_TRUE(std::isinf(one.lower) && one.lower < 0);
  EXPECT_TRUE(std::isinf(one.upper) && one.upper > 0);
}

TEST(AlgoutilsStudentT, QuantilesFromTables) {
  struct Case {
    double p, df, t;
  };
  // The rows cover the heavy tail at 1 degree of freedom, a nearly normal case at 1000, the
  // middle, where the quantile is 0, and the pair 0.025 and 0.975, which must differ only in sign.
  const Case cases[] = {
      // Reference values computed to 30 digits with an arbitrary-precision
      // incomplete beta function.
      {0.975, 1, 12.706204736174693},  {0.975, 2, 4.3026527297494618},
      {0.975, 5, 2.5705818356363148},  {0.995, 9, 3.2498355415921257},
      {0.975, 30, 2.0422724563012379}, {0.995, 1000, 2.5807546980659508},
      {0.025, 5, -2.5705818356363148}, {0.5, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(student_t_quantile(c.p, c.df), c.t, 1e-12 * std::max(1.0, std::fabs(c.t)))
        << "p=" << c.p << " df=" << c.df;
  }
  EXPECT_TRUE(std::isnan(student_t_quantile(1, 5)));
}

TEST(AlgoutilsDifference, FirstToLastInTimeOrder) {
  // In time order 10, 20, 30 the values are 9, 4, 3. First is 9, last is 3, and the difference is
  // last minus first, -6.
  std::vector<double> u{30, 10, 20};
  const Difference d = FindDiff(std::vector<double>{3, 9, 4}, u, {}, "t");
  EXPECT_EQ(d.diff, -6);
  EXPECT_EQ(d.last, 3);
  EXPECT_EQ(d.first, 9);
  EXPECT_EQ(u, (std::vector<double>{10, 20, 30})) << "the times are left sorted";

  struct Case {
    const char* what;
    std::vector<double> a, u;
    double margin, last, first;
  };
  // The margin is the difference divided by the last value: (10 - 5) / 10 = 0.5. A last value of 0
  // gives 0 instead of a division. In the final row two values share time 5 and the later one, 2,
  // is taken as first: (8 - 2) / 8 = 0.75.
  const Case cases[] = {
      {"first 5, last 10", {5, 10}, {1, 2}, 0.5, 10, 5},
      {"last 0", {5, 0}, {1, 2}, 0, 0, 5},
      {"last equals first", {5, 7, 5}, {1, 2, 3}, 0, 5, 5},
      {"unequal lengths", {5, 7}, {1}, 0, 0, 0},
      {"no values", {}, {1}, 0, 0, 0},
      {"equal times: the later index wins", {1, 2, 8}, {5, 5, 9}, 0.75, 8, 2},
  };
  // Each row is copied because the times are passed to a function that sorts them, and the table
  // is const.
  for (Case c : cases) {
    const Difference m = FindDiffmargin(c.a, c.u, {}, "t");
    EXPECT_EQ(m.diff, c.margin) << c.what;
    EXPECT_EQ(m.last, c.last) << c.what;
    EXPECT_EQ(m.first, c.first) << c.what;
  }
  // The times sort to NaN, 1, 2, which puts the values in the order 7, 9, 8.
  std::vector<double> nan_times{kNaN, 2, 1};
  const Difference n = FindDiff(std::vector<double>{7, 8, 9}, nan_times, {}, "t");
  EXPECT_EQ(n.first, 7) << "a NaN time sorts first";
  EXPECT_EQ(n.last, 8);
}

TEST(AlgoutilsSorting, NaNValuesDoNotBreakOrderStatistics) {
  // NaN values keep their places in the count and sort to the front. The middle of five is
  // therefore 1, and with a single NaN the middle pair is 1 and 2.
  const std::vector<double> y{kNaN, 3, 1, kNaN, 2};
  EXPECT_EQ(Median(y, {}, "t"), 1) << "NaN, NaN, 1, 2, 3";
  EXPECT_EQ(Median(std::vector<double>{kNaN, 3, 1, 2}, {}, "t"), 1.5);
  // The lower half is NaN, NaN, so the first quartile is NaN and the result is kNoResult, although
  // the median of the same window is a number.
  EXPECT_EQ(Trimean(y), kNoResult);
}

}  // namespace
}  // namespace tarvo::algoutils
