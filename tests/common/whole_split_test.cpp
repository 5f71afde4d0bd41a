// The one whole-number reader, its narrowing, the one splitter and its
// joiner. The table holds the inputs on which the service's earlier readers
// disagreed; each row is the answer every caller now gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "common/clamp.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"

namespace tarvo::common {
namespace {

TEST(CommonParseWhole, AcceptsOneSignAndDigitsOnly) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  };
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"+9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      // Rejected: a second sign (one reader took "+-5" as -5), nothing after
      // the sign, blanks, fractions, exponents, hexadecimal, overflow.
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"5a", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole(c.in), c.out) << '"' << c.in << '"';
}

TEST(CommonParseWhole, StopsAtTheViewEnd) {
  const std::string_view text = "123456";
  EXPECT_EQ(parse_whole(text.substr(0, 3)), 123);
  EXPECT_EQ(parse_whole(std::string_view("-7x").substr(0, 2)), -7);
}

// Topic ids: the same texts as parse_whole, within an int; one past either
// end is refused rather than read as another id.
TEST(CommonParseWhole, IntRangeForTopicIds) {
  struct Case {
    const char* in;
    std::optional<int> out;
  };
  const Case cases[] = {
      {"7", 7},
      {"-999", -999},
      {"2147483647", std::numeric_limits<int>::max()},
      {"-2147483648", std::numeric_limits<int>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967301", std::nullopt},  // would wrap to 5
      {" 7", std::nullopt},
      {"7x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_int(c.in), c.out) << '"' << c.in << '"';
}

TEST(CommonSplit, EverySeparatorSplitsAndJoiningPutsThemBack) {
  struct Case {
    const char* in;
    char sep;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"", ',', {""}},
      {"a", ',', {"a"}},
      {",", ',', {"", ""}},
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,b,", ',', {"a", "", "b", ""}},
      {",a", ',', {"", "a"}},
      {"k:v:w", ':', {"k", "v", "w"}},
      {"a,b", ':', {"a,b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.in, c.sep), c.out) << '"' << c.in << '"';
    const auto views = split_views(c.in, c.sep);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.out) << '"' << c.in << '"';
    // Joining is the inverse, empty fields included.
    EXPECT_EQ(join(c.out, std::string(1, c.sep)), c.in) << '"' << c.in << '"';
  }
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"", "a", ""}, " "), " a ");
  EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
}

}  // namespace
}  // namespace tarvo::common

namespace tarvo::common {
namespace {

// Values read in 64 bits for an int setting keep their sign at either end
// (a plain cast turned 4294967303 into 7).
TEST(CommonClampToInt, EndsOfTheRangeKeepTheirSign) {
  constexpr struct {
    std::int64_t in;
    int out;
  } cases[] = {{0, 0},
               {-5, -5},
               {2147483647, 2147483647},
               {2147483648, 2147483647},
               {4294967303, 2147483647},
               {-2147483648, -2147483647 - 1},
               {-2147483649, -2147483647 - 1},
               {INT64_MIN, -2147483647 - 1},
               {INT64_MAX, 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(clamp_to_int(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvo::common
