// Strict and lenient JSON reading into the document model.
//
// One recursive-descent reader serves both; the lenient rules are switched on
// by a template flag so the strict path pays nothing for them. Recursion depth
// is bounded by kMaxDepth, so hostile nesting ends in an error value.
#include <charconv>
#include <cmath>

#include "common/number_text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/text_scan.hpp"

using tarvo::json::detail::describe_byte;
using tarvo::json::detail::scan_number;

namespace tarvo::json {

namespace {

// Walks the text once with pos_ as the single cursor. The read_ methods expect pos_ on the first
// byte of their value and leave it just past the value on success; on failure they return false
// with error_ filled, which run hands out. The lenient reader can also succeed with a discarded
// value, meaning a number run that could not be read, and the caller of read_value has to deal
// with it.
template <bool Lenient>
class Reader {
 public:
  Reader(std::string_view text, Numbers numbers) : text_(text), numbers_(numbers) {}

  std::expected<Value, Error> run() {
    skip_ws();
    if (pos_ >= text_.size()) return fail("unexpected end of JSON input");
    Value v;
    if (!read_value(v, 0)) return std::unexpected(std::move(error_));
    // Reached when a lenient text starts with a number run that does not read as a number: no
    // array or object encloses it in which it could be passed over.
    if (v.is_discarded()) return fail("no JSON value");
    // The lenient reader stops after the first value, so "1 x" reads as 1 there, while the strict
    // reader refuses the "x".
    if constexpr (!Lenient) {
      skip_ws();
      if (pos_ < text_.size())
        return fail_at("unexpected " + describe(pos_) + " after the JSON value");
    }
    return v;
  }

 private:
  std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::syntax) {
    return fail_at(std::move(message), code);
  }
  std::unexpected<Error> fail_at(std::string message, ErrorCode code = ErrorCode::syntax) {
    return std::unexpected(
        Error{std::move(message) + " at offset " + std::to_string(pos_), pos_, code});
  }
  // Returns false so that a read_ method can fail in one return statement. The offset is taken
  // from pos_ at this moment, so callers first move pos_ to the byte the message is about.
  bool set_error(std::string message, ErrorCode code = ErrorCode::syntax) {
    error_ = Error{std::move(message) + " at offset " + std::to_string(pos_), pos_, code};
    return false;
  }
  std::string describe(std::size_t at) const { return describe_byte(text_, at); }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Lenient: pass over white space and any run of commas and colons.
  void skip_separators() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ':') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Lenient: whether a value can be read at pos_ (a stray letter that does
  // not spell a literal cannot).
  bool value_starts_here() const {
    // Reads the byte unchecked; callers test for the end of the text first.
    const char c = text_[pos_];
    if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9')) return true;
    const std::string_view rest = text_.substr(pos_);
    return rest.starts_with("true") || rest.starts_with("false") || rest.starts_with("null");
  }

  // Chooses by the first byte alone, read unchecked, so pos_ must be inside the text. depth counts
  // the arrays and objects already open around this value.
  bool read_value(Value& out, std::size_t depth) {
    const char c = text_[pos_];
    switch (c) {
      case '{':
        return read_object(out, depth);
      case '[':
        return read_array(out, depth);
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't':
        return read_literal("true", out, Value(true));
      case 'f':
        return read_literal("false", out, Value(false));
      case 'n':
        return read_literal("null", out, Value(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return set_error("unexpected " + describe(pos_) + " looking for the beginning of a value");
    }
  }

  bool read_literal(std::string_view word, Value& out, Value v) {
    // substr stops at the end of the text, so a cut-off "tr" simply differs from "true". What
    // follows the word is left to the caller: in a strict "[truex]" the "x" is reported by
    // read_array.
    if (text_.substr(pos_, word.size()) != word) {
      return set_error("unexpected " + describe(pos_) + " looking for the beginning of a value");
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool read_object(Value& out, std::size_t depth) {
    // The outermost container has depth 0, so kMaxDepth nested levels are read and the next one is
    // refused. The test comes before the step past the bracket, so the offset names that bracket.
    if (depth >= kMaxDepth) {
      return set_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                       ErrorCode::too_deep);
    }
    ++pos_;  // '{'
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    if constexpr (Lenient) {
      for (;;) {
        skip_separators();
        if (pos_ >= text_.size()) return true;  // closed at the end of the text
        const char c = text_[pos_];
        // Either bracket closes the innermost open container, whatever its kind: {"a":1] reads as
        // a complete object.
        if (c == '}' || c == ']') {
          ++pos_;
          return true;
        }
        if (c != '"') {  // a stray character where a key belongs
          ++pos_;
          continue;
        }
        std::string key;
        if (!read_string(key)) return false;
        skip_separators();
        // A key with no readable value keeps this null. In {"a":x,"b":1} the "x" starts no value,
        // so "a" becomes null, and the next turn of the loop passes over "x" and reads "b".
        Value v;
        if (pos_ < text_.size() && value_starts_here()) {
          if (!read_value(v, depth + 1)) return false;
          if (v.is_discarded()) v = Value();
        }
        members.try_emplace(std::move(key), std::move(v));  // the first of duplicates counts
      }
    } else {
      // The empty object is settled before the loop, because inside it a key is required: that is
      // what makes the trailing comma in {"a":1,} an error.
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      for (;;) {
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        if (text_[pos_] != '"') {
          return set_error("unexpected " + describe(pos_) +
                           " looking for the beginning of an object key");
        }
        std::string key;
        if (!read_string(key)) return false;
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        if (text_[pos_] != ':')
          return set_error("unexpected " + describe(pos_) + " after an object key");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        auto [it, inserted] = members.try_emplace(std::move(key));
        // The value is read straight into its place in the map. The nested read changes only this
        // slot and never adds to members, so the reference stays good until it is filled.
        Value& slot = it->second;
        if (!inserted) slot = Value();  // the last of duplicates counts
        if (!read_value(slot, depth + 1)) return false;
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        const char c = text_[pos_++];
        if (c == '}') return true;
        // The byte was already stepped over, so pos_ goes back for the message to name it and give
        // its offset.
        if (c != ',') {
          --pos_;
          return set_error("unexpected " + describe(pos_) + " after an object member");
        }
      }
    }
  }

  bool read_array(Value& out, std::size_t depth) {
    if (depth >= kMaxDepth) {
      return set_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                       ErrorCode::too_deep);
    }
    ++pos_;  // '['
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    if constexpr (Lenient) {
      for (;;) {
        skip_separators();
        if (pos_ >= text_.size()) return true;
        const char c = text_[pos_];
        if (c == ']' || c == '}') {
          ++pos_;
          return true;
        }
        // Stray bytes are dropped one at a time, so [tru,1] passes over "t", "r" and "u" and gives
        // [1].
        if (!value_starts_here()) {
          ++pos_;
          continue;
        }
        items.emplace_back();
        if (!read_value(items.back(), depth + 1)) return false;
        // An unreadable number leaves no element, so later elements move down one index;
        // read_object keeps the key with null instead.
        if (items.back().is_discarded()) items.pop_back();
      }
    } else {
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      for (;;) {
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        // The element is added first and read in place. If the read fails, the half-filled array
        // is never returned, since run gives back the error alone.
        items.emplace_back();
        if (!read_value(items.back(), depth + 1)) return false;
        skip_ws();
        if (pos_ >= text_.size()) return set_error("unexpected end of JSON input");
        const char c = text_[pos_++];
        if (c == ']') return true;
        if (c != ',') {
          --pos_;
          return set_error("unexpected " + describe(pos_) + " after an array element");
        }
      }
    }
  }

  // Appends the unescaped contents to out, which callers pass in empty. Keys and string values
  // both come through here. In the lenient reader it never fails: broken escapes, control
  // characters and a missing closing quote all have a reading.
  bool read_string(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    for (;;) {
      // Plain ASCII is copied in whole runs; the scan stops at bytes that need a decision: a
      // quote, a backslash, a control character or a byte of 0x80 and above.
      std::size_t run = pos_;
      while (run < n && p[run] >= 0x20 && p[run] != '"' && p[run] != '\\' && p[run] < 0x80) ++run;
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= n) {
        if constexpr (Lenient) return true;
        // Goes back to the opening quote, so the offset shows where the unterminated string began
        // rather than the end of the text.
        pos_ = start;
        return set_error("unterminated string");
      }
      const unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = common::utf8_sequence_length(p + pos_, n - pos_);
        // Malformed UTF-8 is no error even in the strict reader. One byte becomes one replacement
        // character and the next byte is tried afresh, so a valid character after a bad byte
        // survives.
        if (len == 0) {
          out.append(common::kReplacementCharacter);
          ++pos_;
        } else {
          out.append(text_.data() + pos_, len);
          pos_ += len;
        }
        continue;
      }
      if (c < 0x20) {
        if constexpr (Lenient) {
          out.push_back(static_cast<char>(c));
          ++pos_;
          continue;
        } else {
          return set_error("control character " + describe(pos_) + " inside a string");
        }
      }
      // backslash
      if (pos_ + 1 >= n) {
        // The text ends in a lone backslash, so there is no next byte to look at. The lenient
        // reader drops the backslash and keeps the string read so far.
        if constexpr (Lenient) {
          ++pos_;
          return true;
        }
        return set_error("unexpected end of JSON input in a string escape");
      }
      const char e = text_[pos_ + 1];
      switch (e) {
        case '"':
          out.push_back('"');
          pos_ += 2;
          break;
        case '\\':
          out.push_back('\\');
          pos_ += 2;
          break;
        case '/':
          out.push_back('/');
          pos_ += 2;
          break;
        case 'b':
          out.push_back('\b');
          pos_ += 2;
          break;
        case 'f':
          out.push_back('\f');
          pos_ += 2;
          break;
        case 'n':
          out.push_back('\n');
          pos_ += 2;
          break;
        case 'r':
          out.push_back('\r');
          pos_ += 2;
          break;
        case 't':
          out.push_back('\t');
          pos_ += 2;
          break;
        case 'u': {
          int cp = hex4(pos_ + 2);
          if (cp < 0) {
            if constexpr (Lenient) {
              out.push_back('u');
              pos_ += 2;
              break;
            }
            ++pos_;
            return set_error("invalid \\u escape in a string");
          }
          // Moves past the first escape before looking for its partner, so the tests below see the
          // bytes right after it.
          pos_ += 6;
          char32_t code = static_cast<char32_t>(cp);
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < n && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            const int low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
              pos_ += 6;
            }
          }
          common::append_utf8(out, code);  // an unpaired surrogate becomes U+FFFD
          break;
        }
        default:
          if constexpr (Lenient) {
            // Leaving the character unread lets the next turn copy it by the usual rules, so a
            // multi-byte character after a backslash is taken whole.
            pos_ += 1;  // the character after the backslash stands for itself
            break;
          }
          ++pos_;
          return set_error("invalid escape " + describe(pos_) + " in a string");
      }
    }
  }

  // Gives the value of four hex digits in either case, or -1 when one is not a hex digit or fewer
  // than four bytes remain. pos_ is not moved. "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
  int hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  bool read_number(Value& out) {
    const std::size_t start = pos_;
    const auto scanned = scan_number(text_, pos_);
    if (scanned.end == start || !scanned.complete) {
      if constexpr (Lenient) {
        // A run of number characters that is not a JSON number: read it as
        // the general number forms would, or pass over it.
        std::size_t end = start;
        while (end < text_.size() &&
               std::string_view("+-.0123456789eE").find(text_[end]) != std::string_view::npos)
          ++end;
        const auto d = common::parse_float64(text_.substr(start, end - start));
        // The run holds at least the "-" or digit that led here, so pos_ moves on even when the
        // number is passed over, and the lenient loops cannot stall.
        pos_ = end;
        if (!d || !std::isfinite(*d)) {
          // A run that reads as infinite or not-a-number ends the reading with an error; only an
          // unreadable one is passed over.
          if (d) return set_error("number out of range", ErrorCode::number_out_of_range);
          out = Value(Value::value_t::discarded);  // not a number: passed over
          return true;
        }
        out = Value(*d);
        return true;
      }
      pos_ = scanned.end;
      return set_error("invalid number");
    }
    pos_ = scanned.end;
    const char* first = text_.data() + start;
    const char* last = text_.data() + scanned.end;
    // Integers are kept exactly where 64 bits hold them. Larger ones fall through to the double
    // below, as 18446744073709551616 (2^64) does, and so does every number when exact integers are
    // not asked for.
    if (numbers_ == Numbers::exact_integers && scanned.integer) {
      if (*first == '-') {
        std::int64_t i = 0;
        auto r = std::from_chars(first, last, i);
        // "-0" is left to the double below, since an integer zero would lose its sign.
        if (r.ec == std::errc() && r.ptr == last && i != 0) {
          out = Value(i);
          return true;
        }
      } else {
        std::uint64_t u = 0;
        auto r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) {
          // Unsigned storage is kept for values a signed integer cannot hold, so
          // 9223372036854775807 is stored signed and 9223372036854775808 unsigned. whole_value
          // relies on telling the two apart.
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = Value(static_cast<std::int64_t>(u));
          } else {
            out = Value(u);
          }
          return true;
        }
      }
    }
    const auto d = common::parse_float64(std::string_view(first, last - first));
    if (!d) {
      // The offset goes back to the first byte of the number, and the message quotes at most 40
      // bytes of it, so a very long number cannot swell the error.
      pos_ = start;
      return set_error("number " + std::string(first, std::min<std::size_t>(last - first, 40)) +
                           " is beyond the range of a double",
                       ErrorCode::number_out_of_range);
    }
    out = Value(*d);
    return true;
  }

  std::string_view text_;
  Numbers numbers_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

// The reader only views the text during the call; the returned value owns its strings, so the text
// may go away afterwards.
std::expected<Value, Error> parse(std::string_view text, Numbers numbers) {
  return Reader<false>(text, numbers).run();
}

// Errors remain possible here: a text with no value at its start, nesting that is too deep, and a
// number out of range.
std::expected<Value, Error> parse_lenient(std::string_view text, Numbers numbers) {
  return Reader<true>(text, numbers).run();
}

}  // namespace tarvo::json
