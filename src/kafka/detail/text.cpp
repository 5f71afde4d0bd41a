/*
 * Wraps substring search, number parsing with fallbacks, and JSON quoting.
 */
#include "kafka/detail/text.hpp"

#include <charconv>

#include "common/number_text.hpp"
#include "json/json.hpp"

namespace tarvo::kafka::detail {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

long long cap_value(std::string_view text, long long when_empty) {
  if (text.empty()) return when_empty;
  // Text that parse_whole gives no value for becomes 0, not when_empty; only empty text gets the
  // default.
  return common::parse_whole(text).value_or(0);
}

std::string json_quote(std::string_view s) {
  return tarvo::json::quote_text(s);
}

}  // namespace tarvo::kafka::detail
