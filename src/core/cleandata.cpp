#include "core/cleandata.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"
#include "json/json.hpp"

namespace tarvo::core {
namespace {

bool printable(utf8proc_int32_t cp) {
  if (cp == 0x20) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Leftmost matches first, never overlapping; a text without any is left as
// it is (most texts hold no backslash at all).
void remove_all(std::string& s, std::string_view what) {
  std::size_t at = s.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(s, from, at - from);
    from = at + what.size();
    at = s.find(what, from);
  }
  out.append(s, from);
  s.swap(out);
}

}  // namespace

std::string cleanData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    unsigned char c = *p;
    if (c < 0x80) {  // ASCII fast path
      if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
    if (n <= 0) {
      append_utf8(out, 0xFFFD);  // one replacement character per bad byte
      ++p;
      --left;
      continue;
    }
    if (printable(cp)) out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  remove_all(out, "\\U");
  remove_all(out, "\\x");
  remove_all(out, "\\");
  return out;
}

std::string printable_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    // Printable ASCII (blank to tilde) is kept as it is: copy such runs
    // without decoding them one code point at a time. Every message a window
    // read shapes goes through here, and most are plain ASCII.
    utf8proc_ssize_t run = 0;
    while (run < left && p[run] >= 0x20 && p[run] < 0x7F) ++run;
    if (run > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run));
      p += run;
      left -= run;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (printable(cp)) append_utf8(out, cp);
    p += n;
    left -= n;
  }
  return out;
}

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
  const std::string cleaned = common::to_valid_utf8(cleanData(caller_text));
  json::append_escaped_text(out, cleaned);
}

std::string record_text(std::string_view caller_text) {
  std::string out;
  append_record_text(out, caller_text);
  return out;
}

std::string quoted_record_text(std::string_view caller_text) {
  std::string out = "\"";
  append_record_text(out, caller_text);
  out += '"';
  return out;
}

void append_text_member(std::string& out, std::string_view before, std::string_view key,
                        std::string_view caller_text) {
  out += before;
  out += '"';
  out += key;
  out += "\":\"";
  append_record_text(out, caller_text);
  out += '"';
}

}  // namespace tarvo::core
