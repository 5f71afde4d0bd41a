// Whether a value can be written by json::write, without writing it: a walk
// that refuses exactly what the writer refuses (NaN or infinity, nesting
// deeper than kMaxDepth, a binary value), with the writer's error for the
// first such value in writing order.
//
// A value the writer accepts always comes out as valid JSON (its canonical
// form; the fuzz target in tests/json/fuzz checks every normalised text), so
// readers that re-encode a document only to know that it re-encodes ask this
// instead of building the text and reading it again.
#pragma once

#include <expected>

#include "json/json.hpp"

namespace tarvo::json {

std::expected<void, Error> check_writable(const Value& v);

}  // namespace tarvo::json
