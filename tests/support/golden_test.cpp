// The golden-file helper: normalisers, the diff it prints, and the compare /
// rewrite cycle on a file of its own.
#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fixtures.hpp"

namespace {

namespace t = tarvo::test;
namespace n = tarvo::test::normalise;

// Reads in binary so that the bytes can be compared exactly. A file that cannot be opened gives an
// empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// One row of the table below; `name` is printed when the row fails, since the rows share one
// assertion.
struct NormaliseCase {
  const char* name;
  t::Normaliser normaliser;
  std::string in;
  std::string out;
};

TEST(GoldenNormalisers, ReplaceOnlyTheVolatileParts) {
  // The rows that must stay unchanged matter as much as the others. A 20-digit number contains two
  // runs of 19 digits: the lookahead refuses the first and the digit in front refuses the second.
  // In "ZEK- and" a space follows the hyphen, so there is no key character to take, and "zek-abc"
  // fails on case.
  const std::vector<NormaliseCase> cases = {
      {"timestamp", n::times(), R"({"at":"2026-12-14 13:55:06","n":1})",
       R"({"at":"<TIME>","n":1})"},
      {"rfc3339 with fraction and zone", n::times(), "t=2026-12-14T13:55:06.123+01:00;",
       "t=<TIME>;"},
      {"rfc3339 utc", n::times(), "t=2026-12-14T13:55:06Z", "t=<TIME>"},
      {"rfc3339 negative zone", n::times(), "2026-12-14T13:55:06-05:30 x", "<TIME> x"},
      {"start-up prefix", n::times(), "2026/12/14 13:55:06 started", "<TIME> started"},
      {"log line time", n::times(), "[INFO] Mon, 14 Dec 2026 13:55:06.0421 UTC handler",
       "[INFO] <TIME> handler"},
      {"mail date", n::times(), "Date: Mon, 14 Dec 2026 13:55:06 +0100\n", "Date: <TIME>\n"},
      {"bare date is not a time", n::times(), "usage_2026-12-14", "usage_2026-12-14"},
      {"date", n::dates(), "usage_2026-12-14.json", "usage_<DATE>.json"},
      {"unix ns", n::unix_ns(), "1734567890123456789", "<UNIXNS>"},
      {"unix ns in a list", n::unix_ns(), "[1734567890123456789,1734567890123456790]",
       "[<UNIXNS>,<UNIXNS>]"},
      {"18 or 20 digits stay", n::unix_ns(), "173456789012345678 17345678901234567890",
       "173456789012345678 17345678901234567890"},
      {"key", n::zek_keys(), R"({"id":"prodZEK-aB3-x9"})", R"({"id":"prodZEK-<KEY>"})"},
      {"key of fixed length leaves glued digits", n::zek_keys(4), "ZEK-abcd1734567890123456789",
       "ZEK-<KEY>1734567890123456789"},
      {"no key", n::zek_keys(), "ZEK- and zek-abc", "ZEK- and zek-abc"},
      {"own pattern", n::pattern("offset=[0-9]+", "offset=<N>"), "a offset=17 b offset=3",
       "a offset=<N> b offset=<N>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.normaliser(c.in), c.out) << c.name;
}

TEST(GoldenNormalisers, ApplyInOrder) {
  // The key normaliser would eat the appended nanoseconds if it ran on the whole run.
  EXPECT_EQ(t::apply_normalisers("ZEK-abcd1734567890123456789 2026-12-14 01:02:03",
                                 {n::zek_keys(4), n::unix_ns(), n::times()}),
            "ZEK-<KEY><UNIXNS> <TIME>");
  // The other order would spoil this: dates() first leaves "<DATE> 01:02:03", which times() no
  // longer recognises.
  EXPECT_EQ(t::apply_normalisers("2026-12-14 01:02:03 2026-12-15", {n::times(), n::dates()}),
            "<TIME> <DATE>");
  // An empty list is valid and returns the text as it came.
  EXPECT_EQ(t::apply_normalisers("unchanged", {}), "unchanged");
}

// Equal texts must not even produce the "---" and "+++" header, as callers can take an empty
// result to mean no difference.
TEST(GoldenDiff, EqualTextsGiveNoDiff) {
  EXPECT_EQ(t::unified_diff("a\nb\n", "a\nb\n"), "");
}

TEST(GoldenDiff, OneChangeWithContext) {
  const std::string a = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  const std::string b = "1\n2\n3\n4\nfive\n6\n7\n8\n9\n";
  EXPECT_EQ(t::unified_diff(a, b, "old", "new"),
            "--- old\n+++ new\n"
            "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n");
}

TEST(GoldenDiff, InsertAtStartAndRemoveAtEnd) {
  // Removing "a" first would leave no common line, while inserting "x" first still leaves "a" to
  // be matched, so the script starts with the insertion.
  EXPECT_EQ(t::unified_diff("a\nb\n", "x\na\n"),
            "--- expected\n+++ actual\n"
            "@@ -1,2 +1,2 @@\n+x\n a\n-b\n");
  // With no old lines the old side starts at 0, not 1.
  EXPECT_EQ(t::unified_diff("", "x\n"), "--- expected\n+++ actual\n@@ -0,0 +1,1 @@\n+x\n");
}

TEST(GoldenDiff, MissingLastNewlineIsShown) {
  // The lines keep their newline, so "b\n" and "b" differ although they look alike, and only the
  // added one gets the marker.
  EXPECT_EQ(t::unified_diff("a\nb\n", "a\nb"),
            "--- expected\n+++ actual\n"
            "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n");
}

TEST(GoldenDiff, DistantChangesMakeTwoHunksNearOnesOne) {
  std::string a, far, near;
  for (int i = 1; i <= 20; i++) a += std::to_string(i) + "\n";
  far = a;
  far.replace(far.find("2\n"), 2, "two\n");
  far.replace(far.find("19\n"), 3, "nineteen\n");
  near = a;
  near.replace(near.find("2\n"), 2, "two\n");
  near.replace(near.find("9\n"), 2, "nine\n");  // six unchanged lines between: one hunk
  // Counts hunk headers. Content lines begin with ' ', '-' or '+', so "\n@@ " cannot match inside
  // them, and the first header is found because the "+++" line ends just before it.
  auto hunks = [](const std::string& diff) {
    std::size_t count = 0;
    for (auto p = diff.find("\n@@ "); p != std::string::npos; p = diff.find("\n@@ ", p + 1))
      count++;
    return count;
  };
  const std::string two = t::unified_diff(a, far);
  EXPECT_EQ(hunks(two), 2u) << two;
  // This check uses the default mode, so it reads a stored file of the source tree and follows the
  // environment switch.
  EXPECT_TRUE(t::matches_golden("support", "diff_far_changes.txt", two));
  const std::string one = t::unified_diff(a, near);
  EXPECT_EQ(hunks(one), 1u) << one;
  EXPECT_NE(one.find("@@ -1,12 +1,12 @@"), std::string::npos) << one;
}

TEST(GoldenFile, MissingFileFailsAndSaysHowToWriteIt) {
  t::TempDir dir;
  auto r =
      t::matches_golden_file(dir.path() / "golden" / "x.txt", "text\n", {}, t::GoldenMode::Compare);
  EXPECT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("TARVO_UPDATE_GOLDEN=1"), std::string::npos)
      << r.message();
  // A failed comparison must not create the file, or the next run would pass without anyone having
  // asked for it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "golden" / "x.txt"));
}

TEST(GoldenFile, WriteThenCompareThenMismatchThenRewrite) {
  t::TempDir dir;
  const auto file = dir.path() / "golden" / "reply.json";
  const std::vector<t::Normaliser> norm = {n::times(), n::zek_keys()};

  // The first write also creates the "golden" folder. It is an ASSERT because the steps after it
  // need the file.
  ASSERT_TRUE(t::matches_golden_file(file, R"({"at":"2026-12-14 13:55:06","id":"ZEK-q1"})", norm,
                                     t::GoldenMode::Update));
  EXPECT_EQ(read_file(file), R"({"at":"<TIME>","id":"ZEK-<KEY>"})");

  // Other times and keys: still the same file.
  EXPECT_TRUE(t::matches_golden_file(file, R"({"at":"2027-01-01 00:00:00","id":"ZEK-zz"})", norm,
                                     t::GoldenMode::Compare));

  // A real change: fails with a diff naming the file, which stays as it was.
  auto r = t::matches_golden_file(file, R"({"at":"2027-01-01 00:00:00","id":"ZEK-zz","n":2})", norm,
                                  t::GoldenMode::Compare);
  // Stops here on an unexpected pass, since the checks below read the failure message.
  ASSERT_FALSE(r);
  const std::string msg = r.message();
  EXPECT_NE(msg.find("--- " + file.string()), std::string::npos) << msg;
  // The stored text has no final newline, so the marker follows the removed line directly.
  EXPECT_NE(msg.find("-{\"at\":\"<TIME>\",\"id\":\"ZEK-<KEY>\"}\n\\ No newline at end of file"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("+{\"at\":\"<TIME>\",\"id\":\"ZEK-<KEY>\",\"n\":2}"), std::string::npos)
      << msg;
  // The mismatch must leave the stored bytes alone; only the Update call below may change them.
  EXPECT_EQ(read_file(file), R"({"at":"<TIME>","id":"ZEK-<KEY>"})");

  // The switch rewrites it.
  EXPECT_TRUE(t::matches_golden_file(file, R"({"at":"2027-01-01 00:00:00","id":"ZEK-zz","n":2})",
                                     norm, t::GoldenMode::Update));
  EXPECT_EQ(read_file(file), R"({"at":"<TIME>","id":"ZEK-<KEY>","n":2})");
}

TEST(GoldenFile, PathIsUnderTheFolderOfTheTests) {
  const auto p = t::golden_path("streams", "reply.json");
  EXPECT_EQ(p.filename(), "reply.json");
  EXPECT_EQ(p.parent_path().filename(), "golden");
  EXPECT_EQ(p.parent_path().parent_path().filename(), "streams");
  // Three parents up is the tests folder itself. Finding this helper's own header there shows that
  // the compiled-in path points at the real source tree; reply.json need not exist.
  EXPECT_TRUE(std::filesystem::exists(p.parent_path().parent_path().parent_path() / "support" /
                                      "golden.hpp"));
}

}  // namespace
