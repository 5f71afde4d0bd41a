// Reading a window or stream element: it must be a JSON object that writes
// back to valid JSON. Each refusal logs "<caller> Cannot parse JSON=",
// "<caller> Cannot parse training data: <reason>" or "<caller> Invalid JSON"
// (the last two shipped; the first when ship_not_object).
#pragma once

#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::rawrecords {

std::optional<json::Value> read_window(std::string_view caller, std::string_view text,
                                       bool ship_not_object);

}  // namespace tarvo::rawrecords
