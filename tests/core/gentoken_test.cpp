// Token files, the role check and generated ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/gentoken/gentoken.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/files.hpp"

namespace {

using tarvo::test::slurp;

bool in_alphabet(std::string_view s) {
  return s.find_first_not_of(tarvo::core::kTokenAlphabet) == std::string_view::npos;
}

class TokenFiles : public ::testing::Test {
 protected:
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(TokenFiles, MaketokensWritesOwnerOnlyFilesThatGiveTheRoles) {
  // A pre-existing readable file is overwritten and made owner-only.
  std::ofstream(dir_.path() / "user.tok") << "old";
  ::chmod((dir_.path() / "user.tok").c_str(), 0644);
  tarvo::test::start_log_capture();
  tarvo::core::maketokens();
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(out,
            "Generating Tokens..wait\nToken file admin.tok created\nToken file user.tok created\n");

  std::string admin = slurp(dir_.path() / "admin.tok");
  std::string user = slurp(dir_.path() / "user.tok");
  for (const auto* name : {"admin.tok", "user.tok"}) {
    struct stat st{};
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

  tarvo::test::start_log_capture();
  struct {
    std::string token;
    const char* role;
  } cases[] = {
      {admin, "admin"},
      {user, "user"},
      {admin + "\n", ""},             // no trimming
      {admin.substr(0, 59), ""},      // a prefix is not the token
      {"", ""},
      {std::string(60, 'A'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvo::core::Checktarvotoken(c.token), c.role) << c.token;
  std::string log = tarvo::test::stop_log_capture();
  EXPECT_NE(log.find("INFO [Checktarvotoken]"), std::string::npos);
  EXPECT_NE(log.find("ERROR [Checktarvotoken invalid user token]"), std::string::npos);
  EXPECT_EQ(log.find(admin.substr(0, 20)), std::string::npos) << "a token reached the log";
}

TEST_F(TokenFiles, EditedAndMissingFilesTakeEffectAtOnce) {
  std::ofstream(dir_.path() / "admin.tok") << "admin-token-with-line-end\n";
  std::ofstream(dir_.path() / "user.tok") << "";
  tarvo::test::start_log_capture();
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end"), "");
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end\n"), "admin");
  EXPECT_EQ(tarvo::core::Checktarvotoken(""), "") << "an empty token never matches an empty file";

  std::ofstream(dir_.path() / "user.tok") << "the-user-token";
  std::filesystem::remove(dir_.path() / "admin.tok");
  EXPECT_EQ(tarvo::core::Checktarvotoken("the-user-token"), "user");
  EXPECT_EQ(tarvo::core::Checktarvotoken("admin-token-with-line-end\n"), "");
  tarvo::test::stop_log_capture();
}

TEST(GeneratedIds, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = tarvo::core::GenerateRandomStringConsumer(tarvo::core::kIdLength);
    ASSERT_EQ(id.size(), 34u);
    ASSERT_TRUE(id.starts_with("ZEK-"));
    ASSERT_TRUE(in_alphabet(std::string_view(id).substr(4))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GeneratedIds, ModuloBiasFavoursTheFirstFourCharacters) {
  // Byte b picks alphabet[b % 63]: "0".."3" have 5 of 256 bytes, the rest 4.
  std::map<char, long> counts;
  const long kChars = 630000;
  std::string s = tarvo::core::random_alphabet_text(kChars);
  ASSERT_EQ(static_cast<long>(s.size()), kChars);
  for (char c : s) ++counts[c];
  EXPECT_EQ(counts.size(), 63u);
  double low = 0, rest = 0;
  for (auto [c, n] : counts) (c >= '0' && c <= '3' ? low : rest) += n;
  double ratio = (low / 4) / (rest / 59);
  EXPECT_NEAR(ratio, 1.25, 0.06);
}

}  // namespace
