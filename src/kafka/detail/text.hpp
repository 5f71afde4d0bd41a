// Small text helpers shared by the Kafka and streams code (not a public header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::kafka::detail {

std::string_view trim_space(std::string_view s);
std::string lower(std::string_view s);
bool contains(std::string_view s, std::string_view part);
bool istarts_with(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);

// A cap or limit setting: empty gives the default, a text that is not a
// number gives 0.
long long cap_value(std::string_view text, long long when_empty);

// The text as a JSON string, quotes included.
std::string json_quote(std::string_view s);

}  // namespace tarvo::kafka::detail
