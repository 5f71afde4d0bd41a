// The compute functions of the statistic families, one file each; table.cpp
// registers them.
#pragma once

#include "preprocess/types/type.hpp"

namespace tarvo::preprocess::types {

// Shared number texts of the rows.
std::optional<TypeValue> value3(double x);  // "%.3f", none for -999
// For rows with two decimals; the same marker test as value3 applies.
std::optional<TypeValue> value2(double x);  // "%.2f", none for -999

// basic.cpp
std::optional<TypeValue> max(const TypeArgs&);
std::optional<TypeValue> min(const TypeArgs&);
std::optional<TypeValue> sum(const TypeArgs&);
std::optional<TypeValue> avg(const TypeArgs&);
std::optional<TypeValue> count(const TypeArgs&);
// Works on the value texts, not the numbers, so it also counts entries that are not numeric.
std::optional<TypeValue> countstr(const TypeArgs&);
// Always gives a value, "1" or "0", even for an empty list.
std::optional<TypeValue> varied(const TypeArgs&);
// difference.cpp
std::optional<TypeValue> diff(const TypeArgs&);
// Gives the same DiffRawData array as diff, last value before first.
std::optional<TypeValue> diffmargin(const TypeArgs&);
// spread.cpp
std::optional<TypeValue> variance(const TypeArgs&);
std::optional<TypeValue> median(const TypeArgs&);
std::optional<TypeValue> trimean(const TypeArgs&);
std::optional<TypeValue> midhinge(const TypeArgs&);
std::optional<TypeValue> mad(const TypeArgs&);
std::optional<TypeValue> iqr(const TypeArgs&);
std::optional<TypeValue> cv(const TypeArgs&);
// means.cpp
std::optional<TypeValue> hm(const TypeArgs&);
std::optional<TypeValue> gm(const TypeArgs&);
std::optional<TypeValue> meanci95(const TypeArgs&);
std::optional<TypeValue> meanci99(const TypeArgs&);
// shape.cpp
std::optional<TypeValue> entropy(const TypeArgs&);
std::optional<TypeValue> autocorr(const TypeArgs&);
std::optional<TypeValue> trend(const TypeArgs&);
std::optional<TypeValue> kurtosis(const TypeArgs&);
std::optional<TypeValue> skewness(const TypeArgs&);
// uniqueness.cpp
std::optional<TypeValue> uniquestr(const TypeArgs&);
std::optional<TypeValue> uniquecount(const TypeArgs&);
std::optional<TypeValue> uniquestrcount(const TypeArgs&);
// judging.cpp
std::optional<TypeValue> anomprob(const TypeArgs&);
// As anomprob, with the two parameters of the type passed to the detector. Both attach the
// window's numbers only when the probability is above zero.
std::optional<TypeValue> anomprobx(const TypeArgs&);
// A flag that is always present: "0" without outliers, "1" with them listed.
std::optional<TypeValue> outliers(const TypeArgs&);
// Unlike outliers, gives no value when nothing is extreme; otherwise the mean of the extremes, so
// 10 and 20 give "15.000".
std::optional<TypeValue> outliersx(const TypeArgs&);
std::optional<TypeValue> consistency(const TypeArgs&);
// The spike count with two decimals; the spikes are listed only when the count is above zero.
std::optional<TypeValue> spikedetect(const TypeArgs&);
// "1" means no value was reported as repeated; "0" comes with the listing.
std::optional<TypeValue> unique(const TypeArgs&);
// times.cpp
std::optional<TypeValue> timediff(const TypeArgs&);
std::optional<TypeValue> dataage(const TypeArgs&);
std::optional<TypeValue> avgtimediff(const TypeArgs&);

}  // namespace tarvo::preprocess::types
