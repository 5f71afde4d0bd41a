/*
 * Exercises the payload helpers on small hand-written windows. A window built by element() goes to
 * getthepayload, whose result is one text of comma-separated JSON values without outer brackets;
 * as_records adds the brackets so that the text can be parsed again. The presence check and the
 * attribute map start from parsed record lists instead, and the unescaping works on plain text.
 * The tests share no state and can run in any order.
 */
#include "rawrecords/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using json::Path;

// The records are pasted in as they stand, so the caller supplies the commas between them, and
// broken JSON in `reads` breaks the whole window.
std::string element(const std::string& reads) {
  return R"({"StreamTopicDetails":{"Topic":"s","TopicReads":[)" + reads + "]}}";
}

// The payload text as the caller reads it: a list of records.
json::Value as_records(const std::string& text) {
  // An empty text becomes an empty list here, and text that does not parse makes value() fail the
  // test.
  return json::parse("[" + text + "]").value();
}

// The expected texts are filled in after the table because several of them extend the first one.
TEST(Getthepayload, PayloadsAndSelectedRecords) {
  // Records r1, r2 carry a payload; r3 and r4 (kind B and C) do not.
  const std::string with_payload =
      R"({"kind":"A","body":"{\"v\":\"say \\\"hi\\\"\",\"t\":\"a<b>c & d\\nnext\\\\\"}"},)"
      R"({"kind":"X","body":"{\"n\":1}"})";
  const std::string plain = R"({"kind":"B","v":"1<2"},{"kind":"C","v":2})";
  const auto p = Path::of("body");
  const auto kind = Path::of("kind");
  struct Case {
    const char* name;
    std::string reads;
    RecordFilter filter;
    std::string want;
  } cases[] = {
      {"no filter: payloads only", with_payload + "," + plain, {}, ""},
      {"selected records carry payloads: all payloads, no record",
       with_payload + "," + plain,
       {kind, "A"},
       ""},
      {"selected records carry none: payloads then the records",
       with_payload + "," + plain,
       {kind, "B"},
       ""},
      {"alternatives without payloads", plain, {kind, "B | C"}, ""},
      {"an alternative with payloads adds nothing", with_payload + "," + plain, {kind, "A|C"}, ""},
      {"allrecords in any letter case", plain, {kind, "ALLRecords"}, ""},
      {"| always separates alternatives", R"({"kind":"B|C"},)" + plain, {kind, "B|C"}, ""},
      {"no record selected", plain, {kind, "Z"}, ""},
      {"a one-character payload is none",
       R"({"kind":"A","body":1},{"kind":"B","body":""})",
       {kind, "Z"},
       ""},
      {"an object payload is its JSON text", R"({"kind":"A","body":{"w":"<x>&"}})", {}, ""},
  };
  // Exactly one level of string escaping is removed: `\\\"` in the record becomes `\"` in the
  // payload, and `\\n` becomes `\n`. The result is therefore still JSON text, not raw characters.
  cases[0].want = R"({"v":"say \"hi\"","t":"a<b>c & d\nnext\\"},{"n":1})";
  cases[1].want = cases[0].want;
  // The order is fixed: payloads first, then the selected records that lack one.
  cases[2].want = cases[0].want + R"(,{"kind":"B","v":"1<2"})";
  cases[3].want = plain;
  // Kind A is selected but already contributed its payload, so only the kind C record is appended.
  cases[4].want = cases[0].want + R"(,{"kind":"C","v":2})";
  cases[5].want = plain;
  // The first record's kind is literally "B|C". It is left out because the filter is split into B
  // and C before comparing.
  cases[6].want = plain;
  cases[7].want = "";
  cases[8].want = "";
  cases[9].want = R"({"w":"<x>&"})";
  for (const auto& c : cases) {
    const auto got = getthepayload(element(c.reads), p, c.filter);
    EXPECT_EQ(got, c.want) << c.name;
    if (!got.empty()) {
      EXPECT_TRUE(json::is_valid("[" + got + "]")) << c.name << ": " << got;
    }
  }

  // The decoded payload reads back with every character as sent.
  const auto records = as_records(getthepayload(element(with_payload), p, {}));
  EXPECT_EQ(records[0]["v"], "say \"hi\"");
  EXPECT_EQ(records[0]["t"], "a<b>c & d\nnext\\");
}

TEST(Getthepayload, BadElementsGiveAnEmptyText) {
  for (const char* bad : {"[1,2]", "not json", "", "\"text\"", "{\"a\":"}) {
    // A start value other than "" proves that the empty result was really assigned by the call.
    std::string got = "unset";
    const auto log = test::captured([&] {
      got = getthepayload(bad, Path::of("body"), {Path::of("kind"), "A"});
    });
    EXPECT_EQ(got, "") << bad;
    EXPECT_NE(log.find("ERROR [getthepayload Cannot parse JSON=]"), std::string::npos) << log;
  }
  // An object without records has nothing to give.
  EXPECT_EQ(getthepayload(R"({"StreamTopicDetails":{}})", Path::of("body"), {}), "");
  // A payload that is not JSON is handed on as it is; the caller's read fails.
  const auto got = getthepayload(element(R"({"body":"not json"})"), Path::of("body"), {});
  EXPECT_EQ(got, "not json");
  EXPECT_FALSE(json::is_valid("[" + got + "]"));
}

// The length rule applies to the text of the value: "xy" is too short, "xyz" and the number 123
// are long enough. One fitting record in the list is sufficient. A bare object gives false even
// though it holds the path, because a list is expected.
TEST(Jsonpayloadpathexist, ThreeCharactersMakeAPayload) {
  const auto p = Path::of("a.b");
  EXPECT_FALSE(jsonpayloadpathexist(json::parse(R"([{"a":{"b":"xy"}},{"c":1}])").value(), p));
  EXPECT_TRUE(
      jsonpayloadpathexist(json::parse(R"([{"a":{"b":"xy"}},{"a":{"b":"xyz"}}])").value(), p));
  EXPECT_TRUE(jsonpayloadpathexist(json::parse(R"([{"a":{"b":123}}])").value(), p));
  EXPECT_FALSE(jsonpayloadpathexist(json::parse("[]").value(), p));
  EXPECT_FALSE(jsonpayloadpathexist(json::parse(R"({"a":{"b":"xyz"}})").value(), p));
}

TEST(Parsespecialchars, UndoesOnlyTheWritersHtmlEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":"\u003cb\u003e \u0026"})", R"({"a":"<b> &"})"},
      {R"({"a":"x\"y\\z\n"})", R"({"a":"x\"y\\z\n"})"},
      {R"({"a":"\\u003c"})", R"({"a":"\\u003c"})"},  // an escaped backslash stays
      {R"(\)", R"(\)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsespecialchars(c.in), c.out) << c.in;
}

TEST(Getlatlongfromrawjson, KeysFromUidPathsAndLastRecordWins) {
  AttrPaths paths;
  paths.oem = Path::of("oem");
  paths.lat = Path::of("lat");
  paths.lon = Path::of("lon");
  paths.location = {Path::of("city"), Path::of("street")};
  paths.identifier = {Path::of("id")};
  paths.uid = {Path::of("a"), Path::of("b")};
  const auto records = json::parse(R"([
    {"a":12,"b":34,"oem":"x,y","lat":"1,5","lon":2,"city":"New York","street":"","id":"i1"},
    {"a":12,"oem":"first"},
    {"a":12,"oem":"second"},
    {"a":"n o","b":"p"}
  ])")
                           .value();
  const auto map = getlatlongfromrawjson(records, paths);
  ASSERT_EQ(map.size(), 3u);
  // The key joins the uid values, 12 and 34. Commas inside a value turn into semicolons and blanks
  // into underscores, while the comma in the location entry separates its parts; an empty part
  // reads n/a.
  EXPECT_EQ(map.at("1234"), (AttrList{"x;y", "1;5", "2", "New_York,n/a", "i1"}));
  // The uid path b is missing in these records, so its own name stands in and the key is "12b".
  // The later record replaces the earlier one, and absent attributes read n/a.
  EXPECT_EQ(map.at("12b"), (AttrList{"second", "n/a", "n/a", "n/a,n/a", "n/a"}));
  EXPECT_EQ(map.count("n_op"), 1u);
  EXPECT_TRUE(getlatlongfromrawjson(json::parse("{}").value(), paths).empty());
}

}  // namespace
}  // namespace tarvo::rawrecords
