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
  return TypeValue{fixed(Median(t.lists.numbers, t.bounds, t.topic), 3), {}, std::nullopt};
}

std::optional<TypeValue> trimean(const TypeArgs& t) {
  return value3(Trimean(t.lists.numbers));
}
std::optional<TypeValue> midhinge(const TypeArgs& t) {
  return value3(Midhinge(t.lists.numbers));
}
std::optional<TypeValue> mad(const TypeArgs& t) {
  return value3(Mad(t.lists.numbers));
}
std::optional<TypeValue> iqr(const TypeArgs& t) {
  return value3(IQR(t.lists.numbers));
}
std::optional<TypeValue> cv(const TypeArgs& t) {
  return value3(CV(t.lists.numbers));
}

}  // namespace tarvo::preprocess::types
