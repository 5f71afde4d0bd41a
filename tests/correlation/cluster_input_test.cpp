// Cluster input: value conditions, filters, date-time cuts, identifier picks
// and the rule that every list gets exactly one entry per accepted record.
#include "correlation/clustering/input.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "support/log_capture.hpp"

namespace cl = tarvo::correlation::clustering;

namespace {

// The window wrapper around one stream's records.
std::string window(const std::vector<std::string>& records) {
  std::string reads;
  // The comma goes in front of a record once something has been joined, so an empty list gives
  // "TopicReads":[] and two records give "r1,r2" with no trailing comma.
  for (const auto& r : records) reads += (reads.empty() ? "" : ",") + r;
  return "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"t\",\"LastOffset\":9,"
         "\"TopicReads\":[" +
         reads + "]}}]}";
}

// Builds one record as the pair messages carry it. The value is put in quotes, so numbers reach
// the parser as text and "abc" or "NaN" can be tried too. extra goes in just before the closing
// brace, so it has to begin with its own comma.
std::string pair_record(const std::string& value, const std::string& type = "Kendall",
                        const std::string& extra = "") {
  return "{\"hyperprediction\":\"" + value + "\",\"Topicid\":7,\"Preprocesstype\":\"" + type +
         "\",\"TimeStamp\":\"2024-03-01 10:20:30\",\"Identifier\":\"dev1\","
         "\"VariablesCorrelated\":\"a AND b\",\"kafkakey\":\"ZEK-1\"" +
         extra + "}";
}

// Checks the one-entry-per-record rule and returns the common length. When another list differs
// from valuearr the result is the largest size_t, which matches no expected count, so a single
// EXPECT_EQ covers both alignment and size.
std::size_t aligned_size(const cl::ClusterInput& in) {
  const std::size_t n = in.valuearr.size();
  for (std::size_t s : {in.unixtimearr.size(), in.identifierarr.size(), in.grouparr.size(),
                        in.valueidarr.size(), in.msgidarr.size(), in.datetimearr.size(),
                        in.latarr.size(), in.longarr.size(), in.locarr.size(), in.joinedarr.size()})
    if (s != n) return static_cast<std::size_t>(-1);
  return n;
}

}  // namespace

TEST(ClusterInput, ValueConditions) {
  struct Case {
    const char* condition;
    // Listed in the order of the records, because the vectors are compared element by element.
    std::vector<double> kept;  // of 0.4, 0.5, 0.7, 1, -1000
  };
  const Case cases[] = {
      {">0.5", {0.7, 1}},
      {">= 0.5", {0.5, 0.7, 1}},
      {"=1", {1}},
      {"<0.5", {0.4, -1000}},
      {"<= 0.5", {0.4, 0.5, -1000}},
      {"<=", {0.4, 0.5, 0.7, 1, -1000}},      // too short: no condition
      {"> -999", {0.4, 0.5, 0.7, 1, -1000}},  // threshold -999: no condition
      {"", {0.4, 0.5, 0.7, 1, -1000}},
      {">abc", {0.4, 0.5, 0.7, 1}},  // threshold 0
  };
  const std::string w = window({pair_record("0.4"), pair_record("0.5"), pair_record("0.7"),
                                pair_record("1"), pair_record("-1000")});
  for (const Case& c : cases) {
    // Names and input are built anew for each condition, so nothing kept under one case can show
    // up in the next.
    cl::InputNames names;
    names.valuecondition = c.condition;
    cl::ClusterInput in;
    // An empty return text means success; errors come back as text beginning with "ERROR:".
    ASSERT_EQ(cl::parsejsonforclusters(w, names, in), "") << c.condition;
    EXPECT_EQ(in.valuearr, c.kept) << c.condition;
    EXPECT_EQ(aligned_size(in), c.kept.size()) << c.condition;
  }
}

TEST(ClusterInput, FilterAndSkippedValues) {
  // Seven records of which two pass: 0.9 and 0.3. The Pearson one fails the default filter, three
  // hold values that are not finite numbers, and one has no hyperprediction at all.
  const std::string w = window({pair_record("0.9"), pair_record("0.8", "Pearson"),
                                pair_record("abc"), pair_record("NaN"), pair_record("inf"),
                                "{\"Preprocesstype\":\"Kendall\"}", pair_record("0.3")});
  cl::InputNames names;  // default filter Preprocesstype=Kendall
  cl::ClusterInput in;
  ASSERT_EQ(cl::parsejsonforclusters(w, names, in), "");
  EXPECT_EQ(in.valuearr, (std::vector<double>{0.9, 0.3}));
  names.filterkey = "Preprocesstype";  // no "=": every record of TopicReads
  // The same input object is parsed into again. The expected three values hold only if the call
  // replaces the lists; appending would leave five.
  ASSERT_EQ(cl::parsejsonforclusters(w, names, in), "");
  EXPECT_EQ(in.valuearr, (std::vector<double>{0.9, 0.8, 0.3}));
  names.filterkey = "";
  ASSERT_EQ(cl::parsejsonforclusters(w, names, in), "");
  EXPECT_EQ(in.valuearr.size(), 3u);
  EXPECT_EQ(aligned_size(in), 3u);
}

TEST(ClusterInput, DefaultsReadThePairMessages) {
  cl::InputNames names;
  cl::ClusterInput in;
  ASSERT_EQ(cl::parsejsonforclusters(window({pair_record("0.91")}), names, in), "");
  ASSERT_EQ(aligned_size(in), 1u);
  EXPECT_EQ(in.grouparr[0], "7");
  EXPECT_EQ(in.valueidarr[0], "a-AND-b");
  EXPECT_EQ(in.msgidarr[0], "ZEK-1");
  EXPECT_EQ(in.identifierarr[0], "dev1");
  EXPECT_EQ(in.datetimearr[0], "2024-03-01T10:20:30");
  // 1709288430 is 2024-03-01 10:20:30 read as UTC, here in nanoseconds. The product is a multiple
  // of 1024 and so exact as a double, which lets the test compare with plain equality.
  EXPECT_EQ(in.unixtimearr[0], 1709288430.0 * 1e9);
}

TEST(ClusterInput, MissingTextsHoldPlaceholders) {
  cl::InputNames names;
  // An empty filter key lets this record in, as it carries no Preprocesstype. Its value is a bare
  // JSON number, where pair_record writes quoted text.
  names.filterkey = "";
  cl::ClusterInput in;
  ASSERT_EQ(cl::parsejsonforclusters(
                window({"{\"hyperprediction\":0.5,\"TimeStamp\":\"2024-03-01T00:00:00\","
                        "\"VariablesCorrelated\":\"x, y z\"}"}),
                names, in),
            "");
  ASSERT_EQ(aligned_size(in), 1u);
  EXPECT_EQ(in.identifierarr[0], "n/a");
  EXPECT_EQ(in.locarr[0], "n/a");
  // Two placeholders are in use: coordinates and the joined identifier get "not-defined", while
  // the other absent texts get "n/a".
  EXPECT_EQ(in.latarr[0], "not-defined");
  EXPECT_EQ(in.longarr[0], "not-defined");
  EXPECT_EQ(in.joinedarr[0], "not-defined");
  EXPECT_EQ(in.grouparr[0], "n/a");
  EXPECT_EQ(in.msgidarr[0], "n/a");
  // The comma and the space after it become one hyphen together, so "x, y z" gives "x-y-z" and not
  // "x--y-z".
  EXPECT_EQ(in.valueidarr[0], "x-y-z");
}

TEST(ClusterInput, DateTimeCuts) {
  // Fractions and zone marks are dropped without shifting the clock: 10:20:30-05:00 stays
  // 10:20:30. A time without seconds stays short, and text of another shape comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01 10:20:30.123", "2024-03-01T10:20:30"},
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30"},
      {"2024-03-01T10:20:30-05:00", "2024-03-01T10:20:30"},
      {"2024-03-01T10:20Z", "2024-03-01T10:20"},
      {"01/03/2024", "01/03/2024"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cl::cut_datetime(in), want) << in;
}

TEST(ClusterInput, UnreadableDateTimeLogsAndUsesNow) {
  cl::InputNames names;
  cl::ClusterInput in;
  tarvo::test::LogCapture log;
  // The replacement time is bracketed by clock readings before and after the call. Rounding to
  // double keeps their order, so the comparisons below hold without a tolerance.
  const auto before = static_cast<double>(tarvo::common::unix_nanos_now());
  const std::string rec =
      "{\"hyperprediction\":\"0.5\",\"Preprocesstype\":\"Kendall\",\"TimeStamp\":\"01/03/2024\"}";
  ASSERT_EQ(cl::parsejsonforclusters(window({rec}), names, in), "");
  const auto after = static_cast<double>(tarvo::common::unix_nanos_now());
  ASSERT_EQ(aligned_size(in), 1u);
  // The fallback touches the numeric time alone; the text list keeps what the record said.
  EXPECT_EQ(in.datetimearr[0], "01/03/2024");
  EXPECT_GE(in.unixtimearr[0], before);
  EXPECT_LE(in.unixtimearr[0], after);
  EXPECT_TRUE(log.contains("ERROR [parsejsonforclusters Time format issue:"));
  EXPECT_TRUE(log.contains("Using current Unixnano time instead."));
}

TEST(ClusterInput, IdentifierPicks) {
  // Splits at "~" into u7, lat=43.6, long=-79.3 and city=x, numbered from 0.
  const std::string id = "u7~lat=43.6~long=-79.3~city=x";
  struct Case {
    const char* positions;
    std::int64_t lat, lon, loc, joined;
    cl::IdentifierPicks want;
  };
  // Positions past the end or unreadable are passed over, and with none left the whole identifier
  // is the subject. "3,0" keeps the order asked for and joins with "-", giving "city=x-u7". In
  // that row longitude points at city=x, whose value has no ".", and latitude at u7, which has no
  // "=", so both fall back to the placeholder.
  const Case cases[] = {
      {"0", 1, 2, 3, -1, {"u7", "43.6", "-79.3", "x", "not-defined"}},
      {"0", 9, 2, 9, 1, {"u7", "not-defined", "-79.3", "n/a", "43.6"}},
      {"0,9", 1, 2, 3, -1, {"u7", "43.6", "-79.3", "x", "not-defined"}},
      {"3,0", 0, 3, 0, -1, {"city=x-u7", "not-defined", "not-defined", "n/a", "not-defined"}},
      {"", -1, -1, -1, -1, {id, "not-defined", "not-defined", "n/a", "not-defined"}},
      {"x,9", -1, -1, -1, -1, {id, "not-defined", "not-defined", "n/a", "not-defined"}},
  };
  for (const Case& c : cases) {
    cl::InputNames n;
    n.identifierextractpos = c.positions;
    n.latitude_pos = c.lat;
    n.longitude_pos = c.lon;
    n.location_pos = c.loc;
    n.joined_pos = c.joined;
    const auto got = cl::pick_identifier(id, n);
    EXPECT_EQ(got.subject, c.want.subject) << c.positions;
    EXPECT_EQ(got.latitude, c.want.latitude) << c.positions;
    EXPECT_EQ(got.longitude, c.want.longitude) << c.positions;
    EXPECT_EQ(got.location, c.want.location) << c.positions;
    EXPECT_EQ(got.joined, c.want.joined) << c.positions;
  }
  cl::InputNames n;
  n.latitude_pos = 1;
  EXPECT_EQ(cl::pick_identifier("u7~lat=43~x", n).latitude, "not-defined");  // no "."
  EXPECT_EQ(cl::pick_identifier("u7~lat=43.1=9~x", n).latitude, "43.1");     // up to the next "="
}

TEST(ClusterInput, UnreadableWindowsEmptyEveryList) {
  cl::InputNames names;
  cl::ClusterInput in;
  // A leftover entry in one list makes the lists uneven. aligned_size can then return 0 only if
  // the failed parse really cleared it.
  in.valuearr = {1};
  tarvo::test::LogCapture log;
  EXPECT_EQ(cl::parsejsonforclusters("not json", names, in),
            "ERROR:Cannot parse json. Check if its a valid JSON.");
  EXPECT_EQ(aligned_size(in), 0u);
  // Well-formed JSON, but an array at the top level gets the same error as text that is not JSON.
  EXPECT_EQ(cl::parsejsonforclusters("[1,2]", names, in),
            "ERROR:Cannot parse json. Check if its a valid JSON.");
  EXPECT_TRUE(log.contains("ERROR [parsejsonforclusters Cannot parse JSON=]"));
  // 1e999 is too large for a double. rfind with position 0 matches at the start of the text only,
  // so the parser detail behind the prefix is left out of the comparison.
  EXPECT_EQ(cl::parsejsonforclusters("{\"a\":1e999}", names, in)
                .rfind("ERROR:Cannot parse training data:", 0),
            0u);
  // An object without the window array is read as holding no records.
  EXPECT_EQ(cl::parsejsonforclusters("{\"x\":1}", names, in), "");
  EXPECT_EQ(aligned_size(in), 0u);
}

TEST(ClusterInput, TwentyThousandRecordsStayAligned) {
  std::vector<std::string> recs;
  // Indexes divisible by 3 carry the unreadable "x": 0, 3, ... 19998, which is 6667 records. The
  // other 13333 hold values from 0.00 to 0.99 and are expected in the lists.
  for (int i = 0; i < 20000; ++i)
    recs.push_back(pair_record(i % 3 == 0 ? "x" : std::to_string(i % 100 / 100.0)));
  cl::InputNames names;
  cl::ClusterInput in;
  ASSERT_EQ(cl::parsejsonforclusters(window(recs), names, in), "");
  EXPECT_EQ(aligned_size(in), 20000u - 6667u);
}
