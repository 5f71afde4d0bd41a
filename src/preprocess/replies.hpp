// Reply texts of the preprocessing endpoints.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::preprocess {

inline constexpr std::string_view kHandlerName = "preprocessproducetotopicstream";
inline constexpr std::string_view kBatchHandlerName = "preprocessbatch";

}  // namespace tarvo::preprocess
