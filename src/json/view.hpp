// A read-only view of a JSON text, read with SIMD instructions, for code that
// only looks at a large document (a window) and never changes it.
//
// Contract:
// - `View::read(text)` gives a view only when the text reads exactly as
//   `parse(text)` would read it: one value, nesting at most kMaxDepth deep,
//   well-formed UTF-8 without raw control characters, no unpaired surrogate
//   escapes, every integer literal within 64 bits, every number within the
//   range of a double, and no "-0" literal (which `parse` keeps as the double
//   -0). Any other text gives nullopt: the caller then uses `parse`, which
//   repairs what can be repaired and names the error of what cannot, so a
//   caller that falls back sees exactly the same values and errors.
// - Integer literals are 64-bit integers, other numbers doubles, as `parse`
//   with Numbers::exact_integers holds them.
// - Objects keep their members in text order, duplicates included;
//   `Node::find` gives the last member of a name (the one `parse` keeps).
// - Nodes point into their View: keep the View alive while they are used.
//   A View owns its reading buffers; it can be moved, not copied. Buffers of
//   views of ordinary size are kept in a small process-wide pool for the next
//   read, so a pass over one window allocates almost nothing.
//
// `write_canonical` writes a node exactly as `write(parse(text))` would; the
// layer's `normalise` functions use it when the text can be viewed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::json {

class Node {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind() const noexcept;
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_number() const noexcept;

  // The last member named `key` of an object; nullopt when absent or when
  // this is not an object.
  std::optional<Node> find(std::string_view key) const noexcept;

  // Contents of a string (empty for other kinds).
  std::string_view string() const noexcept;
  bool boolean() const noexcept;
  // A number as a double (as Value::get<double>() gives it); 0 for other kinds.
  double number() const noexcept;
  // The value of a Kind::integer node (a literal within int64); 0 for other kinds.
  std::int64_t integer() const noexcept;
  // Appends a number's canonical text (as `write` gives it).
  void append_number_text(std::string& out) const;

  // visit(Node) for each element of an array, in order; nothing for other kinds.
  template <typename Visit>
  void each_element(Visit&& visit) const {
    visit_elements(&visit, [](void* v, Node n) { (*static_cast<Visit*>(v))(n); });
  }
  // visit(key, Node) for each member of an object, in text order (duplicates
  // included); nothing for other kinds.
  template <typename Visit>
  void each_member(Visit&& visit) const {
    visit_members(&visit,
                  [](void* v, std::string_view k, Node n) { (*static_cast<Visit*>(v))(k, n); });
  }

 private:
  friend class View;
  friend struct NodeAccess;
  void visit_elements(void* context, void (*fn)(void*, Node)) const;
  void visit_members(void* context, void (*fn)(void*, std::string_view, Node)) const;

  // The reader's element (a document pointer and a position in it).
  const void* doc_ = nullptr;
  std::size_t index_ = 0;
};

class View {
 public:
  static std::optional<View> read(std::string_view text);

  View(View&&) noexcept;
  View& operator=(View&&) noexcept;
  ~View();

  Node root() const noexcept { return root_; }

  struct Parser;

 private:
  View() = default;
  std::unique_ptr<Parser> parser_;
  Node root_;
};

// How duplicate member names are settled when writing: the last counts (as
// `parse` reads them) or the first (as `parse_lenient` does).
enum class Duplicates { last, first };

// Appends the canonical text of `node` (see json.hpp): keys in byte order,
// one member per name, strings escaped by `append_escaped`.
void write_canonical(std::string& out, Node node, Duplicates duplicates = Duplicates::last);

}  // namespace tarvo::json
