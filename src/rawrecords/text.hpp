// Small text helpers shared by the raw-record files.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/split.hpp"

namespace tarvo::rawrecords {

using common::split;

// ASCII lower-casing.
inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Without ASCII white space at both ends.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace tarvo::rawrecords
