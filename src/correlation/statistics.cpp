/*
 * Computes the pair statistics in two stages. prepare does the work that depends on one series
 * alone (sorting, ranks, tie sums, deviations), and the overloads on Prepared combine two such
 * results. The Spearman and Kendall overloads on raw spans cut both series to the shorter length,
 * prepare them and hand over, while Pearson on spans does its own sums. Non-finite input leaves a
 * Prepared partly filled, so code that uses its sorted, centred or dense fields must look at
 * finite first.
 */
#include "correlation/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "algoutils/similarity.hpp"

namespace tarvo::correlation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Counts pairs i < j with v[i] > v[j] (strictly) while sorting v ascending:
// short runs by insertion (each shift passes one greater element), then
// merges.
std::uint64_t count_inversions(std::vector<std::uint32_t>& v) {
  constexpr std::size_t kRun = 16;
  const std::size_t n = v.size();
  std::uint64_t inversions = 0;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(lo + kRun, n);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const std::uint32_t x = v[i];
      std::size_t j = i;
      while (j > lo && v[j - 1] > x) {
        v[j] = v[j - 1];
        --j;
      }
      // x moved left past i - j greater elements, each one inversion. For 3, 1, 2 the 1 passes the
      // 3 and then the 2 passes the 3, which makes 2.
      inversions += i - j;
      v[j] = x;
    }
  }
  std::vector<std::uint32_t> buffer(n);
  // Bottom-up merging of neighbouring sorted runs, doubling the width on each pass. Near the end
  // mid or hi is cut to n, and a run without a partner is simply copied.
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      // Without branches: which side moves is data, not a jump to predict.
      while (i < mid && j < hi) {
        // The comparison is strict, so on a tie the left element goes first and equal values are
        // not counted. When the right one is smaller, the mid - i elements still waiting on the
        // left are all greater. Merging 2, 5 with 3, 5 counts 1: the 3 passes the first 5, the
        // second 5 passes nothing.
        const bool right = v[j] < v[i];
        buffer[k++] = right ? v[j] : v[i];
        inversions += right ? mid - i : 0;
        j += right;
        i += !right;
      }
      while (i < mid) buffer[k++] = v[i++];
      while (j < hi) buffer[k++] = v[j++];
    }
    v.swap(buffer);
  }
  return inversions;
}

}  // namespace

// For a series with a NaN or infinity this stops early: ranks are NaN, order is the plain index
// order, and sorted, centred and dense stay empty. An empty series counts as finite.
Prepared prepare(std::span<const double> values) {
  Prepared p;
  p.values.assign(values.begin(), values.end());
  p.finite = all_finite(values);
  const std::size_t n = values.size();
  p.order.resize(n);
  std::iota(p.order.begin(), p.order.end(), std::size_t{0});
  p.ranks.assign(n, kNaN);
  if (!p.finite) return p;
  // Runs only after the finite check, because NaN would break the strict weak ordering the sort
  // requires.
  std::stable_sort(p.order.begin(), p.order.end(),
                   [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  p.dense.resize(n);
  std::uint32_t group = 0;
  // Each turn handles one group of equal values at sorted positions i to j - 1, whose 1-based
  // ranks i + 1 to j are averaged. For 10, 20, 20, 30 the middle group has i = 1 and j = 3, so
  // both get rank 2.5 and dense 1, adding 6 to tie_cubes and 1 to tied_pairs. A group of one adds
  // 0 to both.
  for (std::size_t i = 0; i < n; ++group) {
    std::size_t j = i + 1;
    while (j < n && values[p.order[j]] == values[p.order[i]]) ++j;
    const double t = static_cast<double>(j - i);
    const double average = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;
    for (std::size_t k = i; k < j; ++k) {
      p.ranks[p.order[k]] = average;
      p.dense[p.order[k]] = group;
    }
    p.tie_cubes += t * t * t - t;
    p.tied_pairs += t * (t - 1) / 2;
    i = j;
  }
  p.sorted.resize(n);
  for (std::size_t k = 0; k < n; ++k) p.sorted[k] = values[p.order[k]];
  // The mean and deviations exactly as `pearson` computes them on raw spans.
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  p.centred.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    p.centred[k] = values[k] - mean;
    p.sxx += p.centred[k] * p.centred[k];
  }
  return p;
}

namespace {

// The negated tests also catch NaN sums. Taking the roots separately avoids overflow: 1e200 times
// 1e200 is infinite, but the product of their roots is 1e200. The clamp removes rounding just
// beyond 1 or -1.
double pearson_of(double sxx, double syy, double sxy) {
  if (!(sxx > 0) || !(syy > 0)) return kNaN;
  const double r = sxy / (std::sqrt(sxx) * std::sqrt(syy));
  return std::isfinite(r) ? std::clamp(r, -1.0, 1.0) : kNaN;
}

}  // namespace

double pearson(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2 || !all_finite(x.first(n)) || !all_finite(y.first(n))) return kNaN;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  return pearson_of(sxx, syy, sxy);
}

double pearson(const Prepared& x, const Prepared& y) {
  const std::size_t n = x.values.size();
  // The stored deviations are from the mean of the whole series, so they do not fit a shortened
  // one; the span overload cuts both and starts again.
  if (n != y.values.size()) return pearson(x.values, y.values);
  if (n < 2 || !x.finite || !y.finite) return kNaN;
  double sxy = 0;
  for (std::size_t i = 0; i < n; ++i) sxy += x.centred[i] * y.centred[i];
  return pearson_of(x.sxx, y.sxx, sxy);
}

double spearman_pvalue(double rho, std::size_t n) {
  if (std::isnan(rho)) return kNaN;
  const double spread = (1 + rho) * (1 - rho);
  // Comes first so that a perfect rho neither divides by zero nor reaches the df test: rho 1 with
  // n = 2 gives 0 although df is 0.
  if (spread <= 0) return 0;
  const double df = static_cast<double>(n) - 2;
  const double t2 = rho * rho * (df / spread);
  using namespace boost::math::policies;
  using Quiet =
      policy<domain_error<ignore_error>, pole_error<ignore_error>, overflow_error<ignore_error>,
             evaluation_error<ignore_error>, promote_double<false>>;
  if (!(df > 0) || std::isnan(t2)) return kNaN;
  // For rho 0.5 and n = 10, df is 8, t2 is 0.25 * 8 / 0.75 = 2.667 and x is 8 / 10.667 = 0.75.
  const double x = df / (df + t2);
  // The policy makes Boost return a value on the listed errors instead of throwing, and keeps the
  // computation in double.
  return boost::math::ibeta(df / 2, 0.5, x, Quiet());
}

SpearmanResult spearman(const Prepared& x, const Prepared& y) {
  const std::size_t n = x.values.size();
  if (n < 2 || n != y.values.size() || !x.finite || !y.finite) return {kNaN, kNaN};
  const double nd = static_cast<double>(n);
  const double n3n = nd * nd * nd - nd;
  double d = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double diff = x.ranks[i] - y.ranks[i];
    d += diff * diff;
  }
  // A constant series has tie_cubes equal to n3n, which makes its factor 0 and is refused below.
  const double fx = 1 - x.tie_cubes / n3n;
  const double fy = 1 - y.tie_cubes / n3n;
  if (!(fx > 0) || !(fy > 0)) return {kNaN, kNaN};
  // For 10, 20, 20, 30 against itself, n3n is 60, both tie sums are 6 and d is 0, so this is (1 -
  // 0.1 * 1) / 0.9 = 1.
  double rho = (1 - 6 / n3n * (d + (x.tie_cubes + y.tie_cubes) / 12)) / std::sqrt(fx * fy);
  if (!std::isfinite(rho)) return {kNaN, kNaN};
  rho = std::clamp(rho, -1.0, 1.0);
  return {rho, spearman_pvalue(rho, n)};
}

SpearmanResult spearman(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  return spearman(prepare(x.first(n)), prepare(y.first(n)));
}

double kendall(const Prepared& x, const Prepared& y) {
  const std::size_t n = x.values.size();
  if (n < 2 || n != y.values.size() || !x.finite || !y.finite) return kNaN;
  // y's places in x order; inside a tie group of x sorted by y, so that only
  // pairs with x strictly apart can be inversions.
  std::vector<std::uint32_t> seq(n);
  // Pairs tied in x and in y at once; both tied_pairs sums contain them.
  double both_tied = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && x.values[x.order[j]] == x.values[x.order[i]]) ++j;
    for (std::size_t k = i; k < j; ++k) seq[k] = y.dense[x.order[k]];
    if (j - i > 1) {
      std::sort(seq.begin() + static_cast<std::ptrdiff_t>(i),
                seq.begin() + static_cast<std::ptrdiff_t>(j));
      for (std::size_t a = i; a < j;) {
        std::size_t b = a + 1;
        while (b < j && seq[b] == seq[a]) ++b;
        const double t = static_cast<double>(b - a);
        both_tied += t * (t - 1) / 2;
        a = b;
      }
    }
    i = j;
  }
  const auto discordant = static_cast<double>(count_inversions(seq));
  const double nd = static_cast<double>(n);
  const double all_pairs = nd * (nd - 1) / 2;
  // Subtracting both tie counts removes the doubly tied pairs twice, so they are added back once.
  // With x = 1, 1, 2, 3 and y = 2, 2, 1, 3 there are 6 pairs and 6 - 1 - 1 + 1 = 5 untied; seq is
  // 1, 1, 0, 2 with 2 inversions, so tau is (3 - 2) / 6.
  const double untied = all_pairs - x.tied_pairs - y.tied_pairs + both_tied;
  const double concordant = untied - discordant;
  return (concordant - discordant) / all_pairs;
}

double kendall(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  return kendall(prepare(x.first(n)), prepare(y.first(n)));
}

std::optional<double> ks_pvalue(std::span<const double> x, std::span<const double> y) {
  auto has_number = [](std::span<const double> v) {
    return std::any_of(v.begin(), v.end(), [](double d) { return !std::isnan(d); });
  };
  if (!has_number(x) || !has_number(y)) return std::nullopt;
  std::vector<double> a(x.begin(), x.end());
  std::vector<double> b(y.begin(), y.end());
  return algoutils::KSTest(a, b);
}

std::optional<double> ks_pvalue(const Prepared& x, const Prepared& y) {
  // Finite series are already sorted and hold no NaN: no copies, no sorts.
  if (x.finite && y.finite && !x.sorted.empty() && !y.sorted.empty())
    return algoutils::ks_sorted(x.sorted, y.sorted);
  // Takes series with non-finite values and empty ones; the latter count as finite, so only the
  // tests on sorted send them here, where they give no result.
  return ks_pvalue(x.values, y.values);
}

}  // namespace tarvo::correlation
