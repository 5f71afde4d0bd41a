// Extremes, sums, counts and the varied flag.
#include <cstdio>

#include "algoutils/stats.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {

using namespace tarvo::algoutils;

// Turns the helpers' kNoResult marker into "no value" before formatting, so the marker is not
// written as a number; 2.5 becomes "2.500".
std::optional<TypeValue> value3(double x) {
  if (x == kNoResult) return std::nullopt;
  return TypeValue{fixed(x, 3), {}, std::nullopt};
}

std::optional<TypeValue> value2(double x) {
  if (x == kNoResult) return std::nullopt;
  return TypeValue{fixed(x, 2), {}, std::nullopt};
}

// The range in t.bounds is passed on to the helper, as in the next four functions; value3 then
// decides whether there is a value.
std::optional<TypeValue> max(const TypeArgs& t) {
  return value3(FindMax(t.lists.numbers, t.bounds, t.topic));
}
std::optional<TypeValue> min(const TypeArgs& t) {
  return value3(FindMin(t.lists.numbers, t.bounds, t.topic));
}
std::optional<TypeValue> sum(const TypeArgs& t) {
  return value3(FindSum(t.lists.numbers, t.bounds, t.topic));
}
std::optional<TypeValue> avg(const TypeArgs& t) {
  return value3(FindAvg(t.lists.numbers, t.bounds, t.topic));
}
std::optional<TypeValue> count(const TypeArgs& t) {
  return value3(FindCount(t.lists.numbers, t.bounds, t.topic));
}
// Counts texts without looking at the range, and an empty list gives "0.000" rather than no value.
std::optional<TypeValue> countstr(const TypeArgs& t) {
  return TypeValue{fixed(static_cast<double>(t.lists.value_texts.size()), 3), {}, std::nullopt};
}

// Comparing neighbours is enough, since a list with two different values must change somewhere: 5,
// 5, 7 gives "1". Empty and one-item lists give "0".
std::optional<TypeValue> varied(const TypeArgs& t) {
  const auto& n = t.lists.numbers;
  bool differs = false;
  for (std::size_t i = 1; i < n.size() && !differs; ++i) differs = n[i] != n[i - 1];
  return TypeValue{differs ? "1" : "0", {}, std::nullopt};
}

}  // namespace tarvo::preprocess::types
