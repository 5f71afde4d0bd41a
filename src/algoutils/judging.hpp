// Helpers that judge a window rather than summarise it: anomaly probability,
// quartile outliers, spikes, consistency of texts, repeated values and the
// balance of a 0/1 label list. Free functions without state; -999 is the
// no-result value.
//
// Contract:
// - The anomaly detector is this service's own and deterministic. It judges
//   the last value of a series against a reference window of the (up to) 4
//   values before it with five tests, each scoring in [0, 1]: diff (the last
//   step against the reference's steps), highrank and lowrank (the share of
//   reference values below / above), cdf (two-sided normal tail of the last
//   value under the reference's mean and deviation) and magnitude (relative
//   change from the reference mean, s / (s + 0.1), 0.1 being the
//   sensitivity). The probability is the mean of the five scores; a series of
//   one value scores 0, an empty one is an error (-999), and a non-finite
//   value among the judged ones gives NaN (so -999 from `Anomprob`).
// - `Anomprob` sorts Y ascending, scores the largest value, sorts descending,
//   scores the smallest and returns the larger score (Y stays descending).
//   A non-finite probability gives -999.
// - Repetition test (`repetition_fires`): only when the count n lies in
//   [p1, p2] (n == p1 when p2 is -1; never when p1 > p2), it fires when every
//   value occurs more than twice.
// - Outliers by quartiles of the kept (in-range) values: extreme beyond 3 IQR,
//   mild beyond 1.5 IQR; both lists ascending.
// - `ZScore`: smoothed z-score, lag 5, threshold 3.5, influence 0.5; the
//   filtered value at index 5 stays 0 and is never tested.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algoutils/stats.hpp"

namespace tarvo::algoutils {

// Fixed-point text with `decimals` decimals, as printf's "%.Nf" writes it;
// NaN, +Inf and -Inf for non-finite values.
std::string fixed_text(double x, int decimals);

// The detector's probability that the last value of series is anomalous,
// or -999 for an empty series.
double anomaly_probability(std::span<const double> series);

double Anomprob(std::vector<double>& Y, const RangeMap& m, std::string_view topic);
double Anomprobx(std::vector<double>& Y, int p1, int p2);

bool repetition_fires(const std::vector<double>& Y, int p1, int p2);

struct Outliers {
  std::vector<double> mild;
  std::vector<double> extreme;
};
Outliers Getoutliers(const std::vector<double>& Y, const RangeMap& m, std::string_view topic);
Outliers Getoutliersx(const std::vector<double>& Y, const RangeMap& m, std::string_view topic,
                      int p1, int p2);

// The same judgements of values Y whose sorted copy (sort_values) is at hand,
// so one sort of a window serves every statistic of order. Each gives what
// its namesake gives for Y (the outliers with an empty range map); Y itself
// is neither needed sorted nor changed.
double anomprob_of_sorted(std::span<const double> sorted);
double anomprobx_of_sorted(std::span<const double> sorted, int p1, int p2);
bool repetition_fires_sorted(std::span<const double> sorted, int p1, int p2);
Outliers outliers_with_sorted(const std::vector<double>& Y, std::span<const double> sorted);
Outliers outliersx_with_sorted(const std::vector<double>& Y, std::span<const double> sorted, int p1,
                               int p2);

struct Spikes {
  std::string listing;  // samples from index 6 on, "%.3f", comma-separated
  int count = -999;
};
Spikes ZScore(const std::vector<double>& samples);

struct ConsistencyResult {
  int flag = 1;
  // The texts of each differing neighbouring pair, in listing order (two per pair).
  std::vector<std::string> pairs;
  // The pairs quoted and comma-separated.
  std::string listing() const;
};
ConsistencyResult consistency_of(const std::vector<std::string>& Y);
// The flag and the listing.
std::pair<int, std::string> Consistency(const std::vector<std::string>& Y);

// The listing of repeated values ("%.2f", comma-separated) and "found", or two
// empty texts.
std::pair<std::string, std::string> Unique(const std::vector<double>& arr);

// Number of neighbouring label changes and the share text, or 0 and "".
std::pair<int, std::string> CountDistinctvalsInt(const std::vector<int>& Y);

}  // namespace tarvo::algoutils
