// The JSON layer: one place that reads, writes, checks and queries JSON with
// exact bytes. nlohmann::json (`tarvo::json::Value`) is the document model;
// everything whose bytes matter is written here.
//
// Writing (`write`, `append_written`): the canonical form.
// - No white space anywhere.
// - Object keys in ascending byte order (unsigned bytes; the document model
//   keeps them so).
// - Floating-point numbers: the shortest decimal text that reads back to the
//   same double; plain notation for 1e-6 <= |x| < 1e21 and zero, exponent form
//   outside it: 1e+21, 1.5e-7, 5e-324 (see common/number_text.hpp); "-0" for
//   negative zero. Integers held as integers are written exactly. NaN and
//   infinities cannot be written: `write` reports an error.
// - Strings escaped by the escaper below.
//
// Escaping (`escape`, `append_escaped`, `quote`): the one escaper for every
// text that code places inside JSON, whether in a written document or in a
// record built by hand.
// - '"' and '\' as \" and \\; \b \f \n \r \t in their short forms; every
//   other control character below U+0020 as \u00XX (lower-case hex).
// - '<', '>', '&' as \u003c, \u003e, \u0026; U+2028 and U+2029 as \u2028 and
//   \u2029 (so a record is safe inside HTML and JavaScript).
// - Each byte that does not start a well-formed UTF-8 sequence is written as
//   the escape \ufffd (U+FFFD); all other characters, non-BMP ones and a
//   well-formed U+FFFD included, are copied as they are. DEL (0x7F) is copied.
//   (Reading repairs ill-formed strings to U+FFFD characters first, so a
//   normalised document never holds such bytes.)
// `escape` gives the contents only; `quote` adds the surrounding quotes, so
// that `"{\"Topic\":" + quote(topic) + "}"` is always one member, whatever the
// topic holds.
//
// Reading, checking, compacting and normalising: below. Paths (reader and
// setters): json/path.hpp. Numeric where/or-where selection: json/query.hpp.
// Both are included here. Every function is safe to call from many threads
// at once; none keeps state between calls.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo::json {

using Value = nlohmann::json;

// Why an operation of this layer refused its input.
enum class ErrorCode {
  syntax,               // not JSON (or not the JSON the operation needs)
  number_out_of_range,  // a number beyond the range of a double
  too_deep,             // nesting deeper than kMaxDepth
  not_writable,         // a value JSON cannot hold (NaN, infinity, binary)
  path,                 // a path text that does not parse, or a path the setter cannot follow
};

// `offset` is the byte position in the input text where the problem was
// found (0 when the input was not text). `message` is a plain sentence.
struct Error {
  std::string message;
  std::size_t offset = 0;
  ErrorCode code = ErrorCode::syntax;
};

// Deepest nesting of arrays and objects accepted anywhere in this layer;
// deeper input is refused with an error instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 1000;

// ---- reading ----
// How numbers are held after reading.
//
// Numbers that pass through to an output keep their value: a 19-digit Unix
// nanosecond time or a 64-bit id read and written again comes out with the
// same digits, and two records whose times differ in the last digit stay two
// records. So reading keeps integer literals exact by default; only numbers
// used in arithmetic are taken as doubles, by the code that computes with
// them (the path layer's number(), Value::get<double>()).
enum class Numbers {
  // Every number becomes a double (a 19-digit integer loses its last digits,
  // 12.50 and 12.5 become the same value). Only for callers that compute
  // with every number and write none back.
  through_double,
  // Integer literals that fit a 64-bit signed or unsigned integer stay exact
  // integers ("-0" excepted: it stays the double -0); every other number
  // becomes a double, written back in its shortest form.
  exact_integers,
};

// Strict reading (RFC 8259): one value with optional white space around it.
// - Duplicate keys: the last one counts.
// - Strings: ill-formed UTF-8 bytes and unpaired \uD800-\uDFFF escapes
//   become U+FFFD; raw control characters (NUL included) are refused.
// - A number beyond the range of a double is refused (ErrorCode::
//   number_out_of_range); one below the smallest becomes a signed zero.
// - Nesting deeper than kMaxDepth is refused (ErrorCode::too_deep).
std::expected<Value, Error> parse(std::string_view text, Numbers numbers = Numbers::exact_integers);

// Lenient reading, only where a caller's input is known to be sloppy:
// - missing or repeated commas and colons are passed over;
// - a container still open at the end of the text is closed there;
// - a closing bracket of either kind closes the innermost open container;
// - of duplicate keys in one object the first counts;
// - an unterminated string ends at the end of the text; an unknown escape
//   stands for the character after the backslash;
// - text after the first complete value is ignored.
// It still refuses an empty text, a text whose first value cannot start
// (a stray character where a value must begin is skipped inside containers),
// out-of-range numbers and too deep nesting. Strings are repaired as above.
std::expected<Value, Error> parse_lenient(std::string_view text,
                                          Numbers numbers = Numbers::exact_integers);

// ---- checking, compacting, normalising ----
// Strict grammar check of one value with optional white space around it;
// accepts exactly the texts `parse` accepts, except that numbers are checked
// for grammar only (1e400 is valid JSON that `parse` cannot hold).
std::expected<void, Error> validate(std::string_view text);
bool is_valid(std::string_view text);
// Whether a whole text, without blanks, is one JSON number:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?. For callers that write a
// stored text bare into a record only when it stays JSON.
bool is_number_text(std::string_view text) noexcept;

// Removes the white space outside strings and keeps every other byte (key
// order, duplicate keys, number texts, escapes). Refuses text that `validate`
// refuses, returning the reason.
std::expected<std::string, Error> compact(std::string_view text);

// The canonical text of a JSON text: `parse` (integers exact, other numbers
// through a double), then `write`. normalise(normalise(x)) == normalise(x).
std::expected<std::string, Error> normalise(std::string_view text);
// The same after the lenient reading.
std::expected<std::string, Error> normalise_lenient(std::string_view text);

// The re-encoding step that readers of windows start with: the text must hold
// a JSON object (ErrorCode::syntax "not a JSON object" otherwise; for the
// lenient form, the first character that is not white space must be "{").
// Other errors keep their codes (number_out_of_range, too_deep). Querying the
// parsed value gives exactly what querying the re-encoded text would.
std::expected<std::string, Error> normalise_object(std::string_view text);
std::expected<std::string, Error> normalise_object_lenient(std::string_view text);

// ---- escaping ----
// For a whole value re-encoded (a document written back, a record quoted as
// a JSON string): also "<", ">", "&" as \u003c \u003e \u0026 and U+2028/2029.
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);
std::string quote(std::string_view text);
// For caller text inserted into hand-built records and replies: only what a
// JSON string requires (quote, backslash, control characters; a byte that is
// not UTF-8 as \ufffd), so ordinary texts such as "temp > 20" or "r&d" keep
// their bytes.
void append_escaped_text(std::string& out, std::string_view text);
std::string escape_text(std::string_view text);
std::string quote_text(std::string_view text);

// ---- writing ----
// Appends the canonical text of v. On error (NaN or infinity, nesting deeper
// than kMaxDepth, a binary value) out may hold a partial text.
std::expected<void, Error> append_written(std::string& out, const Value& v);
std::expected<std::string, Error> write(const Value& v);
// The canonical text with strings and keys escaped minimally (as
// append_escaped_text): for a record that is itself quoted as one JSON string
// afterwards, so "<" is escaped once, by the quoting.
std::expected<std::string, Error> write_text(const Value& v);

}  // namespace tarvo::json

#include "json/path.hpp"
#include "json/query.hpp"
