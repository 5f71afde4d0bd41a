// Repeated texts and distinct counts.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {

// The first occurrence of a text is not reported, each later one is: "a", "b", "a", "a" gives "0"
// with two items for "a". An empty list gives "1". The set holds views into value_texts, which
// must not change during the loop.
std::optional<TypeValue> uniquestr(const TypeArgs& t) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> repeats;
  for (const std::string& text : t.lists.value_texts) {
    if (!seen.insert(text).second) repeats.push_back(string_item(text));
  }
  TypeValue v{repeats.empty() ? "1" : "0", {}, std::nullopt};
  if (!repeats.empty()) v.arrays.push_back({"AnomalyData", std::move(repeats)});
  return v;
}

std::optional<TypeValue> uniquecount(const TypeArgs& t) {
  // Distinct by value: every NaN counts as one value, and 0 and -0 as one.
  std::unordered_set<std::uint64_t> seen;
  // NaNs can differ in their bits, so they are kept out of the bit set and add one at the end.
  bool any_nan = false;
  for (double x : t.lists.numbers) {
    if (std::isnan(x)) {
      any_nan = true;
      continue;
    }
    // 0 and -0 compare equal but differ in the sign bit, so both are stored as 0.0.
    const double v = x == 0 ? 0.0 : x;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    seen.insert(bits);
  }
  return TypeValue{std::to_string(seen.size() + (any_nan ? 1 : 0)), {}, std::nullopt};
}

std::optional<TypeValue> uniquestrcount(const TypeArgs& t) {
  const std::unordered_set<std::string_view> distinct(t.lists.value_texts.begin(),
                                                      t.lists.value_texts.end());
  return TypeValue{std::to_string(distinct.size()), {}, std::nullopt};
}

}  // namespace tarvo::preprocess::types
