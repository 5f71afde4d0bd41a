// Pair statistics against reference values, hand-computed tie cases, the
// quadratic Kendall definition and numbers computed once with SciPy.
#include "correlation/statistics.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "algoutils/similarity.hpp"
#include "json/json.hpp"
#include "support/files.hpp"

namespace c = tarvo::correlation;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Kendall's tau-a from its definition: pairs with a zero difference in x or
// y are neither concordant nor discordant.
double kendall_quadratic(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  double c = 0, d = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double s = (x[j] - x[i]) * (y[j] - y[i]);
      if (s > 0) ++c;
      if (s < 0) ++d;
    }
  return (c - d) / (static_cast<double>(n) * static_cast<double>(n - 1) / 2);
}

}  // namespace

TEST(CorrelationStatistics, ReferenceSeries) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  const std::vector<double> y{2, 1, 4, 3, 5};
  EXPECT_NEAR(c::pearson(x, y), 0.8, 1e-12);
  const auto s = c::spearman(x, y);
  EXPECT_NEAR(s.rho, 0.8, 1e-12);
  EXPECT_NEAR(s.p, 0.10408803866182788, 1e-12);
  EXPECT_NEAR(c::kendall(x, y), 0.6, 1e-12);
}

TEST(CorrelationStatistics, ConstantSeriesAndShortSeries) {
  const std::vector<double> up{1, 2, 3, 4, 5};
  const std::vector<double> flat{3, 3, 3, 3, 3};
  // Ties count as neither, so a constant series says nothing: 0, not 1.
  EXPECT_EQ(c::kendall(flat, up), 0.0);
  EXPECT_TRUE(std::isnan(c::pearson(flat, up)));
  EXPECT_TRUE(std::isnan(c::spearman(flat, up).rho));
  EXPECT_TRUE(std::isnan(c::spearman(flat, up).p));

  const std::vector<double> one{1};
  EXPECT_TRUE(std::isnan(c::pearson(one, one)));
  EXPECT_TRUE(std::isnan(c::kendall(one, one)));
  EXPECT_TRUE(std::isnan(c::spearman(one, one).rho));

  // Two values without ties: |rho| = 1 and p = 0, before any beta call.
  const std::vector<double> a{1, 2}, b{5, 3};
  EXPECT_EQ(c::spearman(a, a).rho, 1.0);
  EXPECT_EQ(c::spearman(a, a).p, 0.0);
  EXPECT_EQ(c::spearman(a, b).rho, -1.0);
  EXPECT_EQ(c::spearman(a, b).p, 0.0);
  EXPECT_EQ(c::spearman_pvalue(1.0, 10), 0.0);
  EXPECT_TRUE(std::isnan(c::spearman_pvalue(kNaN, 10)));
}

TEST(CorrelationStatistics, SpearmanWithTieGroups) {
  // Ranks x: 1, 2.5, 2.5, 4; y: 1, 3, 2, 4; d = 0.5, sf = 6, sg = 0, n = 4:
  // rho = (1 - 6/60 (0.5 + 6/12)) / sqrt(1 - 6/60) = 0.9 / sqrt(0.9);
  // df = 2: p = 1 - t / sqrt(t^2 + 2).
  const std::vector<double> x{1, 2, 2, 3};
  const std::vector<double> y{1, 3, 2, 4};
  const auto s = c::spearman(x, y);
  const double rho = 0.9 / std::sqrt(0.9);
  EXPECT_NEAR(s.rho, rho, 1e-14);
  const double t = rho * std::sqrt(2 / ((1 + rho) * (1 - rho)));
  EXPECT_NEAR(s.p, 1 - t / std::sqrt(t * t + 2), 1e-12);
  // Kendall: 5 untied pairs of 6 are concordant, the x-tied pair counts as neither.
  EXPECT_NEAR(c::kendall(x, y), 5.0 / 6.0, 1e-14);
}

TEST(CorrelationStatistics, KendallMatchesQuadraticDefinitionWithTies) {
  std::mt19937_64 gen(20261214);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 2 + gen() % 60;
    // Few distinct values, so tie groups of every size appear in x and y.
    const int spread = 1 + static_cast<int>(gen() % 8);
    std::vector<double> x(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = static_cast<double>(gen() % static_cast<unsigned>(spread));
      y[i] = static_cast<double>(gen() % static_cast<unsigned>(spread)) - 0.5;
    }
    ASSERT_NEAR(c::kendall(x, y), kendall_quadratic(x, y), 1e-12) << "round " << round;
    // The prepared form gives the same answer as the plain one.
    ASSERT_EQ(c::kendall(c::prepare(x), c::prepare(y)), c::kendall(x, y));
  }
}

TEST(CorrelationStatistics, NonFiniteValuesGiveNoResult) {
  const std::vector<double> x{1, 2, 3, 4, 5};
  for (const double bad : {kNaN, kInf, -kInf}) {
    std::vector<double> y{2, 1, bad, 3, 5};
    EXPECT_TRUE(std::isnan(c::pearson(x, y))) << bad;
    EXPECT_TRUE(std::isnan(c::kendall(x, y))) << bad;
    EXPECT_TRUE(std::isnan(c::spearman(x, y).rho)) << bad;
  }
}

// The pair loop runs Pearson, Kendall and KS over prepared series (sorted values and
// deviations kept per series); they must give the bits of the plain forms,
// over ties, signed zeros, NaN and infinities alike.
TEST(CorrelationStatistics, PreparedSeriesGiveThePlainBits) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  struct Case {
    const char* name;
    std::vector<double> x, y;
  };
  std::vector<Case> cases{
      {"ties and signed zeros", {0.0, -0.0, 1, 1, 2, -3, 0.0, 5}, {-0.0, 2, 2, 0.0, 7, 1, 1, -4}},
      {"NaN in one", {1, kNaN, 3, 4, 2}, {5, 1, 2, 2, 8}},
      {"infinity in one", {1, 2, kInf, 4, 2}, {5, 1, 2, 2, -kInf}},
      {"only NaN", {kNaN, kNaN}, {1, 2}},
      {"constant", {3, 3, 3, 3}, {1, 2, 3, 4}},
      {"empty", {}, {}},
  };
  for (int round = 0; round < 50; ++round) {
    const std::size_t n = 2 + gen() % 300;
    Case seeded{"seeded", std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      seeded.x[i] = round % 2 ? std::round(normal(gen) * 3) : normal(gen) * 1e6;
      seeded.y[i] = 0.5 * seeded.x[i] + normal(gen);
    }
    cases.push_back(std::move(seeded));
  }
  auto same_bits = [](double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (const auto& t : cases) {
    const auto px = c::prepare(t.x), py = c::prepare(t.y);
    EXPECT_TRUE(same_bits(c::pearson(px, py), c::pearson(t.x, t.y))) << t.name;
    const auto ks_plain = c::ks_pvalue(t.x, t.y);
    const auto ks_prepared = c::ks_pvalue(px, py);
    ASSERT_EQ(ks_prepared.has_value(), ks_plain.has_value()) << t.name;
    if (ks_plain) {
      EXPECT_TRUE(same_bits(*ks_prepared, *ks_plain)) << t.name;
    }
    EXPECT_TRUE(same_bits(c::kendall(px, py), c::kendall(t.x, t.y))) << t.name;
  }
}

TEST(CorrelationStatistics, KolmogorovSmirnovThroughTheSharedTest) {
  const std::vector<double> x{1, 5, 2, 4, 3};
  const std::vector<double> y{6, 2, 9, 8, 7};
  std::vector<double> xa = x, ya = y;
  const double expected = tarvo::algoutils::KSTest(xa, ya);
  EXPECT_EQ(c::ks_pvalue(x, y), expected);
  // Works on copies: the caller's order stays.
  EXPECT_EQ(x, (std::vector<double>{1, 5, 2, 4, 3}));

  const std::vector<double> only_nan{kNaN, kNaN};
  const std::vector<double> empty;
  EXPECT_FALSE(c::ks_pvalue(only_nan, y).has_value());
  EXPECT_FALSE(c::ks_pvalue(x, only_nan).has_value());
  EXPECT_FALSE(c::ks_pvalue(empty, empty).has_value());
}

// Seeded tie-free series with Pearson, Spearman rho and p and Kendall tau
// from SciPy (tests/correlation/scipy_reference.py wrote the file).
TEST(CorrelationStatistics, AgreesWithScipyOnTieFreeSeries) {
  const auto text =
      tarvo::test::slurp(std::string(TARVO_CORRELATION_TEST_DIR) + "/golden/scipy_reference.json");
  const auto doc = tarvo::json::parse(text);
  ASSERT_TRUE(doc.has_value());
  ASSERT_GE(doc->size(), 4u);
  for (const auto& item : *doc) {
    const auto x = item["x"].get<std::vector<double>>();
    const auto y = item["y"].get<std::vector<double>>();
    SCOPED_TRACE("n=" + std::to_string(x.size()));
    EXPECT_NEAR(c::pearson(x, y), item["pearson"].get<double>(), 1e-12);
    const auto s = c::spearman(x, y);
    EXPECT_NEAR(s.rho, item["spearman_rho"].get<double>(), 1e-12);
    EXPECT_NEAR(s.p, item["spearman_p"].get<double>(), 1e-12);
    EXPECT_NEAR(c::kendall(x, y), item["kendall"].get<double>(), 1e-12);
  }
}
