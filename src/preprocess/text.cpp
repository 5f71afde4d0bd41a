#include "preprocess/text.hpp"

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
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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
