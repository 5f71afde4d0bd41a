// Acceptance rules and entry texts of the pair statistics.
#include "correlation/pairs.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace c = tarvo::correlation;

namespace {
// All three series are orderings of 1 to 5 without ties. Pearson and Spearman therefore agree on
// them, and Kolmogorov-Smirnov, which ignores order, sees identical samples.
const std::vector<double> kUp{1, 2, 3, 4, 5};
// Tau by hand: of the 10 pairs only (2,1) and (4,3) are out of order, so (8 - 2) / 10 = 0.6.
const std::vector<double> kRef{2, 1, 4, 3, 5};   // r 0.8, rho 0.8 (p 0.104), tau 0.6
const std::vector<double> kDown{5, 4, 3, 1, 2};  // r -0.9
}  // namespace

// Requests give thresholds in percent: 50 becomes 0.5. A correlation threshold outside 0 to 100
// becomes 0, which switches the check off, while a p threshold is only cut at 0 from below, so 250
// stays 2.5.
TEST(CorrelationPairs, Thresholds) {
  struct Case {
    std::int64_t threshhold, pvalue;
    double corr, p;
  };
  for (const auto& k : std::vector<Case>{{150, 0, 0, 0},
                                         {-5, 0, 0, 0},
                                         {100, 0, 1.0, 0},
                                         {50, 5, 0.5, 0.05},
                                         {0, 250, 0, 2.5},
                                         {0, -3, 0, 0}}) {
    const auto t = c::thresholds(k.threshhold, k.pvalue);
    EXPECT_DOUBLE_EQ(t.corr, k.corr) << k.threshhold;
    EXPECT_DOUBLE_EQ(t.p, k.p) << k.pvalue;
  }
}

TEST(CorrelationPairs, EntriesAndAcceptance) {
  struct Case {
    const char* what;
    c::CorrType type;
    // Points at the constants above, which outlive the table.
    const std::vector<double>* y;
    std::int64_t threshhold, pvalue;
    // nullopt means the pair is refused.
    std::optional<std::string> entry;
  };
  // The limits sit just either side of the statistics: 61 percent against tau 0.6, 79 and 81
  // against rho 0.8, 10 and 11 against p 0.104. Signs count once a threshold is set, so -0.9 fails
  // at 50 but passes at 0, where no check is made. A p-value passes when it is not above its
  // limit; KS with p 1 therefore fails at 50.
  const std::vector<Case> cases{
      {"pearson", c::CorrType::pearson, &kRef, 0, 0, "a:b:r=0.800"},
      {"kendall", c::CorrType::kendall, &kRef, 0, 0, "a:b:r=0.600"},
      {"kendall below threshold", c::CorrType::kendall, &kRef, 61, 0, std::nullopt},
      {"pearson ignores the p threshold", c::CorrType::pearson, &kRef, 0, 1, "a:b:r=0.800"},
      {"negative refused at 50", c::CorrType::pearson, &kDown, 50, 0, std::nullopt},
      {"negative accepted at 0", c::CorrType::pearson, &kDown, 0, 0, "a:b:r=-0.900"},
      {"threshold 150 means none", c::CorrType::pearson, &kDown, 150, 0, "a:b:r=-0.900"},
      // The four Spearman combinations (rho 0.8, p 0.104).
      {"spearman both off", c::CorrType::spearman, &kRef, 0, 0, "a:b:r=0.800:p=0.104"},
      {"spearman p only, passes", c::CorrType::spearman, &kRef, 0, 11, "a:b:r=0.800:p=0.104"},
      {"spearman p only, fails", c::CorrType::spearman, &kRef, 0, 10, std::nullopt},
      {"spearman r only, passes", c::CorrType::spearman, &kRef, 79, 0, "a:b:r=0.800:p=0.104"},
      {"spearman r only, fails", c::CorrType::spearman, &kRef, 81, 0, std::nullopt},
      {"spearman both, pass", c::CorrType::spearman, &kRef, 79, 11, "a:b:r=0.800:p=0.104"},
      {"spearman both, p fails", c::CorrType::spearman, &kRef, 79, 10, std::nullopt},
      {"spearman both, r fails", c::CorrType::spearman, &kRef, 81, 11, std::nullopt},
      {"ks ignores the correlation threshold (same values: p 1)", c::CorrType::ks, &kRef, 99, 0,
       "a:b:p=1.000"},
      {"ks above the p threshold", c::CorrType::ks, &kRef, 0, 50, std::nullopt},
      {"unknown type", c::CorrType::unknown, &kRef, 0, 0, std::nullopt},
  };
  for (const auto& k : cases) {
    const auto got =
        c::pair_entry(k.type, "a", "b", kUp, *k.y, c::thresholds(k.threshhold, k.pvalue));
    EXPECT_EQ(got, k.entry) << k.what;
  }
}

TEST(CorrelationPairs, ZeroPValuesAreWrittenAsOneThousandth) {
  // Two far-apart samples: the Kolmogorov-Smirnov tail underflows to 0.
  std::vector<double> low, high;
  // The samples do not overlap, so the KS distance is 1. With 800 values each the effective size
  // is 400 and the tail is near e^-800, below the smallest double, which is about e^-744.
  for (int i = 0; i < 800; ++i) {
    low.push_back(i);
    high.push_back(10000 + i);
  }
  EXPECT_EQ(c::pair_entry(c::CorrType::ks, "a", "b", low, high, {}), "a:b:p=0.001");
  // n = 2 without ties: rho 1, p 0 -> 0.001 in the pair entry.
  const std::vector<double> a{1, 2}, b{3, 7};
  // The floor belongs to pair entries; the cross-correlation in ranking_test.cpp writes p=0.000
  // for the same case.
  EXPECT_EQ(c::pair_entry(c::CorrType::spearman, "a", "b", a, b, {}), "a:b:r=1.000:p=0.001");
}

TEST(CorrelationPairs, SeriesWithoutNumbersGiveNoEntry) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A NaN statistic compares false with every limit, so a plain "below the threshold" test would
  // let it through. The pair has to be dropped explicitly.
  const std::vector<double> only_nan{nan, nan, nan, nan, nan};
  for (auto type :
       {c::CorrType::ks, c::CorrType::kendall, c::CorrType::pearson, c::CorrType::spearman})
    EXPECT_EQ(c::pair_entry(type, "a", "b", kUp, only_nan, {}), std::nullopt);
  // One infinity among good numbers is enough to lose the entry for these three types. KS is not
  // in the loop, so its result for such a series is not fixed here.
  const std::vector<double> with_inf{1, inf, 3, 4, 5};
  for (auto type : {c::CorrType::kendall, c::CorrType::pearson, c::CorrType::spearman})
    EXPECT_EQ(c::pair_entry(type, "a", "b", kUp, with_inf, {}), std::nullopt);
  const std::vector<double> empty;
  EXPECT_EQ(c::pair_entry(c::CorrType::ks, "a", "b", empty, empty, {}), std::nullopt);
}

// Names match exactly, with no trimming or change of case. The label is the display text that the
// messages carry as Preprocesstype, not another spelling of the request name.
TEST(CorrelationPairs, TypeNames) {
  EXPECT_EQ(c::corr_type("ks"), c::CorrType::ks);
  EXPECT_EQ(c::corr_type("spearman"), c::CorrType::spearman);
  EXPECT_EQ(c::corr_type(" pearson"), c::CorrType::unknown);
  EXPECT_EQ(c::corr_type("Pearson"), c::CorrType::unknown);
  EXPECT_EQ(c::corr_label(c::CorrType::ks), "Kolmogorov-Smirnov");
}
