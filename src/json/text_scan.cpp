/*
 * Walks JSON text by byte offset without building values: a scan starts at a position and reports
 * where it stopped, and that position is what links one step to the next. skip_value drives the
 * work: it picks a branch from the first byte, hands strings and object keys to skip_string and
 * numbers to scan_number, and calls itself for nested values. Failures come back as an Error whose
 * offset points into the same text. Bytes after the value are left for the caller to judge.
 */
#include "json/text_scan.hpp"

#include <cstdio>

namespace tarvo::json::detail {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The offset goes both into the message and into the Error itself, so "invalid number" at 3 reads
// "invalid number at offset 3".
std::unexpected<Error> error_at(std::string message, std::size_t at,
                                ErrorCode code = ErrorCode::syntax) {
  return std::unexpected(Error{std::move(message) + " at offset " + std::to_string(at), at, code});
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// When the grammar breaks, `end` is the offset of the byte that did not fit: "-x" stops at 1 and
// "1.e" at 2, both with complete false.
NumberScan scan_number(std::string_view t, std::size_t pos) noexcept {
  const std::size_t n = t.size();
  std::size_t i = pos;
  bool integer = true;
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return {i, false, integer};
  // A leading zero stands alone: "012" gives a complete "0" ending at 1, and the caller then meets
  // the "1" as an unexpected byte.
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return {i, false, integer};
  }
  if (i < n && t[i] == '.') {
    integer = false;
    ++i;
    if (i >= n || !is_digit(t[i])) return {i, false, integer};
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return {i, false, integer};
    while (i < n && is_digit(t[i])) ++i;
  }
  return {i, true, integer};
}

std::string describe_byte(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "end of input";
  // Unsigned, so that a byte such as 0xC3 prints as two hex digits and not as a sign-extended int.
  const unsigned char c = static_cast<unsigned char>(text[at]);
  char buf[24];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "character '%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

std::size_t skip_ws(std::string_view t, std::size_t pos) noexcept {
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\n' || t[pos] == '\r' || t[pos] == '\t'))
    ++pos;
  return pos;
}

// The byte at pos is stepped over without a look, so callers must have seen the opening quote
// there.
std::expected<std::size_t, Error> skip_string(std::string_view t, std::size_t pos) {
  const std::size_t start = pos;
  ++pos;
  const std::size_t n = t.size();
  while (pos < n) {
    const unsigned char c = static_cast<unsigned char>(t[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20)
      return error_at("control character " + describe_byte(t, pos) + " inside a string", pos);
    if (c == '\\') {
      // A backslash as the last byte leaves the loop and is reported as an unterminated string.
      if (pos + 1 >= n) break;
      const char e = t[pos + 1];
      if (e == 'u') {
        if (pos + 6 > n || !is_hex(t[pos + 2]) || !is_hex(t[pos + 3]) || !is_hex(t[pos + 4]) ||
            !is_hex(t[pos + 5])) {
          return error_at("invalid \\u escape in a string", pos + 1);
        }
        pos += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return error_at("invalid escape " + describe_byte(t, pos + 1) + " in a string", pos + 1);
      }
      // Both bytes are skipped together, so that an escaped quote does not end the string.
      pos += 2;
      continue;
    }
    ++pos;
  }
  return error_at("unterminated string", start);
}

// Leading white space is not skipped here. `depth` counts the containers already open around this
// value.
std::expected<std::size_t, Error> skip_value(std::string_view t, std::size_t pos,
                                             std::size_t depth) {
  const std::size_t n = t.size();
  if (pos >= n) return error_at("unexpected end of JSON input", pos);
  const char c = t[pos];
  switch (c) {
    case '"':
      return skip_string(t, pos);
    case '{':
    case '[': {
      // Tested before recursing, which bounds the stack: kMaxDepth nested containers pass and one
      // more is refused.
      if (depth >= kMaxDepth) {
        return error_at("nesting deeper than " + std::to_string(kMaxDepth) + " levels", pos,
                        ErrorCode::too_deep);
      }
      const char close = c == '{' ? '}' : ']';
      pos = skip_ws(t, pos + 1);
      // Only a container with nothing in it may close here. After a comma the loop demands another
      // key or value, so "[1,]" fails at the bracket.
      if (pos < n && t[pos] == close) return pos + 1;
      for (;;) {
        pos = skip_ws(t, pos);
        if (c == '{') {
          if (pos >= n) return error_at("unexpected end of JSON input", pos);
          if (t[pos] != '"') {
            return error_at("unexpected " + describe_byte(t, pos) +
                                " looking for the beginning of an object key",
                            pos);
          }
          auto k = skip_string(t, pos);
          if (!k) return k;
          pos = skip_ws(t, *k);
          if (pos >= n) return error_at("unexpected end of JSON input", pos);
          if (t[pos] != ':')
            return error_at("unexpected " + describe_byte(t, pos) + " after an object key", pos);
          pos = skip_ws(t, pos + 1);
        }
        auto v = skip_value(t, pos, depth + 1);
        if (!v) return v;
        pos = skip_ws(t, *v);
        if (pos >= n) return error_at("unexpected end of JSON input", pos);
        if (t[pos] == close) return pos + 1;
        if (t[pos] != ',') {
          return error_at("unexpected " + describe_byte(t, pos) +
                              (c == '{' ? " after an object member" : " after an array element"),
                          pos);
        }
        ++pos;
      }
    }
    case 't':
      // substr shortens itself at the end of the text, so a cut-off "tru" simply compares unequal.
      if (t.substr(pos, 4) == "true") return pos + 4;
      break;
    case 'f':
      if (t.substr(pos, 5) == "false") return pos + 5;
      break;
    case 'n':
      if (t.substr(pos, 4) == "null") return pos + 4;
      break;
    default:
      if (c == '-' || is_digit(c)) {
        const auto s = scan_number(t, pos);
        // Points at the byte that broke the number, not at its start: "1.x" from 0 reports offset
        // 2.
        if (!s.complete) return error_at("invalid number", s.end);
        return s.end;
      }
  }
  return error_at("unexpected " + describe_byte(t, pos) + " looking for the beginning of a value",
                  pos);
}

}  // namespace tarvo::json::detail
