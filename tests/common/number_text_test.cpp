#include "common/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tarvo::common {
namespace {

TEST(CommonShortestNumber, PlainInsideTheRangeExponentOutside) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.50, "12.5"},
      {30.0, "30"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "123456789012345680"},
      // A 19-digit integer passed through a double keeps 17 significant digits.
      {1709633229123456768.0, "1709633229123456800"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {2.302585092994046, "2.302585092994046"},
      {1e-5, "0.00001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string text = shortest_number(c.in);
    EXPECT_EQ(text, c.out);
    // The text reads back to the same double.
    auto back = parse_float64(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.in);
    EXPECT_EQ(std::signbit(*back), std::signbit(c.in));
  }
}

// Inside the plain range the text is the library's shortest fixed-point text,
// which is an independent reference for numbers below 10^15 (whole numbers
// there are exact): decimals with few digits, which take the short path, and
// doubles of every kind of bit pattern, which mostly do not.
TEST(CommonShortestNumber, AgreesWithTheShortestFixedTextBelow1e15) {
  const auto reference = [](double x) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  std::mt19937_64 random(20261215);
  std::size_t checked = 0;
  const auto check = [&](double x) {
    if (!(std::fabs(x) >= 1e-6 && std::fabs(x) < 1e15)) return;
    ++checked;
    ASSERT_EQ(shortest_number(x), reference(x)) << std::hexfloat << x;
  };
  // r / 10^k for whole r of 1 to 16 digits and k of 0 to 12, both signs;
  // also one ulp either side, which is never a short decimal.
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 16);
    const std::uint64_t r = random() % static_cast<std::uint64_t>(std::pow(10.0, digits));
    const int k = static_cast<int>(random() % 13);
    const double x = (i % 2 ? -1.0 : 1.0) * static_cast<double>(r) / std::pow(10.0, k);
    check(x);
    check(std::nextafter(x, 0.0));
    check(std::nextafter(x, 1e300));
  }
  // Arbitrary bit patterns over the range.
  for (int i = 0; i < 200000; ++i) {
    const double x = std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(random),
                                static_cast<int>(random() % 70) - 20);
    check(x);
  }
  // The ends of the range and numbers next to them.
  for (const double x : {1e-6, 1e15, 999999999999999.9, 999999999999999.0, 0.1, 0.3, 100.0,
                         4503599627370496.5, 9007199254740992.0, 123456789012345.6})
    for (const double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) check(y);
  EXPECT_GT(checked, 700000u);
}

TEST(CommonParseFloat64, AcceptsTheGeneralNumberFormsOnly) {
  struct Case {
    const char* in;
    bool ok;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"12.5", true, 12.5}, {"-3", true, -3},          {"+4", true, 4},
      {"1e3", true, 1000},  {"1E-2", true, 0.01},      {".5", true, 0.5},
      {"5.", true, 5},      {"0x1p-2", true, 0.25},    {"-0X1.8P1", true, -3},
      {"inf", true, inf},   {"-Infinity", true, -inf}, {"1e-400", true, 0},
      {"", false, 0},       {"-", false, 0},           {" 1", false, 0},
      {"1 ", false, 0},     {"abc", false, 0},         {"1e400", false, 0},
      {"-1e400", false, 0}, {"0x10", false, 0},        {"1,5", false, 0},
      {"12a", false, 0},    {"--1", false, 0},         {"0x", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_float64(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    }
  }
  auto nan = parse_float64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace tarvo::common
