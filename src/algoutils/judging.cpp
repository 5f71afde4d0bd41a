#include "algoutils/judging.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/number_text.hpp"

namespace tarvo::algoutils {
namespace {

constexpr double kSensitivity = 0.1;
constexpr std::size_t kReferenceWindow = 4;

// The order every sort of the statistics uses (NaN first), so that sorting
// stays well defined with NaN in the window.
using TotalLess = ValueOrder;

bool in_range(double c, std::string_view topic, const RangeMap& m) {
  return Parsemap(c, topic, m) != kOutOfRange;
}

// The k-th smallest value under the total order (v is reordered).
double order_statistic(std::vector<double>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), TotalLess{});
  return v[k];
}

// Median of the h sorted positions starting at `from`, found by selection.
double median_of_positions(std::vector<double>& v, std::size_t from, std::size_t h) {
  if (h % 2 == 1) return order_statistic(v, from + h / 2);
  return (order_statistic(v, from + h / 2 - 1) + order_statistic(v, from + h / 2)) / 2;
}

// The outliers of the kept values (in their order) beyond the quartiles.
Outliers outliers_beyond(std::span<const double> kept, double q1, double q3) {
  Outliers out;
  const double iqr = q3 - q1;
  for (double x : kept) {
    if (x < q1 - 3 * iqr || x > q3 + 3 * iqr) {
      out.extreme.push_back(x);
    } else if (x < q1 - 1.5 * iqr || x > q3 + 1.5 * iqr) {
      out.mild.push_back(x);
    }
  }
  sort_values(out.extreme);
  sort_values(out.mild);
  return out;
}

Outliers outliers_of(std::vector<double> kept) {
  if (kept.size() < 2) return {};
  // Quartiles: medians of the lower and upper halves of the sorted values (the
  // middle value in neither for an odd count). Selection finds them without
  // sorting the whole window; only the outliers themselves are sorted.
  const std::size_t half = kept.size() / 2;
  std::vector<double> scratch = kept;
  const double q1 = median_of_positions(scratch, 0, half);
  const double q3 = median_of_positions(scratch, kept.size() - half, half);
  return outliers_beyond(kept, q1, q3);
}

// The same from the kept values' sorted copy.
Outliers outliers_of_sorted(std::span<const double> kept, std::span<const double> sorted) {
  if (kept.size() < 2) return {};
  const Quartiles q = quartiles_of_sorted(sorted);
  return outliers_beyond(kept, q.q1, q.q3);
}

std::vector<double> kept_values(const std::vector<double>& Y, const RangeMap& m,
                                std::string_view topic) {
  if (m.empty()) return Y;
  std::vector<double> kept;
  kept.reserve(Y.size());
  for (double y : Y)
    if (in_range(y, topic, m)) kept.push_back(y);
  return kept;
}

double rank_share(const double* ref, std::size_t r, double a, bool below) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < r; ++i) count += below ? (ref[i] < a) : (ref[i] > a);
  return static_cast<double>(count) / static_cast<double>(r);
}

}  // namespace

namespace {

// The text of a value whose digits are found by one product: |x| * 10^d
// well below 2^53 and not within that product's rounding error of a tie
// (then its nearest whole number is that of the exact product, which is
// what printf rounds). Nothing for every other value.
std::optional<std::string> short_fixed_text(double x, int decimals) {
  static constexpr double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  static constexpr std::uint64_t kWhole[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (decimals < 0 || decimals > 6) return std::nullopt;
  const double scaled = std::fabs(x) * kScale[decimals];
  if (!(scaled < 1e15)) return std::nullopt;
  const double whole = std::floor(scaled);
  const double frac = scaled - whole;  // exact: scaled is below 2^53
  // The product is within half a unit in its last place of the exact one;
  // a unit there is at most scaled * 2^-52. Twice that is kept clear of .5.
  if (std::fabs(frac - 0.5) <= scaled * 4.5e-16 + 1e-300) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
  char buf[40];
  char* p = buf;
  if (std::signbit(x)) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, n / kWhole[decimals]).ptr;
  if (decimals > 0) {
    *p++ = '.';
    std::uint64_t rest = n % kWhole[decimals];
    for (int i = decimals - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    p += decimals;
  }
  return std::string(buf, p);
}

}  // namespace

std::string fixed_text(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // Statistics are written with a few decimals, one text per record: most
  // values need no general formatting.
  if (auto text = short_fixed_text(x, decimals)) return std::move(*text);
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  if (ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
  }
  return std::string(buf, p);
}

double anomaly_probability(std::span<const double> series) {
  if (series.empty()) return -999;
  if (series.size() == 1) return 0;
  const double a = series.back();
  const std::size_t r = std::min(kReferenceWindow, series.size() - 1);
  const double* ref = series.data() + (series.size() - 1 - r);
  if (!std::isfinite(a)) return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < r; ++i)
    if (!std::isfinite(ref[i])) return std::numeric_limits<double>::quiet_NaN();

  double mean = 0;
  for (std::size_t i = 0; i < r; ++i) mean += (ref[i] - mean) / static_cast<double>(i + 1);
  double sq = 0;
  for (std::size_t i = 0; i < r; ++i) sq += (ref[i] - mean) * (ref[i] - mean);
  const double sd = std::sqrt(sq / static_cast<double>(r));

  // diff: the last step against the steps inside the reference window.
  const double step = std::abs(a - ref[r - 1]);
  double diff = 0;
  if (r < 2) {
    diff = step > 0 ? 1 : 0;
  } else {
    std::size_t smaller = 0;
    for (std::size_t i = 1; i < r; ++i) smaller += std::abs(ref[i] - ref[i - 1]) < step;
    diff = static_cast<double>(smaller) / static_cast<double>(r - 1);
  }
  const double highrank = rank_share(ref, r, a, true);
  const double lowrank = rank_share(ref, r, a, false);
  double cdf = 0;
  if (sd == 0) {
    cdf = a == mean ? 0 : 1;
  } else {
    cdf = std::erf(std::abs(a - mean) / (sd * std::sqrt(2.0)));
  }
  double magnitude = 0;
  if (mean == 0) {
    magnitude = a == 0 ? 0 : 1;
  } else {
    const double s = std::abs(a - mean) / std::abs(mean);
    magnitude = std::isinf(s) ? 1 : s / (s + kSensitivity);
  }
  return (diff + highrank + cdf + lowrank + magnitude) / 5;
}

double anomprob_of_sorted(std::span<const double> sorted) {
  // The detector reads only the last value and the reference window before
  // it, so each pass is given just those, in the order the pass sees them.
  const std::size_t k = std::min<std::size_t>(sorted.size(), kReferenceWindow + 1);
  const double up = anomaly_probability(sorted.last(k));
  if (up == -999 || !std::isfinite(up)) return -999;
  // Descending is the ascending order reversed (NaN, sorted first, now judged
  // last: either way a non-finite value at one end gives no result).
  std::array<double, kReferenceWindow + 1> descending{};
  std::reverse_copy(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k),
                    descending.begin());
  const double down = anomaly_probability(std::span<const double>(descending.data(), k));
  if (down == -999 || !std::isfinite(down)) return -999;
  return up > down ? up : down;
}

double Anomprob(std::vector<double>& Y, const RangeMap& /*m*/, std::string_view /*topic*/) {
  sort_values(Y);
  const double up = anomaly_probability(Y);
  if (up == -999 || !std::isfinite(up)) return -999;
  std::reverse(Y.begin(), Y.end());
  const double down = anomaly_probability(Y);
  if (down == -999 || !std::isfinite(down)) return -999;
  return up > down ? up : down;
}

bool repetition_fires_sorted(std::span<const double> sorted, int p1, int p2) {
  const auto n = static_cast<long long>(sorted.size());
  const bool applies = p2 == -1 ? n == p1 : (p1 <= p2 && n >= p1 && n <= p2);
  if (!applies || sorted.empty()) return false;
  std::size_t i = 0;
  while (i < sorted.size()) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    if (j - i <= 2) return false;  // NaN never equals itself: a run of 0
    i = j;
  }
  return true;
}

bool repetition_fires(const std::vector<double>& Y, int p1, int p2) {
  const auto n = static_cast<long long>(Y.size());
  const bool applies = p2 == -1 ? n == p1 : (p1 <= p2 && n >= p1 && n <= p2);
  if (!applies || Y.empty()) return false;
  return repetition_fires_sorted(sorted_values(Y), p1, p2);
}

double anomprobx_of_sorted(std::span<const double> sorted, int p1, int p2) {
  if (sorted.size() <= 5) return -999;
  if (repetition_fires_sorted(sorted, p1, p2)) return -999;
  return anomprob_of_sorted(sorted);
}

double Anomprobx(std::vector<double>& Y, int p1, int p2) {
  if (Y.size() <= 5) return -999;
  if (repetition_fires(Y, p1, p2)) return -999;
  return Anomprob(Y, {}, "");
}

Outliers Getoutliers(const std::vector<double>& Y, const RangeMap& m, std::string_view topic) {
  if (Y.size() < 2) return {};
  if (Y.size() == 2 && Y[0] == Y[1]) return {};
  return outliers_of(kept_values(Y, m, topic));
}

Outliers Getoutliersx(const std::vector<double>& Y, const RangeMap& m, std::string_view topic,
                      int p1, int p2) {
  if (Y.size() < 2) return {};
  if (repetition_fires(Y, p1, p2)) return {};
  return outliers_of(kept_values(Y, m, topic));
}

Outliers outliers_with_sorted(const std::vector<double>& Y, std::span<const double> sorted) {
  if (Y.size() < 2) return {};
  if (Y.size() == 2 && Y[0] == Y[1]) return {};
  return outliers_of_sorted(Y, sorted);
}

Outliers outliersx_with_sorted(const std::vector<double>& Y, std::span<const double> sorted, int p1,
                               int p2) {
  if (Y.size() < 2) return {};
  if (repetition_fires_sorted(sorted, p1, p2)) return {};
  return outliers_of_sorted(Y, sorted);
}

Spikes ZScore(const std::vector<double>& samples) {
  constexpr std::size_t kLag = 5;
  constexpr double kThreshold = 3.5;
  constexpr double kInfluence = 0.5;
  const std::size_t n = samples.size();
  if (n <= 10) return {"", -999};
  std::vector<double> f(n, 0.0), avg(n, 0.0), dev(n, 0.0);
  for (std::size_t i = 0; i < kLag; ++i) f[i] = samples[i];
  auto window = [&](const double* w, std::size_t i) {
    double mean = 0;
    for (std::size_t k = 0; k < kLag; ++k) mean += w[k];
    mean /= kLag;
    double sq = 0;
    for (std::size_t k = 0; k < kLag; ++k) sq += (w[k] - mean) * (w[k] - mean);
    avg[i] = mean;
    dev[i] = std::sqrt(sq / kLag);
  };
  window(samples.data(), kLag);
  std::string listing;
  listing.reserve((n - 6) * 8);
  int spikes = 0;
  for (std::size_t i = kLag + 1; i < n; ++i) {
    listing += fixed_text(samples[i], 3);
    listing += ',';
    if (std::abs(samples[i] - avg[i - 1]) > kThreshold * dev[i - 1]) {
      ++spikes;
      f[i] = kInfluence * samples[i] + (1 - kInfluence) * f[i - 1];
    } else {
      f[i] = samples[i];
    }
    window(f.data() + i - kLag, i);
  }
  if (spikes == 0) return {"", 0};
  listing.pop_back();
  return {std::move(listing), spikes};
}

std::string ConsistencyResult::listing() const {
  std::string out;
  for (const auto& text : pairs) {
    out += '"';
    out += text;
    out += "\",";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

ConsistencyResult consistency_of(const std::vector<std::string>& Y) {
  ConsistencyResult result;
  std::vector<char> numeric(Y.size());
  for (std::size_t i = 0; i < Y.size(); ++i) numeric[i] = common::parse_float64(Y[i]).has_value();
  for (std::size_t i = 0; i + 1 < Y.size(); ++i) {
    if (numeric[i] != numeric[i + 1]) {
      result.pairs.push_back(Y[i]);
      result.pairs.push_back(Y[i + 1]);
      result.flag = 0;
    }
  }
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < Y.size(); ++i) {
    if (!numeric[i]) continue;
    if (previous &&
        (previous->find('.') != std::string::npos) != (Y[i].find('.') != std::string::npos)) {
      result.pairs.push_back(*previous);
      result.pairs.push_back(Y[i]);
    }
    previous = &Y[i];
  }
  return result;
}

std::pair<int, std::string> Consistency(const std::vector<std::string>& Y) {
  auto r = consistency_of(Y);
  return {r.flag, r.listing()};
}

std::pair<std::string, std::string> Unique(const std::vector<double>& arr) {
  // Equality is ==: NaN never repeats, and -0 repeats 0 (both hash alike).
  std::unordered_set<double> seen;
  seen.reserve(arr.size());
  // Each repeated value is written once; its text is reused for its later
  // repeats (keyed by its bits, so -0 keeps its own text).
  std::unordered_map<std::uint64_t, std::string> texts;
  std::string listing;
  for (double x : arr) {
    if (!seen.insert(x).second) {
      auto [it, fresh] = texts.try_emplace(std::bit_cast<std::uint64_t>(x));
      if (fresh) it->second = fixed_text(x, 2);
      listing += it->second;
      listing += ',';
    }
  }
  if (listing.empty()) return {"", ""};
  listing.pop_back();
  return {std::move(listing), "found"};
}

std::pair<int, std::string> CountDistinctvalsInt(const std::vector<int>& Y) {
  int changes = 0;
  for (std::size_t i = 0; i + 1 < Y.size(); ++i) changes += Y[i] != Y[i + 1];
  if (changes == 0) return {0, ""};
  double ones = 0, zeros = 0;
  for (int y : Y) {
    ones += y == 1;
    zeros += y == 0;
  }
  const double n = static_cast<double>(Y.size());
  char buf[128];
  std::snprintf(buf, sizeof buf, "Percentage of 1's: %.2f, Percentage of 0's: %.2f, ", ones / n,
                zeros / n);
  return {changes, buf};
}

}  // namespace tarvo::algoutils
