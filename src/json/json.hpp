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
//   U+FFFD (its UTF-8 bytes); all other characters, non-BMP ones included,
//   are copied as they are. DEL (0x7F) is copied.
// `escape` gives the contents only; `quote` adds the surrounding quotes, so
// that `"{\"Topic\":" + quote(topic) + "}"` is always one member, whatever the
// topic holds.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo::json {

using Value = nlohmann::json;

// Why an operation of this layer refused its input. `offset` is the byte
// position in the input text where the problem was found (0 when the input
// was not text).
struct Error {
  std::string message;
  std::size_t offset = 0;
};

// Deepest nesting of arrays and objects accepted anywhere in this layer;
// deeper input is refused with an error instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 1000;

// ---- escaping ----
void append_escaped(std::string& out, std::string_view text);
std::string escape(std::string_view text);
std::string quote(std::string_view text);

// ---- writing ----
// Appends the canonical text of v. On error (NaN or infinity, nesting deeper
// than kMaxDepth, a binary value) out may hold a partial text.
std::expected<void, Error> append_written(std::string& out, const Value& v);
std::expected<std::string, Error> write(const Value& v);

}  // namespace tarvo::json
