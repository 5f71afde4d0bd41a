// Names a Kafka topic can have.
//
// A broker accepts 1 to 249 characters of [A-Za-z0-9._-], not "." or "..".
// A name outside that rule is refused before it reaches the client library:
// handed to it as a C string a NUL would cut "probe2\0zzz" to "probe2" (a
// write to another topic), and other bytes make it wait for metadata that never
// comes. Stream and sub-topic names only tag records and are not topic names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::kafka {

bool valid_topic_name(std::string_view name);

// "Invalid topic name: <name>" (the caller escapes it for its reply or line).
std::string invalid_topic_text(std::string_view name);

// The first of the names that is not empty and not a valid topic name.
std::optional<std::string> first_invalid_topic(const std::vector<std::string>& names);

}  // namespace tarvo::kafka
