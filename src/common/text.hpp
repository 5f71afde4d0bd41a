// Case and trimming of texts as bytes, the same under every locale.
//
// Case: only the ASCII letters change; every other byte, the bytes of UTF-8
// sequences included, stays as it is. Texts that must fold non-ASCII letters
// too do that with a Unicode library, under a name that says so.
//
// Trimming cuts one set of characters from both ends and returns a view into
// the argument, which must outlive it; a text made only of that set trims to
// "". Callers name the set their input is defined by:
//   trim_blanks           the blank ' ' only
//   trim_blanks_and_tabs  ' ' and '\t'
//   trim_white_space      ASCII white space: ' ', '\t', '\n', '\v', '\f', '\r'
// Anything else (a no-break space, U+3000) is never cut.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::common {

inline constexpr std::string_view kBlanks = " ";
inline constexpr std::string_view kBlanksAndTabs = " \t";
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal, or `s` begins or ends with the other text, when ASCII case is
// ignored.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept;
bool ascii_iends_with(std::string_view s, std::string_view suffix) noexcept;

constexpr bool is_white_space(char c) noexcept {
  return kWhiteSpace.find(c) != std::string_view::npos;
}

// Without the characters of `set` at the start, the end, or both.
std::string_view trim_left(std::string_view s, std::string_view set) noexcept;
std::string_view trim_right(std::string_view s, std::string_view set) noexcept;
std::string_view trim(std::string_view s, std::string_view set) noexcept;

inline std::string_view trim_blanks(std::string_view s) noexcept {
  return trim(s, kBlanks);
}
inline std::string_view trim_blanks_and_tabs(std::string_view s) noexcept {
  return trim(s, kBlanksAndTabs);
}
inline std::string_view trim_white_space(std::string_view s) noexcept {
  return trim(s, kWhiteSpace);
}

// A text whose first character is a double quote without that character and
// the last one (a lone quote gives ""); any other text as it is. Values kept
// with their quotes read back without them; the inside is not unescaped.
std::string strip_quotes(std::string_view text);

// The system's text for an errno value ("No such file or directory"), and
// the same with its first letter lower-cased, to stand after a colon inside
// a line ("open x: no such file or directory").
std::string errno_text(int err);
std::string lower_errno_text(int err);

}  // namespace tarvo::common
