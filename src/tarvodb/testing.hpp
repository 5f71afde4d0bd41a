// Seams for tests of the registry store: faults that a real machine rarely
// shows on demand (a failing random source, a process dying inside a write,
// a small map that must grow). Production code never sets them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::tarvodb::testing {

// Replaces the generator of the random part of new ids (GenerateRandomStringConsumer);
// an empty function restores it. A generator returning "" acts as a failed random source.
void set_id_source(std::function<std::string(int)> source);

// Called after each key that record creation (codes 1, 5, 51, 52) puts,
// inside the still-open transaction. An empty function removes it.
void set_after_put_hook(std::function<void(std::string_view bucket, std::string_view key)> hook);

// Map size a newly opened store starts with (0 restores the default).
void set_initial_map_size(std::size_t bytes);

}  // namespace tarvo::tarvodb::testing
