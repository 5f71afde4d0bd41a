// Paths over parsed documents: a reader that selects values and a setter.
// Included by json/json.hpp.
//
// Path text (for fixed paths in code and for paths that callers send):
// - Segments are separated by "."; a backslash makes the next character an
//   ordinary one ("a\.b" is the single key "a.b", "\\" a backslash, "\#" a key
//   that starts with "#").
// - A key selects an object member; on an array a key of decimal digits is an
//   index (0 is the first element). Keys are compared byte for byte.
// - "#" on its own: as the last segment the number of elements of an array;
//   followed by more segments, the rest of the path applied to every element,
//   giving the list of the results that exist (elements without one are left
//   out, so absent results never appear in a list).
// - "#(KEY==VALUE)" selects the first element of an array whose value at KEY
//   (itself a path) matches; "#(KEY==VALUE)#" selects all of them as a list,
//   the rest of the path applied to each. Operators: "==", "!=", "%" (wildcard
//   match: "*" any run of characters, "?" any one character, the whole text
//   must match), "!%". VALUE is a JSON string in double quotes, or a bare
//   number, true or false. Matching: a string member compares its contents
//   with VALUE's text; a number member matches when VALUE's text reads as the
//   same number (so "5" matches 5 and 5.0); true/false compare as the words
//   "true"/"false"; null, objects, arrays and missing members never match
//   (not even with "!=").
//
// Paths built by code: `Path().key(...).each().all_where(...)`. Every piece of
// caller text goes into a typed segment (`key`, `equals`, `Pattern::literal`),
// never into path text, so quotes, dots, parentheses or wildcard characters
// in a topic name or a value select exactly that text. `Path::parse` is for
// paths that are themselves the caller's input (uid paths, payload paths) or
// fixed texts in code.
//
// Results (`get`): absent, a value inside the document, a count, or a list of
// results. A Result points into the document it came from: keep the document
// alive and unchanged while the Result is used.
// `text()` is the value as the callers read it: a string's contents; a number
// in canonical form; "true"/"false"; "" for null and for absent results; the
// canonical JSON text of objects, arrays and lists; a count in decimal.
// `raw()` is JSON text (strings quoted and escaped, "null" for null, "" when
// absent). `exists()` tells an absent result from an empty text.
//
// The setter (`set`) follows keys and indexes only. Missing members are
// created (a null on the way becomes an object), an index equal to the array
// size appends, and anything else (an index beyond the end, a scalar on the
// way, "#" or a query) is refused with ErrorCode::path. `set_in_text` does
// the same on JSON text and replaces only the bytes of the value it sets (or
// inserts the new member), keeping every other byte of the text as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tarvo::json {

// A wildcard pattern: literal pieces, "any run" and "any one character".
class Pattern {
 public:
  Pattern() = default;
  // Wildcard text: "*" and "?" are wildcards; a backslash makes the next
  // character literal.
  static Pattern parse(std::string_view wildcard_text);

  Pattern& literal(std::string_view text);
  Pattern& any_run();
  Pattern& any_char();

  // Whole-text match; "?" takes one UTF-8 character.
  bool matches(std::string_view text) const;
  // The wildcard text (literal "*", "?" and "\" escaped with "\").
  std::string text() const;

 private:
  std::string text_;  // wildcard text in the escaped form above
};

class Path;

struct Condition {
  enum class Op { equals, not_equals, like, not_like };
  std::shared_ptr<const Path> key;  // path inside the element
  Op op = Op::equals;
  std::string value;  // equals / not_equals
  Pattern pattern;    // like / not_like
};

Condition equals(const Path& key, std::string_view value);
Condition not_equals(const Path& key, std::string_view value);
Condition like(const Path& key, Pattern pattern);
Condition not_like(const Path& key, Pattern pattern);

class Path {
 public:
  struct Key {
    std::string name;
  };
  struct Each {};
  struct Where {
    Condition condition;
    bool all;  // "#(...)#" rather than "#(...)"
  };
  using Segment = std::variant<Key, Each, Where>;

  Path() = default;  // the document itself

  static std::expected<Path, Error> parse(std::string_view text);
  // For fixed path texts written in code; a syntax error there is a
  // programmer error and throws std::invalid_argument.
  static Path of(std::string_view fixed_text);

  Path& key(std::string_view name);
  Path& index(std::size_t i);
  Path& each();
  Path& first_where(Condition c);
  Path& all_where(Condition c);
  Path& then(const Path& rest);

  const std::vector<Segment>& segments() const { return segments_; }
  bool empty() const { return segments_.empty(); }
  // The path text that `parse` reads back to this path (for log lines).
  std::string text() const;

 private:
  std::vector<Segment> segments_;
};

class Result {
 public:
  enum class Kind { absent, value, count, list };

  Result() = default;
  static Result of_value(const Value* v) { return Result(Kind::value, v, 0); }
  static Result of_count(std::size_t n) { return Result(Kind::count, nullptr, n); }
  static Result of_list(std::vector<Result> items) {
    Result r(Kind::list, nullptr, 0);
    r.items_ = std::move(items);
    return r;
  }

  Kind kind() const { return kind_; }
  bool exists() const { return kind_ != Kind::absent; }
  // The value in the document (Kind::value only, else nullptr).
  const Value* value() const { return value_; }
  // The results of a list (empty for other kinds).
  const std::vector<Result>& items() const { return items_; }
  std::size_t count() const { return count_; }

  std::string text() const;
  std::string raw() const;
  // A copy of the result as a value (null when absent).
  Value to_value() const;
  // The texts of a list's items; of a single result its one text; none when absent.
  std::vector<std::string> texts() const;

 private:
  Result(Kind k, const Value* v, std::size_t n) : kind_(k), value_(v), count_(n) {}
  Kind kind_ = Kind::absent;
  const Value* value_ = nullptr;
  std::size_t count_ = 0;
  std::vector<Result> items_;
};

Result get(const Value& doc, const Path& path);

// Whether a value matches a condition's test (the value found at its key).
bool condition_holds(const Condition& c, const Result& at_key);

// One scan over an array: for each wanted text, the elements whose value at
// `key` equals it (by the "==" rule above), in element order. A non-array
// gives empty groups.
std::vector<std::vector<const Value*>> select_equal(const Value& array, const Path& key,
                                                    std::span<const std::string> wanted);

std::expected<void, Error> set(Value& doc, const Path& path, Value v);
// `raw_json` must be one valid JSON value; `text` must be valid JSON.
std::expected<std::string, Error> set_in_text(std::string_view text, const Path& path,
                                              std::string_view raw_json);

}  // namespace tarvo::json
