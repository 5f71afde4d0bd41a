// cleanData: the text cleaner producers apply to message texts before they are
// sent or logged.
//
//  1. Every character that is not printable goes: kept are letters, marks,
//     numbers, punctuation, symbols and the ASCII blank; tabs, line ends, other
//     controls, format characters and every other space character are dropped.
//     Each byte that is not part of valid UTF-8 becomes U+FFFD, which stays.
//  2. Every "\U" pair, then every "\x" pair, then every remaining backslash is
//     removed (the characters after a removed pair, such as hex digits, stay).
//
// A finished JSON text is never passed through cleanData: clean the inserted
// value, then JSON-escape it.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::core {

std::string cleanData(std::string_view text);

// Drops what is not printable: control characters, line breaks, tabs and
// blanks other than the ASCII one. A byte that is not UTF-8 reads as U+FFFD,
// which is printable.
std::string printable_only(std::string_view text);

}  // namespace tarvo::core
