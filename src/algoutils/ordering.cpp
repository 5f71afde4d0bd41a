/*
 * Turns lists and maps into ordered lists, integer codes or logarithms, and measures the distance
 * between two points. The public functions are independent of each other and keep no state; only
 * Dohotencode changes its argument. The map sorts rely on std::map walking its keys in ascending
 * order and on stable sorting, which together leave ties in key order.
 */
#include "algoutils/ordering.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace tarvo::algoutils {

std::map<std::string, int> Dohotencode(std::vector<std::string>& dohot) {
  std::sort(dohot.begin(), dohot.end());
  std::map<std::string, int> codes;
  int code = 0;
  const std::string* previous = nullptr;
  for (const auto& text : dohot) {
    // Sorting puts equal texts side by side, so comparing with the previous one finds each new
    // text. A leading empty text does not advance the code: "b", "", "a", "b" gives "" 0, "a" 1,
    // "b" 2.
    const bool differs = previous ? text != *previous : !text.empty();
    if (differs) ++code;
    codes[text] = code;
    previous = &text;
  }
  return codes;
}

double Geodiff(const std::vector<double>& latlong1, const std::vector<double>& latlong2,
               std::string_view /*unit*/) {
  if (latlong1.size() < 2 || latlong2.size() < 2) return -999;
  constexpr double kPi = 3.141592653589793;
  const double lat1 = latlong1[0] * kPi / 180;
  const double lng1 = latlong1[1] * kPi / 180;
  const double lat2 = latlong2[0] * kPi / 180;
  const double lng2 = latlong2[1] * kPi / 180;
  double x =
      std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(lng1 - lng2);
  // The clamp would let NaN through, so it has to be caught first.
  if (std::isnan(x)) return -999;
  // Rounding can push the cosine of coinciding points just above 1, where acos gives NaN.
  x = std::clamp(x, -1.0, 1.0);
  const double degrees = std::acos(x) * 180 / kPi;
  // One degree of arc comes to about 111.19 km.
  return degrees * 60 * 1.1515 * 1.609344;
}

int BinarySearch(const std::vector<std::string>& inspection, std::string_view searchfor) {
  return std::find(inspection.begin(), inspection.end(), searchfor) != inspection.end() ? 1 : 0;
}

std::vector<double> Dolog(const std::vector<double>& a) {
  std::vector<double> out;
  out.reserve(a.size());
  for (double x : a) {
    const double l = std::log(x);
    // Zero and negative inputs drop out, so positions in the result need not match those in the
    // input.
    if (std::isfinite(l)) out.push_back(l);
  }
  return out;
}

std::vector<std::string> SortMap(const std::map<std::string, double>& counts, int thetype) {
  std::vector<std::pair<std::string, double>> entries(counts.begin(), counts.end());
  if (thetype == 1) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      // Only the size counts: -5 comes before 3.
      return std::abs(a.second) > std::abs(b.second);
    });
  } else {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
  }
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (auto& e : entries) keys.push_back(std::move(e.first));
  return keys;
}

namespace {
std::int64_t whole_or_zero(std::string_view text) {
  std::int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be consumed: "12a", "+5" and numbers too large for 64 bits all give 0,
  // while "-5" reads as -5.
  return ec == std::errc() && p == end ? v : 0;
}
}  // namespace

std::vector<std::vector<std::string>> SortMapStringInt(
    const std::map<std::string, std::vector<std::string>>& counts, int pos) {
  std::vector<std::pair<std::int64_t, const std::vector<std::string>*>> entries;
  for (const auto& [key, list] : counts) {
    if (pos < 0 || static_cast<std::size_t>(pos) >= list.size()) continue;
    // Pointers avoid copying lists while sorting; they stay valid because counts is not changed
    // during the call.
    entries.emplace_back(whole_or_zero(list[static_cast<std::size_t>(pos)]), &list);
  }
  // Lists that read as 0 land after positive ones but before negative ones.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::vector<std::string>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(*e.second);
  return out;
}

std::vector<std::vector<std::string>> SortMapString(
    const std::map<std::string, std::vector<std::string>>& counts, int /*thetype*/) {
  std::vector<std::vector<std::string>> out;
  out.reserve(counts.size());
  for (const auto& [key, list] : counts) {  // std::map walks keys in byte order
    out.push_back(list);
    // The key goes onto the copy, so each result is one element longer than its source list.
    out.back().push_back(key);
  }
  return out;
}

}  // namespace tarvo::algoutils
