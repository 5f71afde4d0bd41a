// The settings file syntax and the first-value-wins reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "common/number_text.hpp"
#include "core/batch_loop.hpp"
#include "core/settings.hpp"
#include "core/settings_table.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::core::DotEnvEntry;
using tarvo::core::DotEnvVariable;
using tarvo::core::parse_dotenv;

// The syntax tests hand text straight to parse_dotenv and compare entries, skipped lines or
// failure. The DotEnvFile tests write a real tarvo.env into a temporary working directory and read
// it back through DotEnvVariable, load_setting and batch_threads, often with the log captured
// around the reads. Values once read stay for the whole process, so these tests reset the settings
// before they read a new file. The remaining tests check the settings table itself and the plain
// value helpers, with no file.
struct SyntaxCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> want;  // empty + error_expected = unreadable
  bool unreadable = false;
  // Compared in full for every readable case, so a case that leaves it out also demands that no
  // line was skipped.
  std::vector<std::string> skipped = {};
};

// Expansion is the densest case: with A=one, the text $A-${A}-$MISSING-${A becomes one-one--${A,
// since an unknown name turns into nothing and an unclosed brace stays as written. The NUL case
// passes its length, 26, because a string built from the bare literal would end at the NUL and
// lose the lines after it.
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
      {"empty key skipped, rest read",
       "A=1\n=value\n  : other\nB=2\n",
       {{"A", "1"}, {"B", "2"}},
       false,
       {"line 2 has an empty key and is skipped", "line 3 has an empty key and is skipped"}},
      {"NUL byte skipped with its key, never the value",
       std::string("A=1\nMYSQLPASS=se\0cret\nB=2\n", 26),
       {{"A", "1"}, {"B", "2"}},
       false,
       {"line 2 (key MYSQLPASS) holds a NUL byte and is skipped"}},
      {"line without separator still makes the file unreadable", "=x\nFOO\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_dotenv(c.text);
    // An unreadable file yields an error instead of a result, so there are no entries to compare.
    if (c.unreadable) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<std::pair<std::string, std::string>> pairs;
    // Pairs in a vector rather than a map keep file order and repeated keys: "A=1" then "A=2" must
    // give both, as the reader above the parser decides which one wins.
    for (const auto& e : got->entries) pairs.emplace_back(e.key, e.value);
    EXPECT_EQ(pairs, c.want);
    // The whole text of each message is compared, which also shows that a skipped line's value is
    // not repeated in it.
    EXPECT_EQ(got->skipped, c.skipped);
  }
}

TEST(DotEnvSyntax, LongestLineIs65536BytesAndALongerOneIsSkipped) {
  // "A=" takes two bytes of the limit, so 65534 letters fill the line to exactly 65536. The
  // newline is not counted.
  std::string fits = "A=" + std::string(tarvo::core::kMaxDotEnvLineBytes - 2, 'x');
  auto ok = parse_dotenv(fits + "\n");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->entries.size(), 1u);
  EXPECT_EQ(ok->entries[0].value.size(), tarvo::core::kMaxDotEnvLineBytes - 2);
  auto longer = parse_dotenv("B=1\n" + fits + "y\nC=3\n");
  ASSERT_TRUE(longer.has_value());
  ASSERT_EQ(longer->entries.size(), 2u);
  EXPECT_EQ(longer->entries[1].key, "C");
  EXPECT_EQ(longer->skipped,
            std::vector<std::string>{"line 2 (key A) is longer than 65536 bytes and is skipped"});
}

// Gives each test its own empty directory as the working directory, where DotEnvVariable finds
// tarvo.env by its bare name. Nothing is written until a test calls write, so a test can also
// start with no file at all.
class DotEnvFile : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before the next read.
    std::ofstream(dir_.path() / "tarvo.env", std::ios::trunc) << text;
  }
  tarvo::test::TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this one needs the path.
  // Destruction runs the other way, so the old working directory is back before the temporary one
  // goes.
  tarvo::test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(DotEnvFile, EnvironmentWinsAndFirstValueStays) {
  ::setenv("TARVO_T_FROM_ENV", "env-value", 1);
  // Without the reset, values read by an earlier test in the same process would stay and hide this
  // file.
  tarvo::core::reset_settings_for_testing();
  write("TARVO_T_FROM_ENV=file-value\nTARVO_T_A=first\n");
  EXPECT_EQ(DotEnvVariable("TARVO_T_FROM_ENV"), "env-value");
  EXPECT_EQ(DotEnvVariable("TARVO_T_A"), "first");
  // Edited while running: the old value stays; a new key is seen at the next read.
  write("TARVO_T_A=second\nTARVO_T_B=added\n");
  EXPECT_EQ(DotEnvVariable("TARVO_T_A"), "first");
  EXPECT_EQ(DotEnvVariable("TARVO_T_B"), "added");
  // A key found in neither place reads as empty, the same as a key set to nothing.
  EXPECT_EQ(DotEnvVariable("TARVO_T_UNSET"), "");
}

TEST_F(DotEnvFile, MalformedOrMissingFileGivesEmptyWithError) {
  tarvo::core::reset_settings_for_testing();
  // The capture spans both failed reads, so one text holds the missing-file error and the syntax
  // error.
  tarvo::test::start_log_capture();
  EXPECT_EQ(DotEnvVariable("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), "");  // no file
  write("KAFKA_CONNECT_BOOTSTRAP_SERVERS=h:9092\nFOO\n");
  // The key's own line is well formed, but the FOO line after it has no separator and makes the
  // whole file unreadable.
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

// The caller gets the real value while the log gets asterisks. The mask is longer than the twelve
// characters of the value, so it does not give away the length, and the unprotected COMPANYNAME is
// logged as it is.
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

TEST_F(DotEnvFile, SkippedLineIsNamedOnceAndTheRestIsRead) {
  tarvo::core::reset_settings_for_testing();
  write("TARVO_T_A=1\n=stray-secret\nTARVO_T_B=2\n");
  tarvo::test::start_log_capture();
  // Two different keys are read under one capture, so that a second report of the bad line would
  // show up in the text.
  EXPECT_EQ(DotEnvVariable("TARVO_T_A"), "1");
  EXPECT_EQ(DotEnvVariable("TARVO_T_B"), "2");
  std::string out = tarvo::test::stop_log_capture();
  const std::string line = "ERROR [DotEnvVariable - line 2 has an empty key and is skipped]";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  // The search resumes one character past the first hit; finding nothing there proves the line was
  // logged once.
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "named twice:\n" << out;
  // The text after the stray separator could be a secret whose key was lost, so the message must
  // not carry it.
  EXPECT_EQ(out.find("stray-secret"), std::string::npos) << out;
}

// Whole-number settings through the table's rule: a value that is not a
// whole number in range keeps the default, with one WARN line that names the
// key and shows the value only when it is short and plain.
TEST_F(DotEnvFile, WholeNumberOutOfRangeKeepsTheDefault) {
  struct Case {
    const char* name;
    std::string written;  // the value as written in tarvo.env
    std::string want;
    std::string warn;  // "" = no WARN line
  };
  // The common tail of each expected warning: allowed range, then the default that is used
  // instead.
  const std::string bound = " is not a whole number from 1 to 1024: 16 is used]";
  // The carriage return case is written as a backslash and an r inside double quotes, which the
  // parser turns into one byte. The value is then "1", the return and "6", hence 3 bytes, and the
  // log gives that count instead of the text. The 5000 digits are counted the same way because of
  // their length.
  const std::vector<Case> cases = {
      {"in range", "32", "32", ""},
      {"empty takes the default", "", "16", ""},
      {"letters", "abc", "16", "WARN [KOLPMAXPARALLEL=abc" + bound},
      {"zero below the range", "0", "16", "WARN [KOLPMAXPARALLEL=0" + bound},
      {"negative", "-4", "16", "WARN [KOLPMAXPARALLEL=-4" + bound},
      {"above 2^63", "99999999999999999999", "16",
       "WARN [KOLPMAXPARALLEL=99999999999999999999" + bound},
      {"blanks inside", "\"1 6\"", "16", "WARN [KOLPMAXPARALLEL=1 6" + bound},
      {"quoted number is a number", "'8'", "8", ""},
      {"carriage return inside", "\"1\\r6\"", "16", "WARN [KOLPMAXPARALLEL (3 bytes)" + bound},
      {"long value not repeated", std::string(5000, '9'), "16",
       "WARN [KOLPMAXPARALLEL (5000 bytes)" + bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round: the 32 of the first case would otherwise stay and answer for the later
    // ones.
    tarvo::core::reset_settings_for_testing();
    write("KOLPMAXPARALLEL=" + c.written + "\n");
    tarvo::test::start_log_capture();
    EXPECT_EQ(tarvo::core::load_setting("KOLPMAXPARALLEL"), c.want);
    // load_setting must store what it returned, so the default, not the rejected text, is what
    // later readers see.
    EXPECT_EQ(tarvo::core::setting("KOLPMAXPARALLEL"), c.want);
    std::string out = tarvo::test::stop_log_capture();
    if (c.warn.empty()) {
      EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    } else {
      // Shows only the first 2000 characters, in case a failing run did log the long value.
      EXPECT_NE(out.find(c.warn), std::string::npos) << out.substr(0, 2000);
    }
  }
}

TEST_F(DotEnvFile, BatchThreadsAreTheFilesWholeNumberAndBecomeTheSetting) {
  ::unsetenv("BATCHTHREADS");
  // The number and the stored text are checked apart: "+3" gives 3 but is stored as "+3", and "x"
  // gives 0 but is stored as "x".
  struct {
    const char* file;
    long long want;
    const char* setting;
  } cases[] = {{"BATCHTHREADS=4\n", 4, "4"},
               {"BATCHTHREADS=+3\n", 3, "+3"},
               {"BATCHTHREADS=x\n", 0, "x"},
               {"OTHER=1\n", 0, ""}};
  for (const auto& c : cases) {
    tarvo::core::reset_settings_for_testing();
    // A value set beforehand must be replaced even when the file has no such key: with OTHER=1 the
    // setting ends up empty, not "stale".
    tarvo::core::set_setting("BATCHTHREADS", "stale");
    write(c.file);
    EXPECT_EQ(tarvo::core::batch_threads(), c.want) << c.file;
    EXPECT_EQ(tarvo::core::setting("BATCHTHREADS"), c.setting) << c.file;
  }
}

// Guards the table that the readers rely on; a new row has to pass these checks.
TEST(SettingsTable, RowsAreWellFormed) {
  std::set<std::string_view> names;
  for (const auto& row : tarvo::core::settings_table()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second) << "listed twice";
    EXPECT_FALSE(row.reader.empty());
    if (row.kind == tarvo::core::SettingKind::whole) {
      // Strictly less, so a range holding a single number is refused as well.
      EXPECT_LT(row.min, row.max);
      // A default must itself pass the rule, or a bad value would be replaced by another.
      if (!row.fallback.empty()) {
        EXPECT_TRUE(tarvo::core::whole_in_range(row, row.fallback));
      }
    }
    if (row.kind == tarvo::core::SettingKind::choice) {
      // A choice setting with no choices could accept nothing.
      EXPECT_FALSE(row.choices.empty());
    }
    // The lookup by name must agree with the flag in the row.
    EXPECT_EQ(tarvo::core::is_protected_setting(row.name), row.is_protected);
  }
  EXPECT_EQ(tarvo::core::find_setting("NOT_A_SETTING"), nullptr);
}

// parse_whole takes the entire text or nothing: one sign is allowed, but a leading blank, trailing
// letters or a second sign give no value. The twenty nines exceed the largest 64-bit number,
// 9223372036854775807, and give no value rather than a clipped one.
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
  // Text that is not a number yields the caller's fallback, here -1.
  EXPECT_EQ(tarvo::core::setting_int("TARVOPORT", -1), -1);
  EXPECT_EQ(tarvo::core::setting("NEVER_SET_ANYWHERE"), "");
}

// The host alone decides. When it is empty the configured list is returned unchanged and the port
// is ignored, even 9093. Otherwise host and port are joined as given, so 0 and -1 pass through
// unchecked.
TEST(SettingsValues, ClusterAddressIsTheRequestsBrokerElseTheServicesOwn) {
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "k1:9092,k2:9092");
  EXPECT_EQ(tarvo::core::cluster_address("", 0), "k1:9092,k2:9092");
  EXPECT_EQ(tarvo::core::cluster_address("", 9093), "k1:9092,k2:9092");
  EXPECT_EQ(tarvo::core::cluster_address("broker.example", 9093), "broker.example:9093");
  EXPECT_EQ(tarvo::core::cluster_address("b", 0), "b:0");
  EXPECT_EQ(tarvo::core::cluster_address("b", -1), "b:-1");
}

}  // namespace
