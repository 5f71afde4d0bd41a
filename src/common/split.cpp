/*
 * Cuts a text into views, from which split makes owned strings, and works on the resulting lists:
 * repeats removed in order, fields joined again.
 */
#include "common/split.hpp"

#include <unordered_set>

namespace tarvo::common {

std::vector<std::string_view> split_views(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is a field even when empty: for "a," start is 2, the size of the text, where
      // substr is still valid and gives "".
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> fields;
  for (auto f : split_views(text, sep)) fields.emplace_back(f);
  return fields;
}

std::vector<std::string> without_repeats(std::vector<std::string> fields) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(fields.size());
  // The set takes a copy of f, so moving f into the result afterwards leaves the stored key
  // intact.
  for (auto& f : fields)
    if (seen.insert(f).second) out.push_back(std::move(f));
  return out;
}

std::string join(const std::vector<std::string>& fields, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += sep;
    out += fields[i];
  }
  return out;
}

}  // namespace tarvo::common
