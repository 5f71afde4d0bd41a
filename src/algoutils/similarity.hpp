// Text similarity and the two-sample Kolmogorov-Smirnov test, shared by the
// correlation subsystem and the search-anomaly checks.
//
// Contract:
// - `levenshtein_distance` / `levenshtein_similarity` count Unicode code points
//   of UTF-8 texts (an ill-formed byte counts as one U+FFFD): "café" and "cafe"
//   are one substitution apart, similarity 1 - 1/4 = 0.75. Two empty texts have
//   similarity 1.
// - `Nlpcorr`: for each text of data1 (surrounding double quotes dropped), the
//   first unused text of data2 whose similarity exceeds 0.95; such a text is
//   stored with blanks turned into "-" and its similarity. Texts of data1 are
//   remembered as used (after the blank change) and skipped in data2.
// - `KSTest` sorts both lists ascending in place, leaves NaN out and returns
//   the Kolmogorov tail probability Q(lambda), lambda = sqrt(p*q/(p+q)) * D.
//   Q uses the dual (theta-function) series below lambda 1.18 so that it
//   converges; lambda 0 gives 1, and a list without numbers gives 1 (callers
//   that must not accept that check their series first).
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

namespace tarvo::algoutils {

std::size_t levenshtein_distance(std::string_view a, std::string_view b);
double levenshtein_similarity(std::string_view a, std::string_view b);

// A text prepared once for many comparisons with the same results as the two
// functions above: texts of at most 64 code points are compared with a
// bit-parallel edit distance (one machine word per column), longer ones with
// the table.
class LevenshteinText {
 public:
  explicit LevenshteinText(std::string_view text);
  std::size_t size() const { return cps_.size(); }
  std::size_t distance(const LevenshteinText& other) const;
  double similarity(const LevenshteinText& other) const;
  // The similarity of this text and other when their distance is known.
  double similarity(const LevenshteinText& other, std::size_t distance) const;

 private:
  std::u32string cps_;
  std::uint64_t low_[256] = {};                           // match masks of code points < 256
  std::vector<std::pair<char32_t, std::uint64_t>> high_;  // the others, sorted
  std::uint64_t mask_of(char32_t c) const;
  friend class LevenshteinGroup;
};

// Up to kLanes prepared texts compared with one other text at once: the
// same distances as `LevenshteinText::distance` of each, with the texts of
// at most 64 code points run side by side in one vector of machine words
// (the widest the processor offers), the others one by one. The texts must
// outlive the group.
class LevenshteinGroup {
 public:
  static constexpr std::size_t kLanes = 8;
  explicit LevenshteinGroup(std::span<const LevenshteinText* const> texts);
  std::size_t size() const { return texts_.size(); }
  // out[k] = texts[k]->distance(other) for every k < size().
  void distances(const LevenshteinText& other, std::size_t* out) const;

 private:
  std::vector<const LevenshteinText*> texts_;
  // Match masks per code point below 256, kLanes words each; lanes that do
  // not run side by side hold 0.
  std::vector<std::uint64_t> low_;
  std::uint64_t last_[kLanes] = {};    // the top bit of each lane's text
  std::uint64_t length_[kLanes] = {};  // its length: the distance to ""
  bool vector_lane_[kLanes] = {};
  bool any_high_ = false;  // some lane text holds a code point of 256 or more
};

std::map<std::string, double> Nlpcorr(const std::vector<std::string>& data1,
                                      const std::vector<std::string>& data2);

// The Kolmogorov distribution's tail probability.
double kolmogorov_q(double lambda);

double KSTest(std::vector<double>& data1, std::vector<double>& data2);

// The same test over two lists already sorted ascending that hold no NaN and
// at least one value each (callers that keep sorted series skip the sorts).
double ks_sorted(std::span<const double> a, std::span<const double> b);

}  // namespace tarvo::algoutils
