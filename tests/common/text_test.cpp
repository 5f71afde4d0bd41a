// Case and trimming as bytes: the tables hold the inputs on which the
// service's earlier private copies disagreed (which characters are cut, what
// happens to non-ASCII bytes, under which locale), each row the answer every
// caller now gets.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tarvo::common {
namespace {

using namespace std::string_view_literals;

TEST(CommonText, TrimCutsOnlyTheNamedSetFromBothEnds) {
  struct Case {
    std::string_view in, blanks, blanks_and_tabs, white_space;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a", "a", "a", "a"},
      {"  a b  ", "a b", "a b", "a b"},
      {"   ", "", "", ""},
      {"\t a \t", "\t a \t", "a", "a"},
      {" \ta\t ", "\ta\t", "a", "a"},
      {"\r\n a \r\n", "\r\n a \r\n", "\r\n a \r\n", "a"},
      {"\v\fa\f\v", "\v\fa\f\v", "\v\fa\f\v", "a"},
      {" \t\n\v\f\r", "\t\n\v\f\r", "\n\v\f\r", ""},
      // Inside the text nothing is cut.
      {" a \t\n b ", "a \t\n b", "a \t\n b", "a \t\n b"},
      // A no-break space (U+00A0), U+3000, NUL and other controls stay.
      {"\xc2\xa0"
       "a\xc2\xa0",
       "\xc2\xa0"
       "a\xc2\xa0",
       "\xc2\xa0"
       "a\xc2\xa0",
       "\xc2\xa0"
       "a\xc2\xa0"},
      {"\xe3\x80\x80x", "\xe3\x80\x80x", "\xe3\x80\x80x", "\xe3\x80\x80x"},
      {" \0a\0 "sv, "\0a\0"sv, "\0a\0"sv, "\0a\0"sv},
      {"\x1f a \x1f", "\x1f a \x1f", "\x1f a \x1f", "\x1f a \x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blanks(c.in), c.blanks) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_blanks_and_tabs(c.in), c.blanks_and_tabs)
        << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.white_space) << testing::PrintToString(std::string(c.in));
  }
}

TEST(CommonText, TrimReturnsAViewIntoItsArgument) {
  const std::string text = "  abc  ";
  const std::string_view t = trim_blanks(text);
  EXPECT_EQ(t.data(), text.data() + 2);
  const std::string_view empty = trim_blanks(text.substr(0, 2));
  EXPECT_TRUE(empty.empty());
  // One end at a time, each with its own set: a line end cut only at the end.
  EXPECT_EQ(trim_left("\r a \r", " \r"), "a \r");
  EXPECT_EQ(trim_right(" \r a \r ", " \r"), " \r a");
  EXPECT_EQ(trim_right(" a\r", " "), " a\r");
}

TEST(CommonText, CaseChangesAsciiLettersOnly) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AbC-xYz_09", "abc-xyz_09", "ABC-XYZ_09"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      // UTF-8 letters keep their bytes: "ÄÖ é" is not folded here.
      {"\xc3\x84\xc3\x96 \xc3\xa9", "\xc3\x84\xc3\x96 \xc3\xa9", "\xc3\x84\xc3\x96 \xc3\xa9"},
      // Latin-1 bytes that a locale-aware tolower would change.
      {"\xc4\xe4", "\xc4\xe4", "\xc4\xe4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(ascii_upper(c.in), c.upper) << testing::PrintToString(std::string(c.in));
  }
}

TEST(CommonText, CaselessComparisonIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 are not letters
  EXPECT_TRUE(ascii_istarts_with("SASL_SSL", "sasl_"));
  EXPECT_TRUE(ascii_istarts_with("abc", ""));
  EXPECT_FALSE(ascii_istarts_with("sa", "sasl"));
  EXPECT_FALSE(ascii_istarts_with("xsasl", "sasl"));
  EXPECT_TRUE(ascii_iends_with("DON'T", "n't"));
  EXPECT_TRUE(ascii_iends_with("x", ""));
  EXPECT_FALSE(ascii_iends_with("t", "n't"));
  EXPECT_FALSE(ascii_iends_with("don't!", "n't"));
}

TEST(CommonText, StripQuotesCutsBothEndsOnlyAfterALeadingQuote) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"\"a\"", "a"},     {"\"ab", "a"},
      {"a\"", "a\""},     {"\"", ""},
      {"\"\"", ""},       {"", ""},
      {"plain", "plain"}, {"\"in \\\" side\"", "in \\\" side"},  // the inside is kept as it stands
  };
  for (const auto& c : cases) EXPECT_EQ(strip_quotes(c.in), c.out) << c.in;
}

TEST(CommonText, ErrnoTextStartsLowerCase) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(lower_errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(lower_errno_text(EACCES), "permission denied");
}

}  // namespace
}  // namespace tarvo::common
