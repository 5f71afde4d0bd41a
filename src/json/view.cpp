#include "json/view.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/number_text.hpp"

namespace tarvo::json {

using simdjson::dom::element_type;

// A Node is the reader's element, held without naming the reader's types in
// the header.
struct NodeAccess {
  struct Raw {
    const void* doc;
    std::size_t index;
  };
  static_assert(sizeof(Raw) == sizeof(simdjson::dom::element));
  static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);

  static simdjson::dom::element element(const Node& n) noexcept {
    return std::bit_cast<simdjson::dom::element>(Raw{n.doc_, n.index_});
  }
  static Node node(simdjson::dom::element e) noexcept {
    const Raw r = std::bit_cast<Raw>(e);
    Node n;
    n.doc_ = r.doc;
    n.index_ = r.index;
    return n;
  }
};

// A reader with its padded copy of the text (simdjson reads a few bytes past
// the end of its input).
struct View::Parser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> text;
  std::size_t text_capacity = 0;
};

namespace {

// Reading buffers grow with the largest text a reader has seen (about 14
// bytes of address space per byte of text, far fewer touched); a few of
// ordinary size are kept for the next read, larger ones are given back.
constexpr std::size_t kPooledReaders = 4;
constexpr std::size_t kPooledCapacity = std::size_t{8} << 20;

std::mutex pool_mutex;
std::vector<std::unique_ptr<View::Parser>>& pool() {
  static std::vector<std::unique_ptr<View::Parser>> readers;
  return readers;
}

std::unique_ptr<View::Parser> take_parser() {
  {
    std::lock_guard lock(pool_mutex);
    auto& readers = pool();
    if (!readers.empty()) {
      auto p = std::move(readers.back());
      readers.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<View::Parser>();
  // The depth limit of `parse`: deeper texts are refused here and read (and
  // refused with the layer's own error) by `parse`.
  if (p->parser.allocate(4096, kMaxDepth) != simdjson::SUCCESS) return nullptr;
  return p;
}

void give_back(std::unique_ptr<View::Parser> p) {
  if (!p || p->parser.capacity() > kPooledCapacity) return;
  std::lock_guard lock(pool_mutex);
  if (pool().size() < kPooledReaders) pool().push_back(std::move(p));
}

bool number_end(char c) {
  return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool value_start(char c) {
  return c == ',' || c == '[' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the text may hold the literal -0 outside strings (a "-0" between a
// character that can precede a value and one that can end a number). Texts
// where it only appears inside strings may be named too: they are read by
// `parse`, which gives the same result, only slower.
bool may_hold_negative_zero(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find("-0", at)) != std::string_view::npos) {
    const bool starts = at == 0 || value_start(text[at - 1]);
    const bool ends = at + 2 == text.size() || number_end(text[at + 2]);
    if (starts && ends) return true;
    at += 2;
  }
  return false;
}

}  // namespace

View::View(View&&) noexcept = default;
View& View::operator=(View&&) noexcept = default;
View::~View() {
  give_back(std::move(parser_));
}

std::optional<View> View::read(std::string_view text) {
  // A byte-order mark is not JSON to `parse`.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (may_hold_negative_zero(text)) return std::nullopt;
  View v;
  v.parser_ = take_parser();
  if (!v.parser_) return std::nullopt;
  Parser& p = *v.parser_;
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (p.text_capacity < need) {
    p.text.reset(new char[need]);
    p.text_capacity = need;
  }
  std::memcpy(p.text.get(), text.data(), text.size());
  std::memset(p.text.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (p.parser.parse(p.text.get(), text.size(), false).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  v.root_ = NodeAccess::node(root);
  return v;
}

Node::Kind Node::kind() const noexcept {
  if (doc_ == nullptr) return Kind::null;
  switch (NodeAccess::element(*this).type()) {
    case element_type::ARRAY:
      return Kind::array;
    case element_type::OBJECT:
      return Kind::object;
    case element_type::INT64:
      return Kind::integer;
    case element_type::UINT64:
      return Kind::unsigned_integer;
    case element_type::DOUBLE:
      return Kind::floating;
    case element_type::STRING:
      return Kind::string;
    case element_type::BOOL:
      return Kind::boolean;
    case element_type::NULL_VALUE:
      break;
  }
  return Kind::null;
}

bool Node::is_number() const noexcept {
  const Kind k = kind();
  return k == Kind::integer || k == Kind::unsigned_integer || k == Kind::floating;
}

std::optional<Node> Node::find(std::string_view key) const noexcept {
  if (!is_object()) return std::nullopt;
  std::optional<Node> found;
  const simdjson::dom::object object = NodeAccess::element(*this).get_object().value_unsafe();
  for (const auto field : object)
    if (field.key == key) found = NodeAccess::node(field.value);
  return found;
}

std::string_view Node::string() const noexcept {
  std::string_view s;
  if (!is_string() || NodeAccess::element(*this).get_string().get(s) != simdjson::SUCCESS)
    return {};
  return s;
}

bool Node::boolean() const noexcept {
  bool b = false;
  return kind() == Kind::boolean &&
         NodeAccess::element(*this).get_bool().get(b) == simdjson::SUCCESS && b;
}

double Node::number() const noexcept {
  if (doc_ == nullptr) return 0;
  const simdjson::dom::element e = NodeAccess::element(*this);
  switch (e.type()) {
    case element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      return 0;
  }
}

std::int64_t Node::integer() const noexcept {
  if (kind() != Kind::integer) return 0;
  return NodeAccess::element(*this).get_int64().value_unsafe();
}

void Node::append_number_text(std::string& out) const {
  if (doc_ == nullptr) return;
  const simdjson::dom::element e = NodeAccess::element(*this);
  char buf[24];
  switch (e.type()) {
    case element_type::INT64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, e.get_int64().value_unsafe());
      out.append(buf, r.ptr);
      return;
    }
    case element_type::UINT64: {
      const auto r = std::to_chars(buf, buf + sizeof buf, e.get_uint64().value_unsafe());
      out.append(buf, r.ptr);
      return;
    }
    case element_type::DOUBLE:
      common::append_shortest_number(out, e.get_double().value_unsafe());
      return;
    default:
      return;
  }
}

void Node::visit_elements(void* context, void (*fn)(void*, Node)) const {
  if (!is_array()) return;
  const simdjson::dom::array array = NodeAccess::element(*this).get_array().value_unsafe();
  for (const auto child : array) fn(context, NodeAccess::node(child));
}

void Node::visit_members(void* context, void (*fn)(void*, std::string_view, Node)) const {
  if (!is_object()) return;
  const simdjson::dom::object object = NodeAccess::element(*this).get_object().value_unsafe();
  for (const auto field : object) fn(context, field.key, NodeAccess::node(field.value));
}

namespace {

struct Member {
  std::string_view key;
  simdjson::dom::element value;
  std::uint32_t order;
};

// The members of an object appended to `scratch` in byte order of their
// keys, text order among equal keys.
std::size_t sorted_members(simdjson::dom::object object, std::vector<Member>& scratch) {
  const std::size_t base = scratch.size();
  std::uint32_t order = 0;
  for (const auto field : object) scratch.push_back({field.key, field.value, order++});
  std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(base), scratch.end(),
            [](const Member& a, const Member& b) {
              const int c = a.key.compare(b.key);
              return c < 0 || (c == 0 && a.order < b.order);
            });
  return base;
}

// The member of each run of equal keys that counts.
template <typename Visit>
void each_counted(const std::vector<Member>& scratch, std::size_t base, std::size_t end,
                  Duplicates duplicates, Visit&& visit) {
  for (std::size_t i = base; i < end;) {
    std::size_t j = i + 1;
    while (j < end && scratch[j].key == scratch[i].key) ++j;
    visit(scratch[duplicates == Duplicates::last ? j - 1 : i]);
    i = j;
  }
}

void write_node(std::string& out, simdjson::dom::element e, Duplicates duplicates,
                std::vector<Member>& scratch) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out.append("null");
      return;
    case element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return;
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      NodeAccess::node(e).append_number_text(out);
      return;
    case element_type::STRING:
      out.push_back('"');
      append_escaped(out, e.get_string().value_unsafe());
      out.push_back('"');
      return;
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (const auto child : array) {
        if (!first) out.push_back(',');
        first = false;
        write_node(out, child, duplicates, scratch);
      }
      out.push_back(']');
      return;
    }
    case element_type::OBJECT: {
      const std::size_t base = sorted_members(e.get_object().value_unsafe(), scratch);
      const std::size_t end = scratch.size();
      out.push_back('{');
      bool first = true;
      // Members are visited by index: writing a member's value appends (and
      // removes again) the members of nested objects.
      each_counted(scratch, base, end, duplicates, [&](const Member& m) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_escaped(out, m.key);
        out.append("\":");
        const simdjson::dom::element value = m.value;
        write_node(out, value, duplicates, scratch);
      });
      scratch.resize(base);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_canonical(std::string& out, Node node, Duplicates duplicates) {
  if (node.kind() == Node::Kind::null) {
    out.append("null");
    return;
  }
  std::vector<Member> scratch;
  scratch.reserve(64);
  write_node(out, NodeAccess::element(node), duplicates, scratch);
}

}  // namespace tarvo::json
