/*
 * Checks that ill-formed UTF-8 is repaired byte by byte and that single code points are encoded,
 * with kReplacementCharacter standing in for whatever cannot be represented.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace tarvo::common {
namespace {

struct RepairCase {
  const char* name;
  std::string in;
  std::string out;  // expected repaired text
};

// Each bad byte gets its own replacement: a cut-off E2 82 gives two, not one for the whole
// fragment. ED A0 80 gives three, as ED cannot be followed by A0 and the two continuation bytes
// are then stray.
TEST(CommonUtf8, RepairsEachIllFormedByteAndKeepsWellFormedText) {
  const std::string r(kReplacementCharacter);
  const RepairCase cases[] = {
      {"ascii", "abc", "abc"},
      {"two_byte", "\xC3\xA9", "\xC3\xA9"},
      {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four_byte_non_bmp", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"max_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"stray_continuation", "a\x80z", "a" + r + "z"},
      {"overlong_slash", "\xC0\xAF", r + r},
      {"overlong_three_byte", "\xE0\x80\xAF", r + r + r},
      {"encoded_surrogate", "\xED\xA0\x80", r + r + r},
      {"above_max", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead_F5", "\xF5\x80", r + r},
      {"truncated_at_end", "ok\xE2\x82", "ok" + r + r},
      {"truncated_before_ascii", "\xE2\x82x", r + r + "x"},
      {"latin1_byte", "caf\xE9!", "caf" + r + "!"},
      {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    // Repair changes a text exactly when it is ill-formed, so an unchanged row must also count as
    // valid.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(c.out));
  }
}

TEST(CommonUtf8, EncodesCodePointsAndReplacesSurrogates) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, 0xE9);
  append_utf8(out, 0x20AC);
  append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  // D800 is the first surrogate and 110000 is one past the last code point, so each appends one
  // replacement.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, std::string(kReplacementCharacter) + std::string(kReplacementCharacter));
}

}  // namespace
}  // namespace tarvo::common
