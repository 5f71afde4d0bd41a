// Token files, the role check and generated ids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/gentoken/gentoken.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::test::slurp;

// An empty text also passes, as nothing outside the alphabet is found in it; the callers check the
// length as well.
bool in_alphabet(std::string_view s) {
  return s.find_first_not_of(tarvo::core::kTokenAlphabet) == std::string_view::npos;
}

// Gives each test a fresh working directory for its token files. The order of the members matters:
// cwd_ is built from dir_ and, being declared later, is undone before dir_ is destroyed.
class TokenFiles : public ::testing::Test {
 protected:
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(TokenFiles, MaketokensWritesOwnerOnlyFilesThatGiveTheRoles) {
  // A pre-existing readable file is overwritten and made owner-only.
  std::ofstream(dir_.path() / "user.tok") << "old";
  ::chmod((dir_.path() / "user.tok").c_str(), 0644);
  // The capture has to start before maketokens, because its whole output is compared, line by line
  // and in order.
  tarvo::test::start_log_capture();
  tarvo::core::maketokens();
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(out,
            "Generating Tokens..wait\nToken file admin.tok created\nToken file user.tok created\n");

  std::string admin = slurp(dir_.path() / "admin.tok");
  std::string user = slurp(dir_.path() / "user.tok");
  for (const auto* name : {"admin.tok", "user.tok"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(admin.size(), 60u);
  EXPECT_EQ(user.size(), 60u);
  EXPECT_TRUE(in_alphabet(admin));
  EXPECT_TRUE(in_alphabet(user));
  EXPECT_NE(admin, user);
  // Tokens are never printed.
  EXPECT_EQ(out.find(admin), std::string::npos);

  // A second capture, so the checks below see just what the role checks logged.
  tarvo::test::start_log_capture();
  struct {
    std::string token;
    const char* role;
  } cases[] = {
      {admin, "admin"},
      {user, "user"},
      {admin + "\n", ""},         // no trimming
      {admin.substr(0, 59), ""},  // a prefix is not the token
      {"", ""},
      {std::string(60, 'A'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::core::Checktarvotoken(c.token), c.role) << c.token;
  std::string log = tarvo::test::stop_log_capture();
  EXPECT_NE(log.find("INFO [Checktarvotoken]"), std::string::npos);
  EXPECT_NE(log.find("ERROR [Checktarvotoken invalid user token]"), std::string::npos);
  // Searching for the first 20 characters also catches a token that was logged cut short.
  EXPECT_EQ(log.find(admin.substr(0, 20)), std::string::npos) << "a token reached the log";
}

// The files are changed between calls with no reload step, so an answer kept from an earlier call
// would show up here as a wrong role.
TEST_F(TokenFiles, EditedAndMissingFilesTakeEffectAtOnce) {
  std::ofstream(dir_.path() / "admin.tok") << "admin-token-with-line-end\n";
  std::ofstream(dir_.path() / "user.tok") << "";
  tarvo::test::start_log_capture();
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end"), "");
  // The line end in the file is part of the token: the same text without it gets no role.
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end\n"), "admin");
  EXPECT_EQ(tarvo::core::Checktarvotoken(""), "") << "an empty token never matches an empty file";

  std::ofstream(dir_.path() / "user.tok") << "the-user-token";
  std::filesystem::remove(dir_.path() / "admin.tok");
  // A missing admin.tok must not stop user.tok from being checked.
  EXPECT_EQ(tarvo::core::Checktarvotoken("the-user-token"), "user");
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end\n"), "");
  tarvo::test::stop_log_capture();
}

TEST(GeneratedIds, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // The result is 34 characters long: the four of "ZEK-" and 30 drawn from the alphabet.
    std::string id = tarvo::core::GenerateRandomStringConsumer(tarvo::core::kIdLength);
    ASSERT_EQ(id.size(), 34u);
    ASSERT_TRUE(id.starts_with("ZEK-"));
    ASSERT_TRUE(in_alphabet(std::string_view(id).substr(4))) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 1000 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GeneratedIds, ModuloBiasFavoursTheFirstFourCharacters) {
  // Byte b picks alphabet[b % 63]: "0".."3" have 5 of 256 bytes, the rest 4.
  std::map<char, long> counts;
  // 63 characters times 10000. With the bias, "0" to "3" should each come about 12305 times (5/256
  // of the total) and the other 59 about 9844 times (4/256).
  const long kChars = 630000;
  std::string s = tarvo::core::random_alphabet_text(kChars);
  ASSERT_EQ(static_cast<long>(s.size()), kChars);
  for (char c : s) ++counts[c];
  EXPECT_EQ(counts.size(), 63u);
  double low = 0, rest = 0;
  // The conditional picks which of the two sums is added to.
  for (auto [c, n] : counts) (c >= '0' && c <= '3' ? low : rest) += n;
  // Averages per character, so the groups of 4 and 59 can be compared: 12305 / 9844 is 1.25. An
  // even choice would give about 1.0, well outside the tolerance.
  double ratio = (low / 4) / (rest / 59);
  EXPECT_NEAR(ratio, 1.25, 0.06);
}

}  // namespace

// The files' digests are kept between requests; a file replaced (renamed
// over, same size and times), rewritten in place with the same size and
// modification time, or deleted is seen by the very next request.
TEST_F(TokenFiles, ReplacedRewrittenAndDeletedFilesAreSeenByTheNextRequest) {
  namespace fs = std::filesystem;
  // All four tokens are 60 characters long, so a change of content never shows in the file size.
  const std::string a1(60, 'a'), a2(60, 'b'), u1(60, 'c'), u2(60, 'd');
  std::ofstream(dir_.path() / "admin.tok") << a1;
  std::ofstream(dir_.path() / "user.tok") << u1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(tarvo::core::Checktarvotoken(a1), "admin");
  EXPECT_EQ(tarvo::core::Checktarvotoken(u1), "user");
  EXPECT_EQ(tarvo::core::Checktarvotoken(u1), "user");  // from the kept digest

  struct stat old {};
  ASSERT_EQ(::stat((dir_.path() / "admin.tok").c_str(), &old), 0);
  // Replaced by a rename: a new file with the old one's size and times.
  std::ofstream(dir_.path() / "admin.new") << a2;
  // Access and modification time are copied to the nanosecond before the rename, so the new file
  // cannot be told from the old one by size or modification time.
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "admin.new").c_str(), times, 0), 0);
  fs::rename(dir_.path() / "admin.new", dir_.path() / "admin.tok");
  fs::remove(dir_.path() / "user.tok");
  // The old token must lose its role at once, although its digest was matched a moment ago.
  EXPECT_EQ(tarvo::core::Checktarvotoken(a1), "");
  EXPECT_EQ(tarvo::core::Checktarvotoken(a2), "admin");
  EXPECT_EQ(tarvo::core::Checktarvotoken(u1), "");

  // Rewritten in place, same size, modification time put back.
  std::ofstream(dir_.path() / "user.tok") << u1;
  EXPECT_EQ(tarvo::core::Checktarvotoken(u1), "user");
  ASSERT_EQ(::stat((dir_.path() / "user.tok").c_str(), &old), 0);
  // Opening for both reading and writing does not truncate: the 60 bytes are overwritten in the
  // same file, which keeps its inode and size.
  std::ofstream(dir_.path() / "user.tok", std::ios::in | std::ios::out) << u2;
  const struct timespec back[2] = {old.st_atim, old.st_mtim};
  // This puts the modification time back, but the call itself updates the inode's change time,
  // which a program cannot set to a chosen value this way.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "user.tok").c_str(), back, 0), 0);
  EXPECT_EQ(tarvo::core::Checktarvotoken(u1), "");
  EXPECT_EQ(tarvo::core::Checktarvotoken(u2), "user");
  testing::internal::GetCapturedStdout();
}
