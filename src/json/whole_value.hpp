// Whole numbers held in JSON values, for keys that are compared, sorted or
// written back exactly (Unix nanosecond times, ids).
#pragma once

#include <cstdint>
#include <optional>

#include "json/json.hpp"
#include "json/view.hpp"

namespace tarvo::json {

// A value read as a whole 64-bit number, for keys that are compared, sorted
// or written back exactly (Unix nanosecond times, ids): an integer as it was
// read (an unsigned one only up to 2^63 - 1), a text of digits with every
// digit, another finite number or numeric text truncated toward zero when it
// lies within 64 bits. Anything else (texts that are no number, NaN,
// infinities, booleans, null, containers) gives nothing.
std::optional<std::int64_t> whole_value(const Value& v);
// The same for a node of a viewed text.
std::optional<std::int64_t> whole_value(const Node& v);

}  // namespace tarvo::json
