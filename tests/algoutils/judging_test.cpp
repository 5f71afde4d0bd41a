#include "algoutils/judging.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarvo::algoutils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FixedText, WritesPrintfDigitsAndNamesNonFiniteValues) {
  struct Case {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
      {25.5, 3, "25.500"},
      {-0.0004, 3, "-0.000"},
      {2.345, 2, "2.35"},  // 2.345 is above the tie
      {0.125, 2, "0.12"},  // an exact tie rounds to even, as printf does
      {1e20, 3, "100000000000000000000.000"},
      {kNaN, 3, "NaN"},
      {kInf, 2, "+Inf"},
      {-kInf, 2, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_text(c.x, c.decimals), c.text) << c.x;
}

// Values with few decimals are written without the general formatter: the
// texts are the general formatter's, for values of every size and sign, for
// exact ties and for the doubles on either side of a tie.
TEST(FixedText, ShortTextsAreThoseOfTheGeneralFormatter) {
  const auto general = [](double x, int decimals) {
    char buf[400];
    const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    return std::string(buf, end.ptr);
  };
  std::vector<double> values{0.0,    -0.0,     0.0625,     0.0005,         2.675, 1.0005,
                             0.9995, 999.9995, 1e14 + 0.5, 123456789.0125, 4.35,  1e-7,
                             5e-324, 8.9e15,   1e15,       9.999999e14};
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 200000; ++i) {
    // Magnitudes from 1e-8 to 1e16, and values on the half steps of each
    // number of decimals.
    const double magnitude = std::pow(10.0, std::uniform_real_distribution<>(-8, 16)(random));
    values.push_back(std::uniform_real_distribution<>(-1, 1)(random) * magnitude);
    const int d = static_cast<int>(random() % 7);
    const double tie = (static_cast<double>(random() % 2000000) + 0.5) / std::pow(10.0, d);
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 0.0));
    values.push_back(-std::nextafter(tie, 1e300));
  }
  std::size_t differ = 0;
  for (const double x : values)
    for (int decimals = 0; decimals <= 7; ++decimals)
      if (fixed_text(x, decimals) != general(x, decimals)) {
        if (++differ < 10) ADD_FAILURE() << x << " with " << decimals << " decimals";
      }
  EXPECT_EQ(differ, 0u);
}

TEST(Outliers, QuartileFencesOfTheKeptValues) {
  struct Case {
    std::vector<double> y;
    std::vector<double> mild, extreme;
  } cases[] = {
      {{1, 2, 3, 4, 100}, {}, {}},  // Q1 1.5, Q3 52, IQR 50.5: 100 lies inside
      {{10, 10, 10, 10, 10, 10, 10, 50}, {}, {50}},
      {{7, 7}, {}, {}},
      {{7, 9}, {}, {}},
      {{5}, {}, {}},
      {{}, {}, {}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 20}, {20}, {}},  // Q1 2.5, Q3 7.5: 15 < 20 <= 22.5
      {{-60, 1, 2, 3, 4, 5, 6, 7, 8}, {}, {-60}},
      {{100, 1, 1, 1, 1, 1, 1, -100}, {}, {-100, 100}},  // ascending order
  };
  for (const auto& c : cases) {
    const auto got = Getoutliers(c.y, {}, "t");
    EXPECT_EQ(got.mild, c.mild);
    EXPECT_EQ(got.extreme, c.extreme);
  }
}

TEST(Outliers, RangeKeepsOnlyInRangeValuesAndAMissingRangeKeepsNone) {
  const std::vector<double> y{10, 10, 10, 10, 10, 10, 10, 50, 1000};
  RangeMap range{{"topicid7_temp_low", "0"}, {"topicid7_temp_high", "99999"}};  // open high
  // Q3 is 30 with 1000 kept, so 50 is no outlier and 1000 is extreme.
  EXPECT_EQ(Getoutliers(y, range, "TOPICID7_temp").extreme, (std::vector<double>{1000}));
  range["topicid7_temp_high"] = "100";  // 1000 is filtered out: Q3 is 10, 50 is extreme
  EXPECT_EQ(Getoutliers(y, range, "topicid7_temp").extreme, (std::vector<double>{50}));
  EXPECT_TRUE(Getoutliers(y, range, "other").extreme.empty());
}

TEST(Outliers, ParameterisedFormSkipsRepeatedWindowsAndKeepsTwoEqualValues) {
  std::vector<double> y;
  for (int k = 0; k < 4; ++k) y.insert(y.end(), {1, 2, 3});  // 12 values, each 4 times
  y.back() = 3;
  EXPECT_TRUE(repetition_fires(y, 10, 20));
  y.push_back(90);  // 13 values: 90 occurs once, the test cannot fire
  EXPECT_FALSE(repetition_fires(y, 10, 20));
  EXPECT_EQ(Getoutliersx(y, {}, "t", 10, 20).extreme, (std::vector<double>{90}));
  std::vector<double> twelve(y.begin(), y.end() - 1);
  twelve.back() = 90;  // a 90 among repeats still fails "every value more than twice"
  EXPECT_FALSE(repetition_fires(twelve, 10, 20));
  // Two equal values: the plain form gives none before computing, the x form computes.
  EXPECT_TRUE(Getoutliersx({7, 7}, {}, "t", 1, 1).extreme.empty());
  EXPECT_TRUE(Getoutliersx({1}, {}, "t", 1, -1).extreme.empty());
}

TEST(Repetition, BoundsDecideWhetherTheTestApplies) {
  std::vector<double> twelve;
  for (int k = 0; k < 4; ++k) twelve.insert(twelve.end(), {1, 2, 3});
  struct Case {
    int p1, p2;
    bool fires;
  } cases[] = {
      {10, 20, true},    {12, 12, true},  {12, -1, true}, {5, -1, false},  // n must equal p1
      {13, 20, false},   {20, 10, false},                                  // p1 above p2: never
      {999, 999, false}, {0, 999, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(repetition_fires(twelve, c.p1, c.p2), c.fires) << c.p1 << "," << c.p2;
  EXPECT_FALSE(repetition_fires({kNaN, kNaN, kNaN}, 3, -1));  // NaN never repeats
}

TEST(Anomprob, GoldenProbabilitiesOfFixedSeries) {
  struct Case {
    const char* name;
    std::vector<double> y;
    double probability;
  } cases[] = {
      {"end spike", {1, 1, 1, 1, 1, 10}, 0.797802},
      {"flat", {4, 4, 4, 4, 4, 4}, 0.0},
      {"ramp", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.570369},
      {"two values", {1, 2}, 0.781818},
      {"start spike (scale-free)", {50, 5, 5, 5, 5, 5, 5}, 0.797802},
  };
  for (auto c : cases) {
    const double p = Anomprob(c.y, {}, "");
    EXPECT_NEAR(p, c.probability, 5e-6) << c.name;
    EXPECT_GE(p, 0.0);
    EXPECT_LE(p, 1.0);
    EXPECT_TRUE(std::is_sorted(c.y.rbegin(), c.y.rend())) << c.name << ": left descending";
  }
}

TEST(Anomprob, NoResultForEmptyAndNonFiniteWindows) {
  std::vector<double> empty;
  EXPECT_EQ(Anomprob(empty, {}, ""), -999);
  std::vector<double> one{3};
  EXPECT_EQ(Anomprob(one, {}, ""), 0);
  // Non-finite values sort to an end, so one of the two passes judges them.
  for (auto bad : {std::vector<double>{1, 2, kNaN, 4}, std::vector<double>{1, 2, kInf, 4, 5},
                   std::vector<double>{-kInf, 1, 2, 3, 4, 5, 6, 7}}) {
    EXPECT_EQ(Anomprob(bad, {}, ""), -999);
  }
  // Sums beyond the double range in the reference window: a result or -999, never NaN.
  std::vector<double> huge{1e308, 1e308, 1e308, -1e308, -1e308};
  const double p = Anomprob(huge, {}, "");
  EXPECT_TRUE(p == -999 || (p >= 0 && p <= 1)) << p;
}

TEST(Anomprob, ParameterisedFormNeedsSixValuesAndNoRepetition) {
  std::vector<double> twelve;
  for (int k = 0; k < 4; ++k) twelve.insert(twelve.end(), {1, 2, 3});
  auto copy = twelve;
  EXPECT_EQ(Anomprobx(copy, 10, 20), -999);
  copy = twelve;
  const double computed = Anomprobx(copy, 5, -1);
  EXPECT_NE(computed, -999);
  copy = twelve;
  EXPECT_DOUBLE_EQ(computed, Anomprob(copy, {}, ""));
  std::vector<double> five{1, 2, 3, 4, 50};
  EXPECT_EQ(Anomprobx(five, 0, -1), -999);
  std::vector<double> six{1, 2, 3, 4, 5, 50};
  EXPECT_NE(Anomprobx(six, 999, 999), -999);
}

TEST(Anomprob, LargeWindowStaysBounded) {
  std::vector<double> y(100000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::sin(static_cast<double>(i)) * 100;
  const double p = Anomprob(y, {}, "");
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 1.0);
}

TEST(ZScore, TooShortFlatAndSpikes) {
  EXPECT_EQ(ZScore(std::vector<double>(10, 5.0)).count, -999);
  EXPECT_EQ(ZScore(std::vector<double>(10, 5.0)).listing, "");
  const auto flat = ZScore(std::vector<double>(11, 5.0));
  EXPECT_EQ(flat.count, 0);  // the zero at index 5 gives windows of mean 4, deviation 2
  EXPECT_EQ(flat.listing, "");

  // A window of five equal filtered values makes any different sample a spike.
  std::vector<double> s{1, 1, 1, 1, 1, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7.25};
  const auto got = ZScore(s);
  // Index 6: window (1,1,1,1,1) mean 1 dev 0 -> 1 is no spike. The sample at
  // index 5 is never tested. From index 11 on the window is (1,1,1,1,1) again.
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.listing, "1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,1.000,7.250");

  std::vector<double> bad(20, 1.0);
  bad[15] = kNaN;
  EXPECT_GE(ZScore(bad).count, 0);  // NaN is never above the threshold; no crash
}

TEST(Consistency, TextNumberAndIntegerDecimalChanges) {
  struct Case {
    std::vector<std::string> y;
    int flag;
    const char* listing;
  } cases[] = {
      {{"1", "2.5", "x"}, 0, R"("2.5","x","1","2.5")"},
      {{"3", "4"}, 1, ""},
      {{"3", "4.0"}, 1, R"("3","4.0")"},
      {{"a", "b"}, 1, ""},
      {{}, 1, ""},
      {{"1", "x", "2"}, 0, R"("1","x","x","2")"},  // numbers 1 and 2 are neighbours in pass 2
      {{"1.5", "x", "2"}, 0, R"("1.5","x","x","2","1.5","2")"},
      {{"NaN", "0x1p3", "+Inf"}, 1, ""},
  };
  for (const auto& c : cases) {
    const auto [flag, listing] = Consistency(c.y);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(listing, c.listing);
  }
}

TEST(Unique, RepeatedValuesInOrder) {
  EXPECT_EQ(Unique({1, 2, 1, 1}), (std::pair<std::string, std::string>{"1.00,1.00", "found"}));
  EXPECT_EQ(Unique({1, 2, 3}), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(Unique({kNaN, kNaN}), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(Unique({0.0, -0.0, 2.5, 2.5}).first, "-0.00,2.50");
  EXPECT_EQ(Unique({}).second, "");
}

TEST(CountDistinctvalsInt, ChangesAndShares) {
  EXPECT_EQ(CountDistinctvalsInt({1, 1, 0, 0}),
            (std::pair<int, std::string>{1, "Percentage of 1's: 0.50, Percentage of 0's: 0.50, "}));
  EXPECT_EQ(CountDistinctvalsInt({1, 1, 1}), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(CountDistinctvalsInt({}), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(CountDistinctvalsInt({1, 0, 2, 0}),
            (std::pair<int, std::string>{3, "Percentage of 1's: 0.25, Percentage of 0's: 0.50, "}));
}

}  // namespace
}  // namespace tarvo::algoutils
