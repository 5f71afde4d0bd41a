// The message-text cleaner.
#include <gtest/gtest.h>

#include "core/cleandata.hpp"
#include "json/json.hpp"

namespace {

// Each row pairs an input with the exact text wanted back. Bad bytes are replaced one for one: in
// e2 28 a1 the e2 opens a longer sequence but meets 28, so e2 becomes U+FFFD, 28 stays as "(" and
// a1 becomes a second U+FFFD.
TEST(CleanData, Table) {
  struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain ascii stays", "Hello, World! 42 {\"a\":1}", "Hello, World! 42 {\"a\":1}"},
      {"tab and line ends go", "a\tb\nc\r\n", "abc"},
      {"other controls and DEL go",
       std::string("a\0b\x01\x1f\x7f"
                   "c",
                   7),
       "abc"},
      {"letters marks numbers symbols stay", "Grüße e\u0301 \u00bd \u20ac \U0001F600",
       "Grüße e\u0301 \u00bd \u20ac \U0001F600"},
      {"non-ASCII spaces go", "a\u00a0b\u2003c\u3000d", "abcd"},
      {"line and paragraph separators go", "a\u2028b\u2029c", "abc"},
      {"format characters go", "a\u200bb\u200dc\ufeffd", "abcd"},
      {"invalid bytes become U+FFFD each",
       "a\xff"
       "b\xe2\x28\xa1"
       "c",
       "a\ufffdb\ufffd(\ufffdc"},
      {"truncated sequence at the end", "ok\xe2\x82", "ok\ufffd\ufffd"},
      {"encoded surrogate is invalid", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"backslash u keeps u and digits", "\\u00e9", "u00e9"},
      {"backslash U pair goes, digits stay", "\\U0001F600", "0001F600"},
      {"backslash x pair goes, digits stay", "\\x41\\x42", "4142"},
      {"backslash before quote goes", "say \\\"hi\\\"", "say \"hi\""},
      {"double backslash before U", "\\\\Uab", "ab"},
      {"lone backslash goes", "a\\b\\", "ab"},
      {"empty", "", ""},
  };
  // EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(tarvo::core::cleanData(c.in), c.want) << c.name;
}

// Stream keys are cut from message texts by printable_only: of the ASCII
// bytes it keeps blank to tilde and drops the controls and DEL, also between
// multi-byte characters and invalid bytes.
TEST(PrintableOnly, AsciiBoundariesAndMixedText) {
  // Of the 128 ASCII bytes 95 go into kept; the 32 controls and DEL are left out.
  std::string all, kept;
  for (int b = 0; b < 128; ++b) {
    all += static_cast<char>(b);
    if (b >= 0x20 && b <= 0x7E) kept += static_cast<char>(b);
  }
  EXPECT_EQ(tarvo::core::printable_only(all), kept);
  // The backslash before n stays here, whereas cleanData drops it; the no-break space and U+2028
  // go, and the bad byte ff becomes U+FFFD. The literal is split after hex escapes, since a
  // following letter such as b would be read as another hex digit.
  EXPECT_EQ(tarvo::core::printable_only("a\x1f"
                                        "b\u00e9\x7f\u00a0c\xff"
                                        "d\u2028e \\n"),
            "ab\u00e9c\ufffdde \\n");
}

TEST(RecordText, EverySpecialByteAtEveryPlaceOfAWordIsCleanedAndEscaped) {
  // Plain printable ASCII is copied; a text holding any byte the cleaner or
  // the escaper would change goes the long way, wherever in the text (and in
  // its eight-byte words) that byte stands.
  const auto long_way = [](std::string_view t) {
    // The reference result: clean first, then escape what is left. Whatever shortcut record_text
    // takes must give the same text.
    std::string out;
    tarvo::json::append_escaped_text(out, tarvo::core::cleanData(t));
    return out;
  };
  const std::string plain = "temp > 20 & r&d ~mainuid=d17 (x)";
  EXPECT_EQ(tarvo::core::record_text(plain), plain);
  const std::string specials[] = {"\x01",     "\x1f", "\"", "\\", "\x7f",
                                  "\xc3\xa9", "\xff", "\n", "\t"};
  for (const std::string& special : specials) {
    // Places 0 to 17 of an 18-character text cover all offsets of the first two eight-byte words
    // and the start of a third.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = plain.substr(0, 18);
      text.insert(at, special);
      EXPECT_EQ(tarvo::core::record_text(text), long_way(text))
          << "byte " << int(special[0] & 0xff) << " at " << at;
      // Checked apart from long_way, so a mistake shared by both ways would still show as broken
      // JSON.
      EXPECT_TRUE(tarvo::json::is_valid("\"" + tarvo::core::record_text(text) + "\""));
      EXPECT_EQ(tarvo::core::quoted_record_text(text), "\"" + long_way(text) + "\"");
    }
  }
}

// The caller passes the separator, empty for the first member. In the second value the tab is
// cleaned away before escaping, so the result is "tabhere" and holds no escaped tab.
TEST(RecordText, MembersCarryTheirSeparatorAndACleanedEscapedValue) {
  std::string out = "{";
  tarvo::core::append_text_member(out, "", "a", "x\"y");
  tarvo::core::append_text_member(out, ", ", "b", "tab\there");
  tarvo::core::append_text_member(out, ",", "c", "temp > 20 & r&d");
  out += '}';
  EXPECT_EQ(out, R"({"a":"x\"y", "b":"tabhere","c":"temp > 20 & r&d"})");
  EXPECT_TRUE(tarvo::json::is_valid(out));
}

}  // namespace
