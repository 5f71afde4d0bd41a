/*
 * These tests pin the results of list checks picked by a numeric code, sums and means over number
 * texts, mean gaps between time texts, and duplicate counts. Times enter through a helper that
 * turns a text into a clock value, which the time tests pass as the current moment, so their ages
 * stay fixed; one case reads the real clock instead. Where a failure must be reported, the call
 * runs inside a log capture and both the result and the text are checked.
 */
#include "algoutils/customconditions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "algoutils/timehelpers.hpp"
#include "support/log_capture.hpp"

namespace tarvo::algoutils {
namespace {

using Texts = std::vector<std::string>;

// Code 5 needs one match: 2 and 3 pass against 3. Code 71 needs every value to pass: 1 and 3 fail
// against 2 and 3 because 1 exceeds neither test, although 3 exceeds 2.
TEST(Checkfieldsintimediff2, FieldTestCodes) {
  struct Case {
    Texts values;
    Texts tests;
    int code;
    // Empty lists and unknown codes must give 0, even for code 41, whose "no value holds a test"
    // would be true of an empty list.
    int want;
  } cases[] = {
      {{"alpha", "beta"}, {"ph"}, 3, 1},
      {{"alpha", "beta"}, {"zz"}, 3, 0},
      {{"alpha", "beta"}, {"a"}, 4, 1},
      {{"alpha", "beta"}, {"a", "l"}, 4, 0},  // beta holds no l
      {{"Alpha"}, {"al"}, 3, 0},              // substring tests are case-sensitive
      {{"alpha"}, {"x", "y"}, 41, 1},
      {{"alpha", "box"}, {"x", "y"}, 41, 0},
      {{"2", "3"}, {"3"}, 5, 1},
      {{"2", "4"}, {"3"}, 5, 0},
      {{"3", "3"}, {"3", "3.0"}, 51, 1},
      {{"3", "3"}, {"3", "x"}, 51, 0},
      {{"10"}, {"5", "10"}, 6, 1},  // inclusive
      {{"4", "5"}, {"5", "6"}, 61, 1},
      {{"4", "7"}, {"5", "6"}, 61, 0},
      {{"x"}, {"-1"}, 7, 1},  // a value that does not read counts as 0
      {{"1"}, {"2", "0"}, 7, 1},
      {{"1", "3"}, {"2", "3"}, 71, 0},
      {{"3", "4"}, {"2", "3"}, 71, 1},
      {{"3"}, {"abc", "3"}, 5, 0},  // the scan stops at the test that is not a number
      {{"3"}, {"3", "abc"}, 5, 1},
      // no tests, no values and unknown codes
      {{"a"}, {}, 3, 0},
      {{}, {"a"}, 41, 0},
      {{}, {"a"}, 4, 0},
      {{"a"}, {"a"}, 8, 0},
      {{"a"}, {"a"}, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Checkfieldsintimediff2(c.values, c.tests, c.code), c.want)
        << "code " << c.code << " values " << testing::PrintToString(c.values) << " tests "
        << testing::PrintToString(c.tests);
}

TEST(SumAndAvgdiff2, CountOnlyValuesThatReadAsNumbers) {
  auto s = Sumdiff2({"1", "x", "2.5"});
  EXPECT_DOUBLE_EQ(s.value, 3.5);
  EXPECT_EQ(s.count, 2);
  s = Sumdiff2({});
  EXPECT_EQ(s.value, 0);
  EXPECT_EQ(s.count, 0);
  s = Sumdiff2({" 1", "1e2", "-2"});  // blanks do not read
  EXPECT_DOUBLE_EQ(s.value, 98);
  EXPECT_EQ(s.count, 2);

  // With nothing readable the mean is 0, not the NaN of dividing zero by zero; the count tells
  // this apart from a real mean of 0.
  auto a = Avgdiff2({"x"});
  EXPECT_EQ(a.value, 0);
  EXPECT_EQ(a.count, 0);
  a = Avgdiff2({"1", "x", "2.5"});
  // The divisor is the two readable values, not the three given: 3.5 / 2.
  EXPECT_DOUBLE_EQ(a.value, 1.75);
  EXPECT_EQ(a.count, 2);
}

// The parse result is dereferenced unchecked, so the text must be a readable time.
std::chrono::system_clock::time_point at(std::string_view text) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(*parse_time_text(text)));
}

TEST(Timediff2, MeanSpanAndCountTest) {
  const auto now = at("2024-03-05T12:00:00");
  const Texts times{"2024-03-05T10:00:00", "2024-03-05T10:00:30", "2024-03-05T10:01:30"};
  auto r = Timediff2(times, 0, "second", 0, 0, now);
  // The gaps are 30 and 60 seconds, so the mean is 45 and the count is of gaps, not times.
  EXPECT_DOUBLE_EQ(r.value, 45);
  EXPECT_EQ(r.count, 2);
  r = Timediff2(times, 0, "SECOND", 3, 0, now);  // at least 3 spans: fails
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.count, 2);

  // With two gaps present, type 1 rejects a val of 1 and type 2 rejects a val of 3. The unknown
  // type 9 fails even though its val matches the count.
  struct CountCase {
    std::int64_t val;
    int type;
    bool holds;
  } counts[] = {{2, 0, true}, {1, 1, false}, {2, 1, true},
                {2, 2, true}, {3, 2, false}, {2, 9, false}};
  for (const auto& c : counts)
    EXPECT_EQ(Timediff2(times, 0, "second", c.val, c.type, now).value, c.holds ? 45 : -1)
        << c.val << " " << c.type;

  // Blank-separated texts read as the same times; empty texts are skipped.
  r = Timediff2({"2024-03-05 10:00:00", "", "2024-03-05 10:02:00"}, 5, "minute", 0, 0, now);
  EXPECT_DOUBLE_EQ(r.value, 2);  // the offset plays no part in spans
  EXPECT_EQ(r.count, 1);
}

TEST(Timediff2, SingleTimeIsItsAge) {
  const auto now = at("2024-03-05T12:00:00");
  auto r = Timediff2({"2024-03-05T10:00:00"}, 0, "hour", 0, 0, now);
  EXPECT_DOUBLE_EQ(r.value, 2);
  EXPECT_EQ(r.count, 1);
  r = Timediff2({"2024-03-05T10:00:00"}, 1, "Hour", 0, 0, now);
  // The offset of 1 adds to the age: 2 hours become 3.
  EXPECT_DOUBLE_EQ(r.value, 3);
  r = Timediff2({""}, 0, "hour", 0, 0, now);
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.count, 0);
  // The plain form reads the system clock.
  const auto recent =
      format_time_text(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                           .time_since_epoch()
                           .count() -
                       7200);
  r = Timediff2({recent}, 0, "hour", 0, 0);
  // The tolerance of 0.01 hours is 36 seconds, which covers the dropped fraction of a second and
  // the time the test takes.
  EXPECT_NEAR(r.value, 2, 0.01);
}

TEST(Timediff2, NoValidTimesAreLogged) {
  const auto now = at("2024-03-05T12:00:00");
  Aggregate r;
  auto out = test::captured([&] { r = Timediff2({}, 0, "second", 0, 0, now); });
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.count, 0);
  EXPECT_NE(out.find("Timediff2 Times array is empty."), std::string::npos) << out;

  // One valid time beside an empty text is an error with count -1, unlike a lone empty text, which
  // gives count 0.
  for (const Texts& bad : {Texts{"10:00:00"}, Texts{"2024-03-05T10:00:00", "nonsense"},
                           Texts{"2024-03-05T10:00:00", ""}}) {
    out = test::captured([&] { r = Timediff2(bad, 0, "second", 0, 0, now); });
    EXPECT_EQ(r.value, -1) << testing::PrintToString(bad);
    EXPECT_EQ(r.count, -1);
    EXPECT_NE(out.find("ERROR [Timediff2 Invalid times or no valid times found. Time format "
                       "needs to be in UTC: 2006-01-02T15:04:05"),
              std::string::npos)
        << out;
  }
}

TEST(Countdupes, CountsInOrderOfFirstOccurrence) {
  EXPECT_EQ(Countdupes({"a", "b", "a"}), (Texts{"a{2}", "b{1}"}));
  EXPECT_EQ(Countdupes({}), Texts{});
  // The empty text is counted like any other, so its entry is just the braces.
  EXPECT_EQ(Countdupes({"", "z", "", ""}), (Texts{"{3}", "z{1}"}));
}

}  // namespace
}  // namespace tarvo::algoutils
