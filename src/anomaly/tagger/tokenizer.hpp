// Penn-style English tokenizer.
//
// Blanks, other Unicode spaces and control characters separate chunks; each
// chunk is then split: opening brackets and quotes in front and closing
// brackets, quotes and punctuation behind come off as tokens of their own;
// "..." (and U+2026) is one token; a final "." stays on an abbreviation
// ("U.S.", "Corp.", "J."); e-mail addresses and URLs stay whole; numbers keep
// their "," and "."; brackets, "--", ";", "!", "?" and commas not between
// digits split a chunk inside; "n't" and the clitics 's 're 'll 've 'm 'd come
// off a word (also written with U+2019).
//
// The text must be valid UTF-8. Time is linear in its length.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::anomaly::detail {

// Whether the caller's lexicon holds a word as written: it keeps the final "."
// of abbreviations such as "Corp." and the leading "'" of words such as "'em".
using KnownWord = std::function<bool(std::string_view)>;

std::vector<std::string> tokenize(std::string_view text, const KnownWord& known = {});

}  // namespace tarvo::anomaly::detail
