/*
 * Reads an entity's descriptive attributes from a raw record and compares texts at a path.
 * attribute_list sends the one-path attributes through `single` and the many-path ones through
 * `joined`; both fetch their text with text_at and put a placeholder where it is empty.
 */
#include "rawrecords/attributes.hpp"

#include <algorithm>
#include <variant>

namespace tarvo::rawrecords {
namespace {

constexpr const char* kNotAvailable = "n/a";

std::string single(const json::Value& record, const std::optional<json::Path>& path) {
  if (!path) return kNotAvailable;
  std::string t = text_at(record, *path);
  if (t.empty()) return kNotAvailable;
  // The comma is the separator used by `joined`, so none may remain inside a text.
  std::replace(t.begin(), t.end(), ',', ';');
  return t;
}

// Two paths reading "Hall 1, East" and nothing give "Hall_1;_East,n/a". Each path keeps its place,
// so pieces can be matched to paths by position.
std::string joined(const json::Value& record, const std::vector<json::Path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ',';
    std::string t = text_at(record, paths[i]);
    if (t.empty()) {
      out += kNotAvailable;
      continue;
    }
    std::replace(t.begin(), t.end(), ',', ';');
    std::replace(t.begin(), t.end(), ' ', '_');
    out += t;
  }
  // Every path adds some text, so this is empty only when there are no paths.
  return out.empty() ? kNotAvailable : out;
}

}  // namespace

std::string text_at(const json::Value& record, const json::Path& path) {
  // A path of one key on an object (the usual uid or filter path) is that
  // member, so a string member is copied without the path reader's result.
  if (record.is_object() && path.segments().size() == 1) {
    // A single segment that is not a key falls through to the general reader below.
    if (const auto* key = std::get_if<json::Path::Key>(&path.segments().front())) {
      const auto& members = record.get_ref<const json::Value::object_t&>();
      const auto it = members.find(key->name);
      if (it == members.end()) return {};
      if (it->second.is_string()) return it->second.get_ref<const std::string&>();
      return json::Result::of_value(&it->second).text();
    }
  }
  return json::get(record, path).text();
}

bool text_at_equals(const json::Value& record, const json::Path& path, std::string_view expected) {
  const json::Result r = json::get(record, path);
  if (r.kind() == json::Result::Kind::value && r.value()->is_string())
    return r.value()->get_ref<const std::string&>() == expected;
  // Values other than strings are compared by their text form, and an absent value equals an empty
  // `expected`.
  return r.text() == expected;
}

AttrList attribute_list(const json::Value& record, const AttrPaths& paths) {
  return {single(record, paths.oem), single(record, paths.lat), single(record, paths.lon),
          joined(record, paths.location), joined(record, paths.identifier)};
}

}  // namespace tarvo::rawrecords
