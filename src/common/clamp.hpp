// Narrowing of whole numbers read in 64 bits.
#pragma once

#include <cstdint>
#include <limits>

namespace tarvo::common {

// Narrows to int, values beyond int's range becoming its nearest end: a form
// field of an int setting read as "9999999999" means "as large as can be",
// not a wrapped number of either sign.
constexpr int clamp_to_int(std::int64_t v) noexcept {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace tarvo::common
