/*
 * Compares texts by edit distance over code points, and number lists by a two-sample
 * Kolmogorov-Smirnov test. code_points decodes the text; then either the plain table in distance
 * or a bit-parallel column loop gives the same count. LevenshteinText keeps one text's match
 * masks, and LevenshteinGroup regroups the masks of up to eight such texts so that group_columns
 * can step them together, which means the two column loops must stay in agreement. On the number
 * side KSTest sorts and drops NaN, ks_sorted finds the largest gap, and kolmogorov_q turns it into
 * a probability.
 */
#include "algoutils/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <numbers>

#include "common/utf8.hpp"

namespace tarvo::algoutils {
namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = common::utf8_sequence_length(p + i, text.size() - i);
    // Length 0 marks an ill-formed byte. Moving on by one byte ensures progress and lets decoding
    // resume at the next valid sequence.
    if (len == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t cp = 0;
    if (len == 1) {
      cp = p[i];
    } else {
      // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. For the bytes
      // C3 A9, C3 & 1F is 3, and (3 << 6) | 29 hex gives E9, the code point of "é".
      cp = p[i] & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::size_t distance(const std::u32string& a, const std::u32string& b) {
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(b.size() + 1);
  // Row 0 of the table: turning an empty text into the first j code points of b takes j
  // insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the value of the previous row here. It is saved before being
      // overwritten because the next column needs it as its diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string unquoted(const std::string& text) {
  if (text.empty() || text.front() != '"') return text;
  if (text.size() == 1) return {};
  return text.substr(1, text.size() - 2);
}

}  // namespace

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
  return distance(code_points(a), code_points(b));
}

// Bit i of a code point's mask is set where the text has it at position i: in "abca", "a" has mask
// 1001 in binary and "b" 0010. A text of more than 64 code points does not fit one word, so its
// masks stay empty and distance takes the table instead.
LevenshteinText::LevenshteinText(std::string_view text) : cps_(code_points(text)) {
  if (cps_.size() > 64) return;
  for (std::size_t i = 0; i < cps_.size(); ++i) {
    const char32_t c = cps_[i];
    if (c < 256) {
      low_[c] |= std::uint64_t{1} << i;
      continue;
    }
    // Inserting at the lower bound keeps high_ sorted and free of duplicates, which the binary
    // search in mask_of relies on.
    auto it = std::lower_bound(high_.begin(), high_.end(), c,
                               [](const auto& e, char32_t v) { return e.first < v; });
    if (it == high_.end() || it->first != c) it = high_.insert(it, {c, 0});
    it->second |= std::uint64_t{1} << i;
  }
}

std::uint64_t LevenshteinText::mask_of(char32_t c) const {
  if (c < 256) return low_[c];
  auto it = std::lower_bound(high_.begin(), high_.end(), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  return it != high_.end() && it->first == c ? it->second : 0;
}

// Only this text has to fit in 64 bits; the other may have any length, as it only sets the number
// of columns.
std::size_t LevenshteinText::distance(const LevenshteinText& other) const {
  const std::size_t m = cps_.size();
  if (m > 64) return algoutils::distance(cps_, other.cps_);
  if (m == 0) return other.cps_.size();
  // Column by column over the other text; vp/vn hold the vertical +1/-1
  // differences of this text's column of the table.
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  const std::uint64_t last = std::uint64_t{1} << (m - 1);
  // dist follows the bottom cell of the table, which is m before the first column. For "ab"
  // against "b" it starts at 2, the single column sets the last bit of hn, and the result is 1.
  std::size_t dist = m;
  for (const char32_t c : other.cps_) {
    const std::uint64_t x = mask_of(c) | vn;
    // The carry of the addition runs up through adjacent set bits of vp, which spreads a match
    // down the column without a loop over the rows.
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    if (hp & last) ++dist;
    if (hn & last) --dist;
    // The 1 shifted in stands for the table's top row, which grows by one with each column.
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return dist;
}

double LevenshteinText::similarity(const LevenshteinText& other) const {
  return similarity(other, distance(other));
}

// distance must belong to this same pair. It is at most the longer length, so the result lies
// between 0 and 1.
double LevenshteinText::similarity(const LevenshteinText& other, std::size_t distance) const {
  const std::size_t longer = std::max(cps_.size(), other.cps_.size());
  if (longer == 0) return 1.0;
  return 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
}

namespace {

using Lanes = std::uint64_t __attribute__((vector_size(LevenshteinGroup::kLanes * 8)));

// The column loop of LevenshteinText::distance with one lane per text. The
// masks of code point cps[i] are at masks + i * kLanes. Built for the widest
// vectors the processor has; the choice is made once, when the program loads.
// Under the thread sanitizer that choosing code would run before the
// sanitizer's runtime is up and end the program at load, so that build keeps
// the plain version only.
#if defined(__SANITIZE_THREAD__)
#define TARVO_WIDEST_VECTORS
#else
#define TARVO_WIDEST_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
// dist holds the text lengths on entry and the distances on return. A lane whose last word is 0
// passes neither test below, so its dist stays unchanged.
TARVO_WIDEST_VECTORS void group_columns(const std::uint64_t* masks, std::size_t columns,
                                        const std::uint64_t* last, std::uint64_t* dist) {
  Lanes vp, vn = {}, top, d;
  // memcpy is used because the plain word arrays need not have the alignment of the vector type.
  std::memcpy(&top, last, sizeof top);
  std::memcpy(&d, dist, sizeof d);
  vp = ~vn;
  for (std::size_t i = 0; i < columns; ++i) {
    Lanes pm;
    std::memcpy(&pm, masks + i * LevenshteinGroup::kLanes, sizeof pm);
    const Lanes x = pm | vn;
    const Lanes d0 = (((x & vp) + vp) ^ vp) | x;
    Lanes hp = vn | ~(d0 | vp);
    Lanes hn = d0 & vp;
    // A comparison gives all ones (-1) where true: subtracting adds one.
    d -= reinterpret_cast<Lanes>((hp & top) != 0);
    d += reinterpret_cast<Lanes>((hn & top) != 0);
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  std::memcpy(dist, &d, sizeof d);
}

}  // namespace

LevenshteinGroup::LevenshteinGroup(std::span<const LevenshteinText* const> texts)
    : texts_(texts.begin(), texts.begin() + std::min(texts.size(), kLanes)), low_(256 * kLanes, 0) {
  // Empty texts and those above 64 code points get no vector lane: an empty one has no last bit to
  // shift to, and a long one has no masks. distances sends both to LevenshteinText::distance.
  for (std::size_t k = 0; k < texts_.size(); ++k) {
    const LevenshteinText& t = *texts_[k];
    const std::size_t m = t.cps_.size();
    if (m == 0 || m > 64) continue;
    vector_lane_[k] = true;
    last_[k] = std::uint64_t{1} << (m - 1);
    length_[k] = m;
    // The words of one code point lie side by side across the lanes, so distances can copy a whole
    // row at once.
    for (std::size_t c = 0; c < 256; ++c) low_[c * kLanes + k] = t.low_[c];
    any_high_ = any_high_ || !t.high_.empty();
  }
}

void LevenshteinGroup::distances(const LevenshteinText& other, std::size_t* out) const {
  const std::size_t n = other.cps_.size();
  // The masks of the other text's code points, column by column.
  thread_local std::vector<std::uint64_t> masks;
  // Each thread reuses its own buffer between calls. Old contents do no harm, since the loop below
  // overwrites every row in use.
  masks.resize(n * kLanes);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = other.cps_[i];
    std::uint64_t* row = masks.data() + i * kLanes;
    if (c < 256) {
      std::memcpy(row, low_.data() + c * kLanes, kLanes * 8);
    } else {
      // Lanes without a text, or outside the vector run, get 0. When no lane text has a code point
      // of 256 or more, the lookups are skipped and the whole row is 0.
      for (std::size_t k = 0; k < kLanes; ++k)
        row[k] = k < texts_.size() && vector_lane_[k] && any_high_ ? texts_[k]->mask_of(c) : 0;
    }
  }
  std::uint64_t dist[kLanes];
  std::memcpy(dist, length_, sizeof dist);
  group_columns(masks.data(), n, last_, dist);
  for (std::size_t k = 0; k < texts_.size(); ++k)
    out[k] = vector_lane_[k] ? dist[k] : texts_[k]->distance(other);
}

double levenshtein_similarity(std::string_view a, std::string_view b) {
  const auto ca = code_points(a);
  const auto cb = code_points(b);
  const std::size_t longer = std::max(ca.size(), cb.size());
  if (longer == 0) return 1.0;
  return 1.0 - static_cast<double>(distance(ca, cb)) / static_cast<double>(longer);
}

std::map<std::string, double> Nlpcorr(const std::vector<std::string>& data1,
                                      const std::vector<std::string>& data2) {
  std::map<std::string, double> result;
  std::vector<std::string> used;
  for (const auto& original : data1) {
    std::string v = unquoted(original);
    double found = 0;
    bool hit = false;
    for (const auto& entry : data2) {
      if (std::find(used.begin(), used.end(), entry) != used.end()) continue;
      const double sim = levenshtein_similarity(v, unquoted(entry));
      // The first match above the limit is taken, not the best one. The limit is strict: one edit
      // in 20 code points gives 0.95 and fails, while one in 21 gives about 0.952 and passes.
      if (sim > 0.95) {
        found = sim;
        hit = true;
        break;
      }
    }
    if (hit) {
      std::replace(v.begin(), v.end(), ' ', '-');
      result[v] = found;
    }
    used.push_back(std::move(v));
  }
  return result;
}

double kolmogorov_q(double lambda) {
  // Written as a negation so that NaN also returns 1 here.
  if (!(lambda > 0)) return 1.0;
  constexpr double kPi = std::numbers::pi;
  if (lambda < 1.18) {
    // Q = 1 - sqrt(2 pi)/lambda * sum_{k>=1} exp(-(2k-1)^2 pi^2 / (8 lambda^2))
    const double y = std::exp(-kPi * kPi / (8 * lambda * lambda));
    double sum = 0;
    for (int k = 1; k <= 200; ++k) {
      // The exponents are the odd squares 1, 9, 25 and so on, so few terms are needed. For a tiny
      // lambda y underflows to 0, the sum stays 0 and the result is 1.
      const double term = std::pow(y, (2.0 * k - 1) * (2.0 * k - 1));
      sum += term;
      if (term < 1e-17 * sum) break;
    }
    return std::clamp(1.0 - std::sqrt(2 * kPi) / lambda * sum, 0.0, 1.0);
  }
  // Q = 2 sum_{k>=1} (-1)^(k-1) exp(-2 k^2 lambda^2)
  double sum = 0;
  for (int k = 1; k <= 200; ++k) {
    // From 1.18 up the terms shrink fast: at 1.18 the first is about 0.062 and the second about
    // 0.000015, giving Q of about 0.123.
    const double term = std::exp(-2.0 * k * k * lambda * lambda);
    sum += (k % 2 == 1) ? term : -term;
    if (term < 1e-17) break;
  }
  return std::clamp(2 * sum, 0.0, 1.0);
}

double KSTest(std::vector<double>& data1, std::vector<double>& data2) {
  // A total order keeps the sort well defined when NaN is present; NaN
  // values (sorted to the ends) are then skipped.
  auto less = [](double a, double b) { return std::strong_order(a, b) < 0; };
  // This order puts -0.0 before 0.0, but ks_sorted compares with ==, so the two still count as a
  // tie.
  std::sort(data1.begin(), data1.end(), less);
  std::sort(data2.begin(), data2.end(), less);
  std::vector<double> a, b;
  a.reserve(data1.size());
  b.reserve(data2.size());
  for (double x : data1)
    if (!std::isnan(x)) a.push_back(x);
  for (double x : data2)
    if (!std::isnan(x)) b.push_back(x);
  if (a.empty() || b.empty()) return 1.0;
  return ks_sorted(a, b);
}

double ks_sorted(std::span<const double> a, std::span<const double> b) {
  const double p = static_cast<double>(a.size());
  const double q = static_cast<double>(b.size());
  std::size_t i = 0, j = 0;
  double d = 0;
  while (i < a.size() && j < b.size()) {
    // Ties are consumed from both lists before the gap is measured, or equal values would show a
    // false gap. For {1, 2} and {2, 3} the gaps are 0.5 after 1 and 0.5 after 2. NaN equals
    // nothing, so it could stop both indexes from moving; hence the precondition.
    const double x = std::min(a[i], b[j]);
    while (i < a.size() && a[i] == x) ++i;
    while (j < b.size() && b[j] == x) ++j;
    d = std::max(d, std::abs(static_cast<double>(i) / p - static_cast<double>(j) / q));
  }
  // The loop may stop when one list ends: its share is then 1, and the other's can only rise
  // towards it.
  const double lambda = std::sqrt(p * q / (p + q)) * d;
  return kolmogorov_q(lambda);
}

}  // namespace tarvo::algoutils
