// The items of one JSON container taken from its text without reading them:
// for a reader that handles a large document piece by piece, so that the
// whole never stands in memory at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::json {

// One member of an object (its key decoded) or one element of an array (an
// empty key), with the exact text of its value.
struct Item {
  std::string key;
  std::string_view value;
};

// The items of the object or array whose text starts at `text` (white space
// around it allowed), in text order. `depth` is how deep the container lies
// in its document, so that nesting is limited exactly as when the whole
// document is read. Nothing when the text is not one strict JSON object or
// array (white space around it aside), or nests too deep.
std::optional<std::vector<Item>> container_items(std::string_view text, std::size_t depth = 0);

}  // namespace tarvo::json
