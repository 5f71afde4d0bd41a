// Report files appear whole or not at all: bytes go to a temporary file
// beside the target (mode 0644), which is renamed over it once complete, so a
// mail never attaches half a report and a failed write keeps the old file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarvo::algoutils::report {

// The error text names the failing step and the system's reason.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes);

}  // namespace tarvo::algoutils::report
