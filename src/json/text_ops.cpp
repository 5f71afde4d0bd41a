/*
 * Reads whole numbers out of values, checks JSON text, and rewrites it compactly or in canonical
 * form. The checks and compact work on the bytes through the scanner in detail and build no
 * document. The normalise functions first try to write from a View of the text and fall back to a
 * full parse, which supplies the result or the error. Nothing is shared between calls.
 */
#include <cmath>
#include <limits>

#include "common/number_text.hpp"
#include "json/json.hpp"
#include "json/object_text.hpp"
#include "json/text_scan.hpp"
#include "json/view.hpp"
#include "json/whole_value.hpp"

namespace tarvo::json {

namespace {

// 2^63 as a double: the first value beyond int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// Drops the fraction toward zero: 1.9 gives 1 and -1.9 gives -1. The lower bound is allowed
// because -2^63 fits an int64 exactly, while 2^63 does not. NaN passes both comparisons, so
// isfinite has to stop it before the cast, which would be undefined.
std::optional<std::int64_t> truncated(double x) {
  if (!std::isfinite(x) || x < -kInt64Limit || x >= kInt64Limit) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> whole_text(std::string_view text) {
  // The integer reading comes first because a double would round large values: "9007199254740993"
  // would end in 2.
  if (const auto whole = common::parse_whole(text)) return whole;
  if (const auto x = common::parse_float64(text)) return truncated(*x);
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> whole_value(const Value& v) {
  // Must come before the integer test, which is also true for unsigned numbers; 2^63 read as
  // signed would turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return truncated(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  return whole_text(v.get_ref<const std::string&>());
}

// A viewed text holds integers up to 2^63 - 1 as signed ones and larger
// ones as unsigned, as the document model does.
std::optional<std::int64_t> whole_value(const Node& v) {
  switch (v.kind()) {
    case Node::Kind::integer:
      return v.integer();
    case Node::Kind::floating:
      return truncated(v.number());
    case Node::Kind::string:
      return whole_text(v.string());
    // Unsigned integers end here too: they lie above the int64 range, and the document form gives
    // no result for them either.
    default:
      return std::nullopt;
  }
}

std::expected<void, Error> validate(std::string_view text) {
  const std::size_t start = detail::skip_ws(text, 0);
  auto end = detail::skip_value(text, start);
  if (!end) return std::unexpected(std::move(end.error()));
  const std::size_t rest = detail::skip_ws(text, *end);
  // One value may be followed by white space alone; the error offset is that of the first other
  // byte.
  if (rest < text.size()) {
    return std::unexpected(Error{"unexpected " + detail::describe_byte(text, rest) +
                                     " after the JSON value at offset " + std::to_string(rest),
                                 rest, ErrorCode::syntax});
  }
  return {};
}

bool is_valid(std::string_view text) {
  return validate(text).has_value();
}

bool is_number_text(std::string_view text) noexcept {
  const detail::NumberScan scan = detail::scan_number(text, 0);
  // No white space is skipped: for "5 " the scan ends at 1 while the size is 2, so the answer is
  // false.
  return scan.complete && scan.end == text.size();
}

bool is_object_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // A valid text whose first byte is "{" must be an object, so the cheap byte test spares other
  // texts the full check.
  return first != std::string_view::npos && text[first] == '{' && is_valid(text);
}

std::expected<std::string, Error> compact(std::string_view text) {
  // The loop below depends on this check: outside strings a quote can then only open one, and
  // skip_string has an end to return. Strings are copied whole, so {"a b" : 1} becomes {"a b":1}.
  // Numbers, escapes, member order and duplicate keys stay as written.
  if (auto v = validate(text); !v) return std::unexpected(std::move(v.error()));
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
    } else if (c == '"') {
      // The text is valid, so the string ends where the scanner says.
      const std::size_t end = *detail::skip_string(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace {

// The canonical text straight from a view of the text, without building a
// document; nullopt when the text cannot be viewed (see json/view.hpp), and
// then the caller reads it with `parse` for the same result or its error.
std::optional<std::string> viewed_canonical(std::string_view text, Duplicates duplicates,
                                            bool object_only) {
  const auto view = View::read(text);
  if (!view) return std::nullopt;
  // Another kind of root also gives nullopt, which leaves the choice of error to the caller.
  if (object_only && !view->root().is_object()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  write_canonical(out, view->root(), duplicates);
  return out;
}

}  // namespace

std::expected<std::string, Error> normalise(std::string_view text) {
  // Keeping the last duplicate matches what the strict reader does, so both routes agree.
  if (auto out = viewed_canonical(text, Duplicates::last, false)) return std::move(*out);
  auto v = parse(text, Numbers::exact_integers);
  if (!v) return std::unexpected(std::move(v.error()));
  std::string out;
  out.reserve(text.size());
  if (auto r = append_written(out, *v); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A text the strict reader takes whole reads the same leniently, but for
// duplicate keys, where the first counts.
std::expected<std::string, Error> normalise_lenient(std::string_view text) {
  // Keeping the first duplicate matches the lenient reader's try_emplace.
  if (auto out = viewed_canonical(text, Duplicates::first, false)) return std::move(*out);
  auto v = parse_lenient(text, Numbers::exact_integers);
  if (!v) return std::unexpected(std::move(v.error()));
  return write(*v);
}

namespace {

std::unexpected<Error> not_an_object() {
  return std::unexpected(Error{"not a JSON object", 0, ErrorCode::syntax});
}

}  // namespace

std::expected<std::string, Error> normalise_object(std::string_view text) {
  if (auto out = viewed_canonical(text, Duplicates::last, true)) return std::move(*out);
  auto v = parse(text, Numbers::exact_integers);
  if (!v) return std::unexpected(std::move(v.error()));
  // Tested after parsing, so "[1" reports its syntax error and "[1]" reports that it is not an
  // object.
  if (!v->is_object()) return not_an_object();
  return write(*v);
}

std::expected<std::string, Error> normalise_object_lenient(std::string_view text) {
  const std::size_t start = detail::skip_ws(text, 0);
  // The lenient reader would accept a leading array or scalar, so the first byte is tested here.
  // After that a successful parse can only give an object, and the result is written without
  // another check.
  if (start >= text.size() || text[start] != '{') return not_an_object();
  if (auto out = viewed_canonical(text, Duplicates::first, true)) return std::move(*out);
  auto v = parse_lenient(text, Numbers::exact_integers);
  if (!v) return std::unexpected(std::move(v.error()));
  return write(*v);
}

}  // namespace tarvo::json
