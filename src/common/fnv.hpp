// A short stable name for a text: the 64-bit FNV-1a hash of its bytes as 16
// lower-case hexadecimal digits (not a digest: for names and keys, never for
// secrets).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::common {

inline std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace tarvo::common
