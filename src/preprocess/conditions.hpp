// Range conditions: "name=low,high" pieces separated by ":".
//
// formatforpreprocessing turns a condition text into the bounds map that the
// range statistics read (algoutils::Parsemap): for each well-formed piece the
// keys "<name lower-cased>_low" and "<name lower-cased>_high". "-n" as the low
// bound and "n" as the high bound (any case) leave that side open ("-99999",
// "99999"); both open gives no bounds for the name. Pieces without exactly one
// "=" or whose range is not exactly two parts are skipped; a later piece for
// the same name replaces an earlier one. Bounds stay text.
#pragma once

#include <cstdint>
#include <string_view>

#include "algoutils/stats.hpp"

namespace tarvo::preprocess {

algoutils::RangeMap formatforpreprocessing(std::string_view condition, std::int64_t topicid);

}  // namespace tarvo::preprocess
