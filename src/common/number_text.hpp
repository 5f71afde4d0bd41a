// Number texts shared by every module that writes or tests numbers.
//
// Contract:
// - `append_shortest_number(out, x)` appends the shortest decimal text that
//   reads back to exactly the same 64-bit double x. Plain notation is used when
//   1e-6 <= |x| < 1e21 (and for zero); outside that range the exponent form is
//   "<digit>[.<digits>]e<sign><exponent>" with the exponent written without
//   leading zeros: 1e+21, 1.5e-7, 5e-324. Negative zero is written "-0".
//   x must be finite (callers report NaN and infinities themselves).
// - `parse_float64(text)` is the general numeric test used on value texts:
//   the whole text must be one floating-point number: optional sign, decimal
//   digits with an optional point and exponent, hexadecimal floating point
//   ("0x1.8p3", a "p" exponent required), or infinity/not-a-number words
//   ("inf", "infinity", "nan", any case). A magnitude beyond the largest double
//   does not parse; one below the smallest becomes a signed zero. Empty texts
//   and texts with blanks do not parse.
// - `parse_whole(text)` is the one whole-number reader: the whole text must be
//   an optional single sign ('+' or '-') and one or more decimal digits, within
//   64 bits. Nothing else parses: no blanks, no second sign ("+-5", "--5"), no
//   point, no hexadecimal. Callers that accept surrounding blanks trim first;
//   callers that need a narrower range check it on the result.
// - `parse_whole_int(text)`: `parse_whole` within the range of an int, for
//   topic ids of requests that hold them as ints: a larger number does not
//   parse, like any other text that is no topic id, rather than being
//   narrowed into another stream's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::common {

void append_shortest_number(std::string& out, double x);
std::string shortest_number(double x);

std::optional<double> parse_float64(std::string_view text) noexcept;

std::optional<std::int64_t> parse_whole(std::string_view text) noexcept;
std::optional<int> parse_whole_int(std::string_view text) noexcept;

}  // namespace tarvo::common
