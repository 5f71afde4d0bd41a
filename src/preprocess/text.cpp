#include "preprocess/text.hpp"

#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"
#include "core/cleandata.hpp"
#include "json/json.hpp"

namespace tarvo::preprocess {

namespace {

// Printable ASCII without a quote or backslash: what the cleaner keeps as it
// is, which is valid UTF-8 and which the escaper copies. Most texts of a
// record (topics, labels, times, identifiers) are such texts, and every
// record of a window repeats them.
bool unchanged_by_cleaning(std::string_view text) {
  // Eight bytes at a time (the long identifiers of custom-JSON records pass
  // here for every record): a word passes when no byte has its high bit, is
  // below 0x20, or equals 0x7f, '"' or '\\'. Each test below is exact for
  // "some byte of the word", which is all that is asked.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & kHigh) != 0 || ((w - kOnes * 0x20) & ~w & kHigh) != 0 ||
        has_zero(w ^ (kOnes * 0x7f)) || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\')))
      return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_record_text(std::string& out, std::string_view caller_text) {
  if (unchanged_by_cleaning(caller_text)) {
    out += caller_text;
    return;
  }
  // cleanData repairs ill-formed UTF-8 and drops controls and backslashes;
  // the escaper still covers both, so the record stays one JSON object
  // whatever the cleaner keeps.
  const std::string cleaned = common::to_valid_utf8(core::cleanData(caller_text));
  json::append_escaped_text(out, cleaned);
}

std::string record_text(std::string_view caller_text) {
  std::string out;
  append_record_text(out, caller_text);
  return out;
}

}  // namespace tarvo::preprocess
