// Shape of the window: entropy, autocorrelation, trend, kurtosis, skewness.
#include "algoutils/stats.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {

std::optional<TypeValue> entropy(const TypeArgs& t) {
  std::vector<double> copy = t.lists.numbers;  // the helper normalises its input in place
  return value3(algoutils::Entropy(copy));
}
std::optional<TypeValue> autocorr(const TypeArgs& t) {
  return value3(algoutils::Autocorrelation(t.lists.numbers));
}
std::optional<TypeValue> trend(const TypeArgs& t) {
  return value3(algoutils::Linreg(t.lists.numbers));
}
std::optional<TypeValue> kurtosis(const TypeArgs& t) {
  return value2(algoutils::Kurtosis(t.lists.numbers));
}
std::optional<TypeValue> skewness(const TypeArgs& t) {
  return value2(algoutils::Skewness(t.lists.numbers));
}

}  // namespace tarvo::preprocess::types
