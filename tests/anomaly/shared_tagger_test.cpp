// The process-wide tagger reads its folders from the settings, once. A program
// of its own, since the first call fixes the tagger for the process.
#include <gtest/gtest.h>

#include <fstream>

#include "anomaly/tagger/tagger.hpp"
#include "core/settings.hpp"
#include "support/fixtures.hpp"

namespace tarvo::anomaly {
namespace {

TEST(SharedTagger, MissingDataFolderFromTheSettingsIsReportedOnEveryCall) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  const auto missing = dir.path() / "no-such-folder";
  std::ofstream(dir.path() / "tarvo.env") << "TAGGER_DATA_DIR=" << missing.string() << "\n";
  core::reset_settings_for_testing();

  for (int call = 0; call < 2; ++call) {
    auto r = shared_tagger().tag("John Smith flew to Paris.");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, TaggerErrc::data_not_found);
    EXPECT_EQ(r.error().message, "tagger data not found in " + missing.string());
  }
}

}  // namespace
}  // namespace tarvo::anomaly
