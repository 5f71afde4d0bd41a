/*
 * Splits the text of one JSON object or array into its direct members in a single pass, decoding
 * the keys but leaving each value as its unparsed slice of the text: {"a": [1, 2]} gives key a
 * with value [1, 2].
 */
#include "json/items.hpp"

#include "json/json.hpp"
#include "json/text_scan.hpp"

namespace tarvo::json {

// An empty container gives an empty vector, while nullopt means the text is refused. Members keep
// their order, a repeated key gives one item each time, and array items get no key.
std::optional<std::vector<Item>> container_items(std::string_view text, std::size_t depth) {
  const std::size_t n = text.size();
  std::size_t pos = detail::skip_ws(text, 0);
  if (pos >= n || (text[pos] != '{' && text[pos] != '[') || depth >= kMaxDepth) return std::nullopt;
  const bool object = text[pos] == '{';
  const char close = object ? '}' : ']';
  std::vector<Item> items;
  pos = detail::skip_ws(text, pos + 1);
  // Only here may the closing bracket come straight away; after a comma the loop demands another
  // member, so {"a":1,} is refused.
  if (pos < n && text[pos] == close) {
    ++pos;
  } else {
    // Each item is checked as it is passed over, its nesting counted from
    // the container's depth; the separators between them must be exact.
    for (;;) {
      Item item;
      if (object) {
        if (pos >= n || text[pos] != '"') return std::nullopt;
        const auto key_end = detail::skip_string(text, pos);
        if (!key_end) return std::nullopt;
        const std::string_view quoted = text.substr(pos, *key_end - pos);
        // A key of ASCII bytes without escapes or control characters decodes to itself, so it is
        // copied without the parser.
        bool plain = true;
        for (const char c : quoted.substr(1, quoted.size() - 2))
          plain = plain && c != '\\' && static_cast<unsigned char>(c) >= 0x20 &&
                  static_cast<unsigned char>(c) < 0x80;
        if (plain) {
          item.key.assign(quoted.substr(1, quoted.size() - 2));
        } else {
          // Escapes and bytes beyond ASCII: decoded (and repaired) as reading does.
          auto key = parse(quoted);
          if (!key || !key->is_string()) return std::nullopt;
          item.key = std::move(key->get_ref<std::string&>());
        }
        pos = detail::skip_ws(text, *key_end);
        if (pos >= n || text[pos] != ':') return std::nullopt;
        pos = detail::skip_ws(text, pos + 1);
      }
      const auto end = detail::skip_value(text, pos, depth + 1);
      if (!end) return std::nullopt;
      item.value = text.substr(pos, *end - pos);
      items.push_back(std::move(item));
      pos = detail::skip_ws(text, *end);
      if (pos >= n) return std::nullopt;
      if (text[pos] == close) {
        ++pos;
        break;
      }
      if (text[pos] != ',') return std::nullopt;
      pos = detail::skip_ws(text, pos + 1);
    }
  }
  // Only whitespace may follow the container: [1] x is refused although its item was already
  // collected.
  if (detail::skip_ws(text, pos) != n) return std::nullopt;
  return items;
}

}  // namespace tarvo::json
