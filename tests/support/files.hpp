// Files in tests: whole reads and writes, byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo::test {

// The whole file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& path);
// Replaces the file with `text` (created if missing); fails the test when it cannot.
void spit(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvo::test
