// Ordering, encoding and distance helpers shared by training, correlation,
// clustering and the custom conditions. Free functions without state.
//
// Contract (each function states its effect on its inputs):
// - `Dohotencode` sorts its list ascending (byte order) and maps each distinct
//   text to 1, 2, 3, ... in that order; the empty text, which sorts first, gets 0.
// - `Geodiff`: great-circle distance in kilometres (spherical law of cosines,
//   the cosine clamped to [-1, 1] so rounding never gives NaN), or -999 when a
//   list has fewer than two values or the cosine is NaN. Repeated values inside
//   a list are kept: a point whose latitude equals its longitude is a point.
//   The unit is not consulted.
// - `BinarySearch`: 1 when the list holds exactly the text, else 0 (unsorted
//   lists are fine).
// - `Dolog`: natural logarithms in order, non-finite results left out.
// - `SortMap`: keys by |value| largest first (thetype 1) or by value smallest
//   first; equal values in key order.
// - `SortMapStringInt`: the lists grouped by their element at pos read as a
//   whole number (0 when it does not read; entries without that element are
//   left out), groups largest first, key order inside a group.
// - `SortMapString`: by key ascending, each list followed by its key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::algoutils {

std::map<std::string, int> Dohotencode(std::vector<std::string>& dohot);

double Geodiff(const std::vector<double>& latlong1, const std::vector<double>& latlong2,
               std::string_view unit);

int BinarySearch(const std::vector<std::string>& inspection, std::string_view searchfor);

std::vector<double> Dolog(const std::vector<double>& a);

std::vector<std::string> SortMap(const std::map<std::string, double>& counts, int thetype);

std::vector<std::vector<std::string>> SortMapStringInt(
    const std::map<std::string, std::vector<std::string>>& counts, int pos);

std::vector<std::vector<std::string>> SortMapString(
    const std::map<std::string, std::vector<std::string>>& counts, int thetype);

}  // namespace tarvo::algoutils
