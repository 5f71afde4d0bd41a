// Acceptance of one pair of series by one correlation type, and the entry
// text an accepted pair becomes.
//
// Types (request names, exact lower case) and labels:
//   "ks" Kolmogorov-Smirnov  "%s:%s:p=%.3f"
//   "kendall" Kendall         "%s:%s:r=%.3f"
//   "pearson" Pearson         "%s:%s:r=%.3f"
//   "spearman" Spearman       "%s:%s:r=%.3f:p=%.3f"
// Thresholds: correlation = threshhold/100 when threshhold lies in 0..100,
// else 0; p-value = pvalue/100 when pvalue > 0, else 0. A threshold of 0
// switches its test off. A p-value of exactly 0 is written (and compared) as
// 0.001. Correlations are compared by signed value. A statistic that is not a
// number never becomes an entry, so no entry ever holds "nan".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "correlation/statistics.hpp"

namespace tarvo::correlation {

enum class CorrType { ks, kendall, pearson, spearman, unknown };

CorrType corr_type(std::string_view name);
// "Kolmogorov-Smirnov", "Kendall", "Pearson", "Spearman"; "" for unknown.
std::string_view corr_label(CorrType type);

struct Thresholds {
  double corr = 0;
  double p = 0;
};
Thresholds thresholds(std::int64_t threshhold, std::int64_t pvalue);

// "%.3f" of a finite number.
std::string fixed3(double v);

// The entry of the pair (display names a, b) when the type accepts it.
std::optional<std::string> pair_entry(CorrType type, std::string_view a, std::string_view b,
                                      const Prepared& x, const Prepared& y, const Thresholds& t);
std::optional<std::string> pair_entry(CorrType type, std::string_view a, std::string_view b,
                                      std::span<const double> x, std::span<const double> y,
                                      const Thresholds& t);

}  // namespace tarvo::correlation
