// UTF-8 helpers shared by every text-handling module.
//
// Contract:
// - `utf8_sequence_length(p, n)` is the length (1..4) of the well-formed UTF-8
//   sequence starting at p (n bytes available), or 0 when the bytes there are
//   not well formed (stray continuation byte, overlong form, encoded surrogate,
//   code point above U+10FFFF, truncated sequence).
// - Ill-formed input is repaired one byte at a time: every byte that does not
//   start a well-formed sequence becomes U+FFFD. The same rule is used by the
//   JSON layer, so a text repaired here and a text repaired while reading JSON
//   agree byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::common {

// The UTF-8 bytes of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) noexcept;

// True when every byte of text belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// text with every ill-formed byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of code point cp to out. Surrogates and values
// above U+10FFFF are appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarvo::common
