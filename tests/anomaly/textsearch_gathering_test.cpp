// Criteria items and per-uid gathering from a window wrapper.
#include <gtest/gtest.h>

#include "anomaly/textsearch/gathering.hpp"
#include "support/log_capture.hpp"

namespace {

namespace ts = tarvo::anomaly::textsearch;
using Strings = std::vector<std::string>;

// The wrapper the endpoint builds: one element per topic or stream.
std::string window(const std::vector<std::string>& elements_reads) {
  std::string w = "{ \"Preprocessdata\":[";
  for (std::size_t i = 0; i < elements_reads.size(); ++i) {
    if (i) w += ",";
    // Each string is spliced in raw, so it must hold comma-separated JSON objects, and one element
    // may carry several records.
    w += "{\"StreamTopicDetails\":{\"TopicReads\":[" + elements_reads[i] + "]}}";
  }
  return w + "]}";
}

// Items split at "~". The rows pin the odd cases: a second "=" cuts the value, so uid=user=ignored
// gives user; a repeated name keeps its last value; an unknown name is skipped; an empty value is
// kept as one empty string. A malformed filter also drops an earlier good one, so
// filter:kind=a~filter:nokind ends as an empty map.
TEST(SearchCriteria, ItemsTable) {
  const struct {
    const char* criteria;
    ts::CriteriaMap want;
  } cases[] = {
      {"uid=user~searchfields=q,extra.q", {{"uid", {"user"}}, {"searchfields", {"q", "extra.q"}}}},
      {"uid=user=ignored", {{"uid", {"user"}}}},
      {"  uid=a~uid=b  ", {{"uid", {"b"}}}},
      {"filter:kind=search", {{"filter", {"kind", "search"}}}},
      {"filter:kind=search:tail=x", {{"filter", {"kind", "search"}}}},
      {"filter:kind=a~filter:nokind", {}},
      {"identifiers=dev~joinidentifiers=other",
       {{"identifiers", {"dev"}}, {"joinidentifiers", {"other"}}}},
      {"joinidentifiers=", {{"joinidentifiers", {""}}}},
      {"uid=", {{"uid", {""}}}},
      {"nonsense~datetime=ts~msgid=id~latitude=la~longitude=lo~location=where",
       {{"datetime", {"ts"}},
        {"msgid", {"id"}},
        {"latitude", {"la"}},
        {"longitude", {"lo"}},
        {"location", {"where"}}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ts::parsejsoncriteriasearch(c.criteria), c.want) << c.criteria;
}

TEST(SearchGathering, RecordsPerUidInElementAndRecordOrder) {
  // Adjacent raw literals join into one string, and only the comma after d1b starts a second
  // element. u1 therefore has two records in the first element and one in the second.
  const std::string w = window(
      {R"({"user":"u1","q":"Refund please","ts":"2025-12-14T10:00:00Z","id":1,"dev":"d1","lat":43.6})"
       R"(,{"user":"u2","q":42,"ts":"2025-12-14T10:01:00Z","id":"m-2","dev":"d2"})"
       R"(,{"user":"u1","ts":"2025-12-14T10:02:00Z","id":3,"dev":"d1b"})",
       R"({"user":"u1","q":["refund please","\"quoted\"",{"a":[1,2]},""],"ts":"2025-12-14T10:03:00Z","id":4,"dev":"d1c"})"
       R"(,{"user":"u3","ts":"2025-12-14T10:04:00Z","id":5})"});
  const auto got = ts::parsesearchanomaly(w,
                                          "uid=user~searchfields=q~datetime=ts~msgid=id~"
                                          "identifiers=dev~joinidentifiers=x~latitude=lat");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  const auto& u1 = got->at("u1");
  EXPECT_TRUE(u1.Testterms.empty());
  // Array entries become separate texts, and both spellings of refund please stay. Each is wrapped
  // in quotes once, so the already quoted entry gains none, and the object loses its inner square
  // brackets. The record with id 3 has no q, so this list does not line up by index with the dates
  // and ids.
  EXPECT_EQ(u1.Usersearchesarr, (Strings{"\"Refund please\"", "\"refund please\"", "\"quoted\"",
                                         "\"{\"a\":1,2}\"", "\"\""}));
  EXPECT_EQ(u1.Datearr,
            (Strings{"2025-12-14T10:00:00Z", "2025-12-14T10:02:00Z", "2025-12-14T10:03:00Z"}));
  // Nanoseconds since the Unix epoch: 10:02 is 120 seconds, or 120000000000, after 10:00.
  EXPECT_EQ(u1.Unixtimearr, (std::vector<std::int64_t>{1765706400000000000, 1765706520000000000,
                                                       1765706580000000000}));
  EXPECT_EQ(u1.Msgidarr, (Strings{"1", "3", "4"}));
  // Identifier parts come from the last record; a latitude it lacks reads empty.
  EXPECT_EQ(u1.Identifier, "d1c~latitude=~longitude=n/a~location=n/a");
  EXPECT_EQ(got->at("u2").Usersearchesarr, Strings{"\"42\""});
  EXPECT_EQ(got->at("u2").Msgidarr, Strings{"m-2"});
  // A uid without search texts keeps its times and ids.
  EXPECT_TRUE(got->at("u3").Usersearchesarr.empty());
  EXPECT_EQ(got->at("u3").Msgidarr, Strings{"5"});
  EXPECT_EQ(got->at("u3").Identifier, "~latitude=~longitude=n/a~location=n/a");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point would
// print it ending in 992.
TEST(SearchGathering, FilterAndWholeNumbersKeepTheirDigits) {
  const std::string w =
      window({R"({"user":"a","kind":"search","q":"one"},{"user":"b","kind":"click","q":"two"},)"
              R"({"user":"c","kind":5,"q":"five"},{"user":"d","q":9007199254740993})"});
  auto got = ts::parsesearchanomaly(w, "uid=user~searchfields=q~filter:kind=search");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("a"));
  // The criteria value is text while c holds the number 5, so the match works on the number's text
  // form. Record d has no kind and fails both filters.
  got = ts::parsesearchanomaly(w, "uid=user~searchfields=q~filter:kind=5");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("c"));
  got = ts::parsesearchanomaly(w, "uid=user~searchfields=q");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("d").Usersearchesarr, Strings{"\"9007199254740993\""});
}

TEST(SearchGathering, RefusalsTable) {
  const struct {
    std::string window;
    std::string criteria;
    std::string error;  // empty: an empty result and no error
    // Empty means the log is not checked for that row, not that nothing is logged.
    std::string line;
  } cases[] = {
      {"[1,2]", "uid=user", "ERROR:Cannot parse json. Check if its a valid JSON.",
       "ERROR [parsesearchanomaly Cannot parse JSON=]"},
      {"not json", "uid=user", "ERROR:Cannot parse json. Check if its a valid JSON.",
       "ERROR [parsesearchanomaly Cannot parse JSON=]"},
      {window({R"({"user":"u1","q":"x"})"}), "searchfields=q",
       "parsesearchanomaly Error=jsoncriteria names no uid path",
       "ERROR [parsesearchanomaly Error=jsoncriteria names no uid path]"},
      {window({R"({"user":"u1","q":"x"})"}), "uid=~searchfields=q",
       "parsesearchanomaly Error=jsoncriteria names no uid path", ""},
      {window({R"({"user":"u1","q":"x"})"}), "uid=user~searchfields=#(",
       "parsesearchanomaly Error=jsoncriteria searchfields path does not parse: #(", ""},
      {window({}), "searchfields=q", "", ""},
      {"{ \"Preprocessdata\":[]}", "", "", ""},
  };
  // An array at the top level is refused like broken JSON. The uid path is demanded only once
  // there are elements: the window without any gives an empty result even when the criteria names
  // no uid.
  for (const auto& c : cases) {
    tarvo::test::LogCapture log;
    const auto got = ts::parsesearchanomaly(c.window, c.criteria);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.criteria;
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << c.criteria;
      EXPECT_EQ(got.error(), c.error);
      if (!c.line.empty()) {
        EXPECT_TRUE(log.contains(c.line)) << log.text();
      }
    }
  }
}

// Search fields holding arrays, objects, nulls and huge or broken texts.
TEST(SearchGathering, OddSearchValues) {
  const std::string big(1 << 20, 'x');
  const std::string w = window({R"({"user":"a","q":null},{"user":"b","q":{}},{"user":"c","q":[]},)"
                                R"({"user":"d","q":[[["deep"]]]},{"user":"e","q":")" +
                                big + R"("},{"user":"f","q":"caf\u00e9 \ud800"})"});
  const auto got = ts::parsesearchanomaly(w, "uid=user~searchfields=q");
  ASSERT_TRUE(got);
  // at() throws for an unknown uid, so this also shows that a null search value keeps the user.
  // Null and [] give no text, while {} gives one.
  EXPECT_TRUE(got->at("a").Usersearchesarr.empty());
  EXPECT_EQ(got->at("b").Usersearchesarr, Strings{"\"{}\""});
  EXPECT_TRUE(got->at("c").Usersearchesarr.empty());
  EXPECT_EQ(got->at("d").Usersearchesarr, Strings{"\"deep\""});
  EXPECT_EQ(got->at("e").Usersearchesarr.at(0).size(), big.size() + 2);
  EXPECT_EQ(got->at("f").Usersearchesarr, Strings{"\"caf\xc3\xa9 \xef\xbf\xbd\""});
}

}  // namespace
