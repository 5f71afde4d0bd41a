// Reply texts of the preprocessing endpoints.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::preprocess {

inline constexpr std::string_view kHandlerName = "preprocessproducetotopicstream";

// An ERROR object for a refusal: {"ERROR":"<message>"}, the message escaped.
std::string refusal_reply(std::string_view message);

}  // namespace tarvo::preprocess
