// Pair statistics of two numeric series: Pearson, Spearman (with its
// two-sided p-value), Kendall's tau-a and the two-sample Kolmogorov-Smirnov
// p-value.
//
// Contract:
// - The two series have the same length n (callers cut them first).
// - NaN means "no result": fewer than two values, a NaN or infinite value in
//   either series (Pearson, Spearman, Kendall), or a series with no spread
//   (Pearson, Spearman). Nothing here throws or logs.
// - Kendall is tau-a with tied pairs counting as neither concordant nor
//   discordant: tau = (C - D) / (n(n-1)/2). So a constant series gives 0
//   against any other, and tie-free data give the textbook value. It runs in
//   O(n log n): sort by x, count inversions of y by merging.
// - Spearman: average ranks for ties with the tie-corrected formula
//   rho = (1 - 6/(n^3-n) (d + (sf+sg)/12)) / sqrt((1 - sf/(n^3-n))(1 - sg/(n^3-n))).
//   Its p-value (`spearman_pvalue`) is 0 when (1+rho)(1-rho) <= 0, else the
//   regularised incomplete beta I_x((n-2)/2, 1/2), x = (n-2)/((n-2)+t^2),
//   t = rho sqrt((n-2)/((1+rho)(1-rho))); NaN only for a NaN rho.
// - `ks_pvalue` works on copies through algoutils::KSTest; it has no result
//   when either series holds no number (only NaN, or empty), since KSTest
//   would answer 1 for such a list.
//
// `Prepared` holds what the pair statistics need of one series (its ranks
// and x-order, its sorted values, its deviations from the mean); preparing
// each series once lets a caller run many pairs over the same series without
// sorting it again. The statistics over prepared series give exactly the
// values (to the bit) of those over the raw spans, which prepare on the fly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo::correlation {

struct Prepared {
  std::vector<double> values;
  std::vector<double> ranks;       // average ranks, 1-based
  std::vector<std::size_t> order;  // indexes sorted by value (stable)
  double tie_cubes = 0;            // sum over tie groups of t^3 - t
  double tied_pairs = 0;           // sum over tie groups of t(t-1)/2
  bool finite = true;              // no NaN or infinity
  // Only when finite: the values in ascending order, each value minus the
  // mean, and the sum of the squared deviations.
  std::vector<double> sorted;
  std::vector<double> centred;
  double sxx = 0;
  // Only when finite: each value's place among the distinct values (0 for
  // the smallest), the order of the ranks in a cheaper type.
  std::vector<std::uint32_t> dense;
};

Prepared prepare(std::span<const double> values);

double pearson(std::span<const double> x, std::span<const double> y);
double pearson(const Prepared& x, const Prepared& y);

struct SpearmanResult {
  double rho;
  double p;
};
SpearmanResult spearman(std::span<const double> x, std::span<const double> y);
SpearmanResult spearman(const Prepared& x, const Prepared& y);
double spearman_pvalue(double rho, std::size_t n);

double kendall(std::span<const double> x, std::span<const double> y);
double kendall(const Prepared& x, const Prepared& y);

std::optional<double> ks_pvalue(std::span<const double> x, std::span<const double> y);
std::optional<double> ks_pvalue(const Prepared& x, const Prepared& y);

}  // namespace tarvo::correlation
