// Series from windows of preprocessed records.
#include "correlation/series.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rawrecords/window_doc.hpp"
#include "support/log_capture.hpp"

namespace c = tarvo::correlation;

namespace {

// One preprocessed record; `hyper` and `unixtime` are JSON texts.
std::string rec(const std::string& stream, const std::string& hyper, const std::string& unixtime,
                const std::string& cond = "", const std::string& topicid = "7") {
  // hyper and unixtime are pasted in unquoted, so a caller can pass a number, null or a quoted
  // string. Topic comes out as "topicid7_a", which is also the key of the resulting series. The
  // comma in Identifier is deliberate input: the series must hold "id;a".
  return R"({"Topic":"topicid)" + topicid + "_" + stream + R"(","hyperprediction":)" + hyper +
         R"(,"Unixtime":)" + unixtime + R"(,"Identifier":"id,)" + stream +
         R"(","Preprocesstype":"avg","Cond":")" + cond + R"(","kafkakey":"k"})";
}

// Wraps the records as the reads of one stream topic. The comma goes before each record but the
// first, so an empty list still gives valid JSON.
std::string element(const std::vector<std::string>& records) {
  std::string out = R"({"StreamTopicDetails":{"StreamTopic":"t","LastOffset":9,"TopicReads":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}}";
}

std::string window(const std::vector<std::string>& elements) {
  std::string out = R"({ "Preprocessdata":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}";
}

// Keys come in map order, not record order, so expected lists must be written sorted.
std::vector<std::string> keys(const c::SeriesMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Three streams with five numbers each; the where field "Cond" holds
// "[ABC" for a, "(abc) more" for b and "abc" for c.
std::string three_streams() {
  std::vector<std::string> r;
  // The streams are interleaved within a single element, so collecting a series means picking its
  // records out from among the others. Times run from 10000 to 10004 for all three.
  for (int i = 0; i < 5; ++i) {
    r.push_back(rec("a", std::to_string(i), "1000" + std::to_string(i), "[ABC"));
    r.push_back(rec("b", std::to_string(i * 2), "1000" + std::to_string(i), "(abc) more"));
    r.push_back(rec("c", std::to_string(5 - i), "1000" + std::to_string(i), "abc"));
  }
  return window({element(r)});
}

}  // namespace

TEST(CorrelationSeries, WhereModes) {
  const std::string w = three_streams();
  struct Case {
    const char* key;
    const char* cond;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all{"topicid7_a", "topicid7_b", "topicid7_c"};
  // The first character picks the mode: "[" asks for equality, "(" for containment, "{" for
  // exclusion, and no marker means equality. Case is ignored. The marker stays part of the
  // compared text: "[abc" finds a, whose field is "[ABC", but not c, whose field is "abc". A field
  // that cannot be found passes only an exclusion or an absent condition.
  for (const auto& k : std::vector<Case>{
           {"Cond", "[abc", {"topicid7_a"}},  // equal, marker included
           {"Cond", "(ABC", {"topicid7_b"}},  // contains "(abc"
           {"Cond", "{abc", all},             // excludes "{abc": nobody holds it
           {"Cond", "{ABC) MORE", all},       // "{abc) more" is held by nobody either
           {"Cond", "abc", {"topicid7_c"}},   // no marker: equal
           {"Cond", "N/A", all},
           {"Cond", "", all},
           {"", "[x", {}},  // empty key reads as empty text
           {"", "(x", {}},
           {"", "{x", all},
           {"No.such.path", "abc", {}},
       }) {
    auto m = c::getalltopics(w, k.key, k.cond, "", 7);
    ASSERT_TRUE(m.has_value()) << k.cond;
    EXPECT_EQ(keys(*m), k.want) << k.key << " " << k.cond;
    // Each selected series carries the condition as where_of parsed it, not necessarily the raw
    // text that was passed in.
    for (const auto& [name, t] : *m) EXPECT_EQ(t.Wherecondition, c::where_of(k.cond).condition);
  }
}

TEST(CorrelationSeries, OnePassingRecordSelectsTheWholeStream) {
  // Only the record with i equal to 3 satisfies the condition, yet all ten values must arrive. The
  // condition chooses streams, not records; b has no passing record and is left out.
  std::vector<std::string> r;
  for (int i = 0; i < 10; ++i)
    r.push_back(rec("a", std::to_string(i), "100", i == 3 ? "hit" : "miss"));
  r.push_back(rec("b", "1", "100", "miss"));
  const auto m = c::getalltopics(window({element(r)}), "Cond", "hit", "", 7);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(keys(*m), std::vector<std::string>{"topicid7_a"});
  EXPECT_EQ(m->at("topicid7_a").Floatarr.size(), 10u);
  EXPECT_EQ(m->at("topicid7_a").Matrixsize, "1 by 1");
}

TEST(CorrelationSeries, StreamWithoutNumbersStillCounts) {
  // Neither "n/a" nor null is a number, so b yields no series.
  const auto w = window({element({rec("a", "1", "100"), rec("a", "2", "200"),
                                  rec("b", R"("n/a")", "100"), rec("b", "null", "200")})});
  const auto m = c::getalltopics(w, "", "", "", 7);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(keys(*m), std::vector<std::string>{"topicid7_a"});
  // The size counts selected streams, not resulting series: b passes the selection and makes it 2,
  // though the map holds only a.
  EXPECT_EQ(m->at("topicid7_a").Matrixsize, "2 by 2");
}

TEST(CorrelationSeries, StreamsToJoinKeepLeadingBlanks) {
  const auto w = window(
      {element({rec("a", "1", "1"), rec(" b", "2", "1"), rec("b", "3", "1"), rec("c", "4", "1")})});
  // Blanks at the ends of the whole list are removed, but not those after a comma. "  a, b " thus
  // asks for "a" and " b", and the stream named plain "b" is not selected. The blank sorts before
  // letters, which puts "topicid7_ b" first.
  auto m = c::getalltopics(w, "", "", "  a, b ", 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(keys(*m), (std::vector<std::string>{"topicid7_ b", "topicid7_a"}));
  // Another topic id selects nothing; -1 selects every record.
  m = c::getalltopics(w, "", "", "", 8);
  EXPECT_TRUE(m->empty());
  m = c::getalltopics(window({element({rec("a", "1", "1", "", "3"), rec("b", "2", "1", "", "4")})}),
                      "", "", "", -1);
  EXPECT_EQ(keys(*m), (std::vector<std::string>{"topicid3_a", "topicid4_b"}));
}

TEST(CorrelationSeries, TimesSortedValuesInRecordOrder) {
  // Two elements: the second pass collects the stream from both, in order.
  const auto w = window({element({rec("a", "5", "3000000000"), rec("a", "1", "1000000000")}),
                         element({rec("a", "3", "2000000000"), rec("a", "9", R"("soon")")})});
  const auto m = c::getalltopics(w, "", "", "", 7);
  ASSERT_TRUE(m.has_value());
  const auto& t = m->at("topicid7_a");
  // Four values but three times: the record with the unreadable time keeps its 9 and adds no time.
  // As the times are also sorted, index i of Unixtime does not belong to index i of Floatarr.
  EXPECT_EQ(t.Floatarr, (std::vector<double>{5, 1, 3, 9}));
  EXPECT_EQ(t.Unixtime, (std::vector<std::int64_t>{1000000000, 2000000000, 3000000000}));
  EXPECT_EQ(t.WindowStartUnixtime, "1000000000");
  EXPECT_EQ(t.WindowEndUnixtime, "3000000000");
  // Only its presence is checked; the Unix fields above pin the exact instant.
  EXPECT_FALSE(t.WindowStartTime.empty());
  EXPECT_EQ(t.Identifier2, "id;a");
  EXPECT_EQ(t.Preprocesstype2, "avg");
  EXPECT_EQ(t.Correlationtype, "processed");
  EXPECT_EQ(t.Topicid, 7);
  EXPECT_TRUE(t.Floatarrstr.empty());
  // Raw rows: one object per record, each followed by a comma.
  EXPECT_EQ(
      t.Rawbuf.substr(0, t.Rawbuf.find("},") + 2),
      R"({"topicid7_a":5,"unixtime":3000000000,"numberofmessages":"","identifier":"id;a",)"
      R"("kafkakey":"k","preprocesstype":"avg","timestamp":"","windowstarttime":"",)"
      R"("windowendtime":"","windowstartunixtime":"","windowendunixtime":"","conditions":""},)");
}

// Nanosecond times a double cannot tell apart: the window's Unix times keep
// every digit.
TEST(CorrelationSeries, LongTimesKeepTheirDigits) {
  // Doubles of this size are 256 apart, so these times, which differ by 2, would collapse into one
  // if read as floating point. The later one comes first, so the order has to come from comparing
  // whole integers.
  const auto m = c::getalltopics(window({element({rec("a", "1", "1700000000123456789"),
                                                  rec("a", "2", "1700000000123456787")})}),
                                 "", "", "", 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("topicid7_a").WindowStartUnixtime, "1700000000123456787");
  EXPECT_EQ(m->at("topicid7_a").WindowEndUnixtime, "1700000000123456789");
}

TEST(CorrelationSeries, NoPreprocessdataAndErrors) {
  // A missing Preprocessdata, or one that is not an array, counts as a window without records: the
  // call succeeds with an empty map. Errors are kept for text that cannot be read as an object.
  auto m = c::getalltopics(R"({"Other":[]})", "", "", "", 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
  m = c::getalltopics(R"({"Preprocessdata":{"not":"an array"}})", "", "", "", 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());

  // Empty text, plain words, an array at the top level, a number beyond the range of a double
  // (1e400) and a cut-off object all end in the same error.
  for (const char* bad : {"", "not json", "[1,2]", R"({"Preprocessdata":[1e400]})", "{\"a\":"}) {
    // Created anew for each text, so a line logged for an earlier one cannot satisfy the check.
    tarvo::test::LogCapture log;
    m = c::getalltopics(bad, "", "", "", 7);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error(), "ERROR:Cannot parse json. Check if its a valid JSON.") << bad;
    EXPECT_TRUE(log.contains("ERROR [getalltopics Cannot parse JSON=]")) << log.text();
  }
}

TEST(CorrelationSeries, OddRecordsNeverBreakTheCall) {
  const std::string long_id(10000, 'x');
  // Bad values, times and topics, and entries that are not objects at all. One odd record must
  // neither fail the call nor cost the stream its usable values.
  const auto w = window({element({
      R"({"Topic":"topicid7_a","hyperprediction":"NaN","Unixtime":1})",
      R"({"Topic":"topicid7_a","hyperprediction":"Inf","Unixtime":null})",
      R"({"Topic":"topicid7_a","hyperprediction":[1,2],"Unixtime":{"x":1}})",
      R"({"Topic":"topicid7_a","hyperprediction":{"v":1},"Identifier":")" + long_id + R"("})",
      R"({"Topic":"topicid7_a"})",
      R"({"Topic":["topicid7_a"],"hyperprediction":1})",
      R"({"Topic":null})",
      R"("just text")",
      R"(42)",
      R"({"Topic":"topicid7_a","hyperprediction":"2\"q"})",
  })});
  // These records have no Cond, which reads as empty text. An exclusion therefore lets them
  // through, where an equality test for "x" would select nothing.
  const auto m = c::getalltopics(w, "Cond", "{x", "", 7);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(keys(*m), std::vector<std::string>{"topicid7_a"});
  const auto& t = m->at("topicid7_a");
  ASSERT_EQ(t.Floatarr.size(), 2u);  // "NaN" and "Inf" read as numbers
  EXPECT_TRUE(std::isnan(t.Floatarr[0]));
  // Only the first record has a numeric time; null and an object are skipped, and the other
  // records have none.
  EXPECT_EQ(t.Unixtime.size(), 1u);
  // Every raw row is one JSON object whatever the record held.
  EXPECT_TRUE(tarvo::json::is_valid("[" + t.Rawbuf.substr(0, t.Rawbuf.size() - 1) + "]"));
}

// The other two refusals cannot come from text our reader accepts (what it
// reads it can write back); their error texts are pinned here.
TEST(CorrelationSeries, RefusalTexts) {
  using R = tarvo::rawrecords::WindowRefusal;
  EXPECT_EQ(tarvo::rawrecords::window_refusal_error({R::Kind::not_object, {}}),
            "ERROR:Cannot parse json. Check if its a valid JSON.");
  // The detail is appended directly after the colon, so the blank between them has to come with
  // the detail.
  EXPECT_EQ(tarvo::rawrecords::window_refusal_error({R::Kind::not_writable, " too deep"}),
            "ERROR:Cannot parse training data: too deep");
  // This short text differs from what getalltopics reports for unreadable input, which is the
  // longer message checked in NoPreprocessdataAndErrors.
  EXPECT_EQ(tarvo::rawrecords::window_refusal_error({R::Kind::invalid, {}}), "invalid json");
}
