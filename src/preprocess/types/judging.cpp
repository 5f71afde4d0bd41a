// Rows that judge a window: anomaly probability, quartile outliers,
// consistency of the value texts, spikes and repeated values.
#include <cmath>
#include <string>
#include <vector>

#include "algoutils/judging.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {
namespace {

// A number as an array item; a non-finite one is quoted, so the record stays
// one valid JSON object.
std::string number_item(double x, int decimals) {
  std::string text = fixed(x, decimals);
  return std::isfinite(x) ? text : "\"" + text + "\"";
}

// Items of a comma-separated listing of number texts.
std::vector<std::string> listing_items(const std::string& listing) {
  std::vector<std::string> items;
  std::size_t from = 0;
  while (from <= listing.size()) {
    const auto comma = listing.find(',', from);
    std::string item =
        listing.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const bool number =
        !item.empty() && (item[0] == '-' || (item[0] >= '0' && item[0] <= '9')) && item != "-Inf";
    items.push_back(number ? item : "\"" + item + "\"");
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return items;
}

std::optional<TypeValue> probability(double p, const std::vector<double>& numbers) {
  if (p == algoutils::kNoResult) return std::nullopt;
  TypeValue v{fixed(p, 3), {}, std::nullopt};
  if (p > 0) {
    AppendedArray data{"AnomalyData", {}};
    data.items.reserve(numbers.size());
    for (double x : numbers) data.items.push_back(number_item(x, 3));
    v.arrays.push_back(std::move(data));
  }
  return v;
}

AppendedArray extreme_items(const std::vector<double>& extreme) {
  AppendedArray data{"AnomalyData", {}};
  for (double x : extreme) data.items.push_back(number_item(x, 2));
  return data;
}

}  // namespace

// The detector and the quartiles read the list's shared sorted copy; with
// a range the outliers are judged among the kept values only, sorted apart.
std::optional<TypeValue> anomprob(const TypeArgs& t) {
  return probability(algoutils::anomprob_of_sorted(t.lists.sorted_numbers()), t.lists.numbers);
}

std::optional<TypeValue> anomprobx(const TypeArgs& t) {
  return probability(
      algoutils::anomprobx_of_sorted(t.lists.sorted_numbers(), t.params.a, t.params.b),
      t.lists.numbers);
}

std::optional<TypeValue> outliers(const TypeArgs& t) {
  const auto found =
      t.bounds.empty() ? algoutils::outliers_with_sorted(t.lists.numbers, t.lists.sorted_numbers())
                       : algoutils::Getoutliers(t.lists.numbers, t.bounds, t.topic);
  if (found.extreme.empty()) return TypeValue{"0", {}, std::nullopt};
  return TypeValue{"1", {extreme_items(found.extreme)}, std::nullopt};
}

std::optional<TypeValue> outliersx(const TypeArgs& t) {
  const auto found =
      t.bounds.empty()
          ? algoutils::outliersx_with_sorted(t.lists.numbers, t.lists.sorted_numbers(), t.params.a,
                                             t.params.b)
          : algoutils::Getoutliersx(t.lists.numbers, t.bounds, t.topic, t.params.a, t.params.b);
  if (found.extreme.empty()) return std::nullopt;
  double sum = 0;
  for (double x : found.extreme) sum += x;
  const double mean = sum / static_cast<double>(found.extreme.size());
  return TypeValue{fixed(mean, 3), {extreme_items(found.extreme)}, std::nullopt};
}

std::optional<TypeValue> consistency(const TypeArgs& t) {
  if (t.lists.value_texts.empty()) return std::nullopt;
  // The record carries the flag: 1 when texts and numbers do not mix.
  const auto result = algoutils::consistency_of(t.lists.value_texts);
  TypeValue v{std::to_string(result.flag), {}, std::nullopt};
  if (!result.pairs.empty()) {
    AppendedArray data{"AnomalyData", {}};
    for (const auto& text : result.pairs) data.items.push_back(string_item(text));
    v.arrays.push_back(std::move(data));
  }
  return v;
}

std::optional<TypeValue> spikedetect(const TypeArgs& t) {
  const auto spikes = algoutils::ZScore(t.lists.numbers);
  if (spikes.count == algoutils::kNoResult) return std::nullopt;
  TypeValue v{fixed(spikes.count, 2), {}, std::nullopt};
  if (spikes.count > 0) v.arrays.push_back({"AnomalyData", listing_items(spikes.listing)});
  return v;
}

std::optional<TypeValue> unique(const TypeArgs& t) {
  const auto [listing, found] = algoutils::Unique(t.lists.numbers);
  if (found.empty()) return TypeValue{"1", {}, std::nullopt};
  return TypeValue{"0", {{"AnomalyData", listing_items(listing)}}, std::nullopt};
}

}  // namespace tarvo::preprocess::types
