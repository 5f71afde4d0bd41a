// The tokenizer on its own: how a text is cut into tokens.
#include "anomaly/tagger/tokenizer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tarvo::anomaly::detail {
namespace {

std::string joined(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += " | ";
    out += t;
  }
  return out;
}

// A few words the statistics hold with a final dot or a leading apostrophe.
bool known(std::string_view w) {
  static const std::set<std::string, std::less<>> kWords = {"Corp.", "Corp", "Mr.",
                                                            "'em",   "days", "days."};
  return kWords.contains(w);
}

TEST(Tokenizer, SplitsThePennWay) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"don't", "do | n't"},
      {"can't won't", "ca | n't | wo | n't"},
      {"She's here, they're gone; we'll see.",
       "She | 's | here | , | they | 're | gone | ; | we | 'll | see | ."},
      {"I've I'm he'd", "I | 've | I | 'm | he | 'd"},
      // The same with U+2019 for the apostrophe, and in capitals.
      {"don\u2019t he\u2019d we\u2019ll", "do | n\u2019t | he | \u2019d | we | \u2019ll"},
      {"DON'T SHE'S", "DO | N'T | SHE | 'S"},
      // No ending after the apostrophe: the word stays whole.
      {"rock'n'roll o'clock", "rock'n'roll | o'clock"},
      {"DON'T", "DO | N'T"},
      {"don\u2019t", "do | n\u2019t"},
      {"the U.S. economy", "the | U.S. | economy"},
      {"in the U.S.", "in | the | U.S."},
      {"paid 3,000.50 now", "paid | 3,000.50 | now"},
      {"paid 3,000.50.", "paid | 3,000.50 | ."},
      {"(a)", "( | a | )"},
      {"[x] {y}", "[ | x | ] | { | y | }"},
      {"mail x@y.test today", "mail | x@y.test | today"},
      {"mail x@y.test.", "mail | x@y.test | ."},
      {"see https://example.test/a?b=1,2 now", "see | https://example.test/a?b=1,2 | now"},
      {"(www.example.test)", "( | www.example.test | )"},
      {"Wait... what?!", "Wait | ... | what | ? | !"},
      {"so\u2026 yes", "so | \u2026 | yes"},
      {"\"Hello,\" she said.", "\" | Hello | , | \" | she | said | ."},
      {"\u201cHi\u201d", "\u201c | Hi | \u201d"},
      {"well--maybe", "well | -- | maybe"},
      {"f(x);g", "f | ( | x | ) | ; | g"},
      {"a,b 1,000 at 10:30", "a | , | b | 1,000 | at | 10:30"},
      {"$5 and 50%", "$ | 5 | and | 50 | %"},
      {"Acme Corp. hired", "Acme | Corp. | hired"},
      {"Mr. Smith", "Mr. | Smith"},
      {"for three days.", "for | three | days | ."},
      {"give 'em 'hello'", "give | 'em | ' | hello | '"},
      {"the dogs' bowls", "the | dogs | ' | bowls"},
      {"J. Smith", "J. | Smith"},
      {"state-of-the-art", "state-of-the-art"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(tokenize(c.text, known)), c.tokens) << c.text;
  }
}

TEST(Tokenizer, BlanksControlCharactersAndUnicodeSpacesSeparate) {
  EXPECT_TRUE(tokenize("").empty());
  EXPECT_TRUE(tokenize(" \t\r\n\x01\x7f").empty());
  EXPECT_EQ(joined(tokenize("a\tb\nc\x01"
                            "d\x1b"
                            "e")),
            "a | b | c | d | e");
  EXPECT_EQ(joined(tokenize("a\u00a0b\u2003c\u3000d")), "a | b | c | d");
  // Letters outside ASCII stay inside their word.
  EXPECT_EQ(joined(tokenize("caf\u00e9 na\u00efve \u00fcber")),
            "caf\u00e9 | na\u00efve | \u00fcber");
}

TEST(Tokenizer, LongChunksStayLinearAndWhole) {
  // A megabyte without blanks is one token; one of dots and question marks
  // is cut into its marks (each peeled once, never rescanned).
  std::string letters(1 << 20, 'a');
  auto one = tokenize(letters, known);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), letters.size());

  std::string marks;
  for (int i = 0; i < 200000; ++i) marks += ".?";
  auto many = tokenize(marks, known);
  ASSERT_EQ(many.size(), 400000u);
  EXPECT_EQ(many.front(), ".");
  EXPECT_EQ(many.back(), "?");
}

}  // namespace
}  // namespace tarvo::anomaly::detail
