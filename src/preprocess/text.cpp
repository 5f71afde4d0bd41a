#include "preprocess/text.hpp"

#include <cctype>

#include "common/split.hpp"
#include "common/utf8.hpp"
#include "core/cleandata.hpp"
#include "json/json.hpp"

namespace tarvo::preprocess {

std::vector<std::string_view> split(std::string_view text, char sep) {
  return common::split_views(text, sep);
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
