// Splitting a text at a separator character, and joining fields with one.
//
// Every separator splits, so n separators give n + 1 fields, empty ones
// included: "a,,b" gives "a", "", "b"; "" gives one empty field; "," gives two.
// Callers that drop empty fields or want a fixed count do that on the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::common {

std::vector<std::string> split(std::string_view text, char sep);
// The same fields as views into `text` (which must outlive them).
std::vector<std::string_view> split_views(std::string_view text, char sep);
// The fields without repeats, each where it was first seen.
std::vector<std::string> without_repeats(std::vector<std::string> fields);
// The fields with `sep` between each two (none for zero or one field): the
// inverse of split, so join(split(t, ','), ",") == t.
std::string join(const std::vector<std::string>& fields, std::string_view sep);

}  // namespace tarvo::common
