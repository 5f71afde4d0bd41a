// The settings file syntax and the first-value-wins reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/number_text.hpp"
#include "core/settings.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::core::DotEnvEntry;
using tarvo::core::DotEnvVariable;
using tarvo::core::parse_dotenv;

struct SyntaxCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;  // empty + error_expected = unreadable
  bool unreadable = false;
};

TEST(DotEnvSyntax, TableOfLines) {
  const std::vector<SyntaxCase> cases = {
      {"plain", "A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"comments and blank lines", "# top\n\n   \n  # indented\nA=1 # trailing\n", {{"A", "1"}}},
      {"hash inside quotes stays", "A=\"x # y\" # cut\nB='p#q'\n", {{"A", "x # y"}, {"B", "p#q"}}},
      {"unclosed quote does not protect the hash", "A=\"x # y\n", {{"A", "\"x"}}},
      {"colon separator", "HOST: example:9092\n", {{"HOST", "example:9092"}}},
      {"equals before colon wins", "URL=http://h:1\n", {{"URL", "http://h:1"}}},
      {"export prefix", "export   A=1\nexportB=2\n", {{"A", "1"}, {"exportB", "2"}}},
      {"single quotes literal", "A=1\nB='$A \\n x'\n", {{"A", "1"}, {"B", "$A \\n x"}}},
      {"double quotes escapes", "A=\"l1\\nl2\\rx\\\"q\\\\b\\t\"\n", {{"A", "l1\nl2\rx\"q\\bt"}}},
      {"expansion from earlier lines",
       "A=one\nB=$A-${A}-$MISSING-${A\nC=\"$A\"\n",
       {{"A", "one"}, {"B", "one-one--${A"}, {"C", "one"}}},
      {"escaped dollar is literal", "A=one\nB=\"\\$A\"\n", {{"A", "one"}, {"B", "$A"}}},
      {"lower-case names are not references", "a=1\nB=$a\n", {{"a", "1"}, {"B", "$a"}}},
      {"empty value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"crlf line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"key given twice kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"line without separator", "A=1\nFOO\nB=2\n", {}, true},
      {"empty key", "=value\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_dotenv(c.text);
    if (c.unreadable) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& e : *got) pairs.emplace_back(e.key, e.value);
    EXPECT_EQ(pairs, c.want);
  }
}

TEST(DotEnvSyntax, LongestLineIs65536Bytes) {
  std::string fits = "A=" + std::string(tarvo::core::kMaxDotEnvLineBytes - 2, 'x');
  auto ok = parse_dotenv(fits + "\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].value.size(), tarvo::core::kMaxDotEnvLineBytes - 2);
  auto bad = parse_dotenv("B=1\n" + fits + "y\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
}

class DotEnvFile : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    std::ofstream(dir_.path() / "tarvo.env", std::ios::trunc) << text;
  }
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(DotEnvFile, EnvironmentWinsAndFirstValueStays) {
  ::setenv("TARVO_T_FROM_ENV", "env-value", 1);
  tarvo::core::reset_settings_for_testing();
  write("TARVO_T_FROM_ENV=file-value\nTARVO_T_A=first\n");
  EXPECT_EQ(DotEnvVariable("TARVO_T_FROM_ENV"), "env-value");
  EXPECT_EQ(DotEnvVariable("TARVO_T_A"), "first");
  // Edited while running: the old value stays; a new key is seen at the next read.
  write("TARVO_T_A=second\nTARVO_T_B=added\n");
  EXPECT_EQ(DotEnvVariable("TARVO_T_A"), "first");
  EXPECT_EQ(DotEnvVariable("TARVO_T_B"), "added");
  EXPECT_EQ(DotEnvVariable("TARVO_T_UNSET"), "");
}

TEST_F(DotEnvFile, MalformedOrMissingFileGivesEmptyWithError) {
  tarvo::core::reset_settings_for_testing();
  tarvo::test::start_log_capture();
  EXPECT_EQ(DotEnvVariable("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), "");  // no file
  write("KAFKA_CONNECT_BOOTSTRAP_SERVERS=h:9092\nFOO\n");
  EXPECT_EQ(DotEnvVariable("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), "");
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_NE(out.find("ERROR [DotEnvVariable - open tarvo.env: no such file or directory]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR [DotEnvVariable - line 2 has no separator"), std::string::npos) << out;
  // Nothing of the bad file was loaded: fixing the file now gives the value.
  write("KAFKA_CONNECT_BOOTSTRAP_SERVERS=h:9092\n");
  EXPECT_EQ(DotEnvVariable("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), "h:9092");
}

TEST_F(DotEnvFile, ProtectedValuesNeverReachTheLog) {
  tarvo::core::reset_settings_for_testing();
  write("CLOUD_PASSWORD=s3cr3t-value\nCOMPANYNAME=Acme\n");
  tarvo::test::start_log_capture();
  EXPECT_EQ(DotEnvVariable("CLOUD_PASSWORD"), "s3cr3t-value");
  EXPECT_EQ(DotEnvVariable("COMPANYNAME"), "Acme");
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO [DotEnvVariable - reading tarvo.env for key=CLOUD_PASSWORD and "
                     "value=********************]"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("INFO [DotEnvVariable - reading tarvo.env for key=COMPANYNAME and value=Acme]"),
      std::string::npos);
  EXPECT_NE(out.find("INFO [DotEnvVariable - reading tarvo.env]"), std::string::npos);
}

TEST(SettingsValues, WholeNumbersAndVariables) {
  struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"20000", 20000},
               {"-5", -5},
               {"+7", 7},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"12ab", std::nullopt},
               {"+-1", std::nullopt},
               {" 1", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tarvo::common::parse_whole(c.text), c.want) << c.text;

  tarvo::core::set_setting("TARVOPORT", "8123");
  EXPECT_EQ(tarvo::core::setting("TARVOPORT"), "8123");
  EXPECT_EQ(tarvo::core::setting_int("TARVOPORT"), 8123);
  tarvo::core::set_setting("TARVOPORT", "x");
  EXPECT_EQ(tarvo::core::setting_int("TARVOPORT", -1), -1);
  EXPECT_EQ(tarvo::core::setting("NEVER_SET_ANYWHERE"), "");
}

}  // namespace
