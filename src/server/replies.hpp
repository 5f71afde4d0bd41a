// Reply texts of the algorithm-server endpoints (/tarvozundaoptimize,
// /getzundaalgos). The failures of the algorithm servers themselves are the
// client's texts (outbound::zunda_error_text).
#pragma once

#include <string_view>

namespace tarvo::server {

inline constexpr std::string_view kMissingProducerId = "Missing producerid";
inline constexpr std::string_view kProduceToTopicAction = "produce to topic";

}  // namespace tarvo::server
