#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/fixtures.hpp"

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The mode asked for is the file's mode whatever the umask, and the old
// content is replaced whole with nothing left beside it.
TEST(ReplaceFile, ReplacesWholeWithTheModeAskedForWhateverTheUmask) {
  test::TempDir dir;
  const auto target = (dir.path() / "state.txt").string();
  test::spit(target, "old content that is longer than the new one");
  const mode_t old_mask = ::umask(077);
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
    ASSERT_TRUE(replace_file(target, "new", {.mode = mode, .sync = mode == 0600}));
    EXPECT_EQ(test::slurp(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
  ::umask(old_mask);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.txt"});
}

// Each failing step names itself and the target, leaves the target as it
// was and removes the temporary file.
TEST(ReplaceFile, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  test::TempDir dir;
  const auto missing_folder = (dir.path() / "no" / "such" / "f.txt").string();
  const auto created = replace_file(missing_folder, "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, "create");
  EXPECT_EQ(created.error().text(), "create " + missing_folder + ": No such file or directory");

  // A folder in the target's place: the rename is refused.
  const auto folder = dir.path() / "report.pdf";
  fs::create_directory(folder);
  test::spit((folder / "inside").string(), "kept");
  const auto renamed = replace_file(folder.string(), "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, "rename");
  EXPECT_EQ(test::slurp((folder / "inside").string()), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.pdf"});

  const auto temp = write_temp_beside(missing_folder, "x");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().step, "create");
}

// Writers of the same target at once each get a temporary file of their
// own: the target always holds one writer's text whole (a shared temporary
// name mixed two texts or renamed one writer's file under the other).
TEST(ReplaceFile, ConcurrentWritersOfOneTargetNeverMixTheirTexts) {
  test::TempDir dir;
  const auto target = (dir.path() / "result.json").string();
  std::set<std::string> texts;
  for (int w = 0; w < 8; ++w) texts.insert(std::string(50000 + w, static_cast<char>('a' + w)));
  test::spit(target, *texts.begin());
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (const auto& text : texts)
    writers.emplace_back([&, text] {
      for (int i = 0; i < 40; ++i)
        if (!replace_file(target, text)) failures++;
    });
  for (int i = 0; i < 200; ++i) {
    const auto now = test::slurp(target);
    EXPECT_TRUE(texts.contains(now)) << "a mixed text of " << now.size();
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(texts.contains(test::slurp(target)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"result.json"});
}

}  // namespace
}  // namespace tarvo::core
