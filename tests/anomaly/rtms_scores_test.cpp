// RTMS scores: attack, pattern and RTMS score of a file's last lines, levels,
// comments, the trim and the score message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anomaly/rtms/files.hpp"
#include "anomaly/rtms/scores.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"

namespace rtms = tarvo::anomaly::rtms;

namespace {

// Checks how the lines of a stream's file become an attack score (A), a pattern score (P) and an
// RTMS score (S), and from these a level, a comment and a message. Tests build lines with line(),
// whose sixth field is the result and eighth the occurrences, and pass them top first to
// score_lines with the window limit, the number of windows to remember and the pattern threshold.
// What comes back holds the statistics, whether the file is to be trimmed, and the lines to keep.
// The last tests work on a file on disk and on the JSON message.
std::string line(double result, double occurs, const std::string& found = "f") {
  return "-1,-1,s," + (result > 0 ? found : std::string("na")) + ",t," + std::to_string(result) +
         ",na," + std::to_string(occurs) + ",@disk:full;{s,/p}";
}

// Lines top first from results/occurrences given last line first.
std::vector<std::string> lines_last_first(const std::vector<std::pair<double, double>>& ro) {
  std::vector<std::string> out;
  // Walks backwards, so the first pair of a case becomes the bottom line of the file, the end from
  // which the remembered windows are counted.
  for (auto it = ro.rbegin(); it != ro.rend(); ++it) out.push_back(line(it->first, it->second));
  return out;
}

TEST(RtmsScores, WorkedExample) {
  // Three of the 5 remembered lines match, so A = 3 / 5 = 0.60. Occurrences are 2 + 3 + 1 = 6
  // against a threshold of 10, so P = 0.60. S agrees with A + A * P = 0.60 + 0.36 = 0.96.
  const auto sc = rtms::score_lines(lines_last_first({{1, 2}, {0, 0}, {1, 3}, {1, 1}, {0, 0}}),
                                    1000, 5, 10, "na", "/p");
  ASSERT_TRUE(sc.produced);
  const auto& s = sc.stats;
  EXPECT_EQ(s.mascore, "0.60");
  EXPECT_EQ(s.mpsscore, "0.60");
  EXPECT_EQ(s.rtmsscore, "0.96");
  EXPECT_EQ(s.ascore, "3.00");
  EXPECT_EQ(s.psscore, "6.00");
  EXPECT_EQ(s.numaswindows, "3");
  EXPECT_EQ(s.numpswindows, "6");
  EXPECT_EQ(s.activitylevel, "High");
  EXPECT_EQ(s.comment,
            "The RTMS score of 0.96 seems to show high activity or risk.  The AttackScore of 0.60 "
            "is greater than, or equal to, PatternScore of 0.60, which suggests likely significant "
            "pattern, or attack found.  The number of sliding time windows that match occurences "
            "to your search terms for AttackScore is 3, the number of windows searched for an "
            "occurence of a pattern is 6.  Based on these results, you should STRONGLY consider "
            "to start investigating your environment for suspicious activity.  QEL will continue "
            "monitoring and these numbers may change over time.");
  EXPECT_EQ(s.searchdash, "@disk:full");
  EXPECT_EQ(s.searchtext, "f;f;f;f;f;f;");  // each matching line twice
  EXPECT_FALSE(sc.trim);
}

TEST(RtmsScores, LevelsAndLimits) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, double>> ro;  // last line first
    std::int64_t n, remember, threshold;
    std::string a, p, s, level, remembered;
  };
  // The expected scores fit S = A + A * P, with a part shown as n/a counted as 0: 0.50 and 0.42
  // give 0.71, 1.00 and -3.00 give -2.00, and without A the score is 0 whatever P is. The
  // remembered count is capped at n, so 9 with n 2 shows 2 and divides by 2.
  const std::vector<Case> cases = {
      {"0.4 is Medium",
       {{1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}},
       1000,
       5,
       1,
       "0.40",
       "0.00",
       "0.40",
       "Medium",
       "5"},
      {"0.7 is Medium",
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}},
       1000,
       10,
       1,
       "0.70",
       "0.00",
       "0.70",
       "Medium",
       "10"},
      {"0.71 is High", {{1, 42}, {0, 0}}, 1000, 2, 100, "0.50", "0.42", "0.71", "High", "2"},
      {"0 is Low", {{0, 0}}, 1000, 5, 1, "0.00", "0.00", "0.00", "Low", "5"},
      {"negative has no level", {{1, 3}}, 1000, 1, -1, "1.00", "-3.00", "-2.00", "", "1"},
      {"remember above N shows N", {{1, 0}, {1, 0}}, 2, 9, 1, "1.00", "0.00", "1.00", "High", "2"},
      {"threshold 0 is n/a", {{1, 4}}, 1000, 1, 0, "1.00", "n/a", "1.00", "High", "1"},
      {"remember 0 is n/a", {{1, 4}}, 1000, 0, 4, "n/a", "1.00", "0.00", "Low", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sc =
        rtms::score_lines(lines_last_first(c.ro), c.n, c.remember, c.threshold, "na", "/p");
    ASSERT_TRUE(sc.produced);
    EXPECT_EQ(sc.stats.mascore, c.a);
    EXPECT_EQ(sc.stats.mpsscore, c.p);
    EXPECT_EQ(sc.stats.rtmsscore, c.s);
    EXPECT_EQ(sc.stats.activitylevel, c.level);
    EXPECT_EQ(sc.stats.comment.empty(), c.level.empty());
    EXPECT_EQ(sc.stats.remthresh, c.remembered);
  }
  // Judged on the values, not on their two-decimal texts: S 0.7025 shows
  // "0.70" and is High; A 0.401 and P 0.404 both show "0.40" and A is below P.
  {
    // A looks at the last 2 lines, 1 / 2, while P also counts the third line, 405 / 1000, so S =
    // 0.5 + 0.2025.
    const auto sc =
        rtms::score_lines(lines_last_first({{1, 0}, {0, 0}, {0, 405}}), 1000, 2, 1000, "na", "/p");
    EXPECT_EQ(sc.stats.rtmsscore, "0.70");
    EXPECT_EQ(sc.stats.activitylevel, "High");
  }
  {
    std::vector<std::pair<double, double>> ro(1000, {0, 0});
    for (int i = 0; i < 401; i++) ro[static_cast<std::size_t>(i)] = {1, 0};
    // The top line carries all the occurrences: A = 401 / 1000 and P = 404 / 1000, equal once
    // rounded, yet the comment must still call A the lesser.
    ro[999] = {0, 404};
    const auto sc = rtms::score_lines(lines_last_first(ro), 1000, 1000, 1000, "na", "/p");
    EXPECT_EQ(sc.stats.mascore, "0.40");
    EXPECT_EQ(sc.stats.mpsscore, "0.40");
    EXPECT_NE(sc.stats.comment.find("is less than PatternScore"), std::string::npos)
        << sc.stats.comment;
  }
  // 0.71 exactly: A 0.71 over 100 windows.
  std::vector<std::pair<double, double>> ro(100, {0, 0});
  for (int i = 0; i < 71; i++) ro[static_cast<std::size_t>(i)] = {1, 0};
  const auto sc = rtms::score_lines(lines_last_first(ro), 1000, 100, 1, "na", "/p");
  EXPECT_EQ(sc.stats.rtmsscore, "0.71");
  EXPECT_EQ(sc.stats.activitylevel, "High");
}

TEST(RtmsScores, FoundListCapAndTrim) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4; i++)
    lines.push_back(line(1, 0, std::string(1000, 'a' + static_cast<char>(i))));
  auto sc = rtms::score_lines(lines, 1000, 10, 1, "na", "/p");
  EXPECT_EQ(sc.stats.searchtext.rfind("(TRUNCATED STRING EXCEEDS 3000)", 0), 0u);
  // Four matching lines, each listed twice with a ";", make 8 * 1001 = 8008 characters, cut to
  // 3000 behind the 31 characters of the notice.
  EXPECT_EQ(sc.stats.searchtext.size(), 31u + 3000u);
  // Exactly N window lines: rewritten with the same lines; N + 1: the top one goes.
  sc = rtms::score_lines(lines, 4, 10, 1, "na", "/p");
  EXPECT_TRUE(sc.trim);
  EXPECT_EQ(sc.kept, lines);
  sc = rtms::score_lines(lines, 3, 10, 1, "na", "/p");
  EXPECT_TRUE(sc.trim);
  EXPECT_EQ(sc.kept, std::vector<std::string>(lines.begin() + 1, lines.end()));
  // N 0: nothing read, the file emptied, no score.
  sc = rtms::score_lines(lines, 0, 10, 1, "na", "/p");
  EXPECT_TRUE(sc.trim);
  EXPECT_TRUE(sc.kept.empty());
  EXPECT_FALSE(sc.produced);
  // Text that is no number becomes 0, which empties files instead of meaning no limit.
  EXPECT_EQ(rtms::max_windows("abc"), 0);
  EXPECT_EQ(rtms::max_windows("0"), 0);
  EXPECT_EQ(rtms::max_windows("1000"), 1000);
  // A top line of six fields gives no score.
  EXPECT_FALSE(rtms::score_lines({"a,b,c,d,e,f"}, 10, 1, 1, "na", "/p").produced);
}

TEST(RtmsScores, ComputeTrimsFilesUnderTheirLock) {
  tarvo::test::TempDir dir;
  const std::string path = (dir.path() / "s_disk.txt").string();
  std::string text;
  for (int i = 0; i < 5; i++) text += line(1, 1) + "\n";
  tarvo::test::spit(path, text);
  // The window limit comes last here, whereas score_lines takes it second. The absent file is
  // skipped, so one score comes back.
  const auto scores =
      rtms::computescores({path, (dir.path() / "gone.txt").string()}, 5, 10, "na", 3);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(rtms::file_lines(tarvo::test::slurp(path)).size(), 3u);
  EXPECT_EQ(scores[0].filename, path);
}

TEST(RtmsScores, MessageBytes) {
  auto sc = rtms::score_lines(lines_last_first({{1, 2}, {0, 0}, {1, 3}, {1, 1}, {0, 0}}), 1000, 5,
                              10, "ent\"x", "./rawdata/rtms/s_diskfull.txt");
  // The last value is the same moment as the text, read as UTC, in nanoseconds since 1970:
  // 1797242400 seconds times 10^9.
  rtms::ScoreMessageTimes t{"ZEK-ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "2026-12-14 10:00:00",
                            1797242400000000000};
  // The search text arrives already escaped, but the topic ent"x is raw, and its quote must not
  // end a JSON string early.
  const std::string m =
      rtms::score_message(sc.stats, tarvo::json::escape_text("a\"b\\c~@disk,full"), t);
  EXPECT_TRUE(tarvo::json::is_valid(m));
  EXPECT_NE(m.find("\"Preprocesstype\":\"rtms\", \"UserSearchValues\""), std::string::npos);
  EXPECT_TRUE(tarvo::test::matches_golden("anomaly", "rtms_score_message.json", m + "\n"));
  // Exact integers are asked for since the nanosecond value lies above 2^53, where a double can no
  // longer hold each integer.
  const auto doc = tarvo::json::parse(m, tarvo::json::Numbers::exact_integers);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 26u);
}

}  // namespace
