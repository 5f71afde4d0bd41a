/*
 * Turns Value trees and plain strings into JSON text, appended to a std::string. write_value
 * recurses through the tree and append_escaped_with does the escaping for string values, object
 * keys and the stand-alone escape and quote functions alike. One flag, whole_value, runs through
 * these calls: true also escapes "<", ">", "&", U+2028 and U+2029, false leaves them as they are.
 * check_value repeats the walk without output, so a new refusal or a changed order in write_value
 * has to be made there as well.
 */
#include <array>
#include <charconv>
#include <cmath>

#include "common/number_text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/writable.hpp"

namespace tarvo::json {

namespace {

// 0: copy; 1: needs an escape or a UTF-8 check.
constexpr auto kSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  // Marks every byte of a multi-byte sequence, which takes it out of the plain copy loop and
  // through the UTF-8 check.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// The same for the minimal escaper: "<", ">" and "&" are copied.
constexpr auto kSpecialMinimal = [] {
  // Derived from the full table, so control characters, the quote, the backslash and the bytes
  // from 0x80 up stay special in both.
  std::array<unsigned char, 256> t = kSpecial;
  t['<'] = t['>'] = t['&'] = 0;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_with(std::string& out, std::string_view text, bool whole_value);

}  // namespace

// Adds no surrounding quotes. write_node in view.cpp escapes through this function too, so a
// change here alters its output along with that of `write`.
void append_escaped(std::string& out, std::string_view text) {
  append_escaped_with(out, text, true);
}

void append_escaped_text(std::string& out, std::string_view text) {
  append_escaped_with(out, text, false);
}

namespace {

void append_escaped_with(std::string& out, std::string_view text, bool whole_value) {
  const auto& special = whole_value ? kSpecial : kSpecialMinimal;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && !special[p[run]]) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      // A run that reaches the end must stop here, or p[i] below would read past the text.
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = common::utf8_sequence_length(p + i, n - i);
      if (len == 0) {
        // A length of 0 means no well-formed sequence starts here. One byte is replaced and
        // scanning resumes at the next, so two such bytes in a row give two replacements.
        out.append("\\ufffd");
        ++i;
      } else if (whole_value && len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 are legal in JSON strings, but older JavaScript treats them as line
        // ends inside a literal. The test for len == 3 comes before the reads of the second and
        // third bytes, keeping them in range.
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    // Each case above uses up exactly one byte; multi-byte sequences have moved i themselves and
    // continued.
    ++i;
  }
}

std::string escaped_with(std::string_view text, bool whole_value, bool quoted) {
  std::string out;
  // Room for the quotes and a few escapes. It is only a starting size, and the string grows when
  // more is needed.
  out.reserve(text.size() + 10);
  if (quoted) out.push_back('"');
  append_escaped_with(out, text, whole_value);
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace

std::string escape_text(std::string_view text) {
  return escaped_with(text, false, false);
}
std::string quote_text(std::string_view text) {
  return escaped_with(text, false, true);
}
std::string escape(std::string_view text) {
  return escaped_with(text, true, false);
}
std::string quote(std::string_view text) {
  return escaped_with(text, true, true);
}

namespace {

// The writer's refusals, shared with check_writable so both give one error.
Error not_finite_error(double d) {
  // The offset is 0 because a Value has no position in a text. Both signs of infinity share one
  // wording.
  return Error{
      std::string(std::isnan(d) ? "NaN" : "an infinity") + " cannot be written as a JSON number", 0,
      ErrorCode::not_writable};
}
Error too_deep_error() {
  return Error{"nesting deeper than " + std::to_string(kMaxDepth) + " levels", 0,
               ErrorCode::too_deep};
}
Error binary_error() {
  return Error{"binary values cannot be written as JSON", 0, ErrorCode::not_writable};
}

// Output is appended during the walk, so a refusal deep in the tree leaves the text written so far
// in `out`. `depth` counts the containers around v.
std::expected<void, Error> write_value(std::string& out, const Value& v, std::size_t depth,
                                       bool whole_value = true) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.append("null");
      return {};
    case Value::value_t::boolean:
      out.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return {};
    case Value::value_t::number_integer: {
      // Enough for any 64-bit integer: the longest, such as -9223372036854775808, takes 20
      // characters. to_chars adds no terminating zero, so r.ptr marks the end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_integer_t&>());
      out.append(buf, r.ptr);
      return {};
    }
    case Value::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_ref<const Value::number_unsigned_t&>());
      out.append(buf, r.ptr);
      return {};
    }
    case Value::value_t::number_float: {
      const double d = v.get_ref<const Value::number_float_t&>();
      // JSON has no spelling for NaN or infinity, so they are refused before any digits are
      // appended.
      if (!std::isfinite(d)) return std::unexpected(not_finite_error(d));
      common::append_shortest_number(out, d);
      return {};
    }
    case Value::value_t::string:
      out.push_back('"');
      append_escaped_with(out, v.get_ref<const Value::string_t&>(), whole_value);
      out.push_back('"');
      return {};
    case Value::value_t::array: {
      // Tested before the bracket is written and before the elements are visited, so an array at
      // the limit is refused even when empty.
      if (depth >= kMaxDepth) return std::unexpected(too_deep_error());
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_value(out, e, depth + 1, whole_value); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      if (depth >= kMaxDepth) return std::unexpected(too_deep_error());
      out.push_back('{');
      bool first = true;
      // Nothing is sorted here: members come out in the order in which object_t iterates.
      for (const auto& [key, e] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_escaped_with(out, key, whole_value);
        out.append("\":");
        if (auto r = write_value(out, e, depth + 1, whole_value); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case Value::value_t::binary:
      return std::unexpected(binary_error());
  }
  return {};
}

// write_value's refusals without the text, in the same order of visit.
std::expected<void, Error> check_value(const Value& v, std::size_t depth) {
  switch (v.type()) {
    case Value::value_t::number_float: {
      const double d = v.get_ref<const Value::number_float_t&>();
      if (!std::isfinite(d)) return std::unexpected(not_finite_error(d));
      return {};
    }
    case Value::value_t::array:
      // The limit is tested before the children, as in write_value, so an array that is too deep
      // and holds a NaN gives the depth error in both.
      if (depth >= kMaxDepth) return std::unexpected(too_deep_error());
      for (const auto& e : v.get_ref<const Value::array_t&>())
        if (auto r = check_value(e, depth + 1); !r) return r;
      return {};
    case Value::value_t::object:
      if (depth >= kMaxDepth) return std::unexpected(too_deep_error());
      for (const auto& [key, e] : v.get_ref<const Value::object_t&>())
        if (auto r = check_value(e, depth + 1); !r) return r;
      return {};
    case Value::value_t::binary:
      return std::unexpected(binary_error());
    default:
      return {};
  }
}

}  // namespace

// On failure `out` is not rolled back: for an array of 1 and NaN it has gained "[1," when the
// error returns.
std::expected<void, Error> append_written(std::string& out, const Value& v) {
  return write_value(out, v, 0);
}

std::expected<void, Error> check_writable(const Value& v) {
  return check_value(v, 0);
}

// Writes into a local string, so a failure hands back the error alone and the partial text is
// dropped.
std::expected<std::string, Error> write(const Value& v) {
  std::string out;
  if (auto r = write_value(out, v, 0); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Passes false for whole_value, which applies the minimal escaping to keys and string values at
// every level.
std::expected<std::string, Error> write_text(const Value& v) {
  std::string out;
  if (auto r = write_value(out, v, 0, false); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tarvo::json
