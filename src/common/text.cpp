/*
 * Builds whole-text operations from the header's single-character case functions and from searches
 * for the first or last character outside a set. The prefix and suffix tests cut a slice of
 * matching length and leave the comparison to ascii_iequals.
 */
#include "common/text.hpp"

#include <cstring>

namespace tarvo::common {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test must come first: with a longer suffix the subtraction would wrap, and substr
  // would throw inside a noexcept function.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_left(std::string_view s, std::string_view set) noexcept {
  const auto b = s.find_first_not_of(set);
  // When nothing but set characters is found, starting at s.size() yields an empty view, whereas
  // substr(npos) would throw.
  return s.substr(b == std::string_view::npos ? s.size() : b);
}

std::string_view trim_right(std::string_view s, std::string_view set) noexcept {
  const auto e = s.find_last_not_of(set);
  // e is an index, so the length is one more: "ab " cut at blanks gives e = 1 and keeps two
  // characters.
  return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}

std::string_view trim(std::string_view s, std::string_view set) noexcept {
  return trim_right(trim_left(s, set), set);
}

std::string strip_quotes(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  if (text.size() == 1) return "";
  return std::string(text.substr(1, text.size() - 2));
}

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string lower_errno_text(int err) {
  std::string s = errno_text(err);
  if (!s.empty()) s[0] = ascii_lower(s[0]);
  return s;
}

}  // namespace tarvo::common
