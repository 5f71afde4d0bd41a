#include "common/number_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace tarvo::common {

namespace {

// Numbers in records mostly have few decimals (20.5, 0.25, 1714558200). When
// x is the double nearest to r / 10^k for a whole r below 10^15, that decimal
// is x's shortest text: two decimals of at most 15 significant digits never
// read as the same double, so no shorter text reads back to x, and the
// general search would find this one. The test below is exact (r and 10^k are
// exact doubles and the division is correctly rounded); numbers it does not
// settle take the general path.
bool append_short_decimal(std::string& out, double x) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  static constexpr std::uint64_t kWhole10[] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
  const double m = std::fabs(x);
  if (!(m >= 1e-6 && m < 1e15)) return false;
  for (std::size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = std::nearbyint(m * kPow10[k]);
    if (scaled >= 1e15) return false;
    if (scaled / kPow10[k] != m) continue;
    const auto r = static_cast<std::uint64_t>(scaled);
    char buf[24];
    if (x < 0) out.push_back('-');
    const auto whole = std::to_chars(buf, buf + sizeof buf, r / kWhole10[k]);
    out.append(buf, whole.ptr);
    if (k > 0) {
      out.push_back('.');
      const auto frac = std::to_chars(buf, buf + sizeof buf, r % kWhole10[k]);
      out.append(k - static_cast<std::size_t>(frac.ptr - buf), '0');
      out.append(buf, frac.ptr);
    }
    return true;
  }
  return false;
}

}  // namespace

void append_shortest_number(std::string& out, double x) {
  assert(std::isfinite(x));
  if (append_short_decimal(out, x)) return;
  // The scientific form gives the shortest round-trip digits and the decimal
  // exponent; the layout below is ours. (Plain shortest output of the library
  // prefers exact integer digits over trailing zeros, which is not wanted.)
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  const bool negative = (*p == '-');
  if (negative) ++p;
  char digits[24];
  int ndigits = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

  if (negative) out.push_back('-');
  if (ndigits == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  const double magnitude = std::fabs(x);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      if (ndigits <= exponent + 1) {
        out.append(digits, ndigits);
        out.append(static_cast<std::size_t>(exponent + 1 - ndigits), '0');
      } else {
        out.append(digits, exponent + 1);
        out.push_back('.');
        out.append(digits + exponent + 1, ndigits - exponent - 1);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, ndigits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits + 1, ndigits - 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  char ebuf[8];
  auto eres = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent < 0 ? -exponent : exponent);
  out.append(ebuf, eres.ptr);
}

std::string shortest_number(double x) {
  std::string out;
  append_shortest_number(out, x);
  return out;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decides whether an out-of-range decimal text overflowed (true) or
// underflowed (false), from the position of its first significant digit.
bool decimal_overflows(std::string_view t) {
  long long lead = 0;  // decimal exponent of the first significant digit
  bool seen_point = false, seen_digit = false;
  long long int_digits = 0, leading_frac_zeros = 0;
  std::size_t i = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_point) {
        if (seen_digit || c != '0') {
          seen_digit = true;
          ++int_digits;
        }
      } else if (!seen_digit) {
        if (c == '0') {
          ++leading_frac_zeros;
        } else {
          seen_digit = true;
        }
      }
    } else {
      break;
    }
  }
  lead = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = (t[i++] == '-');
    for (; i < t.size() && exp < 100000000; ++i) exp = exp * 10 + (t[i] - '0');
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

std::optional<double> parse_float64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");

  double value = 0;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::string_view hex = body.substr(2);
    if (hex.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    if (hex.empty() || hex[0] == '+' || hex[0] == '-') return std::nullopt;
    auto res = std::from_chars(hex.data(), hex.data() + hex.size(), value, std::chars_format::hex);
    if (res.ptr != hex.data() + hex.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
      // Decide by the binary exponent's sign: a large one overflowed.
      const auto ppos = hex.find_first_of("pP");
      if (ppos + 1 < hex.size() && hex[ppos + 1] != '-') return std::nullopt;
      value = 0;
    } else if (res.ec != std::errc()) {
      return std::nullopt;
    }
    return negative ? -value : value;
  }
  // Only digits, one point and an exponent reach from_chars, which would
  // also read infinity and not-a-number words (handled above).
  const char c0 = body[0];
  if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nullopt;
  auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(body)) return std::nullopt;
    value = 0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_whole(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // from_chars would take a '-' of its own after our '+'; only digits reach it.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t value = 0;
  // A leading '-' stays in the text so that the most negative value reads.
  const char* first = text.front() == '-' ? text.data() : digits.data();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<int> parse_whole_int(std::string_view text) noexcept {
  const auto value = parse_whole(text);
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace tarvo::common
