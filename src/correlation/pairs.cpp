/*
 * Decides whether a pair of series passes the test of one correlation type and writes the accepted
 * pair as colon-separated text. thresholds turns the request's whole numbers into fractions, and
 * pair_entry computes the statistic, drops NaN and compares the unrounded value before fixed3
 * rounds it for the text. No state is kept between calls.
 */
#include "correlation/pairs.hpp"

#include <cmath>
#include <cstdio>

namespace tarvo::correlation {

CorrType corr_type(std::string_view name) {
  if (name == "ks") return CorrType::ks;
  if (name == "kendall") return CorrType::kendall;
  if (name == "pearson") return CorrType::pearson;
  if (name == "spearman") return CorrType::spearman;
  return CorrType::unknown;
}

std::string_view corr_label(CorrType type) {
  switch (type) {
    case CorrType::ks:
      return "Kolmogorov-Smirnov";
    case CorrType::kendall:
      return "Kendall";
    case CorrType::pearson:
      return "Pearson";
    case CorrType::spearman:
      return "Spearman";
    case CorrType::unknown:
      break;
  }
  return "";
}

// 70 and 5 become 0.70 and 0.05. A threshhold of 101 or -1 leaves the correlation test off rather
// than being clamped.
Thresholds thresholds(std::int64_t threshhold, std::int64_t pvalue) {
  Thresholds t;
  if (threshhold >= 0 && threshhold <= 100) t.corr = static_cast<double>(threshhold) / 100;
  if (pvalue > 0) t.p = static_cast<double>(pvalue) / 100;
  return t;
}

std::string fixed3(double v) {
  char buf[64];
  // snprintf returns the length the full text needs, without the terminator, so a result of 64 or
  // more means that buf holds a cut text.
  const int n = std::snprintf(buf, sizeof buf, "%.3f", v);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  // Beyond 60 digits: only astronomically large values get here.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.3f", v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

namespace {

std::string entry(std::string_view a, std::string_view b, std::string_view tail) {
  std::string e;
  e.reserve(a.size() + b.size() + tail.size() + 2);
  e.append(a).append(":").append(b).append(":").append(tail);
  return e;
}

// NaN is tested first, because a threshold of 0 would otherwise let it through. With a threshold
// of 0.7, an r of -0.9 fails.
bool corr_passes(double r, const Thresholds& t) {
  return !std::isnan(r) && (t.corr == 0 || r >= t.corr);
}

}  // namespace

std::optional<std::string> pair_entry(CorrType type, std::string_view a, std::string_view b,
                                      const Prepared& x, const Prepared& y, const Thresholds& t) {
  switch (type) {
    case CorrType::ks: {
      auto p = ks_pvalue(x, y);
      if (!p || std::isnan(*p)) return std::nullopt;
      // Raising 0 to 0.001 cannot make a pair fail, since the smallest nonzero threshold that
      // thresholds yields is 0.01. A tiny nonzero p such as 0.0002 is left alone and prints as
      // "0.000".
      if (*p == 0) *p = 0.001;
      if (t.p != 0 && !(*p <= t.p)) return std::nullopt;
      return entry(a, b, "p=" + fixed3(*p));
    }
    case CorrType::kendall:
    case CorrType::pearson: {
      const double r = type == CorrType::kendall ? kendall(x, y) : pearson(x, y);
      if (!corr_passes(r, t)) return std::nullopt;
      return entry(a, b, "r=" + fixed3(r));
    }
    case CorrType::spearman: {
      auto [rho, p] = spearman(x, y);
      if (std::isnan(rho) || std::isnan(p)) return std::nullopt;
      if (p == 0) p = 0.001;
      // Both tests must pass: rho 0.8 and p 0.03 under thresholds 0.7 and 0.05 give
      // "a:b:r=0.800:p=0.030".
      const bool r_ok = t.corr == 0 || rho >= t.corr;
      const bool p_ok = t.p == 0 || p <= t.p;
      if (!r_ok || !p_ok) return std::nullopt;
      return entry(a, b, "r=" + fixed3(rho) + ":p=" + fixed3(p));
    }
    case CorrType::unknown:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> pair_entry(CorrType type, std::string_view a, std::string_view b,
                                      std::span<const double> x, std::span<const double> y,
                                      const Thresholds& t) {
  const std::size_t n = std::min(x.size(), y.size());
  // Returns before the costlier preparation. The cut to n comes before prepare, so that the
  // prepared data describes the same n values on both sides.
  if (type == CorrType::unknown) return std::nullopt;
  return pair_entry(type, a, b, prepare(x.first(n)), prepare(y.first(n)), t);
}

}  // namespace tarvo::correlation
