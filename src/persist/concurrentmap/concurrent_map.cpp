/*
 * Hashes key bytes for shard choice; an empty key yields 2166136261, so shard 61.
 */
#include "persist/concurrentmap/concurrent_map.hpp"

namespace tarvo::concurrentmap {

std::uint32_t fnv1_32(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : bytes) {
    hash *= 16777619u;
    hash ^= byte;
  }
  return hash;
}

}  // namespace tarvo::concurrentmap
