// The custom-JSON driver in-process: statistics records into a recording
// sink, its stops, and the condition branch with marks on MariaDB.
#include "rawrecords/customjson_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/logline.hpp"
#include "json/json.hpp"
#include "persist/qel_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "window.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;
using testing_window::window;
namespace n = test::normalise;

// Stands in for the broker: every accepted record is kept in memory with its key at the same
// index, so records[i] and keys[i] belong together. Both vectors are written under one mutex;
// tests read them directly once parsecustomjson has returned.
class RecordingSink : public preprocess::RecordSink {
 public:
  preprocess::SinkResult send(const std::string& topic, const std::string& record,
                              const std::string& key) override {
    std::lock_guard lock(mu);
    // A non-empty first field is what the driver counts as a failed send. Returning before the
    // push_backs keeps refused records out of the vectors, so their sizes count accepted sends
    // only.
    if (topic == "broken") return {"Broker: Unknown topic or partition", "-1", "-1"};
    records.push_back(record);
    keys.push_back(key);
    // The last field is taken after the push, so it starts at 1 and starts again whenever a test
    // clears records.
    return {"", "0", std::to_string(records.size())};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  // Reads the "Topic" field inside each record, not the topic argument of send. The two differ:
  // the main topic is what send receives, while the field holds names such as
  // topicid1_temp_preprocessed_Avg.
  Texts topics() {
    std::lock_guard lock(mu);
    Texts out;
    for (const auto& r : records) out.push_back(json::parse(r).value()["Topic"].get<std::string>());
    return out;
  }
  std::mutex mu;
  Texts records, keys;
};

// Sections are split by "~" and each maps a role to a field of the records. The subtopics and
// values lists must be equally long; StopsWriteNothing covers the case where they are not.
const std::string kCriteria =
    "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~datetime=ts~"
    "msgid=id";

// Three records each of d1 and d2 (d1: 21.5, 22.5, 23.5), as the window
// reader hands them over by topic list.
std::string two_devices() {
  // The devices alternate, so a correct result needs grouping by uid and not by neighbouring
  // records. Message ids and offsets are distinct, which lets the tests tell every message apart.
  return window(
      {R"({"device":"d1","temp":21.5,"ts":"2024-05-01T10:00:00","id":"m1","Partition":0,"Offset":1},)"
       R"({"device":"d2","temp":10,"ts":"2024-05-01T10:00:00","id":"n1","Partition":0,"Offset":2},)"
       R"({"device":"d1","temp":22.5,"ts":"2024-05-01T10:01:00","id":"m2","Partition":0,"Offset":3},)"
       R"({"device":"d2","temp":11,"ts":"2024-05-01T10:01:00","id":"n2","Partition":0,"Offset":4},)"
       R"({"device":"d1","temp":23.5,"ts":"2024-05-01T10:02:00","id":"m3","Partition":0,"Offset":5},)"
       R"({"device":"d2","temp":12,"ts":"2024-05-01T10:02:00","id":"n3","Partition":0,"Offset":6})"});
}

// Every test gets its own sink, key counter and database object. The debug level set through
// core::set_tarvodebug outlives a fixture, so TearDown puts it back to empty for the tests that
// follow.
class CustomJsonDriver : public ::testing::Test {
 protected:
  void SetUp() override { core::set_tarvodebug("1"); }
  void TearDown() override { core::set_tarvodebug(""); }
  // Each call builds a new struct around the same sink and key counter, so records from several
  // runs within one test add up unless the test clears them. The key lambda captures this, so the
  // services must not outlive the fixture.
  CustomJsonServices services() {
    CustomJsonServices s;
    s.sink = sink_;
    s.mysql = db_.config();
    // Keys end in a counter and so never repeat within a test. The text time, the nanoseconds here
    // and the clock in now are one instant: 1714557900 seconds is 2024-05-01 10:05:00 UTC.
    s.env = {[this] { return "ZEK-TESTKEY" + std::to_string(++keys_); },
             [] { return std::string("2024-05-01 10:05:00"); },
             [] { return std::int64_t{1714557900000000000}; }};
    s.TARVODEBUG = "1";
    s.cluster = "S:9092";
    // The 100 rows are a factor in the number of marks kept, so the counts expected in
    // TrimKeepsTheRetention depend on this value.
    s.maxrows = [] { return 100; };
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714557900)); };
    s.wait = true;
    return s;
  }
  // Defaults to two statistics types. Condition tests pass an empty types string instead, so that
  // only hits, and no statistics records, reach the sink.
  CustomJsonRequest request(std::string myjson, std::string types = "avg,max") {
    CustomJsonRequest r;
    r.myjson = std::move(myjson);
    r.jsoncriteria = kCriteria;
    r.maintopic = "out";
    r.preprocesslogic = std::move(types);
    r.rawtopic = r.mainsourcetopic = "raw";
    return r;
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  int keys_ = 0;
  test::QelDatabase db_;
};

TEST_F(CustomJsonDriver, OneRecordPerEntityAndType) {
  const auto done = parsecustomjson(request(two_devices()), services());
  ASSERT_TRUE(done) << done.error().message;
  // Two devices times two types gives four records, ordered by device first and type second; the
  // topicid number follows the device.
  EXPECT_EQ(done->records, 4u);
  EXPECT_EQ(sink_->topics(),
            (Texts{"topicid1_temp_preprocessed_Avg", "topicid1_temp_preprocessed_Max",
                   "topicid2_temp_preprocessed_Avg", "topicid2_temp_preprocessed_Max"}));
  const auto avg = json::parse(sink_->records[0]).value();
  EXPECT_EQ(avg["ProducerId"], "customjson");
  EXPECT_EQ(avg["Maintopic"], "out");
  // Msgsjoined lists each message id with its value in brackets. Only m1 to m3 may appear here,
  // since the n messages belong to d2.
  EXPECT_EQ(avg["Identifier"],
            "temp~d1~out~uid:device,subtopic:temp (temp),value:temp,identifier:device,datetime:ts,:"
            "allrecords,Joinedidentifiers:~oem:n/a~lat:n/a~long:n/a~location:n/a~identifier:n/a,~"
            "Msgsjoined=m1(21.5);m2(22.5);m3(23.5)~mainuid=d1");
  // Compares the whole record, so a changed, added or dropped field shows up even if no
  // expectation above names it. Times, nanoseconds and keys are normalised before the comparison.
  EXPECT_TRUE(test::matches_golden("rawrecords", "customjson_d1_avg.json", sink_->records[0] + "\n",
                                   {n::times(), n::unix_ns(), n::zek_keys()}));
  // rfind with position 0 is a prefix test; the counter after the prefix is left open.
  EXPECT_EQ(sink_->keys[0].rfind("ZEK-TESTKEY", 0), 0u);
}

TEST_F(CustomJsonDriver, TypesAndTooFewValues) {
  // Types are taken as written: " max" is no type.
  ASSERT_TRUE(parsecustomjson(request(two_devices(), "avg, max"), services()));
  EXPECT_EQ(sink_->topics(),
            (Texts{"topicid1_temp_preprocessed_Avg", "topicid2_temp_preprocessed_Avg"}));
  // One record per uid: nothing to compute.
  sink_->records.clear();
  const auto one = window({R"({"device":"d1","temp":1,"ts":"2024-05-01T10:00:00"},)"
                           R"({"device":"d2","temp":2,"ts":"2024-05-01T10:00:00"})"});
  const auto done = parsecustomjson(request(one), services());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records, 0u);
  EXPECT_TRUE(sink_->records.empty());
}

// The RAW type sends all six input records through the same sink, yet the result counts none of
// them: records counts statistics records only.
TEST_F(CustomJsonDriver, RawTypeWritesItsOwnRecords) {
  test::LogCapture log;
  const auto done = parsecustomjson(request(two_devices(), "RAW"), services());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records, 0u);
  EXPECT_EQ(sink_->records.size(), 6u);
  for (const auto& r : sink_->records) EXPECT_EQ(json::parse(r).value()["Identifier"], "");
  // The warning is expected twice for six records, so it must not be logged once per record.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "WARN [parsecustomjson Main JSON is empty or RAW "
                                       "processtype specified]") != std::string::npos;
                          }),
            2);
}

// With one type and two devices there are two sends, and the sink refuses both. The run itself
// still succeeds: refused sends are reported through failed_sends and the log, not as an error of
// the call.
TEST_F(CustomJsonDriver, FailedSendsAreLoggedAsFailures) {
  auto r = request(two_devices(), "avg");
  r.maintopic = "broken";
  test::LogCapture log;
  const auto done = parsecustomjson(r, services());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records, 0u);
  EXPECT_EQ(done->failed_sends, 2u);
  // "Broker" is the start of the sink's own error text, so this also checks that the reason is
  // passed on to the log.
  EXPECT_NE(
      log.text().find("ERROR [parsecustomjson Cannot write to Kafka Topic=broken.  Error=Broker"),
      std::string::npos);
  EXPECT_EQ(log.text().find("Success writing"), std::string::npos);
}

TEST_F(CustomJsonDriver, StopsWriteNothing) {
  const std::string criteria_error =
      "Cannot parse json or filter criteria. Check if its a valid JSON.";
  // debug becomes the TARVODEBUG of the services. An empty error means the run must succeed,
  // though it still may not write anything.
  struct Case {
    std::string criteria, window, debug, error;
  };
  // No record of two_devices has a "kind" field, so these well-formed criteria find no subtopic to
  // work on.
  const std::string empty_specs =
      "uid=device,filter:allrecords~subtopics=kind~values=temp~"
      "identifiers=device~datetime=ts~msgid=id";
  const std::vector<Case> cases = {
      {"uid=device", two_devices(), "1", criteria_error},  // no id map
      {"uid=device,filter:allrecords~subtopics=temp", two_devices(), "1", criteria_error},
      {"uid=device,filter:allrecords~subtopics=temp,hum~values=temp~identifiers=device~datetime=ts~"
       "msgid=id",
       two_devices(), "1", criteria_error},                       // unequal lists
      {"uid=device,filter", two_devices(), "1", criteria_error},  // no "=" after filter
      {kCriteria, "not json", "1", criteria_error},
      {kCriteria, "[1,2]", "1", criteria_error},
      {empty_specs, two_devices(), "2", criteria_error},  // empty spec list stops only at "2"
      {empty_specs, two_devices(), "1", ""},
  };
  // Request and services are rebuilt for each case, so one case's criteria or debug level cannot
  // leak into the next.
  for (const auto& c : cases) {
    auto r = request(c.window);
    r.jsoncriteria = c.criteria;
    auto s = services();
    s.TARVODEBUG = c.debug;
    const auto done = parsecustomjson(r, s);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.criteria;
    } else {
      ASSERT_FALSE(done) << c.criteria;
      EXPECT_EQ(done.error().message, c.error) << c.criteria;
      // The part repeats the message behind an "ERROR:" prefix, so both must change together.
      EXPECT_EQ(done.error().part, "ERROR:" + c.error) << c.criteria;
    }
    // Checked for stops and successes alike. The sink is not cleared between cases, so a record
    // written by one case also fails those after it.
    EXPECT_TRUE(sink_->records.empty()) << c.criteria;
  }
}

TEST_F(CustomJsonDriver, PayloadsReplaceTheRecords) {
  // The first two records carry the real data as JSON text inside payload, with the quotes
  // escaped. The third passes the filter but has no payload, and must not give a record.
  const auto w = window(
      {R"({"kind":"obs","payload":"{\"kind\":\"obs\",\"device\":\"p1\",\"temp\":1,\"ts\":\"2024-05-01T10:00:00\"}"},)"
       R"({"kind":"obs","payload":"{\"kind\":\"obs\",\"device\":\"p1\",\"temp\":3,\"ts\":\"2024-05-01T10:00:01\"}"},)"
       R"({"kind":"obs","device":"outer","temp":50,"ts":"2024-05-01T10:00:01"})"});
  auto r = request(w, "avg");
  // The filter keeps records whose kind is obs, and body names the field whose text takes the
  // record's place.
  r.jsoncriteria =
      "uid=device,filter:kind=obs,body=payload~subtopics=temp~values=temp~identifiers=device~"
      "datetime=ts~msgid=id";
  ASSERT_TRUE(parsecustomjson(r, services()));
  ASSERT_EQ(sink_->records.size(), 1u);
  const auto rec = json::parse(sink_->records[0]).value();
  EXPECT_EQ(rec["Topic"], "topicid1_temp_preprocessed_Avg");
  EXPECT_NE(rec["Identifier"].get<std::string>().find("mainuid=p1"), std::string::npos);
  // The average of the two payload values, (1 + 3) / 2, written with three decimals.
  EXPECT_EQ(rec["hyperprediction"], "2.000");
}

TEST_F(CustomJsonDriver, RetentionAndPositionModes) {
  // Windows times rows times partitions: 3 * 100 * 4 = 1200. A partition count of -1 counts as
  // one, giving 3 * 100 = 300.
  EXPECT_EQ(duplicate_retention("3", 100, 4), 1200);
  EXPECT_EQ(duplicate_retention("3", 100, -1), 300);
  // Zero is a valid setting and differs from no value: 0 means a limit of no marks, nullopt means
  // marks are not trimmed.
  EXPECT_EQ(duplicate_retention("0", 100, 4), 0);
  EXPECT_EQ(duplicate_retention("", 100, 4), std::nullopt);
  // The whole text must be a plain non-negative number: a sign, a trailing letter or a leading
  // space turns trimming off with a warning.
  for (const char* bad : {"abc", "-1", "3x", " 3"}) {
    test::LogCapture log;
    EXPECT_EQ(duplicate_retention(bad, 100, 4), std::nullopt) << bad;
    EXPECT_NE(log.text().find("WARN [parsecustomjson NUMWINDOWSFORDUPLICATECHECK is not a number, "
                              "marks are not trimmed]"),
              std::string::npos);
  }
  // With the flag false, counts of 0 and 2 give positions by uid and 3 gives none. With the flag
  // true the count no longer matters.
  EXPECT_EQ(position_mode(0, false), PositionMode::by_uid);
  EXPECT_EQ(position_mode(2, false), PositionMode::by_uid);
  EXPECT_EQ(position_mode(3, false), PositionMode::none);
  EXPECT_EQ(position_mode(3, true), PositionMode::by_attributes);
  EXPECT_EQ(position_mode(0, true), PositionMode::by_attributes);
}

// Of the values in two_devices only 22.5 and 23.5 are above 22, so one run over that window yields
// two hits, both from d1.
const std::string kHot =
    "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~customarray:~"
    "chatgpt:";

TEST_F(CustomJsonDriver, ConditionHitsOnceWithStoredKeysReadOnce) {
  auto r = request(two_devices(), "");
  r.condition = kHot;
  test::LogCapture log;
  const auto done = parsecustomjson(r, services());
  ASSERT_TRUE(done) << done.error().message;
  // Two evaluations for six records: the condition is not evaluated record by record.
  EXPECT_EQ(done->evaluations, 2u);
  // 22.5 and 23.5 of d1.
  ASSERT_EQ(sink_->records.size(), 2u);
  for (const auto& rec : sink_->records) {
    const auto hit = json::parse(rec).value();
    EXPECT_EQ(hit["Condition"], "greaterthan,22");
    EXPECT_EQ(hit["SourceTopic"], "raw");
    EXPECT_EQ(hit["kakfkacluster"], "S:9092");
  }
  // Stored marks are read from the database once per run and shared by both evaluations; a second
  // read would log this line again.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("INFO [getoffsetpartitionforduplicates") !=
                                   std::string::npos;
                          }),
            1);
  // Each hit leaves one row, and LOCATION holds the output topic. These rows are what stops the
  // repeated run below from sending the hits again.
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='out'"), Texts{"2"});
  // The same window again adds nothing.
  ASSERT_TRUE(parsecustomjson(r, services()));
  EXPECT_EQ(sink_->records.size(), 2u);
}

TEST_F(CustomJsonDriver, TrimKeepsTheRetention) {
  (void)db_.open().ping();
  // Starts each case from exactly 1250 marks, since the run before may have trimmed them. That is
  // 50 above the larger limit of 1200, so trimming is visible in every case that has a limit. The
  // seq_1_to_1250 table comes from MariaDB's sequence engine.
  const auto seed = [&] {
    db_.exec("DELETE FROM QELID");
    db_.exec(
        "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) SELECT 'S:9092',"
        "'','',1700000000000000000 + seq,'parsepreprocesscustomcondition2',CONCAT('9_',seq),'out' "
        "FROM seq_1_to_1250");
  };
  auto r = request(two_devices(), "");
  // No value comes near 1000, so the run adds no marks of its own and the final count shows
  // trimming alone.
  r.condition =
      "custom:temp~condition:greaterthan,1000~toplevelarray:~returnarray:~customattrs:~"
      "customarray:~chatgpt:";
  const auto marks = [&] { return db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='out'"); };
  struct Case {
    std::string setting;
    int numpartitions;
    std::string left;
  };
  // With 100 rows per window, 3 windows over 4 partitions leave 1200 marks, and -1 partitions
  // leaves 300. An unreadable or empty setting leaves all 1250.
  for (const Case& c :
       std::vector<Case>{{"3", 4, "1200"}, {"3", -1, "300"}, {"abc", 4, "1250"}, {"", 4, "1250"}}) {
    seed();
    auto s = services();
    s.NUMWINDOWSFORDUPLICATECHECK = c.setting;
    r.numpartitions = c.numpartitions;
    ASSERT_TRUE(parsecustomjson(r, s));
    EXPECT_EQ(marks(), Texts{c.left}) << c.setting << " " << c.numpartitions;
  }
  EXPECT_TRUE(sink_->records.empty());
}

// Without the stored marks a repeated hit could not be recognised, so a database that cannot be
// opened ends the run with an error before anything is sent.
TEST_F(CustomJsonDriver, StoppedDatabaseEvaluatesNothing) {
  auto r = request(two_devices(), "");
  r.condition = kHot;
  auto s = services();
  s.mysql->hostname = test::closed_port_address();
  test::LogCapture log;
  const auto done = parsecustomjson(r, s);
  ASSERT_FALSE(done);
  // Only the start and end of the message are fixed; the text between them comes from the failed
  // connection.
  EXPECT_EQ(done.error().message.rfind("Problem Opening MySQL DB: ", 0), 0u)
      << done.error().message;
  EXPECT_TRUE(done.error().message.ends_with(" - Aborting."));
  EXPECT_NE(log.text().find("ERROR [parsecustomjson Problem Opening MySQL DB: "),
            std::string::npos);
  EXPECT_TRUE(sink_->records.empty());
}

TEST_F(CustomJsonDriver, BadRecordsAreSkippedAndTheRestWritten) {
  // Records that are no objects, object values, ill-formed UTF-8: the good
  // records still give their records, and every record written is JSON.
  const auto w =
      window({R"("hello",5,null,[1],)"
              R"({"device":"d1","temp":1,"ts":"2024-05-01T10:00:00","id":"a"},)"
              R"({"device":"d1","temp":3,"ts":"2024-05-01T10:00:01","id":"b"},)"
              R"({"device":"o","temp":{"x":1},"ts":"2024-05-01T10:00:00"},)"
              R"({"device":"o","temp":{"x":2},"ts":"2024-05-01T10:00:01"},)"
              "{\"device\":\"u\xff\",\"temp\":5,\"ts\":\"2024-05-01T10:00:00\",\"id\":\"c\xfe\"},"
              "{\"device\":\"u\xff\",\"temp\":7,\"ts\":\"2024-05-01T10:00:01\",\"id\":\"d\"}"});
  const auto done = parsecustomjson(request(w, "avg"), services());
  ASSERT_TRUE(done) << done.error().message;
  // Three entities with two usable records each remain: d1, o and the device with the invalid
  // byte. The four values at the front that are no objects add nothing.
  ASSERT_EQ(sink_->records.size(), 3u) << testing::PrintToString(sink_->records);
  Texts uids;
  for (const auto& r : sink_->records) {
    const auto rec = json::parse(r);
    ASSERT_TRUE(rec) << r;
    const std::string id = (*rec)["Identifier"];
    // The 8 is the length of "mainuid=". The uid closes the Identifier, so the rest of the string
    // is the uid.
    uids.push_back(id.substr(id.find("mainuid=") + 8));
  }
  // The invalid byte becomes U+FFFD in the output, and both records with that uid still fall into
  // one entity.
  EXPECT_EQ(uids, (Texts{"d1", "o", "u\uFFFD"}));
  // Object values are value texts, not numbers: the statistics step reads
  // the two texts and no number as an average of 0.
  EXPECT_EQ(json::parse(sink_->records[1]).value()["hyperprediction"], "0.000");
}

TEST_F(CustomJsonDriver, ManyEntitiesAndAStoppedDatabase) {
  std::string reads;
  // The comma goes before every record but the first, which keeps the list valid without a
  // trailing comma.
  for (int i = 0; i < 100000; ++i)
    reads += (i ? "," : "") + std::string(R"({"device":"e)") + std::to_string(i) +
             R"(","temp":1,"ts":"2024-05-01T10:00:00"})";
  const auto done = parsecustomjson(request(window({reads})), services());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records, 0u);  // one value per entity: nothing to compute
  // Ids from a table that does not answer: no ids, nothing written, and the
  // stop names the database, not the criteria.
  auto r = request(two_devices());
  // Makes the ids come from the table, so the closed port matters even though no condition is set.
  r.usemysql = 1;
  auto s = services();
  s.mysql->hostname = test::closed_port_address();
  const auto stopped = parsecustomjson(r, s);
  ASSERT_FALSE(stopped);
  // Here the part holds the bare connection error and the message wraps it, unlike the criteria
  // stops, where the part is the message with a prefix.
  EXPECT_EQ(stopped.error().message,
            "Problem Opening MySQL DB: " + stopped.error().part + " - Aborting.");
  // Without this, an empty reason would still satisfy the comparison above.
  EXPECT_FALSE(stopped.error().part.empty());
  EXPECT_TRUE(sink_->records.empty());
}

TEST_F(CustomJsonDriver, PositionModesWithTheTable) {
  // d1's records carry a position, d2's do not: ids and positions from the
  // table, at most two position rows, so positions by uid.
  const auto w = window(
      {R"({"device":"d1","lat":"1.5","long":"2.5","temp":1,"ts":"2024-05-01T10:00:00","id":"m1"},)"
       R"({"device":"d1","lat":"1.5","long":"2.5","temp":3,"ts":"2024-05-01T10:00:01","id":"m2"},)"
       R"({"device":"d2","temp":5,"ts":"2024-05-01T10:00:00","id":"n1"},)"
       R"({"device":"d2","temp":7,"ts":"2024-05-01T10:00:01","id":"n2"})"});
  auto r = request(w, "avg");
  r.usemysql = 1;
  r.pathtoqelattrs = "lat=lat,long=long,uid=device";
  r.jsoncriteria = kCriteria + "~latlong=lat:long";
  ASSERT_TRUE(parsecustomjson(r, services()));
  ASSERT_EQ(sink_->records.size(), 2u);
  // Reads the sink at the time of the call, so after the clear further down the same lambda sees
  // the new records.
  const auto identifier = [&](std::size_t i) {
    return json::parse(sink_->records[i]).value()["Identifier"].get<std::string>();
  };
  // d1 has its own position: its entries and the merchant positions.
  EXPECT_TRUE(identifier(0).ends_with(
      "~Msgsjoined=m1(1):,m2(3):~latuid=1.50000,longuid=2.50000,latmerch=1.50000,"
      "longmerch=2.50000~mainuid=d1"))
      << identifier(0);
  // d2 has none: its entries and its row of the table.
  const auto d2 = db_.column("SELECT CONCAT(LATITUDE, ',', LONGITUDE) FROM QELID WHERE DSN='d2'");
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_TRUE(identifier(1).ends_with("~Msgsjoined=n1(5);n2(7)~latlong=" + d2[0] + "~mainuid=d2"))
      << identifier(1);

  // No record with a position: positions by the attributes of the records,
  // which name no message: the entries with positions of their own only.
  sink_->records.clear();
  // This run works without the table and fills indexes 0 and 1. The run with the table follows at
  // 2 and 3, so identifier(2) below is d1 of the second run.
  ASSERT_TRUE(parsecustomjson(request(two_devices(), "avg"), services()));
  r = request(two_devices(), "avg");
  r.usemysql = 1;
  r.pathtoqelattrs = "uid=device";
  ASSERT_TRUE(parsecustomjson(r, services()));
  ASSERT_EQ(sink_->records.size(), 4u);
  EXPECT_TRUE(identifier(2).ends_with("~Msgsjoined=~latlong=~mainuid=d1")) << identifier(2);
}

TEST_F(CustomJsonDriver, FiftyMegabyteWindow) {
  // 500 records of 100 KB each (2 per entity): every entity's record written
  // whole, the large texts never copied into them.
  const std::string blob(100 * 1024, 'x');
  std::string reads;
  // i / 2 puts two neighbouring records into one device and i % 2 gives them different seconds.
  // Two values are needed, since a device with one gives no record.
  for (int i = 0; i < 500; ++i)
    reads += (i ? "," : "") + std::string(R"({"device":"b)") + std::to_string(i / 2) +
             R"(","temp":)" + std::to_string(i) + R"(,"ts":"2024-05-01T10:00:0)" +
             std::to_string(i % 2) + R"(","blob":")" + blob + "\"}";
  const std::string w = window({reads});
  // 500 * 102400 is 51,200,000 bytes of blob alone, so the window passes the bound.
  ASSERT_GT(w.size(), 50u * 1000 * 1000);
  const auto done = parsecustomjson(request(w, "avg"), services());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->records, 250u);
  for (const auto& r : sink_->records) {
    ASSERT_TRUE(json::is_valid(r));
    // One blob is 102,400 bytes, so even a single copy in a record would break this bound.
    ASSERT_LT(r.size(), 2000u);
  }
}

// Hits sent by a separate process over the same window: "SENT <n>" of it.
int sent_by_new_process(const persist::MysqlConfig& config, const std::string& topic,
                        const std::string& condition) {
  test::TempDir dir;
  const std::string file = (dir.path() / "window.json").string();
  test::spit(file, two_devices());
  // popen runs the command through a shell, so each argument is put in single quotes and may not
  // contain one itself.
  const std::string command = std::string(TARVO_MARKS_PROCESS) + " '" + config.hostname + "' '" +
                              config.user + "' '" + config.database + "' '" + topic + "' '" + file +
                              "' '" + condition + "'";
  // The password travels in the environment (the services export it).
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  // Stays -1 if no line matches, which keeps "no answer" apart from a true count of 0. With
  // several matching lines the last one counts.
  int sent = -1;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) std::sscanf(line, "SENT %d", &sent);
  // pclose waits for the process, so the window file in the temporary directory exists until it
  // has finished. A count is trusted only with exit status 0.
  return ::pclose(out) == 0 ? sent : -1;
}

TEST_F(CustomJsonDriver, MarksAreSeenByANewProcess) {
  // The child process inherits this variable and needs it to log in, so a missing password is
  // reported here and not as a puzzling -1 later.
  ASSERT_NE(std::getenv("TARVO_TEST_MYSQL_PASSWORD"), nullptr);
  auto r = request(two_devices(), "");
  r.condition = kHot;
  ASSERT_TRUE(parsecustomjson(r, services()));
  ASSERT_EQ(sink_->records.size(), 2u);
  // Another process on the same database sends nothing for these messages,
  // but everything for an output topic of its own.
  EXPECT_EQ(sent_by_new_process(db_.config(), "out", kHot), 0);
  // Marks apply per output topic: the two hits already marked for "out" are new for "out-other"
  // and leave two rows there.
  EXPECT_EQ(sent_by_new_process(db_.config(), "out-other", kHot), 2);
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='out-other'"), Texts{"2"});
}

}  // namespace
}  // namespace tarvo::rawrecords
