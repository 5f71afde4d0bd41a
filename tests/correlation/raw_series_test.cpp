// Series from raw JSON records: criteria, subjects, sub-topics, joined
// identifiers, the date-time table and entity ids from MariaDB.
#include "correlation/raw_series.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persist/qel_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"

namespace c = tarvo::correlation;

namespace {

// Wraps the records as the TopicReads of a single topic. They are pasted in as they are, so each
// must already be valid JSON; no records gives an empty array.
std::string window(const std::vector<std::string>& records) {
  std::string out =
      R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"raw","LastOffset":0,"TopicReads":[)";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}}]}";
}

// value and when are inserted without quotes, so the caller chooses their JSON type: 70 is a
// number, R"("walking")" a string, [80,81,82] an array. The device name holds a space, brackets, a
// comma and a tilde on purpose, to exercise the cleaning of identifiers.
std::string obs(const std::string& subject, const std::string& code, const std::string& value,
                const std::string& when, const std::string& site = "north") {
  return R"({"kind":"obs","subject":")" + subject + R"(","code":")" + code + R"(","value":)" +
         value + R"(,"device":"dev [1], a~b","when":)" + when + R"(,"site":")" + site + R"("})";
}

// "?" already turned into "#" by the caller; here the value path uses "#".
const std::string kCriteria =
    "uid=subject,filter:kind=obs~subtopics=code~values=value~identifiers=device~datetime=when~"
    "joinidentifiers=site";

// The clock is pinned to 1700000000 so that a record time falling back to "now" has a known value.
// No where key or condition is set, and no database is chosen; tests switch these on themselves.
c::RawSeriesCall call(const std::string& win, const std::string& criteria = kCriteria) {
  c::RawSeriesCall k;
  k.myjson = win;
  k.jsoncriteria = criteria;
  k.streamstojoin = {""};
  k.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  return k;
}

// Moves the whole process to New York time for one scope, five hours behind UTC on the date
// tested. A reading that used the local zone would then be off by 18000 seconds.
class ZoneWithOffset {
 public:
  ZoneWithOffset() {
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
  // Runs on an early ASSERT return too, so later tests keep their zone. A variable that was unset
  // is removed again rather than set to empty text.
  ~ZoneWithOffset() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(CorrelationRawSeries, OneSeriesPerSubtopicValue) {
  // p1 has two pulse records and one steps record, and p2 has two pulse records with arrays. The
  // last record fails the kind=obs filter, so p3 adds neither a subject nor a value.
  const std::string w = window({
      obs("p1", "pulse", "70", R"("2024-03-01T10:00:00Z")"),
      obs("p1", "pulse", "72", R"("2024-03-01T10:01:00Z")", "south"),
      obs("p1", "steps", R"("walking")", R"("2024-03-01T10:02:00Z")"),
      obs("p2", "pulse", "[80,81,82]", R"("2024-03-01T10:03:00Z")"),
      obs("p2", "pulse", "[83,84]", R"("2024-03-01T10:04:00Z")"),
      R"({"kind":"other","subject":"p3","code":"pulse","value":1,"when":"x"})",
  });
  const auto m = c::getalltopicsunprocessed(call(w));
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->size(), 2u);
  // pulse belongs to p1 and p2: the later subject (p2) keeps it.
  const auto& pulse = m->at("pulse");
  // The arrays of both p2 records are joined in record order, and nothing of p1's 70 and 72
  // remains.
  EXPECT_EQ(pulse.Floatarr, (std::vector<double>{80, 81, 82, 83, 84}));
  EXPECT_EQ(pulse.Floatarrstr.size(), 5u);
  // Times are kept per record, not per value: five values but two times.
  EXPECT_EQ(pulse.Unixtime.size(), 2u);
  // Without the database the id follows the subject's position: p2 is the second, and steps below,
  // from p1, gets 1.
  EXPECT_EQ(pulse.Topicid, 2);
  EXPECT_EQ(pulse.Topic, "pulse");
  // "dev [1], a~b" after cleaning: spaces become dashes, square brackets become round ones, the
  // comma and the tilde go. A tilde would otherwise clash with the separator used in
  // Identifierarr.
  EXPECT_EQ(pulse.Identifier2, "dev-(1)-ab");
  EXPECT_EQ(pulse.Correlationtype, "unprocessed");
  EXPECT_EQ(pulse.Preprocesstype2, "Correlation");
  EXPECT_EQ(pulse.Matrixsize, "2 by 2");
  // The start is p2's first record, 10:03:00Z: 1709287200 + 180 seconds, written in nanoseconds.
  EXPECT_EQ(pulse.WindowStartUnixtime, "1709287380000000000");
  EXPECT_TRUE(pulse.Identifierarr.starts_with("p2~subtopic=pulse~totalsubtopics=2~Oem="))
      << pulse.Identifierarr;
  EXPECT_TRUE(pulse.Identifierarr.ends_with("~Joinedidentifiers=north")) << pulse.Identifierarr;

  // A sub-topic of words still gives a series, without numbers.
  const auto& steps = m->at("steps");
  // Callers cannot take a series in the map as proof of numbers; text values appear only in
  // Floatarrstr.
  EXPECT_TRUE(steps.Floatarr.empty());
  EXPECT_EQ(steps.Floatarrstr, std::vector<std::string>{"walking"});
  EXPECT_EQ(steps.Topicid, 1);
  // Joined over all of the subject's records, not only the sub-topic's.
  EXPECT_TRUE(steps.Identifierarr.ends_with("~Joinedidentifiers=north-south"))
      << steps.Identifierarr;
}

TEST(CorrelationRawSeries, JoinedIdentifiersAndWhereFilter) {
  // The times are bare numbers here, read as Unix seconds. The third value is an empty JSON
  // string, not a missing field.
  const std::string w = window({obs("p1", "pulse", "70", "1709287200", "north"),
                                obs("p1", "pulse", "71", "1709287260", "south"),
                                obs("p1", "pulse", "\"\"", "1709287320", "east")});
  auto k = call(w);
  auto m = c::getalltopicsunprocessed(k);
  ASSERT_TRUE(m.has_value());
  // The empty value adds neither a value nor a time; its site is still joined.
  EXPECT_EQ(m->at("pulse").Floatarr.size(), 2u);
  EXPECT_EQ(m->at("pulse").Unixtime.size(), 2u);
  EXPECT_TRUE(m->at("pulse").Identifierarr.ends_with("~Joinedidentifiers=north-south-east"));

  // Without a where key a condition filters nothing; with one it does.
  k.wherecond = "north";
  EXPECT_EQ(c::getalltopicsunprocessed(k)->at("pulse").Floatarr.size(), 2u);
  k.wherekey = "site";
  // Only the north record passes. The braces make a vector holding the one value 70, not seventy
  // zeros.
  EXPECT_EQ(c::getalltopicsunprocessed(k)->at("pulse").Floatarr, std::vector<double>{70});

  // No join part: the identifier text ends with an empty join.
  const std::string no_join =
      "uid=subject,filter:kind=obs~subtopics=code~values=value~identifiers=device~datetime=when~"
      "msgid=id";
  // The sixth part is msgid instead of joinidentifiers, so the criteria still read and only the
  // join is empty.
  m = c::getalltopicsunprocessed(call(w, no_join));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->at("pulse").Identifierarr.ends_with("~Joinedidentifiers="));
}

TEST(CorrelationRawSeries, BadCriteriaAndWindows) {
  const std::string w = window({obs("p1", "pulse", "70", "1")});
  tarvo::test::LogCapture log;
  // Each text breaks one rule. The trailing x=1 keeps the count at six parts, so the second text
  // fails for its missing filter and the third for two sub-topics against one value, not for being
  // short. All must give the same error text.
  for (const std::string& criteria :
       {std::string("uid=subject,filter:kind=obs~subtopics=code"),  // too few parts
        std::string("uid=subject~subtopics=code~values=value~identifiers=device~datetime=when~x=1"),
        std::string("uid=subject,filter:kind=obs~subtopics=code,code~values=value~identifiers="
                    "device~datetime=when~x=1"),  // unequal counts
        std::string("")}) {
    const auto m = c::getalltopicsunprocessed(call(w, criteria));
    ASSERT_FALSE(m.has_value()) << criteria;
    EXPECT_EQ(m.error(), c::kCriteriaError) << criteria;
  }
  const auto m = c::getalltopicsunprocessed(call("not json"));
  // Only the failure is fixed for a window that does not parse, not its wording.
  ASSERT_FALSE(m.has_value());
}

TEST(CorrelationRawSeries, DateTimeTable) {
  // Unix seconds are the instant itself, whatever the local zone says.
  ZoneWithOffset zone;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Results are nanoseconds in a double. Near 1.7e18 doubles are 256 apart, and whole seconds in
  // nanoseconds are multiples of 512, so they are held exactly and can be compared with EXPECT_EQ.
  const double ten = 1709287200e9;  // 2024-03-01T10:00:00Z
  struct Case {
    const char* json;
    double want;
  };
  // The clock digits are taken as UTC: a fraction or an offset such as -05:00 changes nothing, so
  // those rows also give ten. A date alone means midnight, 36000 seconds earlier. Numbers and
  // digit strings are seconds scaled to nanoseconds, and whatever cannot be read gives now.
  for (const auto& k : std::vector<Case>{
           {R"("2024-03-01T10:00:00Z")", ten},
           {R"("2024-03-01 10:00:00")", ten},
           {R"("2024-03-01T10:00:00.250-05:00")", ten},
           {R"("2024-03-01T10:00:00-05:00")", ten},
           {R"("2024-03-01")", ten - 36000e9},
           {"1709287200", ten},
           {R"("1709287200")", ten},
           {R"("2024-13-01T10:00:00")", 1700000000e9},  // does not read: now
           {R"("yesterday!")", 1700000000e9},           // 10 characters that do not read
           {R"(["2024-03-01T10:00:00Z"])", 1700000000e9},
           {R"("")", 1700000000e9},
       }) {
    const auto v = tarvo::json::parse(k.json);
    ASSERT_TRUE(v.has_value()) << k.json;
    EXPECT_EQ(c::raw_record_time(&*v, now), k.want) << k.json;
  }
  // A null pointer stands for a record without the field and also gives now.
  EXPECT_EQ(c::raw_record_time(nullptr, now), 1700000000e9);
  // Capture starts after the table, so the messages found below come from the two calls that
  // follow.
  tarvo::test::LogCapture log;
  const auto bad = tarvo::json::parse(R"("2024-13-01T10:00:00")");
  c::raw_record_time(&*bad, now);
  EXPECT_TRUE(log.contains("ERROR [getcorrmapunprocessed Time format issue:")) << log.text();
  const auto arr = tarvo::json::parse("[1]");
  // An array logs a warning and an unreadable date an error, though both return now.
  c::raw_record_time(&*arr, now);
  EXPECT_TRUE(log.contains(
      "WARN [getcorrmapunprocessed Cannot parse JSON - Datetime looks to be a JSON array"))
      << log.text();
}

TEST(CorrelationRawSeries, EntityIdsFromTheTable) {
  tarvo::test::QelDatabase db;
  const std::string w = window({obs("p9", "pulse", "70", "1"), obs("p8", "temp", "36", "2")});
  auto k = call(w);
  k.usemysql = 1;
  // Only a pointer is stored, so the fixture must outlive every call made with k.
  k.mysql = &db.config();
  const auto first = c::getalltopicsunprocessed(k);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 2u);
  const auto pulse_id = first->at("pulse").Topicid;
  EXPECT_GT(pulse_id, 0);
  // The ids come from the table, so the test asks only that they are positive, distinct and
  // repeatable, not that they have given values.
  EXPECT_NE(pulse_id, first->at("temp").Topicid);
  // Stable across calls: the table keeps the ids.
  const auto again = c::getalltopicsunprocessed(k);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("pulse").Topicid, pulse_id);
}

TEST(CorrelationRawSeries, AnUnreachableEntityIdDatabaseIsAnsweredAsSuch) {
  // The same criteria that read against the table are not blamed when the
  // database cannot be asked.
  tarvo::test::QelDatabase db;
  const std::string w = window({obs("p9", "pulse", "70", "1")});
  auto k = call(w);
  k.usemysql = 1;
  // auto makes a copy, so changing the host leaves the fixture's own settings intact for the last
  // call.
  auto unreachable = db.config();
  unreachable.hostname = tarvo::test::closed_port_address();
  k.mysql = &unreachable;
  const auto refused = c::getalltopicsunprocessed(k);
  ASSERT_FALSE(refused.has_value());
  // rfind from position 0 is a prefix test. The prefix also tells this failure apart from
  // kCriteriaError, so a caller can see that the database was at fault.
  EXPECT_EQ(refused.error().rfind("ERROR:Problem Opening MySQL DB: ", 0), 0u) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" - Aborting.")) << refused.error();
  // Only the database settings change between the two calls, so success here shows that the window
  // and criteria were good all along.
  k.mysql = &db.config();
  EXPECT_TRUE(c::getalltopicsunprocessed(k).has_value());
}
