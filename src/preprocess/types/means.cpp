// Harmonic and geometric means and the confidence intervals of the mean.
#include "algoutils/stats.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {
namespace {

// Packs mean, lower and upper bound, in that order, into one comma-separated text, so the record
// still carries a single value. Only the mean is compared with kNoResult; when it equals that
// marker there is no record.
std::optional<TypeValue> interval(const TypeArgs& t, double confidence) {
  const algoutils::MeanInterval ci = algoutils::MeanCI(t.lists.numbers, confidence);
  if (ci.mean == algoutils::kNoResult) return std::nullopt;
  return TypeValue{
      fixed(ci.mean, 5) + "," + fixed(ci.lower, 5) + "," + fixed(ci.upper, 5), {}, std::nullopt};
}

}  // namespace

std::optional<TypeValue> hm(const TypeArgs& t) {
  return value3(algoutils::HM(t.lists.numbers));
}
std::optional<TypeValue> gm(const TypeArgs& t) {
  return value3(algoutils::GM(t.lists.numbers));
}
// The confidence level is passed as a fraction, not a percentage.
std::optional<TypeValue> meanci95(const TypeArgs& t) {
  return interval(t, 0.95);
}
std::optional<TypeValue> meanci99(const TypeArgs& t) {
  return interval(t, 0.99);
}

}  // namespace tarvo::preprocess::types
