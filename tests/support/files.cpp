/*
 * Moves whole files between disk and strings in binary mode, so no byte is translated.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvo::test {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check below also catches an error in the last write.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path.string();
}

}  // namespace tarvo::test
