// Report queries: subject and factor counts, the factor map, count rows and
// the number texts of the report.
#include "algoutils/report/query.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace rp = tarvo::algoutils::report;

namespace {

// One row as JSON text. x serves as both Topicid and Valuex, and Extendedinfo carries the
// subject's name, so an expected value such as "e-C" tells which row a result was taken from.
std::string row(const std::string& subject, const std::string& factor, double corr, double x = 7,
                double y = 1, const std::string& extra = "") {
  return "{\"Cluster\":1,\"Subject\":\"" + subject + "\",\"Factor\":\"" + factor +
         "\",\"Topicid\":" + std::to_string(x) +
         ",\"Datetime\":\"2024-03-01T10:20:30\",\"Valuex\":" + std::to_string(x) +
         ",\"Valuey\":" + std::to_string(y) + ",\"Correlation\":" + std::to_string(corr) +
         ",\"Latitude\":\"43.6\",\"Longitude\":\"-79.3\",\"Location\":\"x\",\"Extendedinfo\":\"e-" +
         subject + "\"" + extra + "}";
}

}  // namespace

TEST(ReportQuery, ThreeSubjectsOneFactor) {
  // Two of the three correlations are above 0.8 and one is below 0.5, which gives the share 2/3,
  // printed as 0.67.
  const std::string text = "[" + row("A", "F", 0.9, 7) + "," + row("B", "F", 0.3, 8) + "," +
                           row("C", "F", 0.85, 9) + "]";
  const rp::DataQuery q = rp::Dodataquery(text, 2);
  EXPECT_EQ(q.subjects, 3);
  EXPECT_NEAR(q.share, 2.0 / 3.0, 1e-15);
  EXPECT_EQ(
      q.factor_map.at("summary"),
      (std::vector<std::string>{"\"Total Subjects: 3\"", "\"Total Factors: 1\"",
                                "\"Number of Subjects With Low Correlations (< 50%): 1\"",
                                "\"Number of Subjects With Very High Correlations (> 80%): 2\"",
                                "\"Percentage of High Correlation Subjects: 0.67\""}));
  // The summary plus one entry each for A and C. B, at 0.3, gets no entry.
  EXPECT_EQ(q.factor_map.size(), 3u);
  EXPECT_EQ(
      q.factor_map.at("Subject=A"),
      (std::vector<std::string>{"Factor=F", "Subject=A", "Correlation=0.90", "Extendedinfo=e-A"}));
  EXPECT_TRUE(q.factor_map.contains("Subject=C"));
  ASSERT_EQ(q.count_map.size(), 1u);
  // One row stands for the whole factor: the number of subjects and their list cover all three,
  // while values such as "9.00", "e-C" and "0.85" are those of C, the last row.
  EXPECT_EQ(q.count_map.at("F"),
            (std::vector<std::string>{"3", "9.00", "1.00", "\"A,B,C\"", "\"F\"", "43.6", "-79.3",
                                      "2024-03-01T10:20:30", "e-C", "0.85", "9.00", "x"}));
}

// The low and high counts go by rows, so the single subject appears in both: 0.2 is below 0.5 and
// 0.95 is above 0.8. The total and the subject list name it once.
TEST(ReportQuery, ASubjectTwiceCountsOnceAndKeepsItsFirstRow) {
  const std::string text = "[" + row("A", "F", 0.2, 3) + "," + row("A", "F", 0.95, 4) + "]";
  const rp::DataQuery q = rp::Dodataquery(text, 1);
  EXPECT_EQ(q.subjects, 1);
  const auto& summary = q.factor_map.at("summary");
  EXPECT_EQ(summary[2], "\"Number of Subjects With Low Correlations (< 50%): 1\"");
  EXPECT_EQ(summary[3], "\"Number of Subjects With Very High Correlations (> 80%): 1\"");
  const auto& f = q.count_map.at("F");
  EXPECT_EQ(f[0], "1");
  EXPECT_EQ(f[3], "\"A\"");
  EXPECT_EQ(f[9], "0.20");  // the subject's first row
  EXPECT_EQ(f[10], "3.00");
  // The factor map takes the subject's first row above 0.8.
  EXPECT_EQ(q.factor_map.at("Subject=A")[2], "Correlation=0.95");
}

// Two different ways to have little data. Below the minimum the result is all empty and zero, even
// the subject count, and only the warning tells that one subject was there.
TEST(ReportQuery, TooFewSubjectsAndNoSubjects) {
  tarvo::test::LogCapture log;
  const rp::DataQuery few = rp::Dodataquery("[" + row("A", "F", 0.9) + "]", 2);
  EXPECT_TRUE(few.factor_map.empty());
  EXPECT_TRUE(few.count_map.empty());
  EXPECT_EQ(few.share, 0);
  EXPECT_EQ(few.subjects, 0);
  EXPECT_TRUE(
      log.contains("WARN [Dodataquery Total subjects less than minimum subjects: Total "
                   "subjects: 1, Minimum subjects: 2]"));
  // A minimum of 0 lets the empty list through. The share is then 0 divided by 0, so it is NaN,
  // and the summary is still written with that text.
  const rp::DataQuery none = rp::Dodataquery("[]", 0);
  EXPECT_TRUE(std::isnan(none.share));
  EXPECT_EQ(none.factor_map.at("summary").back(),
            "\"Percentage of High Correlation Subjects: NaN\"");
  EXPECT_TRUE(none.count_map.empty());
}

// The texts go from no JSON at all, through an object where a list belongs and a list of things
// that are not rows, to rows with values of the wrong type. Each must pass without an exception.
TEST(ReportQuery, OddRowsDoNotStopTheQueries) {
  for (const char* text : {"not json", "{\"a\":1}", "[1,\"x\",null]",
                           "[{\"Subject\":true,\"Factor\":null,\"Correlation\":\"0.9\"},{"
                           "\"Subject\":5,\"Factor\":\"F\","
                           "\"Correlation\":0.95,\"Valuex\":\"abc\"}]"}) {
    // The minimum is 0 so that having no usable subjects does not empty the map before the summary
    // is made.
    const rp::DataQuery q = rp::Dodataquery(text, 0);
    EXPECT_TRUE(q.factor_map.contains("summary")) << text;
  }
  // A Subject given as a number is still counted, and it appears in the list as the text "5".
  const auto m = rp::Countgrouping(
      "[{\"Subject\":5,\"Factor\":\"F\",\"Correlation\":0.95,\"Valuex\":\"abc\"}]");
  EXPECT_EQ(m.at("F")[0], "1");
  EXPECT_EQ(m.at("F")[1], "");  // a text where a number belongs counts as missing
  EXPECT_EQ(m.at("F")[3], "\"5\"");
}

TEST(ReportQuery, NumberTexts) {
  // The pairs sit on both sides of each change of notation: 123456.5 is plain but 1000000 has an
  // exponent, -0.0001 is plain but 0.00001 has one. Exponents have at least two digits, and
  // 1234567 keeps all its digits.
  const std::pair<std::vector<double>, const char*> cases[] = {
      {{3, 5}, "[3 5]"},
      {{1000000, 0.00001}, "[1e+06 1e-05]"},
      {{2.5e-05, 123456.5}, "[2.5e-05 123456.5]"},
      {{1234567, -0.0001}, "[1.234567e+06 -0.0001]"},
      {{1e100, 0.1}, "[1e+100 0.1]"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(rp::point_text(p), want);
  EXPECT_EQ(rp::two_decimals(0.666666), "0.67");
  EXPECT_EQ(rp::two_decimals(std::nan("")), "NaN");
}
