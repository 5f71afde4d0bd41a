// Log-line words for a failure that ended a task.
#pragma once

#include <exception>
#include <string>

namespace tarvo::core {

// The project's own words for an exception that ended a task, for its log
// line: what kind of failure it was (out of memory, a value of another type
// than expected, a system error and its number, ...), never the library's or
// runtime's message text, which may quote record data and reads as another
// program's words.
std::string failure_kind(const std::exception& e);

}  // namespace tarvo::core
