/*
 * Accepts or refuses topic names by their bytes alone, and gives callers the refusal text and the
 * first bad name of a list.
 */
#include "kafka/topic_name.hpp"

namespace tarvo::kafka {

bool valid_topic_name(std::string_view name) {
  if (name.empty() || name.size() > 249 || name == "." || name == "..") return false;
  for (char c : name) {
    // Spelled-out ranges, since isalnum follows the locale and is undefined for negative char
    // values.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_topic_text(std::string_view name) {
  return "Invalid topic name: " + std::string(name);
}

std::optional<std::string> first_invalid_topic(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!n.empty() && !valid_topic_name(n)) return n;
  return std::nullopt;
}

}  // namespace tarvo::kafka
