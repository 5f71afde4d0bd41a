/*
 * Checks, repairs and produces UTF-8. One decoder judges the sequence at a given position, and
 * both the validity check and the repair walk a text with it, stepping by the length it returns. A
 * result of 0 ends the check at once, while the repair substitutes and goes on. Encoding a code
 * point is separate and only appends.
 */
#include "common/utf8.hpp"

namespace tarvo::common {

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) return (n >= 2 && cont(p[1])) ? 2 : 0;
  if (b0 < 0xF0) {
    // Tested before p[1] and p[2] are read, so a sequence cut off at the end of the text gives 0
    // without reading past it.
    if (n < 3) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return 0;  // overlong
    if (b0 == 0xED && (b1 < 0x80 || b1 > 0x9F)) return 0;  // surrogates
    if (!cont(b1) || !cont(p[2])) return 0;
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return 0;  // overlong
    // F4 8F BF BF is U+10FFFF; a second byte of 0x90 would already mean 0x110000.
    if (b0 == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return 0;  // above U+10FFFF
    if (!cont(b1) || !cont(p[2]) || !cont(p[3])) return 0;
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) {
      out.append(kReplacementCharacter);
      // Steps one byte, not a whole sequence, so a good byte after a broken lead survives: E2 82
      // 41 gives two replacement characters, then "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    out.append(kReplacementCharacter);
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tarvo::common
