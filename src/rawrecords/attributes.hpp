// The five descriptive attributes of an entity, read from one raw record.
//
// Contract:
// - The attribute list holds OEM, latitude, longitude, location and
//   identifier, in this order.
// - OEM, latitude, longitude: the text at the path with every "," replaced by
//   ";"; "n/a" when the text is empty or the path is missing.
// - Location, identifier: for each of their paths in order, the text with
//   every "," replaced by ";" and then every blank by "_", or "n/a" when
//   empty; the pieces joined with ",".
// - Texts are read as the JSON layer reads them (string contents, canonical
//   numbers); a missing value reads as an empty text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tarvo::rawrecords {

using AttrList = std::array<std::string, 5>;

// The paths the attributes are read from; the uid paths key the fallback map.
struct AttrPaths {
  std::optional<json::Path> oem;
  std::optional<json::Path> lat;
  std::optional<json::Path> lon;
  std::vector<json::Path> location;
  std::vector<json::Path> identifier;
  std::vector<json::Path> uid;
};

AttrList attribute_list(const json::Value& record, const AttrPaths& paths);

// The text at a path ("" when absent).
std::string text_at(const json::Value& record, const json::Path& path);
// text_at(record, path) == expected, without copying a string value.
bool text_at_equals(const json::Value& record, const json::Path& path, std::string_view expected);

}  // namespace tarvo::rawrecords
