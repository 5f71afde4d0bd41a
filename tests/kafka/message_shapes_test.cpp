// The shapes every message of a partition read can take, as in-process tables.
#include "kafka/kafkaconsumer/message_shapes.hpp"

#include "core/logline.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tarvo::streams {
namespace {

// Builds contexts and messages by hand, runs them through the functions that shape, key, sort and
// time-stamp stream records, and compares the resulting text byte for byte, with no broker
// involved. A context from ctx_of goes with one message through shape, which hands back the
// accumulated text. The key table ties two functions together: a key that ParseFormattype finds
// must also work as the filter under which shape_message takes the same text. The debug level
// outlives a single call, so the test that raises it sets it to "0" at its end.
kafka::ShapeContext ctx_of(int formattype, std::string consumerid = "StreamConsumer",
                           std::string filter = "", std::string comingfrom = "",
                           int topicid = -999) {
  kafka::ShapeContext c;
  c.formattype = formattype;
  // The format 0 rows depend on this name: a record whose Topic is "orders" counts as the reader's
  // own, while "other" or no Topic at all does not.
  c.topic = "orders";
  c.consumerid = std::move(consumerid);
  c.filter = std::move(filter);
  c.comingfrom = std::move(comingfrom);
  c.topicid = topicid;
  // A fixed text instead of the clock, so that expected tails can be compared exactly. kTail and G
  // repeat it and must change with it.
  c.generated = "2024-05-01T13:45:07.123+02:00";
  // Lies above the offsets used in these tests, which run from 1 to 7.
  c.smainoffset = 100;
  return c;
}

// The accumulator comes in by value and goes out as the result, so a test can chain messages by
// passing the last result back in. The bool that shape_message returns is dropped here; a test
// that needs it has to call shape_message itself.
std::string shape(const kafka::ShapeContext& c, std::string_view value, std::int64_t offset = 7,
                  std::int32_t partition = 0, bool accumulating = true, std::string acc = "") {
  kafka::shape_message(c, kafka::ShapeMessage{value, offset, partition, accumulating}, acc);
  return acc;
}

// Starts with a comma because it takes the place of the record's closing brace:
// {"Topic":"orders","a":1} loses its "}" and gains this text, whose own "}," closes the record and
// separates it from the next. It fits only offset 7, partition 0 and the consumer id
// StreamConsumer, which are the defaults of shape and ctx_of.
const std::string kTail =
    R"(,"Offset":7,"Consumerid":"StreamConsumer","Generated":"2024-05-01T13:45:07.123+02:00","Partition":0},)";

struct Case {
  const char* name;
  kafka::ShapeContext ctx;
  std::string value;
  // False stands for a message that comes before gathering has begun. Formats 0 and 2 then add
  // nothing, even for a record they would otherwise take.
  bool accumulating;
  // The whole accumulator after one message, starting from empty, so "" means that the message
  // added nothing.
  std::string expected;
};

TEST(MessageShapes, FormatTypesAndTails) {
  // Only the Generated member, for rows whose tail differs from kTail because the consumer id is
  // another one or is left out.
  const std::string G = R"("Generated":"2024-05-01T13:45:07.123+02:00")";
  // In names such as Dataset_0_7 the partition comes first and the offset second; the training
  // read puts topicid7_ in front. Formats 1 and -999 both cut the last character, but only format
  // 1 adds a comma: {"a":1} becomes {"a":1, in one and {"a":1 in the other. In the -77 free text,
  // " & " turns into three blanks, since the ampersand becomes a blank between the two already
  // there.
  const std::vector<Case> cases = {
      {"format 0: own topic gets the standard tail", ctx_of(0), R"({"Topic":"orders","a":1})", true,
       R"({"Topic":"orders","a":1)" + kTail},
      {"format 0: value with blanks around it is trimmed first", ctx_of(0),
       "  {\"Topic\":\"orders\"}\n", true, R"({"Topic":"orders")" + kTail},
      {"format 0: other topic, no filter, StreamConsumer adds nothing", ctx_of(0),
       R"({"Topic":"other","a":1})", true, ""},
      {"format 0: other topic read by StreamConsumerpred5 gets the short tail",
       ctx_of(0, "StreamConsumerpred5"), R"({"Topic":"other","a":1})", true,
       R"({"Topic":"other","a":1,"Offset":7,)" + G + R"(,"Partition":0},)"},
      {"format 0: other topic read by StreamConsumerpred3 keeps the consumer id",
       ctx_of(0, "StreamConsumerpred3"), R"({"a":1})", true,
       R"({"a":1,"Offset":7,"Consumerid":"StreamConsumerpred3",)" + G + R"(,"Partition":0},)"},
      {"format 0: a filter makes every message count", ctx_of(0, "StreamConsumer", "x"),
       R"({"Topic":"other"})", true, R"({"Topic":"other")" + kTail},
      {"format 0: nothing before accumulating starts", ctx_of(0), R"({"Topic":"orders"})", false,
       ""},
      {"format 0: an empty object gets the tail without a stray comma",
       ctx_of(0, "StreamConsumerViz"), "{}", true,
       R"({"Offset":7,"Consumerid":"StreamConsumerViz",)" + G + R"(,"Partition":0},)"},
      {"format 0: a consumer id cannot add members",
       ctx_of(0, "StreamConsumerpred\",\"x\":\"1", "f"), R"({"a":1})", true,
       R"({"a":1,"Offset":7,"Consumerid":"StreamConsumerpred\",\"x\":\"1",)" + G +
           R"(,"Partition":0},)"},
      {"format -99: every record with the tail", ctx_of(-99), R"({"b":2})", true,
       R"({"b":2)" + kTail},
      {"format 2: a list goes in unchanged", ctx_of(2), "[1,2,3]", true,
       R"("Dataset_0_7":[1,2,3],)"},
      {"format 2: an object goes in whole", ctx_of(2), R"({"a":1})", true,
       R"("Dataset_0_7":{"a":1},)"},
      {"format 2: free text goes in as a JSON text", ctx_of(2), "hot \"day\"", true,
       R"("Dataset_0_7":"hot \"day\"",)"},
      {"format 2: not before accumulating", ctx_of(2), "[1]", false, ""},
      {"format 1: the newest message without its last character", ctx_of(1), R"({"a":1})", true,
       R"({"a":1,)"},
      {"format -999: the newest message without its last character", ctx_of(-999), R"({"a":1})",
       true, R"({"a":1)"},
      {"format -77: free text is escaped, line breaks and ampersands become blanks", ctx_of(-77),
       "say \"hi\" & go\nnow \\ end", true,
       R"({"RTMSMessage":"say \"hi\"   go now \\ end","Offset":7,"Consumerid":"StreamConsumer",)" +
           G + R"(,"Partition":0},)"},
      {"format -77: a JSON text value loses its quotes", ctx_of(-77), R"("word")", true,
       R"({"RTMSMessage":"word","Offset":7,"Consumerid":"StreamConsumer",)" + G +
           R"(,"Partition":0},)"},
      {"format -77: a record that is already RTMS gets the tail", ctx_of(-77),
       R"({"RTMSMessage":"x"})", true, R"({"RTMSMessage":"x")" + kTail},
      {"format -77: other JSON is wrapped as text", ctx_of(-77), R"({"a":1})", true,
       R"({"RTMSMessage":"{\"a\":1}","Offset":7,"Consumerid":"StreamConsumer",)" + G +
           R"(,"Partition":0},)"},
      {"format 10: no preprocess type keeps the value as received", ctx_of(10), " {\"a\":1} ", true,
       " {\"a\":1} ,"},
      {"format 3: key begins with the filter, case ignored",
       ctx_of(3, "StreamConsumertopicid", "topicid5_"), R"({"Topic":"TOPICID5_temp","v":1})", true,
       R"({"Topic":"TOPICID5_temp","v":1},)"},
      {"format 3: another stream is not added", ctx_of(3, "StreamConsumertopicid", "topicid5_"),
       R"({"Topic":"topicid6_temp"})", true, ""},
      {"format 3: a Topicid without Topic gives the key topicid<id>_",
       ctx_of(3, "StreamConsumertopicid", "topicid12_"), R"({"Topicid":12,"v":1})", true,
       R"({"Topicid":12,"v":1},)"},
      {"format 3, training read: the Dataset member with the training key",
       ctx_of(3, "StreamConsumertopicid", "topicid7_", "consumetopicstreamtraining", 7),
       R"({"Topic":"topicid7_x"})", true, R"("topicid7_Dataset_0_7":{"Topic":"topicid7_x"},)"},
      {"format 3, tarvokolptraining: the key must equal the filter",
       ctx_of(3, "StreamConsumertopicid", "topicid7_x", "tarvokolptraining", 7),
       R"({"Topic":"topicid7_xy"})", true, ""},
      {"format 3, tarvokolptraining: array records of the topic id count",
       ctx_of(3, "StreamConsumertopicid", "topicid7_x", "tarvokolptraining", 7),
       R"({"Topic":"topicid7_array_1","Topicid":7})", true,
       R"({"Topic":"topicid7_array_1","Topicid":7},)"},
      {"format 3, getpredictioninputdata: Topic must equal the filter",
       ctx_of(3, "StreamConsumertopicid", "topicid7_x", "getpredictioninputdata", 7),
       R"({"Topic":"TOPICID7_X"})", true, R"({"Topic":"TOPICID7_X"},)"},
      {"format 3, getpredictioninputdata with topicid-1001_: the stream part matches",
       ctx_of(3, "StreamConsumertopicid", "topicid-1001_temp", "getpredictioninputdata", -1001),
       R"({"Topic":"topicid3_temp"})", true, R"({"Topic":"topicid3_temp"},)"},
      {"consumer id StreamConsumertopicid takes the stream-key rules in any other format",
       ctx_of(5, "StreamConsumertopicid", "topicid5_"), R"({"Topic":"topicid5_a"})", true,
       R"({"Topic":"topicid5_a"},)"},
      {"an unknown format type adds nothing", ctx_of(42), R"({"a":1})", true, ""},
      {"an empty value adds nothing", ctx_of(-99), "", true, ""},
  };
  for (const auto& c : cases) {
    // Offset 7 and partition 0 are written into the expected texts, so they cannot be changed here
    // alone. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(shape(c.ctx, c.value, 7, 0, c.accumulating), c.expected) << c.name;
  }
}

// The filter "f" matters: in format 0 it makes messages count whatever their Topic, so a refusal
// here comes from the value not being a complete object and not from a Topic that differs.
TEST(MessageShapes, ValuesThatAreNotObjectsNeverCorruptTailedShapes) {
  for (const char* v : {"plain text", "[1,2]", "{\"a\":", "42"}) {
    // Begins with a finished record, so that a stray comma or tail written before the refusal
    // would show up as a change.
    std::string acc = R"({"a":1},)";
    EXPECT_FALSE(kafka::shape_message(ctx_of(0, "StreamConsumer", "f"),
                                      kafka::ShapeMessage{v, 7, 0, true}, acc))
        << v;
    EXPECT_EQ(acc, R"({"a":1},)") << v;
  }
}

// A match replaces the accumulator instead of adding to it, and a message that does not match
// leaves it as it was. Offset 1 stores record a and offset 2 puts b in its place. Offset 3 carries
// another topic id. Offset 4 has a fitting Algokey, but its Topicid is the text "7" and not a
// number, so b remains, with a comma and no tail.
TEST(MessageShapes, KolpPredictKeepsTheNewestMatchingRecordWithoutAccumulating) {
  auto c = ctx_of(3, "StreamConsumertopicid", "topicid7_", "tarvokolppredict", 7);
  std::string acc;
  acc = shape(c, R"({"Topicid":7,"Algokey":"m_topicid7_a"})", 1, 0, false, acc);
  acc = shape(c, R"({"Topicid":7,"Algokey":"m_topicid7_b"})", 2, 0, false, acc);
  acc = shape(c, R"({"Topicid":8,"Algokey":"m_topicid8_c"})", 3, 0, false, acc);
  acc = shape(c, R"({"Topicid":"7","Algokey":"m_topicid7_d"})", 4, 0, false, acc);
  EXPECT_EQ(acc, R"({"Topicid":7,"Algokey":"m_topicid7_b"},)");
}

// The type is looked for in the record's Topic with case ignored: AnomProb finds
// t_preprocessed_anomprob but not t_preprocessed_avg. A Topic that is a number gives nothing to
// search, so that record is left out as well.
TEST(MessageShapes, PreprocessTypeFilter) {
  auto c = ctx_of(10);
  c.preprocesstype = "AnomProb";
  EXPECT_EQ(shape(c, R"({"Topic":"t_preprocessed_anomprob"})"),
            R"({"Topic":"t_preprocessed_anomprob"},)");
  EXPECT_EQ(shape(c, R"({"Topic":"t_preprocessed_avg"})"), "");
  EXPECT_EQ(shape(c, R"({"Topic":5})"), "");
}

// A Topic that is a string gives the key. Otherwise a numeric Topicid gives topicid<id>_, with its
// fraction cut off, so 12.9 yields topicid12_; a Topic of 5 is passed over in favour of Topicid 3.
TEST(ParseFormattypeTest, StreamKeys) {
  struct K {
    const char* text;
    // An empty text means that the message has no key; the loop uses this to skip the filter
    // checks for such rows.
    const char* key;
  };
  // The literal holding the non-breaking blank is split after \xa0 because the b that follows is a
  // hex digit and would be read as part of the escape. In the row with broken escapes, \U, \x and
  // the lone backslash before q disappear while the characters after them stay: a, 0041b, 41c, qd.
  const std::vector<K> cases = {
      {R"({"Topic":"topicid5_Temp","v":1})", "topicid5_Temp"},
      {R"({"Topicid":12,"v":1})", "topicid12_"},
      {R"({"Topicid":12.9})", "topicid12_"},
      {R"({"Topic":5,"Topicid":3})", "topicid3_"},
      {R"({"Topic":"topicid5_a","v":"cut inside)", ""},
      {R"({"Topic":"x"} trailing words)", "x"},
      {"{\"Topic\":\"a\tb\"}", "ab"},  // control characters go
      {"{\"Topic\":\"a\xc2\xa0"
       "b\"}",
       "ab"},  // blanks other than ASCII go
      // JSON strings are decoded, escapes and all.
      {R"({"Topic":"caf\u00e9"})", "caf\xc3\xa9"},
      {R"({"Topic":"topicid7_r\u0026d"})", "topicid7_r&d"},
      {R"({"Topic":"topicid7_r&d"})", "topicid7_r&d"},
      {R"({"Topic":"topicid7_a\"b","v":"x"})", "topicid7_a\"b"},
      {R"({"Topic":"topicid7_x<y>"})", "topicid7_x<y>"},
      {R"({"Topic":"a\\b\/c"})", "a\\b/c"},
      {R"({"Topic":"a\"}","v":1})", "a\"}"},
      {R"({"Topic":"line\nbreak\ttab"})", "line\nbreak\ttab"},
      // What no JSON text holds: "\U" and "\x" pairs and lone backslashes go.
      {R"({"Topic":"a\U0041b\x41c\qd"})", "a0041b41cqd"},
      {R"({"Topic":"a\u12"})", "a12"},
      {R"([{"Topic":"x"}])", ""},  // lists give no key
      {R"({"Topic":"t_array_1","Row":[1,2]} junk})", "t_array_1"},
      {"{", ""},
      {"", ""},
      {"not json}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kafka::ParseFormattype(c.text, "0", "orders", "f", 1, 0, 2, 3, -999), c.key)
        << c.text;
    // A topic-id window read keeps the message exactly when that key starts
    // with its stream filter (the read parses each message once for its
    // fields and reuses that parse for the key when cleaning changed nothing).
    if (*c.key == '\0') continue;
    // The filter is the whole key, the longest prefix that can still match. Topic id 5 does not
    // decide the outcome under this caller label: the row with key topicid12_ is taken too.
    const auto read = ctx_of(kafka::FormatType::kStreamKeys, "StreamConsumertopicid", c.key,
                             "preprocessproducetotopicstream", 5);
    // The message goes in as received, with only a comma added. Trailing words, control characters
    // and broken escapes that were dropped for the key are still in the output.
    EXPECT_EQ(shape(read, c.text), std::string(c.text) + ",") << c.text;
    auto other = read;
    // One character longer than the key, so the key can no longer start with it. This pins the
    // direction of the match: the key begins with the filter, not the filter with the key.
    other.filter = std::string(c.key) + "x";
    EXPECT_EQ(shape(other, c.text), "") << c.text;
  }
}

// At TARVODEBUG "1" an unreadable message is logged with the reason in the
// service's own words (what was found and where), never the document model's
// exception text.
TEST(ParseFormattypeTest, UnreadableMessagesAreLoggedInOwnWords) {
  const struct {
    const char* text;
    // Offsets count from zero. In {"Topic":"a",} the comma is at 12 and the brace at 13. In the
    // cut text the value tru begins at 17, and that is the place reported, not the end of the
    // text.
    const char* reason;
  } cases[] = {
      {R"({"Topic":"a",})",
       "ParseFormattype Error=unexpected character '}' looking for the beginning of an object key "
       "at offset 13;"},
      // Cut before its closing brace: the text with a closing quote and brace
      // is read to tell why.
      {R"({"Topic":"a","v":tru)",
       "ParseFormattype Error=unexpected character 't' looking for the beginning of a value at "
       "offset 17;"},
  };
  // The checks below are EXPECTs, which do not leave the test on failure, so the reset after the
  // loop is still reached. An ASSERT in the loop could leave the level at "1" for the tests that
  // follow.
  tarvo::core::set_tarvodebug("1");
  for (const auto& c : cases) {
    // Made anew for each row, so a line logged for one text cannot satisfy the checks of the next.
    tarvo::test::LogCapture log;
    EXPECT_EQ(kafka::ParseFormattype(c.text, "1", "orders", "f", 1, 0, 2, 3, -999), "") << c.text;
    EXPECT_TRUE(log.contains(c.reason)) << log.text();
    // The numbers of the call reappear here: 1 is the offset, 0 the partition and 3 the format
    // type.
    EXPECT_TRUE(log.contains("; formattype=3 Topic=orders, Filter=f in offset=1, Partition = 0"))
        << log.text();
    EXPECT_FALSE(log.contains("json.exception")) << log.text();
    EXPECT_FALSE(log.contains("parse error")) << log.text();
  }
  tarvo::core::set_tarvodebug("0");
}

// Sorting comes before the cut, and the cut takes records from the old end. Times 3, 1, 2 become
// 1, 2, 3, and a limit of 2 then drops 1. Cutting first would keep 1 and 2, merely the last to
// arrive. A limit above the number of records, 5 here, drops nothing.
TEST(SortJsonarrayTest, OrdersByTimeAndKeepsTheNewest) {
  const std::string three =
      R"({"Unixtime":3,"v":"c"},{"Unixtime":1,"v":"a"},{"Unixtime":2,"v":"b"},)";
  EXPECT_EQ(kafka::SortJsonarray(three, 2), R"({"Unixtime":2,"v":"b"},{"Unixtime":3,"v":"c"},)");
  EXPECT_EQ(kafka::SortJsonarray(three, 5),
            R"({"Unixtime":1,"v":"a"},{"Unixtime":2,"v":"b"},{"Unixtime":3,"v":"c"},)");
}

TEST(SortJsonarrayTest, DuplicatesAndMissingTimes) {
  struct S {
    const char* name;
    // Records are joined as shaping leaves them, with a comma after the last one too; the sorted
    // text keeps that form.
    std::string in;
    long long max;
    std::string out;
  };
  // The nanosecond times differ by 88, while neighbouring doubles of that size are 256 apart, so
  // the times have to be handled as integers. A Unixtime given as text, such as "7", counts as
  // missing. Sorting also rewrites the records, which is why 2.50 comes back as 2.5. A text
  // returned unchanged is not cut either: two records without the keys survive a limit of 1.
  const std::vector<S> cases = {
      {"nanosecond times of one second stay apart and exact",
       R"({"Unixtime":1700000000123456789,"v":1},{"Unixtime":1700000000123456701,"v":2},)", 10,
       R"({"Unixtime":1700000000123456701,"v":2},{"Unixtime":1700000000123456789,"v":1},)"},
      {"identical records collapse into one",
       R"({"Unixtime":5,"v":1},{"Unixtime":4,"v":0},{"Unixtime":5,"v":1},)", 10,
       R"({"Unixtime":4,"v":0},{"Unixtime":5,"v":1},)"},
      {"differing records with one time all stay, in their order",
       R"({"Unixtime":5,"v":2},{"Unixtime":5,"v":1},)", 10,
       R"({"Unixtime":5,"v":2},{"Unixtime":5,"v":1},)"},
      {"records without a time keep their order before timed ones",
       R"({"Topic":"b","Unixtime":9},{"Topic":"a"},{"Topic":"c","Unixtime":"7"},)", 10,
       R"({"Topic":"a"},{"Topic":"c","Unixtime":"7"},{"Topic":"b","Unixtime":9},)"},
      {"keys are written in byte order, texts escaped", R"({"b":1,"Topic":"<x>","a":2.50},)", 10,
       R"({"Topic":"\u003cx\u003e","a":2.5,"b":1},)"},
      {"a text without any of the three keys comes back unchanged", R"({"v":1},{"v":0},)", 1,
       R"({"v":1},{"v":0},)"},
      {"a text that does not parse comes back unchanged", R"("Dataset_0_1":{"Topic":"a"},)", 1,
       R"("Dataset_0_1":{"Topic":"a"},)"},
      // Texts the fast reader leaves to the document model give that model's records.
      {"a -0 literal", R"({"Unixtime":2,"Topic":-0},{"Unixtime":1,"v":-0.0},)", 10,
       R"({"Unixtime":1,"v":-0},{"Topic":0,"Unixtime":2},)"},
      {"bytes that are not UTF-8 leave the text unchanged",
       "{\"Unixtime\":2,\"Topic\":\"\xff\"},{\"Unixtime\":1},", 10,
       "{\"Unixtime\":2,\"Topic\":\"\xff\"},{\"Unixtime\":1},"},
      {"a text that reads as two lists, the last not a list, comes back unchanged",
       R"(1],"data":{"Topic":[0]},"c":[0,)", 10, R"(1],"data":{"Topic":[0]},"c":[0,)"},
      {"maxitems 0 leaves the text alone", R"({"Unixtime":2},{"Unixtime":1},)", 0,
       R"({"Unixtime":2},{"Unixtime":1},)"},
      {"empty text", "", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kafka::SortJsonarray(c.in, c.max), c.out) << c.name;
}

TEST(GeneratedTime, LocalTimeWithMillisecondsAndZone) {
  const std::string g = kafka::generated_time_text(1714563907123456789LL);
  // Date, hour and zone are left open because they depend on the machine's local time. The
  // milliseconds are fixed: 123456789 nanoseconds past the second must give .123. The match covers
  // the whole text, so further digits fail, and so would a "Z" in place of a numeric zone.
  EXPECT_TRUE(
      std::regex_match(g, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d)")))
      << g;
}

}  // namespace
}  // namespace tarvo::streams
