// k-means: configuration errors, reproducible clusters under a fixed seed
// source, the iteration limit, too few distinct points and refused points.
#include "correlation/clustering/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "algoutils/randomness.hpp"

namespace cl = tarvo::correlation::clustering;
namespace au = tarvo::algoutils;

namespace {

// Makes the random seed constant for the life of the object. The source is shared by the whole
// process, so the destructor takes it out again, also when an ASSERT leaves the test early.
struct FixedSeed {
  explicit FixedSeed(std::uint64_t s) {
    au::set_seed_source([s] { return s; });
  }
  ~FixedSeed() { au::set_seed_source(nullptr); }
};

// Three tight groups far apart: 4, 5 and 6 points.
std::vector<cl::Point> three_groups() {
  // The points must stay in group order, since the test below finds the groups by index range: 0
  // to 3, 4 to 8 and 9 to 14.
  std::vector<cl::Point> p;
  for (int i = 0; i < 4; ++i) p.push_back({0.0 + 0.1 * i, 0.0});
  for (int i = 0; i < 5; ++i) p.push_back({50.0, 50.0 + 0.1 * i});
  for (int i = 0; i < 6; ++i) p.push_back({100.0 + 0.1 * i, 0.0});
  return p;
}

}  // namespace

TEST(ClusterKMeans, ConfigurationErrorsIterationsFirst) {
  struct Case {
    std::int64_t iterations, k;
    const char* error;
  };
  // The first row breaks both rules and expects the iterations message, which fixes the order of
  // the checks. The last row holds the smallest accepted pair; nullptr stands for no error.
  const Case cases[] = {
      {0, 1, "Number of iterations cannot be less than 1"},
      {-3, 8, "Number of iterations cannot be less than 1"},
      {10, 1, "Number of clusters cannot be less than 2"},
      {1, 0, "Number of clusters cannot be less than 2"},
      {1, 2, nullptr},
  };
  for (const Case& c : cases) {
    auto km = cl::KMeans::configure(c.iterations, c.k, cl::Distance::Euclidean);
    if (c.error) {
      ASSERT_FALSE(km.has_value()) << c.iterations << " " << c.k;
      EXPECT_EQ(km.error(), c.error);
    } else {
      EXPECT_TRUE(km.has_value());
    }
  }
}

TEST(ClusterKMeans, FixedSeedGivesTheSameClustersEveryRunAndFindsTheGroups) {
  const auto points = three_groups();
  std::vector<int> first;
  // Seed 7 runs twice to compare the labels; 12345 shows that finding the groups does not hang on
  // one lucky seed.
  for (std::uint64_t seed : {7u, 7u, 12345u}) {
    FixedSeed fixed(seed);
    auto km = cl::KMeans::configure(100, 3, cl::Distance::Euclidean);
    ASSERT_TRUE(km);
    ASSERT_TRUE(km->learn(points));
    ASSERT_EQ(km->guesses().size(), points.size());
    // Every group lands in one cluster of its own.
    for (std::size_t g = 0, start = 0; g < 3; start += 4 + g, ++g) {
      // The step start += 4 + g uses g before it is raised, so start runs 0, 4, 9 and the ranges
      // hold 4, 5 and 6 points.
      std::set<int> labels(km->guesses().begin() + static_cast<long>(start),
                           km->guesses().begin() + static_cast<long>(start + 4 + g));
      EXPECT_EQ(labels.size(), 1u) << "group " << g;
    }
    // Which cluster gets which number depends on the seed, so a sorted copy is compared. Sizes of
    // 4, 5 and 6 also rule out two groups sharing one cluster, which the label check alone would
    // miss.
    auto sizes = km->sizes();
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{4, 5, 6}));
    // Labels count from 1; subtract 1 before using one as an index into centres().
    for (int g : km->guesses()) {
      EXPECT_GE(g, 1);
      EXPECT_LE(g, 3);
    }
    if (seed != 7u) continue;
    if (first.empty()) {
      first = km->guesses();
    } else {
      EXPECT_EQ(km->guesses(), first) << "same seed, other clusters";
    }
  }
}

TEST(ClusterKMeans, BothDistancesGiveTheSameAssignments) {
  std::vector<cl::Point> points;
  for (int i = 0; i < 60; ++i)
    points.push_back({std::fmod(i * 7.3, 11.0), std::fmod(i * 3.1, 5.0)});
  std::vector<std::vector<int>> got;
  for (auto d : {cl::Distance::Euclidean, cl::Distance::EuclideanSquared}) {
    // Set anew inside the loop, so both distances start from the same seed. Squaring does not
    // change which centre is nearest, hence equal labels are expected.
    FixedSeed fixed(99);
    auto km = cl::KMeans::configure(50, 4, d);
    ASSERT_TRUE(km && km->learn(points));
    got.push_back(km->guesses());
  }
  EXPECT_EQ(got[0], got[1]);
  // Code 1 selects the plain distance; 2 and also 0 select the squared one.
  EXPECT_EQ(cl::distance_name(cl::distance_for(1)), "EuclideanDistance");
  EXPECT_EQ(cl::distance_name(cl::distance_for(2)), "EuclideanDistanceSquared");
  EXPECT_EQ(cl::distance_name(cl::distance_for(0)), "EuclideanDistanceSquared");
}

TEST(ClusterKMeans, IterationLimitAndConvergence) {
  std::vector<cl::Point> points;
  for (int i = 0; i < 200; ++i) points.push_back({std::sin(i * 1.7) * 10, std::cos(i * 0.3) * 10});
  FixedSeed fixed(3);
  auto one = cl::KMeans::configure(1, 5, cl::Distance::Euclidean);
  ASSERT_TRUE(one && one->learn(points));
  EXPECT_EQ(one->steps(), 1);
  // Even when cut short, every point is given its nearest centre.
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The 1-based label is turned into an index. A run stopped after one step must still have
    // assigned points against the centres it reports, not against those of the step before.
    const auto& own = one->centres()[static_cast<std::size_t>(one->guesses()[i] - 1)];
    const double d_own = std::hypot(points[i][0] - own[0], points[i][1] - own[1]);
    for (const auto& c : one->centres())
      EXPECT_LE(d_own, std::hypot(points[i][0] - c[0], points[i][1] - c[1]) + 1e-12);
  }
  auto many = cl::KMeans::configure(1000, 5, cl::Distance::Euclidean);
  ASSERT_TRUE(many && many->learn(points));
  EXPECT_LT(many->steps(), 1000);  // stopped because no assignment changed
  // Both runs start from seed 3, so the longer one may only lower the inertia; 1e-9 allows for
  // rounding.
  EXPECT_LE(many->inertia(), one->inertia() + 1e-9);
}

TEST(ClusterKMeans, FewerDistinctPointsThanClustersGiveNoGuesses) {
  // Five points, three distinct, k = 4.
  const std::vector<cl::Point> points{{1, 1}, {2, 2}, {1, 1}, {3, 3}, {2, 2}};
  auto km = cl::KMeans::configure(10, 4, cl::Distance::Euclidean);
  ASSERT_TRUE(km);
  // Too few distinct points is not a failure of learn: it returns true and leaves guesses and
  // sizes empty. Callers have to test guesses() as well. With k equal to the three distinct
  // points, the run below does give labels.
  ASSERT_TRUE(km->learn(points));
  EXPECT_TRUE(km->guesses().empty());
  EXPECT_TRUE(km->sizes().empty());
  auto three = cl::KMeans::configure(10, 3, cl::Distance::Euclidean);
  ASSERT_TRUE(three && three->learn(points));
  EXPECT_EQ(three->guesses().size(), 5u);
}

TEST(ClusterKMeans, RefusesPointsItCannotPlace) {
  auto km = cl::KMeans::configure(10, 2, cl::Distance::Euclidean);
  ASSERT_TRUE(km);
  // Refused are a NaN, an infinity, points of unequal dimension and an empty set. This is a false
  // return, unlike the case of too few distinct points, and no guesses are left behind.
  EXPECT_FALSE(km->learn({{1, 1}, {NAN, 2}, {3, 3}}));
  EXPECT_FALSE(km->learn({{1, 1}, {INFINITY, 2}}));
  EXPECT_FALSE(km->learn({{1, 1}, {2}}));
  EXPECT_FALSE(km->learn({}));
  EXPECT_TRUE(km->guesses().empty());
}
