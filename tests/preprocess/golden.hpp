// Golden files of this folder: exact texts kept in golden/<case>. A mismatch
// fails with both texts and the first differing byte; with
// TARVO_UPDATE_GOLDEN=1 in the environment the file is rewritten instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvo::test {

inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(TARVO_PREPROCESS_GOLDEN_DIR) + "/" + name;
  const char* update = std::getenv("TARVO_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with TARVO_UPDATE_GOLDEN=1)";
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string expected = buf.str();
  if (expected == actual) return;
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  ADD_FAILURE() << "golden " << name << " differs at byte " << at << "\nexpected: " << expected
                << "\nactual:   " << actual;
}

}  // namespace tarvo::test
