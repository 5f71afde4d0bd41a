/*
 * Parses a condition text into range bounds in one pass without state: pieces are split on ':',
 * then '=', then ',', and a piece that fails a count check is dropped while the rest still count.
 */
#include "preprocess/conditions.hpp"

#include "common/split.hpp"
#include "common/text.hpp"

namespace tarvo::preprocess {

algoutils::RangeMap formatforpreprocessing(std::string_view condition, std::int64_t) {
  algoutils::RangeMap bounds;
  for (std::string_view piece : common::split_views(common::trim_white_space(condition), ':')) {
    const std::vector<std::string_view> parts = common::split_views(piece, '=');
    if (parts.size() != 2) continue;
    const std::string name = common::ascii_lower(parts[0]);
    // Lower-cased before the open-end tests, so "Temp=-N,50" stores "-99999" and "50".
    const std::string range = common::ascii_lower(parts[1]);
    const std::vector<std::string_view> ends = common::split_views(range, ',');
    if (ends.size() != 2) continue;
    const bool low_open = ends[0] == "-n";
    const bool high_open = ends[1] == "n";
    if (low_open && high_open) continue;
    bounds[algoutils::range_low_key(name)] = low_open ? "-99999" : std::string(ends[0]);
    bounds[algoutils::range_high_key(name)] = high_open ? "99999" : std::string(ends[1]);
  }
  return bounds;
}

}  // namespace tarvo::preprocess
