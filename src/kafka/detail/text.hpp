// Small text helpers shared by the Kafka and streams code (not a public header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::kafka::detail {

bool contains(std::string_view s, std::string_view part);

// A cap or limit setting: empty gives the default, a text that is not a
// number gives 0.
long long cap_value(std::string_view text, long long when_empty);

// The text as a JSON string, quotes included.
std::string json_quote(std::string_view s);

}  // namespace tarvo::kafka::detail
