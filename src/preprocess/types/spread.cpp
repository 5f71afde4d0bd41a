// Spread and location: variance, median, quartile statistics, deviation.
#include <cmath>

#include "algoutils/stats.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {

using namespace tarvo::algoutils;

std::optional<TypeValue> variance(const TypeArgs& t) {
  return value3(Variance(t.lists.numbers, t.bounds, t.topic));
}

std::optional<TypeValue> median(const TypeArgs& t) {
  // No value in range means no median: no record rather than a "NaN" one.
  if (FindCount(t.lists.numbers, t.bounds, t.topic) == 0) return std::nullopt;
  // Without a range every number counts: the list's shared sorted copy
  // serves (the order statistics below read it too).
  const double m = t.bounds.empty() ? median_of_sorted(t.lists.sorted_numbers())
                                    : Median(t.lists.numbers, t.bounds, t.topic);
  return TypeValue{fixed(m, 3), {}, std::nullopt};
}

std::optional<TypeValue> trimean(const TypeArgs& t) {
  return value3(trimean_of_sorted(t.lists.sorted_numbers()));
}
std::optional<TypeValue> midhinge(const TypeArgs& t) {
  return value3(midhinge_of_sorted(t.lists.sorted_numbers()));
}
std::optional<TypeValue> mad(const TypeArgs& t) {
  return value3(mad_of_sorted(t.lists.sorted_numbers()));
}
std::optional<TypeValue> iqr(const TypeArgs& t) {
  return value3(iqr_of_sorted(t.lists.sorted_numbers()));
}
std::optional<TypeValue> cv(const TypeArgs& t) {
  return value3(CV(t.lists.numbers));
}

}  // namespace tarvo::preprocess::types
