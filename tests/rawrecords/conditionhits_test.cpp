/*
 * The tests drive ConditionHits with a database table for the marks and a sink in memory for the
 * sent records. Each simulated call reads the stored marks first, gives them to a new
 * ConditionHits, feeds it hits and waits for it to finish. A later call therefore sees what an
 * earlier one marked, and the tests compare the sink and the table after each step.
 */
#include "rawrecords/conditionhits.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "persist/qel_fixture.hpp"
#include "persist/qeltable.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;

// Records the hit records; sends to "broken" fail.
class HitSink : public preprocess::RecordSink {
 public:
  // The first text of the result is the error, empty on success. The last one counts the records
  // kept so far, so the first success returns "1".
  preprocess::SinkResult send(const std::string& topic, const std::string& record,
                              const std::string& key) override {
    std::lock_guard lock(mu);
    if (topic == "broken") return {"Broker: Unknown topic or partition", "-1", "-1"};
    sent.push_back(record);
    (void)key;
    return {"", "0", std::to_string(sent.size())};
  }
  // Array sends are dropped, so a hit sent that way would not show in `sent`.
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  // Guards `sent` during sends. The tests read `sent` without it, after call() has waited.
  std::mutex mu;
  Texts sent;
};

class Marks : public ::testing::Test {
 protected:
  // The stored keys of (cluster, topic) as a driver call reads them.
  Texts stored(const std::string& topic, const std::string& cluster = "S:9092") {
    auto h = db_.open();
    auto keys = getoffsetpartitionforduplicates(h, kConditionMarker, topic, cluster);
    EXPECT_TRUE(keys);
    Texts out = keys.value_or(Texts{});
    // The order is that of text, not of numbers: "0_17" comes before "0_9" because '1' sorts
    // before '9'.
    std::sort(out.begin(), out.end());
    return out;
  }
  // One driver call: hits of the records (Partition 0, the given offsets).
  std::shared_ptr<HitSink> call(const std::string& topic, const std::vector<int>& offsets,
                                const std::string& cluster = "S:9092") {
    auto sink = std::make_shared<HitSink>();
    ConditionHits::Setup s;
    s.mysql = db_.config();
    s.cluster = cluster;
    s.maintopic = topic;
    s.rawtopic = "raw";
    s.condition = "greaterthan,20";
    s.TARVODEBUG = "0";
    // The marks are read once, before any hit. A repeat within the same call is thus not in this
    // list and has to be noticed by ConditionHits itself.
    s.stored = stored(topic, cluster);
    s.sink = sink;
    auto hits = ConditionHits::make(std::move(s));
    for (int off : offsets) {
      const auto rec =
          json::parse(R"({"Partition":0,"Offset":)" + std::to_string(off) + R"(,"v":25})").value();
      // The record lives for one pass of the loop, so hit() must take what it needs through the
      // pointer before it returns.
      hits->hit({.record = &rec, .record_text = json::write(rec).value()});
    }
    // Without the wait the caller could look at the sink or the table before the hits are done.
    hits->wait();
    return sink;
  }
  test::QelDatabase db_;
};

TEST_F(Marks, EachMessageHitsOncePerOutputTopicAndCluster) {
  EXPECT_EQ(call("hits", {17, 9, 17})->sent.size(), 2u);  // 17 twice in one call: once
  EXPECT_EQ(stored("hits"), (Texts{"0_17", "0_9"}));
  // Stored 0_17 and 0_9 leave 0_10 new.
  auto again = call("hits", {17, 9, 10});
  ASSERT_EQ(again->sent.size(), 1u);
  // The payload is JSON inside a JSON string, which is why its quotes appear escaped.
  EXPECT_NE(again->sent[0].find(R"(\"Offset\":10)"), std::string::npos) << again->sent[0];
  // Other output topic, other cluster text: separate sets.
  EXPECT_EQ(call("hits2", {17})->sent.size(), 1u);
  EXPECT_EQ(call("hits", {17}, "T:9092")->sent.size(), 1u);

  // The mark row as stored: cluster, marker, key, topic, the record's time.
  const auto rows = db_.column(
      "SELECT CONCAT_WS('|', DSN, OEM, IDENTIFIER, LATITUDE, LONGITUDE, LOCATION) FROM QELID "
      "WHERE LONGITUDE='0_10'");
  // CONCAT_WS keeps empty strings but drops NULLs, so the three bars in a row show that OEM and
  // IDENTIFIER are stored as empty strings.
  EXPECT_EQ(rows, (Texts{"S:9092|||parsepreprocesscustomcondition2|0_10|hits"}));
  const auto stamp = db_.column("SELECT QELID FROM QELID WHERE LONGITUDE='0_10'");
  ASSERT_EQ(stamp.size(), 1u);
  // For a mark the QELID column holds a time, and it must be the very one written in the hit
  // record.
  EXPECT_NE(again->sent[0].find("\"QELUnixtimestamp\":\"" + stamp[0] + "\""), std::string::npos)
      << again->sent[0];
}

TEST_F(Marks, AFailedSendLeavesNoMarkSoTheHitFiresAgain) {
  std::string log = test::captured([&] { EXPECT_TRUE(call("broken", {5})->sent.empty()); });
  EXPECT_NE(log.find("ERROR [sendparsecustomjson2 Cannot write to Kafka Topic=broken.  "
                     "Error=Broker: Unknown topic or partition]"),
            std::string::npos)
      << log;
  EXPECT_TRUE(stored("broken").empty());
}

TEST_F(Marks, TrimKeepsTheNewestMarks) {
  // 1,250 marks with times 1..1,250 (the oldest smallest).
  (void)call("warmup", {});
  // The empty warm-up call has opened the database, so there is a table to insert into.
  // seq_1_to_1250 is a number table that MariaDB supplies by itself.
  db_.exec(
      "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) SELECT 'S:9092','',"
      "'',1700000000000000000 + seq,'parsepreprocesscustomcondition2',CONCAT('0_',seq),'hits' "
      "FROM seq_1_to_1250");
  // A mark of another topic stays.
  db_.exec(
      "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) VALUES "
      "('S:9092','','',1,'parsepreprocesscustomcondition2','0_1','other')");
  trim_marks(db_.config(), "S:9092", "hits", 1200);
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='hits'"), Texts{"1200"});
  // Of 1,250 marks 1,200 stay, so times 1 to 50 go and 51 is the smallest left.
  EXPECT_EQ(db_.column("SELECT MIN(QELID) - 1700000000000000000 FROM QELID WHERE "
                       "LOCATION='hits'"),
            Texts{"51"});
  // This mark has the oldest time of all, so it would be the first to go if trimming did not look
  // at the topic.
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='other'"), Texts{"1"});
}

}  // namespace
}  // namespace tarvo::rawrecords
