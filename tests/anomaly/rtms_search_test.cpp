// The RTMS search: which messages of a window match a term group, and the
// found text they give.
#include <gtest/gtest.h>

#include <string>

#include "anomaly/rtms/rtms.hpp"
#include "anomaly/rtms/search.hpp"
#include "common/utf8.hpp"
#include "rtms_fixture.hpp"

namespace rtms = tarvo::anomaly::rtms;
using tarvo::test::rtms_window;

namespace {

// Checks the search of one window, from message texts to the found text and the count. search()
// turns messages into the JSON text of a window, parses it and hands it to gatherrtms, so matching
// cases also pass through quoting and parsing. Other tests call the snippet builder, the per-group
// record builder and the decoder of search terms directly. In a group, commas separate terms, a
// leading @ asks for all of them, and rgx: marks patterns.
struct Outcome {
  int count;
  std::string found;
};
Outcome search(const std::vector<std::string>& messages, const std::string& group) {
  std::vector<std::pair<int, std::string>> m;
  for (const auto& t : messages) m.emplace_back(0, t);
  const auto w = rtms::parse_window(rtms_window(m));
  rtms::PatternCache patterns;
  // gatherrtms returns the text first and the count second, the reverse of Outcome. The pattern
  // cache is new for each call, so no case depends on the one before.
  auto [found, count] = rtms::gatherrtms(w, group, "s", patterns);
  return {count, found};
}

TEST(RtmsSearch, MatchingRules) {
  struct Case {
    std::string name, group;
    std::vector<std::string> messages;
    int count;
  };
  // A comma splits a pattern group only where the pieces compile: foo,bar is two terms and hits
  // two messages, while "(a" and "b)" are broken alone, so (a,b) stays whole and hits just "a,b".
  const std::vector<Case> cases = {
      {"capitals found by a lower-case term", "disk", {"DISK full", "ok"}, 1},
      {"upper-case escape keeps its meaning", "rgx:x\\Dy", {"x-y", "x1y"}, 1},
      {"lower-case escape", "rgx:x\\dy", {"x-y", "x1y"}, 1},
      {"alternation matches either side", "rgx:panic|ERROR 5", {"PANIC now", "error 5", "x"}, 2},
      {"AND needs every term", "@disk,full", {"disk full", "disk ok", "full moon"}, 1},
      {"OR needs one term", "disk,full", {"disk full", "disk ok", "full moon", "x"}, 3},
      {"empty term matches every message", "zzz,", {"a", "b"}, 2},
      {"parenthesised comma stays one pattern", "rgx:(a,b)", {"a,b", "a", "b"}, 1},
      {"two compiling pieces are two terms", "rgx:foo,bar", {"foo", "bar", "x"}, 2},
      {"pattern that does not compile is no hit", "rgx:(", {"(", "x"}, 0},
      {"AND with a pattern", "@rgx:err\\w+,disk", {"errno disk", "errno", "disk"}, 1},
      {"no message", "disk", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.messages, c.group).count, c.count);
  }
}

TEST(RtmsSearch, FoundTextShowsTermsAsWrittenAndPartsLowerCased) {
  const auto o = search({"ERROR 42 at boot", "fine"}, "rgx:ERROR \\d+|PANIC");
  EXPECT_EQ(o.found,
            "[Topic=s][MessageFound=(error 42)][UserSearch=(rgx:ERROR \\d+|PANIC)]"
            "[Partition=0,Offset=0];");
  // Two hits in one message are joined by a blank inside one pair of parentheses.
  const auto all = search({"err 1 and err 2"}, "rgx:err \\d");
  EXPECT_EQ(
      all.found,
      "[Topic=s][MessageFound=(err 1 err 2)][UserSearch=(rgx:err \\d)][Partition=0,Offset=0];");
}

TEST(RtmsSearch, LiteralSnippetsAtStartAndEnd) {
  const std::string msg = "disk; is [full] and, this is a long tail of text";
  auto [start, term] = rtms::getfoundstrings(msg, "disk;");
  // Bytes 0..24, then ";" and "," as blanks and brackets removed.
  EXPECT_EQ(start, "disk  is full and  this");
  EXPECT_EQ(term, "disk ");
  // The hit starts at byte 37 and the snippet at byte 17, so 20 bytes before it are kept. In the
  // message after this one the hit is at byte 17, with fewer than 20 before it, and the snippet
  // starts at 0.
  const std::string tail = "a long message prefix that ends with disk";
  EXPECT_EQ(rtms::getfoundstrings(tail, "disk").first, "efix that ends with disk");
  const auto o = search({"first words then Disk"}, "disk");
  EXPECT_EQ(o.found,
            "[Topic=s][MessageFound=(first words then disk)][UserSearch=(disk)]"
            "[Partition=0,Offset=0];");
}

TEST(RtmsSearch, FoundPartsCutAtACharacterBoundary) {
  std::string msg;
  for (int i = 0; i < 2000; i++) msg += "\xC3\xA9";  // é, 4,000 bytes
  const auto o = search({msg}, "rgx:\xC3\xA9+");
  const auto from = o.found.find("MessageFound=") + 13;
  const auto to = o.found.find("][UserSearch");
  const std::string part = o.found.substr(from, to - from);
  // One more two-byte character would make 3,001 bytes. The closing parenthesis is not in this
  // text; the size leaves no room for it.
  EXPECT_EQ(part.size(), 2999u);  // "(" and 1,499 whole characters
  EXPECT_TRUE(tarvo::common::is_valid_utf8(part));
}

TEST(RtmsSearch, BadMessagesAndPatterns) {
  // Invalid UTF-8 and binary bytes are searched as bytes and never crash.
  EXPECT_EQ(search({std::string("a\xFF\xFE disk \x01\x02", 12)}, "disk").count, 1);
  // A megabyte message.
  EXPECT_EQ(search({std::string(1 << 20, 'x') + "disk"}, "disk").count, 1);
  // A pattern over the memory bound is no hit.
  EXPECT_EQ(search({"aaaa"}, "rgx:((a{1000}){1000}){1000}").count, 0);
  // A window that is not JSON finds nothing.
  const auto w = rtms::parse_window("{not json");
  EXPECT_TRUE(w.messages.empty());
}

TEST(RtmsSearch, GroupsGiveOneRecordEachWithTheirNames) {
  const auto w = rtms::parse_window(rtms_window({{1, "Disk FULL"}, {0, "nothing"}}));
  rtms::GroupSearch s;
  s.entitytopic = "na";
  s.rememberpastwindows = 3;
  s.patternscorethreshold = 2;
  s.now = [] { return std::string("T"); };
  rtms::PatternCache patterns;
  const auto r =
      rtms::rtmstopicreads({"s", w}, s, {"@disk,full", "", "  ", "--entity--", "zzz"}, patterns);
  ASSERT_EQ(r.size(), 2u);  // empty, blank and placeholder-only groups give none
  EXPECT_EQ(r[0].searchval, "@diskfull");
  EXPECT_EQ(r[0].searchtermsdash, "@disk:full");
  // One occurrence gives result 1 although the threshold is 2: the flag marks a hit and does not
  // wait for the threshold.
  EXPECT_EQ(r[0].result, 1);
  EXPECT_EQ(r[0].occurs, 1);
  // The message is so short that the snippet round disk and the one round full both cover all of
  // it, hence the same text twice.
  EXPECT_EQ(r[0].searchtext,
            "[Topic=s][MessageFound=(disk full)(disk full)][UserSearch=(disk)(full)]"
            "[Partition=1,Offset=0];");
  EXPECT_EQ(r[1].searchtext, "na");
  EXPECT_EQ(r[1].result, 0);
  // Entity mode: the placeholder becomes the uid.
  s.mainuid = "Alice";
  s.topicid = 3;
  const auto w2 = rtms::parse_window(rtms_window({{0, "login alice ok"}}));
  const auto e = rtms::rtmstopicreads({"s", w2}, s, {"login --entity--"}, patterns);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].result, 1);
  EXPECT_EQ(e[0].topicid, 3);
}

TEST(RtmsSearchTerms, Decoding) {
  struct Case {
    std::string value;
    bool ok;
    std::string text;
  };
  // Error positions count from zero after the opening quote: the * of QU*D is byte 2, and QUJ,
  // which lacks its fourth character, fails at byte 3, just past its end.
  const std::vector<Case> cases = {
      {"b'Pj4 '", true, ">>>"},       // base64 "+" arrived as a blank
      {"b'Pz8\\/'", true, "???"},     // "\/" is a slash
      {"b'ZGlzaw=='", true, "disk"},  // padded
      {"b'QUJD\\q'", true, ""},       // unquote failure: empty text
      {"b'QU*D'", false, "search text is not valid base64 (at byte 2)"},
      {"b'QUJ'", false, "search text is not valid base64 (at byte 3)"},
      {"b'", false, "the search terms cannot be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto d = rtms::decode_searchterms(c.value);
    ASSERT_EQ(d.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *d : d.error(), c.text);
  }
}

}  // namespace
