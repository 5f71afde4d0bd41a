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

// A caller's text as it stands between the quotes of a hand-built JSON record:
// cleaned (cleanData), then escaped minimally (quote, backslash and control
// characters only), so ordinary texts such as "temp > 20" keep their bytes
// and no text can end the string early. Every record of a window repeats its
// topics, labels and times, so printable ASCII without a quote or backslash
// (which both steps leave alone) is copied without either.
void append_record_text(std::string& out, std::string_view caller_text);
std::string record_text(std::string_view caller_text);
// The same as a whole JSON string, its quotes included.
std::string quoted_record_text(std::string_view caller_text);
// The member "key":"<record text>" of a hand-built record, after the
// separator the record puts before it ("," or ", "; empty for the first).
void append_text_member(std::string& out, std::string_view before, std::string_view key,
                        std::string_view caller_text);

// Drops what is not printable: control characters, line breaks, tabs and
// blanks other than the ASCII one. A byte that is not UTF-8 reads as U+FFFD,
// which is printable.
std::string printable_only(std::string_view text);

}  // namespace tarvo::core
