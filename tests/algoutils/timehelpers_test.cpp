#include "algoutils/timehelpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tarvo::algoutils {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::string_view text) {
  return system_clock::time_point(std::chrono::seconds(*parse_time_text(text)));
}

TEST(TimeTexts, ReadingRule) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"2024-03-05T10:00:00.123-05:00", "2024-03-05T10:00:00"},
      {"2024-03-05T10:00:00-05:00", "2024-03-05T10:00:00"},
      {"2024-03-05T10:00:00.5", "2024-03-05T10:00:00"},
      {"2024-03-05T10:00:00Z", "2024-03-05T10:00:00Z"},  // cut to 19 later by the list functions
      {"2024-03-05T10:00:00+02:00", "2024-03-05T10:00:00+02:00"},
      {"2024-03-05 10:00:00", "2024-03-05T10:00:00"},  // the service's own TimeStamp form
      {"2024-03-05 10:00:00.25", "2024-03-05T10:00:00"},
      {"2024-03-05", "2024-03-05"},
      {".5", ".5"},  // a point at position 0 is kept
      {"", ""},
      {"10:00:00", "10:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_time_text(c.text), c.kept) << c.text;
}

TEST(TimeTexts, ParseIsStrictAndWritesKeepTheT) {
  EXPECT_EQ(parse_time_text("1970-01-01T00:00:00"), 0);
  EXPECT_EQ(parse_time_text("0001-01-01T00:00:00"), kZeroTimeSeconds);
  for (const char* bad : {"2024-02-30T00:00:00", "2024-13-01T00:00:00", "2024-03-05T24:00:00",
                          "2024-03-05T10:60:00", "2024-03-05T10:00:0x", "2024-03-05 10:00:00",
                          "2024-03-05T10:00:00Z", "24-03-05T10:00:00", "", "2024/03/05T10:00:00"})
    EXPECT_FALSE(parse_time_text(bad).has_value()) << bad;
  EXPECT_EQ(format_time_text(*parse_time_text("2024-02-29T23:59:59")), "2024-02-29T23:59:59");
  EXPECT_EQ(format_time_text(kZeroTimeSeconds), "0001-01-01T00:00:00");
  EXPECT_EQ(format_time_text(-1), "1969-12-31T23:59:59");
}

TEST(Dataage, AgeOfTheLastGivenTimeInEachUnit) {
  const auto now = at("2024-03-06T22:00:00");
  struct Case {
    std::vector<std::string> times;
    double offset;
    const char* unit;
    double age;
    const char* newest;
    const char* current;
  } cases[] = {
      {{"2024-03-05T10:00:00"}, 0, "day", 1.5, "2024-03-05T10:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00"}, 0, "day", 0.042, "2024-03-06T21:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T10:00:00", "2024-03-06T09:00:00"},
       0,
       "hour",
       13,
       "2024-03-06T09:00:00",
       "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00"}, 0, "Minute", 60, "2024-03-06T21:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00"}, 0, "weeks", 0, "2024-03-06T21:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00"}, -4.5, "hour", -3, "2024-03-06T21:00:00", "2024-03-06T18:00:00"},
      {{"2024-03-06T21:59:59.750"},
       0,
       "millisecond",
       1000,
       "2024-03-06T21:59:59",
       "2024-03-06T22:00:00"},
      {{"2024-03-06 21:00:00"}, 0, "second", 3600, "2024-03-06T21:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00Z"}, 0, "second", 3600, "2024-03-06T21:00:00", "2024-03-06T22:00:00"},
      {{"2024-03-06T21:00:00+02:00"},
       0,
       "second",
       3600,
       "2024-03-06T21:00:00",
       "2024-03-06T22:00:00"},
  };
  for (const auto& c : cases) {
    const auto got = Dataage(c.times, c.offset, c.unit, now);
    EXPECT_DOUBLE_EQ(got.age, c.age) << c.times.back() << " " << c.unit;
    EXPECT_EQ(got.newest, c.newest);
    EXPECT_EQ(got.current, c.current);
  }
}

TEST(Dataage, InvalidTextsAreLeftOutWithWarnLines) {
  const auto now = at("2024-03-06T22:00:00");
  DataAge got;
  const auto out = test::captured([&] {
    got = Dataage({"2024-03-06T21:00:00", "yesterday", "2024/03/06"}, 0, "hour", now);
  });
  EXPECT_DOUBLE_EQ(got.age, 1);  // the invalid ones do not count as the newest
  EXPECT_NE(out.find("WARN [Dataage Invalid time: yesterday needs to be in this format: "
                     "2006-01-02T15:04:05]"),
            std::string::npos)
      << out;
  const auto none = test::captured([&] { got = Dataage({}, 0, "hour", now); });
  EXPECT_EQ(got.age, -1);
  EXPECT_EQ(got.newest, "");
  EXPECT_EQ(got.current, "");
  EXPECT_NE(none.find("WARN [Dataage Times array is empty.]"), std::string::npos);
  EXPECT_NE(none.find("ERROR [Dataage Invalid times or no valid times found. Time format needs "
                      "to be in UTC: 2006-01-02T15:04:05]"),
            std::string::npos);
  // A "T" text that still does not parse stands for the zero time: a huge age.
  EXPECT_GT(Dataage({"2024-13-45T99:00:00"}, 0, "day", now).age, 700000);
  const auto single = test::captured([&] { got = Dataagesingle("nonsense", 0, "hour", now); });
  EXPECT_EQ(got.age, -1);
  EXPECT_NE(single.find("ERROR [Dataagesingle Invalid times or no valid times found."),
            std::string::npos);
  EXPECT_DOUBLE_EQ(Dataagesingle("2024-03-06T20:30:00", 0, "hour", now).age, 1.5);
}

TEST(Timediff, SpansInGivenOrder) {
  EXPECT_EQ(Timediff({"2024-03-05T10:00:00", "2024-03-05T10:00:30", "2024-03-05T09:59:00"}), -60);
  EXPECT_EQ(Timediff({"2024-03-05 10:00:00", "2024-03-05 10:01:00"}), 60);  // TimeStamp form
  EXPECT_EQ(Timediff({"2024-03-05T10:00:00"}), 0);
  std::string out = test::captured([] { EXPECT_EQ(Timediff({}), 0); });
  EXPECT_NE(out.find("Timediff Times array is empty."), std::string::npos);
  out = test::captured([] { EXPECT_EQ(Timediff({"2024-03-05T10:00:00", "10:01:00"}), -1); });
  EXPECT_NE(out.find("ERROR [Timediff Invalid times or no valid times found."), std::string::npos);
}

TEST(Avgtimediff, DividesByTheNumberOfTexts) {
  const std::vector<std::string> three{"2024-03-05T10:00:00", "2024-03-05T10:00:30",
                                       "2024-03-05T10:01:00"};
  EXPECT_EQ(Avgtimediff(three), 20);
  auto four = three;
  four.push_back("garbage");
  test::captured([&] { EXPECT_EQ(Avgtimediff(four), 15); });
  EXPECT_EQ(Avgtimediff({}), -999);
  test::captured([] { EXPECT_EQ(Avgtimediff({"x", "2024-03-05T10:00:00"}), -1); });
}

TEST(Getimediff, NoCutSoZoneSuffixesReadAsTheZeroTime) {
  EXPECT_EQ(Getimediff("2024-03-05T10:00:00", "2024-03-05T10:01:30.5"), 90);
  EXPECT_EQ(Getimediff("2024-03-05 10:00:00", "2024-03-05T10:00:10-05:00"), 10);
  const double zero_to_epoch = static_cast<double>(-kZeroTimeSeconds);
  EXPECT_EQ(Getimediff("2024-03-05T10:00:00Z", "1970-01-01T00:00:00"), zero_to_epoch);
  EXPECT_EQ(Getimediff("1970-01-01T00:00:00+02:00", "1970-01-01T00:00:00"), zero_to_epoch);
}

TEST(Datetounix, FirstNineteenCharactersOrTheCurrentTime) {
  const auto now = at("2030-01-01T00:00:00");
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  struct Case {
    const char* text;
    std::int64_t seconds;  // -1: the current time
  } cases[] = {
      {"2024-03-05T10:00:00.5Z", 1709632800},
      {"2024-03-05T10:00:00Z", 1709632800},
      {"2024-03-05T10:00:00-05:00", 1709632800},
      {"2024-03-05 10:00:00", 1709632800},
      {"1970-01-01T00:00:01", 1},
      {"2024-03-05", -1},
      {"2024-03-05T10:00:0", -1},
      {"not a time at all!!", -1},
  };
  for (const auto& c : cases) {
    std::int64_t got = 0;
    const auto out = test::captured([&] { got = Datetounix(c.text, now); });
    if (c.seconds == -1) {
      EXPECT_EQ(got, now_ns) << c.text;
      EXPECT_NE(out.find("ERROR [Datetounix Time format issue:"), std::string::npos);
      EXPECT_NE(out.find(" - Using current Unixnano time instead.  You should fix your time "
                         "format to comply with UTC format: 2006-01-02T15:04:05]"),
                std::string::npos);
    } else {
      EXPECT_EQ(got, c.seconds * 1'000'000'000) << c.text;
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_EQ(Datetounix("9999-12-31T23:59:59", now), std::numeric_limits<std::int64_t>::max());
}

// Whole numbers are Unix times whose unit their digit count tells; every
// reader of a record's time text takes them so.
TEST(TimeTexts, WholeNumbersByTheirDigitCount) {
  const auto now = at("2030-01-01T00:00:00");
  const std::int64_t instant = 1700000000;  // 2023-11-14T22:13:20
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1700000000", instant},
      {"1700000000123", instant},
      {"1700000000123456", instant},
      {"1700000000123456789", instant},
      {"0", 0},
      {"99999999999", 99999999999},        // 11 digits: seconds
      {"99999999999999", 99999999999},     // 14: milliseconds
      {"99999999999999999", 99999999999},  // 17: microseconds
      {"999999999999999999", 999999999},   // 18: nanoseconds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_time_text(c.text), format_time_text(c.seconds));
    std::int64_t ns = 0;
    const auto out = test::captured([&] { ns = Datetounix(c.text, now); });
    EXPECT_EQ(out, "");
    if (c.seconds <= std::numeric_limits<std::int64_t>::max() / 1'000'000'000)
      EXPECT_EQ(ns, c.seconds * 1'000'000'000);
    else
      EXPECT_EQ(ns, std::numeric_limits<std::int64_t>::max());
  }
  const auto age = Dataagesingle("1700000000123456789", 0, "second", now);
  EXPECT_EQ(age.age, static_cast<double>(1893456000 - instant));
  EXPECT_EQ(age.newest, "2023-11-14T22:13:20");
  EXPECT_EQ(valid_times("t", {"1700000000", "1700000000123456789"}),
            (std::vector<std::int64_t>{instant, instant}));
  // Not whole numbers: the date rules as before.
  for (const char* text : {"-1700000000", "1700000000.5", "17000000001234567890", " 1700000000"}) {
    std::string kept;
    (void)test::captured([&] { kept = read_time_text(text); });
    EXPECT_NE(kept, format_time_text(instant)) << text;
  }
}

}  // namespace
}  // namespace tarvo::algoutils
