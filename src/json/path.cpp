/*
 * Turns path text or builder calls into a list of segments, then walks a document along that list
 * to read, select or set values. Names serve as object keys or array indexes depending on the
 * container met, while "#" and "#(...)" fan out over array elements. Evaluation recurses one
 * segment at a time, and a query evaluates its own key path on each element before the rest of the
 * path continues from there. Results refer to nodes of the document, so the document must outlive
 * them. Writing goes two ways: set() changes a parsed value, and set_in_text() splices bytes into
 * the text and leaves the others as they were.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "common/number_text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/text_scan.hpp"

namespace tarvo::json {

namespace {

// The parser passes a byte offset into the path text as `at`; the setters leave it 0, because
// their errors concern the document and not a place in the path text.
std::unexpected<Error> path_error(std::string message, std::size_t at = 0) {
  return std::unexpected(Error{std::move(message), at, ErrorCode::path});
}

// An ill-formed byte counts as one character of length 1, so a caller that steps by this length
// always moves forward, even through text that is not UTF-8.
std::size_t char_length(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = common::utf8_sequence_length(p + at, s.size() - at);
  return len == 0 ? 1 : len;
}

// An array index: decimal digits only, small enough for any real array.
std::optional<std::size_t> as_index(std::string_view name) {
  // At most 18 digits keeps the value below 10^18, so the multiplication below cannot overflow a
  // 64-bit size_t. Leading zeros are accepted: "007" is index 7.
  if (name.empty() || name.size() > 18) return std::nullopt;
  std::size_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

// Tells "1000" from "1000.0" or "1e3", so that value_equals can compare integers exactly instead
// of through a double. The scan has to end at the end of the text, so trailing characters make it
// false.
bool is_integer_literal(std::string_view t) {
  const auto s = detail::scan_number(t, 0);
  return s.complete && s.integer && s.end == t.size();
}

}  // namespace

// ---------------------------------------------------------------- Pattern

Pattern Pattern::parse(std::string_view w) {
  Pattern p;
  p.text_.assign(w);
  if (!p.text_.empty() && p.text_.back() == '\\') {
    // A trailing backslash has nothing to escape: it stands for itself.
    p.text_.push_back('\\');
  }
  return p;
}

// Puts a backslash before each wildcard and each backslash, so the text matches only itself:
// literal("a*b") appends a\*b. any_run() and any_char() append their marks bare, which is what
// makes them wildcards.
Pattern& Pattern::literal(std::string_view text) {
  for (char c : text) {
    if (c == '*' || c == '?' || c == '\\') text_.push_back('\\');
    text_.push_back(c);
  }
  return *this;
}

Pattern& Pattern::any_run() {
  text_.push_back('*');
  return *this;
}

Pattern& Pattern::any_char() {
  text_.push_back('?');
  return *this;
}

std::string Pattern::text() const {
  return text_;
}

// Greedy match that remembers only the latest "*". On a mismatch that star takes one more
// character and matching resumes just after it; going back to an earlier star could not find a
// match the latest one misses. With a*bc on "abxbc", the star first takes nothing and fails at
// "x", then takes "b", then "bx", after which "bc" fits and both ends are reached together.
bool Pattern::matches(std::string_view s) const {
  const std::string_view p = text_;
  std::size_t pi = 0, si = 0;
  std::size_t star_pi = std::string_view::npos, star_si = 0;
  for (;;) {
    if (pi < p.size()) {
      const char c = p[pi];
      if (c == '*') {
        star_pi = pi;
        star_si = si;
        ++pi;
        continue;
      }
      // "?" takes a whole UTF-8 character, whereas literals are compared byte by byte. At the end
      // of the text it falls through to the mismatch step.
      if (c == '?') {
        if (si < s.size()) {
          si += char_length(s, si);
          ++pi;
          continue;
        }
      } else {
        // An escaped character uses two pattern bytes but one text byte, so `lit` points at the
        // byte to compare and the pattern resumes after it.
        std::size_t lit = pi;
        if (c == '\\' && pi + 1 < p.size()) lit = pi + 1;
        if (si < s.size() && s[si] == p[lit]) {
          pi = lit + 1;
          ++si;
          continue;
        }
      }
    } else if (si == s.size()) {
      return true;
    }
    // Mismatch: let the last "*" take one more character, if there is one.
    if (star_pi == std::string_view::npos || star_si >= s.size()) return false;
    // The star grows by a whole character, so that a following "?" does not begin in the middle of
    // a UTF-8 sequence.
    star_si += char_length(s, star_si);
    si = star_si;
    pi = star_pi + 1;
  }
}

// ---------------------------------------------------------------- Conditions

namespace {
// A path can hold conditions and a condition holds a path, so the key is kept behind a shared
// pointer. It points to a constant copy: later changes to the caller's `key` do not reach the
// condition.
Condition make_condition(const Path& key, Condition::Op op) {
  Condition c;
  c.key = std::make_shared<const Path>(key);
  c.op = op;
  return c;
}
}  // namespace

// The value stays plain text here. Its meaning is settled per element during evaluation, so "5"
// equals both the number 5 and the string "5".
Condition equals(const Path& key, std::string_view value) {
  Condition c = make_condition(key, Condition::Op::equals);
  c.value.assign(value);
  return c;
}
Condition not_equals(const Path& key, std::string_view value) {
  Condition c = make_condition(key, Condition::Op::not_equals);
  c.value.assign(value);
  return c;
}
Condition like(const Path& key, Pattern pattern) {
  Condition c = make_condition(key, Condition::Op::like);
  c.pattern = std::move(pattern);
  return c;
}
Condition not_like(const Path& key, Pattern pattern) {
  Condition c = make_condition(key, Condition::Op::not_like);
  c.pattern = std::move(pattern);
  return c;
}

// ---------------------------------------------------------------- Path building

Path& Path::key(std::string_view name) {
  segments_.emplace_back(Key{std::string(name)});
  return *this;
}
// Stored as a decimal name, exactly as key("3") would be for index 3. The container met during
// evaluation decides: an array takes it as a position, an object as a member name.
Path& Path::index(std::size_t i) {
  segments_.emplace_back(Key{std::to_string(i)});
  return *this;
}
Path& Path::each() {
  segments_.emplace_back(Each{});
  return *this;
}
// The flag in Where separates the two query forms: false stops at the first element that satisfies
// the condition, true collects the results of all that do.
Path& Path::first_where(Condition c) {
  segments_.emplace_back(Where{std::move(c), false});
  return *this;
}
Path& Path::all_where(Condition c) {
  segments_.emplace_back(Where{std::move(c), true});
  return *this;
}
Path& Path::then(const Path& rest) {
  segments_.insert(segments_.end(), rest.segments_.begin(), rest.segments_.end());
  return *this;
}

namespace {

// Escapes the characters that carry meaning in path text. A key named "a.b" is written a\.b, and a
// key named "#" becomes \#, which the parser does not take for the each segment. The operator
// characters are escaped because an unescaped operator would end the key part of a query too
// early.
void append_key_text(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '\\' || c == '.' || c == '#' || c == '(' || c == ')' || c == '=' || c == '!' ||
        c == '%') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

}  // namespace

std::string Path::text() const {
  std::string out;
  bool first = true;
  for (const auto& seg : segments_) {
    if (!first) out.push_back('.');
    first = false;
    if (const auto* k = std::get_if<Key>(&seg)) {
      append_key_text(out, k->name);
    } else if (std::holds_alternative<Each>(seg)) {
      out.push_back('#');
    } else {
      const auto& w = std::get<Where>(seg);
      out.append("#(");
      out.append(w.condition.key->text());
      switch (w.condition.op) {
        case Condition::Op::equals:
          out.append("==");
          out.append(quote(w.condition.value));
          break;
        case Condition::Op::not_equals:
          out.append("!=");
          out.append(quote(w.condition.value));
          break;
        case Condition::Op::like:
          out.append("%");
          out.append(quote(w.condition.pattern.text()));
          break;
        case Condition::Op::not_like:
          out.append("!%");
          out.append(quote(w.condition.pattern.text()));
          break;
      }
      out.push_back(')');
      if (w.all) out.push_back('#');
    }
  }
  return out;
}

// ---------------------------------------------------------------- Path text

namespace {

// Recursive descent over the path text with one byte cursor, `i_`, shared by both methods. run()
// starts each turn at the beginning of a segment, and read_query() leaves the cursor just after
// the query, where only "." or the end may follow.
class PathParser {
 public:
  explicit PathParser(std::string_view t) : t_(t) {}

  std::expected<Path, Error> run() {
    if (t_.empty()) return path_error("empty path");
    Path path;
    for (;;) {
      if (t_.substr(i_).starts_with("#(")) {
        auto seg = read_query();
        if (!seg) return std::unexpected(seg.error());
        path.then(*seg);
      } else {
        const std::size_t start = i_;
        std::string name;
        // Remembers that a backslash was seen, since the decoded name alone cannot tell \# (a key
        // named "#") from a bare # (each element).
        bool escaped_any = false;
        while (i_ < t_.size() && t_[i_] != '.') {
          if (t_[i_] == '\\') {
            if (i_ + 1 >= t_.size()) return path_error("path ends with a backslash", i_);
            escaped_any = true;
            name.push_back(t_[i_ + 1]);
            i_ += 2;
          } else {
            name.push_back(t_[i_++]);
          }
        }
        if (name.empty())
          return path_error("empty key in path at offset " + std::to_string(start), start);
        if (name == "#" && !escaped_any) {
          path.each();
        } else {
          path.key(name);
        }
      }
      if (i_ >= t_.size()) return path;
      if (t_[i_] != '.') {
        return path_error("unexpected " + detail::describe_byte(t_, i_) + " in path at offset " +
                              std::to_string(i_),
                          i_);
      }
      ++i_;
      if (i_ >= t_.size()) return path_error("path ends with '.'", i_);
    }
  }

 private:
  std::expected<Path, Error> read_query() {
    const std::size_t open = i_;
    i_ += 2;  // "#("
    // The key path runs to the first operator outside an escape.
    const std::size_t key_start = i_;
    // Left unset on purpose of the loop below: it is left by break only after an operator has been
    // stored, and its other exits return an error.
    Condition::Op op;
    for (;;) {
      if (i_ >= t_.size())
        return path_error("query without an operator at offset " + std::to_string(open), open);
      const char c = t_[i_];
      if (c == '\\') {
        // This may step past the end when the backslash is the last byte; the size check at the
        // top of the loop then reports the query as having no operator.
        i_ += 2;
        continue;
      }
      if (t_.substr(i_).starts_with("==")) {
        op = Condition::Op::equals;
        break;
      }
      if (t_.substr(i_).starts_with("!=")) {
        op = Condition::Op::not_equals;
        break;
      }
      if (t_.substr(i_).starts_with("!%")) {
        op = Condition::Op::not_like;
        break;
      }
      if (c == '%') {
        op = Condition::Op::like;
        break;
      }
      if (c == ')')
        return path_error("query without an operator at offset " + std::to_string(open), open);
      ++i_;
    }
    std::string_view key_text = t_.substr(key_start, i_ - key_start);
    while (!key_text.empty() && key_text.back() == ' ') key_text.remove_suffix(1);
    // The key holds no unescaped operator, so a segment in it that starts with "#(" is refused by
    // this nested parse. Names, indexes and "#" are allowed. Offsets inside the nested message
    // count from the start of the key, not of the whole path.
    auto key = Path::parse(key_text);
    if (!key)
      return path_error(
          "bad key in query at offset " + std::to_string(key_start) + ": " + key.error().message,
          key_start);
    // "%" is the only operator of one character; the other three have two.
    i_ += (op == Condition::Op::like) ? 1 : 2;
    while (i_ < t_.size() && t_[i_] == ' ') ++i_;
    std::string value;
    if (i_ < t_.size() && t_[i_] == '"') {
      auto end = detail::skip_string(t_, i_);
      if (!end) return path_error("bad quoted value in query at offset " + std::to_string(i_), i_);
      auto v = json::parse(t_.substr(i_, *end - i_));
      if (!v) return path_error("bad quoted value in query at offset " + std::to_string(i_), i_);
      // Only the decoded text is kept, not the fact that it was quoted, so #(id=="5") and #(id==5)
      // give the same condition. An empty value can be given only in quotes.
      value = v->get<std::string>();
      i_ = *end;
    } else {
      const std::size_t start = i_;
      while (i_ < t_.size() && t_[i_] != ')' && t_[i_] != ' ') ++i_;
      value.assign(t_.substr(start, i_ - start));
      if (value.empty())
        return path_error("query without a value at offset " + std::to_string(start), start);
    }
    while (i_ < t_.size() && t_[i_] == ' ') ++i_;
    if (i_ >= t_.size() || t_[i_] != ')')
      return path_error("query not closed at offset " + std::to_string(open), open);
    ++i_;
    bool all = false;
    if (i_ < t_.size() && t_[i_] == '#') {
      all = true;
      ++i_;
    }
    Condition c;
    switch (op) {
      case Condition::Op::equals:
        c = equals(*key, value);
        break;
      case Condition::Op::not_equals:
        c = not_equals(*key, value);
        break;
      case Condition::Op::like:
        c = like(*key, Pattern::parse(value));
        break;
      case Condition::Op::not_like:
        c = not_like(*key, Pattern::parse(value));
        break;
    }
    Path p;
    if (all) {
      p.all_where(std::move(c));
    } else {
      p.first_where(std::move(c));
    }
    return p;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::expected<Path, Error> Path::parse(std::string_view text) {
  return PathParser(text).run();
}

// For path text written into the code: a text that does not parse throws std::invalid_argument.
// Text that arrives from elsewhere goes through parse(), which returns the error.
Path Path::of(std::string_view fixed_text) {
  auto p = parse(fixed_text);
  if (!p)
    throw std::invalid_argument("bad fixed JSON path \"" + std::string(fixed_text) +
                                "\": " + p.error().message);
  return std::move(*p);
}

// ---------------------------------------------------------------- Results

std::string Result::raw() const {
  switch (kind_) {
    case Kind::absent:
      return {};
    case Kind::count:
      return std::to_string(count_);
    case Kind::value: {
      auto w = write(*value_);
      return w ? std::move(*w) : std::string();
    }
    case Kind::list: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : items_) {
        if (!first) out.push_back(',');
        first = false;
        out += item.raw();
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

// Differs from raw() for single values only: a string comes without quotes or escapes, and null
// becomes an empty text. Lists and counts are the same as in raw().
std::string Result::text() const {
  if (kind_ != Kind::value) return raw();
  switch (value_->type()) {
    case Value::value_t::string:
      return value_->get<std::string>();
    case Value::value_t::null:
    case Value::value_t::discarded:
      return {};
    default:
      return raw();
  }
}

// An absent result becomes null, so a caller that must tell a missing member from a null one has
// to ask exists() first.
Value Result::to_value() const {
  switch (kind_) {
    case Kind::absent:
      return Value();
    case Kind::count:
      return Value(count_);
    case Kind::value:
      return *value_;
    case Kind::list: {
      Value arr = Value::array();
      for (const auto& item : items_) arr.push_back(item.to_value());
      return arr;
    }
  }
  return Value();
}

// One text per list item, or a single text for a value or count. Absent gives an empty vector,
// while a null value gives one empty string.
std::vector<std::string> Result::texts() const {
  std::vector<std::string> out;
  if (kind_ == Kind::list) {
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.text());
  } else if (kind_ != Kind::absent) {
    out.push_back(text());
  }
  return out;
}

// ---------------------------------------------------------------- Evaluation

namespace {

// Compares by the type of the document value, not by any type implied in the text. Null, arrays
// and objects equal nothing, not even the text "null".
bool value_equals(const Value& x, std::string_view text) {
  switch (x.type()) {
    case Value::value_t::string:
      return x.get_ref<const Value::string_t&>() == text;
    case Value::value_t::boolean:
      return text == (x.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: {
      // Integers are compared exactly because doubles merge neighbours above 2^53:
      // 9007199254740993 would equal 9007199254740992. A text that does not fit the held type,
      // such as "-1" against an unsigned value, makes from_chars fail and compares unequal.
      if (is_integer_literal(text)) {
        if (x.is_number_unsigned()) {
          std::uint64_t u = 0;
          auto r = std::from_chars(text.data(), text.data() + text.size(), u);
          return r.ec == std::errc() && u == x.get<std::uint64_t>();
        }
        std::int64_t i = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), i);
        return r.ec == std::errc() && i == x.get<std::int64_t>();
      }
      // Text such as "1e3" or "1000.0" is not an integer literal, so it is compared as a double
      // and still equals the integer 1000.
      const auto d = common::parse_float64(text);
      return d && std::isfinite(*d) && *d == x.get<double>();
    }
    case Value::value_t::number_float: {
      const auto d = common::parse_float64(text);
      return d && std::isfinite(*d) && *d == x.get<double>();
    }
    default:
      return false;
  }
}

// The text a scalar is compared by in a wildcard match.
std::optional<std::string> scalar_text(const Value& x) {
  switch (x.type()) {
    case Value::value_t::string:
      return x.get<std::string>();
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      auto w = write(x);
      if (!w) return std::nullopt;
      return *w;
    }
    default:
      return std::nullopt;
  }
}

bool holds_on_value(const Condition& c, const Value& x) {
  switch (c.op) {
    case Condition::Op::equals:
      return value_equals(x, c.value);
    case Condition::Op::not_equals:
      // The type test keeps this from being a plain negation: null, arrays and objects satisfy
      // neither equals nor not_equals.
      return (x.is_string() || x.is_number() || x.is_boolean()) && !value_equals(x, c.value);
    case Condition::Op::like: {
      if (x.is_string()) return c.pattern.matches(x.get_ref<const Value::string_t&>());
      const auto t = scalar_text(x);
      return t && c.pattern.matches(*t);
    }
    case Condition::Op::not_like: {
      if (x.is_string()) return !c.pattern.matches(x.get_ref<const Value::string_t&>());
      const auto t = scalar_text(x);
      return t && !c.pattern.matches(*t);
    }
  }
  return false;
}

Result eval(const Value& v, const std::vector<Path::Segment>& segs, std::size_t idx);

Result eval_rest(const Value& v, const std::vector<Path::Segment>& segs, std::size_t idx) {
  return eval(v, segs, idx);
}

// Evaluates segments from idx on, with v as the current node. When none are left v itself is the
// result, so an empty path yields the whole document. A missing member, an index out of range or a
// container of the wrong kind gives an absent result, not an error.
Result eval(const Value& v, const std::vector<Path::Segment>& segs, std::size_t idx) {
  if (idx == segs.size()) return Result::of_value(&v);
  const auto& seg = segs[idx];
  if (const auto* k = std::get_if<Path::Key>(&seg)) {
    if (v.is_object()) {
      const auto& obj = v.get_ref<const Value::object_t&>();
      auto it = obj.find(k->name);
      if (it == obj.end()) return Result();
      return eval(it->second, segs, idx + 1);
    }
    if (v.is_array()) {
      const auto i = as_index(k->name);
      const auto& arr = v.get_ref<const Value::array_t&>();
      if (!i || *i >= arr.size()) return Result();
      return eval(arr[*i], segs, idx + 1);
    }
    return Result();
  }
  if (!v.is_array()) return Result();
  const auto& arr = v.get_ref<const Value::array_t&>();
  if (std::holds_alternative<Path::Each>(seg)) {
    // A final "#" counts the elements, while one in the middle maps the rest of the path over
    // them. For {"a":[{"b":1},{}]}, a.# is 2 and a.#.b is a list with the single item 1, as absent
    // results are dropped.
    if (idx + 1 == segs.size()) return Result::of_count(arr.size());
    std::vector<Result> items;
    for (const auto& e : arr) {
      Result r = eval_rest(e, segs, idx + 1);
      if (r.exists()) items.push_back(std::move(r));
    }
    return Result::of_list(std::move(items));
  }
  const auto& w = std::get<Path::Where>(seg);
  std::vector<Result> items;
  for (const auto& e : arr) {
    // The condition's key path is evaluated relative to the element, not to the document root.
    if (!condition_holds(w.condition, get(e, *w.condition.key))) continue;
    Result r = eval_rest(e, segs, idx + 1);
    // The first matching element decides, even when the rest of the path is absent in it; later
    // matches are not tried.
    if (!w.all) return r;
    if (r.exists()) items.push_back(std::move(r));
  }
  if (!w.all) return Result();
  // With no match this is an empty list, which differs from the absent result that the first-match
  // form returns.
  return Result::of_list(std::move(items));
}

}  // namespace

// On a list the condition holds as soon as one item satisfies it, nested lists included. With the
// values 1 and 2 at the key, both equals 1 and not_equals 1 therefore hold. An absent result or a
// count satisfies no condition, the negated ones included.
bool condition_holds(const Condition& c, const Result& at_key) {
  if (at_key.kind() == Result::Kind::value) return holds_on_value(c, *at_key.value());
  if (at_key.kind() == Result::Kind::list) {
    for (const auto& item : at_key.items()) {
      if (condition_holds(c, item)) return true;
    }
  }
  return false;
}

Result get(const Value& doc, const Path& path) {
  return eval(doc, path.segments(), 0);
}

// Groups the elements for many wanted values in one pass over the array: groups[i] belongs to
// wanted[i] and keeps array order. A value wanted twice fills both groups. The pointers lead into
// `array`, which must stay alive and unchanged while they are used.
std::vector<std::vector<const Value*>> select_equal(const Value& array, const Path& key,
                                                    std::span<const std::string> wanted) {
  std::vector<std::vector<const Value*>> groups(wanted.size());
  if (!array.is_array()) return groups;
  // The keys are views into `wanted`, which outlives this map.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
  std::unordered_map<std::string, std::vector<std::size_t>> by_number;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    by_text[wanted[i]].push_back(i);
    const auto d = common::parse_float64(wanted[i]);
    // Numbers are bucketed by their shortest double text, so "1", "1.0" and "1e0" share one
    // bucket. Negative zero is folded into 0, because the two compare equal but are written
    // differently.
    if (d && std::isfinite(*d)) by_number[common::shortest_number(*d == 0 ? 0.0 : *d)].push_back(i);
  }
  const bool plain_key =
      key.segments().size() == 1 && std::holds_alternative<Path::Key>(key.segments()[0]);
  const std::string* key_name = plain_key ? &std::get<Path::Key>(key.segments()[0]).name : nullptr;
  for (const auto& e : array.get_ref<const Value::array_t&>()) {
    const Value* x = nullptr;
    if (key_name) {
      if (!e.is_object()) continue;
      const auto& obj = e.get_ref<const Value::object_t&>();
      auto it = obj.find(*key_name);
      if (it == obj.end()) continue;
      x = &it->second;
    } else {
      const Result r = get(e, key);
      if (r.kind() != Result::Kind::value) continue;
      // x is used after r is gone, so value() must point into the document and not into the
      // Result.
      x = r.value();
    }
    if (x->is_string()) {
      auto it = by_text.find(x->get_ref<const Value::string_t&>());
      if (it != by_text.end()) {
        for (std::size_t i : it->second) groups[i].push_back(&e);
      }
    } else if (x->is_boolean()) {
      auto it = by_text.find(x->get<bool>() ? "true" : "false");
      if (it != by_text.end()) {
        for (std::size_t i : it->second) groups[i].push_back(&e);
      }
    } else if (x->is_number()) {
      const double d = x->get<double>();
      if (!std::isfinite(d)) continue;
      auto it = by_number.find(common::shortest_number(d == 0 ? 0.0 : d));
      if (it != by_number.end()) {
        for (std::size_t i : it->second) {
          // Sharing a bucket means only that the doubles agree. Large integers that differ in
          // their last digit can meet in one bucket, and this exact comparison separates them.
          if (value_equals(*x, wanted[i])) groups[i].push_back(&e);
        }
      }
    }
  }
  return groups;
}

// ---------------------------------------------------------------- Setter

namespace {

const std::string* key_of(const Path::Segment& seg) {
  const auto* k = std::get_if<Path::Key>(&seg);
  return k ? &k->name : nullptr;
}

}  // namespace

// A failed call leaves the document unchanged. Errors arise only while walking containers that
// already exist; once a null is turned into an object or a new slot is made, everything below is
// new and cannot fail. An empty path replaces the whole document.
std::expected<void, Error> set(Value& doc, const Path& path, Value v) {
  const auto& segs = path.segments();
  for (const auto& seg : segs) {
    if (!key_of(seg))
      return path_error("the setter follows keys and indexes only, not \"#\" or queries");
  }
  Value* cur = &doc;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& name = *key_of(segs[i]);
    // What is created on the way is an object, even for a numeric name: setting a.0 where a is
    // null gives {"a":{"0":...}}, not an array.
    if (cur->is_null()) *cur = Value::object();
    if (cur->is_object()) {
      cur = &(*cur)[name];
    } else if (cur->is_array()) {
      const auto idx = as_index(name);
      auto& arr = cur->get_ref<Value::array_t&>();
      if (!idx) return path_error("key \"" + name + "\" used on an array");
      if (*idx > arr.size()) {
        return path_error("index " + name + " is beyond the end of an array of " +
                          std::to_string(arr.size()));
      }
      // An index equal to the size appends one element; a larger one was refused above, so no gaps
      // are filled.
      if (*idx == arr.size()) arr.emplace_back();
      cur = &arr[*idx];
    } else {
      return path_error("cannot set \"" + name + "\" inside a " + std::string(cur->type_name()) +
                        " value");
    }
  }
  *cur = std::move(v);
  return {};
}

namespace {

// JSON text of the members made for segments [from, end) holding raw.
std::string nested_text(const std::vector<Path::Segment>& segs, std::size_t from,
                        std::string_view raw) {
  // Opens one object per remaining segment, then closes as many. For a.b.c with from = 1 and raw 7
  // the result is {"b":{"c":7}}; with no segments left it is raw itself.
  std::string out;
  for (std::size_t i = from; i < segs.size(); ++i) {
    out += "{" + quote(*key_of(segs[i])) + ":";
  }
  out.append(raw);
  out.append(segs.size() - from, '}');
  return out;
}

// One edit of the text: the bytes [begin, end) give way to `text`. When begin equals end it is a
// pure insertion.
struct Splice {
  std::size_t begin, end;
  std::string text;
};

// Finds the single edit that sets the value, descending one container per segment. `t` must
// already be validated and `pos` must be the first byte of a value: the scans below dereference
// their results and read t[p] without bounds checks.
std::expected<Splice, Error> locate(std::string_view t, const std::vector<Path::Segment>& segs,
                                    std::size_t idx, std::size_t pos, std::string_view raw) {
  if (idx == segs.size()) {
    const auto end = detail::skip_value(t, pos);
    return Splice{pos, *end, std::string(raw)};
  }
  const std::string& name = *key_of(segs[idx]);
  const char c = t[pos];
  if (c == 'n') {  // null on the way becomes an object
    return Splice{pos, pos + 4, "{" + quote(name) + ":" + nested_text(segs, idx + 1, raw) + "}"};
  }
  if (c == '{') {
    std::size_t p = detail::skip_ws(t, pos + 1);
    bool any = false;
    std::optional<std::size_t> found;  // start of the value of the last member with that key
    while (t[p] != '}') {
      any = true;
      const std::size_t ks = p;
      const std::size_t ke = *detail::skip_string(t, ks);
      const auto key = json::parse(t.substr(ks, ke - ks));
      p = detail::skip_ws(t, ke);
      p = detail::skip_ws(t, p + 1);  // ':'
      // The scan goes on to the closing brace instead of stopping here, because the last of
      // duplicate keys is the one that parse() keeps. Editing an earlier one would have no effect
      // on readers.
      if (key && key->get_ref<const Value::string_t&>() == name) found = p;
      p = detail::skip_ws(t, *detail::skip_value(t, p));
      if (t[p] == ',') p = detail::skip_ws(t, p + 1);
    }
    if (found) return locate(t, segs, idx + 1, *found, raw);
    std::string member = (any ? "," : "") + quote(name) + ":" + nested_text(segs, idx + 1, raw);
    // p is at the closing brace, so the member goes in right before it. Setting b to 2 in {"a":1}
    // inserts ,"b":2 at offset 6; in an empty object the comma is left out.
    return Splice{p, p, std::move(member)};
  }
  if (c == '[') {
    const auto want = as_index(name);
    if (!want) return path_error("key \"" + name + "\" used on an array");
    std::size_t p = detail::skip_ws(t, pos + 1);
    std::size_t n = 0;
    while (t[p] != ']') {
      if (n == *want) return locate(t, segs, idx + 1, p, raw);
      ++n;
      p = detail::skip_ws(t, *detail::skip_value(t, p));
      if (t[p] == ',') p = detail::skip_ws(t, p + 1);
    }
    // After the loop n is the element count. Index 2 on [1,2] is the append position, while index
    // 3 is refused, the same rule as in set().
    if (*want != n) {
      return path_error("index " + name + " is beyond the end of an array of " + std::to_string(n));
    }
    return Splice{p, p, (n > 0 ? "," : "") + nested_text(segs, idx + 1, raw)};
  }
  return path_error("cannot set \"" + name + "\" inside a scalar value");
}

}  // namespace

std::expected<std::string, Error> set_in_text(std::string_view text, const Path& path,
                                              std::string_view raw_json) {
  for (const auto& seg : path.segments()) {
    if (!key_of(seg))
      return path_error("the setter follows keys and indexes only, not \"#\" or queries");
  }
  // Both checks must come before locate(), which relies on valid text. Checking raw_json also
  // keeps a fragment such as 1,"x":2 from adding members of its own.
  if (auto ok = validate(text); !ok) return std::unexpected(ok.error());
  if (auto ok = validate(raw_json); !ok) {
    Error e = ok.error();
    // The offset in this error counts within raw_json, not within `text`; the prefix tells the two
    // apart.
    e.message = "the value to set is not JSON: " + e.message;
    return std::unexpected(std::move(e));
  }
  const std::string_view raw = raw_json.substr(detail::skip_ws(raw_json, 0));
  // White space around the new value is dropped, so only the value itself is spliced in. raw_json
  // passed validation, so something other than white space remains.
  const std::string_view trimmed = raw.substr(0, [&] {
    std::size_t e = raw.size();
    while (e > 0 &&
           (raw[e - 1] == ' ' || raw[e - 1] == '\n' || raw[e - 1] == '\r' || raw[e - 1] == '\t'))
      --e;
    return e;
  }());
  auto splice = locate(text, path.segments(), 0, detail::skip_ws(text, 0), trimmed);
  if (!splice) return std::unexpected(splice.error());
  std::string out;
  out.reserve(text.size() + splice->text.size());
  out.append(text.substr(0, splice->begin));
  out.append(splice->text);
  out.append(text.substr(splice->end));
  return out;
}

}  // namespace tarvo::json
