// First-to-last differences over the time-ordered window.
#include "algoutils/stats.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {
namespace {

using algoutils::Difference;

// Common path of diff and diffmargin, which differ only in the helper called. Without times there
// is no order to take a first and last from, so no value is given.
std::optional<TypeValue> difference(const TypeArgs& t, bool margin) {
  if (t.lists.unix_times.empty()) return std::nullopt;
  // The copy matters: the lists belong to the caller, and sorting them directly would break their
  // pairing with the numbers.
  std::vector<double> times = t.lists.unix_times;  // sorted in place by the helper
  const Difference d = margin ? algoutils::FindDiffmargin(t.lists.numbers, times, t.bounds, t.topic)
                              : algoutils::FindDiff(t.lists.numbers, times, t.bounds, t.topic);
  TypeValue v{fixed(d.diff, 3), {}, std::nullopt};
  v.arrays.push_back({"DiffRawData", {fixed(d.last, 3), fixed(d.first, 3)}});
  return v;
}

}  // namespace

std::optional<TypeValue> diff(const TypeArgs& t) {
  return difference(t, false);
}
std::optional<TypeValue> diffmargin(const TypeArgs& t) {
  return difference(t, true);
}

}  // namespace tarvo::preprocess::types
