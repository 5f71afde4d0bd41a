/*
 * These tests pin encoding, distance, sorting, text similarity, distribution comparison and seeded
 * random helpers. Small tables give exact answers, while the faster edit-distance forms are
 * compared with the plain one on random texts. Several helpers change the caller's list, so the
 * tests check the argument as well as the result. Random helpers draw from a replaceable seed
 * source shared between calls, which must be reset after use so that later tests do not inherit
 * it.
 */
#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "algoutils/ordering.hpp"
#include "algoutils/randomness.hpp"
#include "algoutils/similarity.hpp"

namespace tarvo::algoutils {
namespace {

using Lists = std::vector<std::vector<std::string>>;

TEST(Dohotencode, CodesInAscendingOrderAndTheListIsSorted) {
  std::vector<std::string> texts{"b", "a", "b", "c"};
  EXPECT_EQ(Dohotencode(texts), (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "b", "c"}));
  // The empty text takes code 0, leaving 1 for the first text that is not empty.
  std::vector<std::string> with_empty{"x", ""};
  EXPECT_EQ(Dohotencode(with_empty), (std::map<std::string, int>{{"", 0}, {"x", 1}}));
  std::vector<std::string> none;
  EXPECT_TRUE(Dohotencode(none).empty());
}

// Each list is a latitude and a longitude in degrees. Any other length, or a NaN, gives -999
// instead of a distance.
TEST(Geodiff, KilometresWithRepeatsKeptAndTheCosineClamped) {
  struct Case {
    std::vector<double> a, b;
    double km;
  } cases[] = {
      {{52.52, 13.405}, {48.8566, 2.3522}, 877.4},
      {{0, 0}, {0, 1}, 111.19},  // repeated values inside a list are kept
      {{10, 10}, {10, 10}, 0},   // latitude equal to longitude is a point
      {{10, 20}, {10, 20}, 0},   // rounding may push the cosine above 1
      {{0, 0}, {0, 180}, 20014.12},
  };
  for (const auto& c : cases) EXPECT_NEAR(Geodiff(c.a, c.b, "K"), c.km, 0.05) << c.km;
  EXPECT_EQ(Geodiff({1}, {1, 2}, "K"), -999);
  EXPECT_EQ(Geodiff({1, 2}, {}, "K"), -999);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Geodiff({nan, 2}, {1, 2}, "K"), -999);
}

// The search returns 1 or 0 for membership, not a position, and the list need not arrive sorted.
TEST(BinarySearchAndDolog, MembershipAndFiniteLogarithms) {
  EXPECT_EQ(BinarySearch({"b", "a"}, "a"), 1);
  EXPECT_EQ(BinarySearch({"b", "a"}, "c"), 0);
  EXPECT_EQ(BinarySearch({"A"}, "a"), 0);
  EXPECT_EQ(BinarySearch({}, ""), 0);
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, -2 and infinity have no finite logarithm and are dropped, so result positions do not
  // line up with the input: the logarithm of e moves from index 3 to 1.
  const auto logs = Dolog({1, 0, -2, std::exp(1.0), inf});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], 0);
  EXPECT_DOUBLE_EQ(logs[1], 1);
}

TEST(SortMaps, OrdersOfTheThreeMaps) {
  // The negative count separates the orders. Order 0 goes by signed value, -3, 1, 2, while order 1
  // still puts -3 ahead of 2 and 1, which a descending signed sort would not.
  const std::map<std::string, double> counts{{"x", -3}, {"y", 2}, {"z", 1}};
  EXPECT_EQ(SortMap(counts, 1), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(SortMap(counts, 0), (std::vector<std::string>{"x", "z", "y"}));
  EXPECT_TRUE(SortMap({}, 1).empty());

  // Sorting on column 1 compares numbers, largest first. The unreadable x comes last, and the row
  // of d is left out because it has no such column.
  const std::map<std::string, std::vector<std::string>> lists{
      {"a", {"p", "2"}}, {"b", {"q", "5"}}, {"c", {"r", "x"}}, {"d", {"s"}}};
  EXPECT_EQ(SortMapStringInt(lists, 1), (Lists{{"q", "5"}, {"p", "2"}, {"r", "x"}}));
  EXPECT_TRUE(SortMapStringInt(lists, 7).empty());
  EXPECT_TRUE(SortMapStringInt(lists, -1).empty());

  // Each row comes back with its key appended, so the key is not lost when the map becomes a list.
  EXPECT_EQ(SortMapString({{"b", {"1"}}, {"a", {"2"}}}, 0), (Lists{{"2", "a"}, {"1", "b"}}));
}

// Similarity is 1 minus the edits divided by the longer length in code points. For café and cafe
// that is 1 - 1/4; counting bytes would give two edits over five. Two empty texts are defined as
// 1, which avoids 0/0.
TEST(Levenshtein, CountsCodePoints) {
  struct Case {
    const char* a;
    const char* b;
    double similarity;
  } cases[] = {
      {"café", "cafe", 0.75},
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"kitten", "sitting", 1 - 3.0 / 7},
      {"日本語", "日本", 1 - 1.0 / 3},
      {"same", "same", 1.0},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", 1.0},  // each ill-formed byte is one U+FFFD
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(levenshtein_similarity(c.a, c.b), c.similarity) << c.a << "/" << c.b;
  EXPECT_EQ(levenshtein_distance("café", "cafe"), 1u);
}

// The prepared form agrees with the table on random texts of every length
// around the one-word limit, with code points below and above 256 and
// ill-formed bytes.
TEST(LevenshteinText, AgreesWithTheTableOnRandomTexts) {
  std::mt19937 gen(20261214);
  // Each piece is exactly one code point, between one and four bytes long, so a text of n pieces
  // has length n. The last piece is code point 256 itself, the first one past the lower range.
  const std::vector<std::string> pieces = {
      "a", "b", "c", " ", "\"", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xc4\x80"};
  auto text = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += pieces[gen() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string a = text(gen() % 70);
    const std::string b = text(gen() % 70);
    const LevenshteinText pa(a), pb(b);
    ASSERT_EQ(pa.distance(pb), levenshtein_distance(a, b)) << a << " / " << b;
    ASSERT_EQ(pb.distance(pa), levenshtein_distance(a, b));
    // The comparison is exact, not within a tolerance, so both forms must round the division
    // identically.
    ASSERT_EQ(pa.similarity(pb), levenshtein_similarity(a, b));
  }
  EXPECT_EQ(LevenshteinText("").distance(LevenshteinText("abc")), 3u);
  // One text fills a 64-bit word and the other is one longer, so the pair straddles the limit; the
  // answer is a single insertion.
  EXPECT_EQ(LevenshteinText(std::string(64, 'a')).distance(LevenshteinText(std::string(65, 'a'))),
            1u);
}

// Texts side by side give each text's own distance, whatever the mix of
// lengths in a group (empty, up to 64, longer) and code points (below and
// above 256, ill-formed bytes), for every group size.
TEST(LevenshteinGroup, AgreesWithEachTextAlone) {
  std::mt19937 gen(42);
  const std::vector<std::string> pieces = {
      "a", "b", " ", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xc4\x80"};
  auto text = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += pieces[gen() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    // The size cycles through 1 to kLanes, so partly filled groups are tested as often as full
    // ones.
    const std::size_t lanes = 1 + round % LevenshteinGroup::kLanes;
    std::vector<LevenshteinText> texts;
    for (std::size_t k = 0; k < lanes; ++k) {
      const std::size_t len = gen() % 4 == 0 ? gen() % 3 : 40 + gen() % 30;  // 0..2 or 40..69
      // Every third round gives each lane its own single letter, which makes results that leak
      // between lanes easier to see.
      texts.emplace_back(round % 3 == 0 ? std::string(len, 'a' + static_cast<char>(k)) : text(len));
    }
    // Pointers are taken only once all texts are in place, because growing the vector could move
    // its elements and leave earlier pointers dangling.
    std::vector<const LevenshteinText*> pointers;
    for (const auto& t : texts) pointers.push_back(&t);
    const LevenshteinGroup group(pointers);
    ASSERT_EQ(group.size(), lanes);
    for (int other = 0; other < 5; ++other) {
      const LevenshteinText o(text(gen() % 70));
      // The array has room for a full group, but only the first lanes entries are compared.
      std::size_t out[LevenshteinGroup::kLanes];
      group.distances(o, out);
      for (std::size_t k = 0; k < lanes; ++k)
        ASSERT_EQ(out[k], texts[k].distance(o)) << "round " << round << " lane " << k;
    }
  }
}

TEST(Nlpcorr, SimilarTextsWithBlanksTurnedIntoDashes) {
  EXPECT_EQ(Nlpcorr({"New York"}, {"\"New York\""}),
            (std::map<std::string, double>{{"New-York", 1.0}}));
  EXPECT_TRUE(Nlpcorr({"Boston"}, {"\"New York\""}).empty());
  // A used text of data1 is skipped in data2 (exact text, before quotes are dropped).
  EXPECT_EQ(Nlpcorr({"abc", "abc"}, {"abc"}), (std::map<std::string, double>{{"abc", 1.0}}));
  // Both spellings reduce to x-y, so the matches share one map key.
  EXPECT_EQ(Nlpcorr({"\"x y\"", "x y"}, {"x-y", "x y"}),
            (std::map<std::string, double>{{"x-y", 1.0}}));
  // A lone quote becomes empty once quotes are dropped, so it matches the empty text fully.
  EXPECT_EQ(Nlpcorr({"\""}, {""}), (std::map<std::string, double>{{"", 1.0}}));
}

TEST(KSTest, TailProbabilityAndSortedInputs) {
  EXPECT_NEAR(kolmogorov_q(1.36), 0.0495, 5e-4);
  EXPECT_NEAR(kolmogorov_q(1.0), 0.2700, 5e-4);
  EXPECT_NEAR(kolmogorov_q(0.5), 0.9639, 5e-4);
  EXPECT_NEAR(kolmogorov_q(0.2), 1.0, 1e-9);
  EXPECT_NEAR(kolmogorov_q(3.0), 3.046e-8, 1e-10);
  EXPECT_EQ(kolmogorov_q(0), 1.0);
  // The two series agree where the two formulas meet.
  EXPECT_NEAR(kolmogorov_q(1.1799999), kolmogorov_q(1.18), 1e-6);

  // Both lists hold the same values in different order, so the gap between the distributions is 0
  // and the probability 1. The inputs are left sorted.
  std::vector<double> a{3, 1, 2}, b{2, 3, 1};
  EXPECT_DOUBLE_EQ(KSTest(a, b), 1.0);
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3}));
  std::vector<double> lo{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, hi{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // With ten values on each side the effective size is 10 * 10 / 20 = 5, and complete separation
  // makes the argument the square root of 5.
  EXPECT_NEAR(KSTest(lo, hi), kolmogorov_q(std::sqrt(5.0)), 1e-12);  // D = 1
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> with_nan{nan, 1, 2, 3}, plain{1, 2, 3};
  // The NaN is ignored, which leaves two equal lists.
  EXPECT_DOUBLE_EQ(KSTest(with_nan, plain), 1.0);
  std::vector<double> empty, only_nan{nan};
  EXPECT_EQ(KSTest(empty, plain), 1.0);  // pinned: a list without numbers gives 1
  EXPECT_EQ(KSTest(only_nan, plain), 1.0);
}

class FixedSeed : public ::testing::Test {
 protected:
  void SetUp() override {
    set_seed_source([] { return std::uint64_t{20261214}; });
  }
  // Passing null removes the fixed source even after a failed assertion, so later tests do not
  // repeat its numbers.
  void TearDown() override { set_seed_source(nullptr); }
};

TEST_F(FixedSeed, ShuffleIsAPermutationAndRepeatsUnderAFixedSeed) {
  std::vector<int> a(20);
  std::iota(a.begin(), a.end(), 0);
  auto first = a;
  const auto returned = ShuffleSlice(first);
  EXPECT_EQ(returned, first);
  // A shuffle may legitimately return the starting order; this check is reliable only because the
  // seed is fixed.
  EXPECT_NE(first, a);
  EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), a.begin()));
  auto second = a;
  ShuffleSlice(second);
  EXPECT_EQ(first, second);  // every reseed takes the fixed seed
  // Golden: this arithmetic is our own, so the order is the same on every machine.
  std::vector<int> small{0, 1, 2, 3, 4, 5};
  ShuffleSlice(small);
  EXPECT_EQ(small, (std::vector<int>{4, 0, 2, 1, 3, 5}));
  std::vector<int> none;
  EXPECT_TRUE(ShuffleSlice(none).empty());
}

TEST_F(FixedSeed, RandomnormalsAppendsAroundTheMean) {
  std::vector<double> empty;
  EXPECT_TRUE(Randomnormals(empty, 5).empty());
  std::vector<double> dist{10, 10};
  const auto grown = Randomnormals(dist, 3);
  // The three draws are appended to the caller's own list, behind the two originals. The draws
  // vary even though both originals are 10.
  ASSERT_EQ(dist.size(), 5u);
  EXPECT_EQ(grown, dist);
  std::vector<double> again{10, 10};
  Randomnormals(again, 3);
  EXPECT_EQ(again, dist);
  const std::vector<double> golden{6.8094509817574842, 10.92203174796874, 5.5993946554611638};
  for (std::size_t i = 0; i < golden.size(); ++i) EXPECT_NEAR(dist[2 + i], golden[i], 1e-9);
  std::vector<double> bad{1, std::numeric_limits<double>::infinity()};
  // An infinite value leaves no usable mean, so nothing is appended.
  EXPECT_EQ(Randomnormals(bad, 3).size(), 2u);
}

TEST(Randomness, ShufflesAreUniformEnoughAndConcurrentCallersDoNotCorrupt) {
  // 3! orders over 6000 shuffles: each within a generous band of 1000.
  std::map<std::vector<int>, int> seen;
  std::uint64_t seed = 1;
  // Each reseed gets a new number, otherwise all 6000 shuffles would be alike. The lambda refers
  // to a local variable and increments it without a lock, so it must be removed before the threads
  // start and before the test returns.
  set_seed_source([&] { return seed++; });
  for (int i = 0; i < 6000; ++i) {
    std::vector<int> v{0, 1, 2};
    ShuffleSlice(v);
    ++seen[v];
  }
  set_seed_source(nullptr);
  EXPECT_EQ(seen.size(), 6u);
  // For a fair shuffle the standard deviation is about 29, so a band of 200 is close to seven
  // deviations.
  for (const auto& [order, n] : seen) EXPECT_NEAR(n, 1000, 200);

  // Every thread works on its own vectors, so the random helpers' state is all they share. The
  // jthread destructors join them at the end of the test.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        std::vector<int> v(50);
        std::iota(v.begin(), v.end(), 0);
        ShuffleSlice(v);
        std::vector<double> d{5, 6};
        Randomnormals(d, 10);
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v.back(), 49);
        ASSERT_EQ(d.size(), 12u);
      }
    });
}

}  // namespace
}  // namespace tarvo::algoutils
