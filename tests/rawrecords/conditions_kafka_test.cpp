// Custom conditions over raw records read from cluster S through the window
// reader, with hits written to an output topic and marked in MariaDB.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "persist/qel_fixture.hpp"
#include "preprocess/kafka_sink.hpp"
#include "rawrecords/conditionhits.hpp"
#include "rawrecords/customcondition.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;

// A test of each record by itself: member v against 20, with 20 included. The remaining parts are
// empty but still written out, since a condition text that lacks one is refused.
const std::string kCondition =
    "custom:v~condition:greaterthan,20~toplevelarray:~returnarray:~customattrs:~customarray:~"
    "chatgpt:";

// Each test gets source and output topics with fresh names, so messages and marks of an earlier
// run cannot count in this one.
class ConditionsOnS : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_setting("TARVODEBUG", "0");
    test::open_plain_startup_producers();
    source_ = test::unique_prefix("ccsrc");
    out_ = test::unique_prefix("ccout");
    // With two partitions the same offset occurs twice: 25 is at offset 0 of partition 0 and 21 at
    // offset 0 of partition 1. Their keys 0_0 and 1_0 differ only through the partition.
    test::create_topic(source_, 2);
    test::create_topic(out_, 1);
    streams::testutil::produce(
        source_, 0, {R"({"who":"a","v":25})", R"({"who":"a","v":5})", R"({"who":"b","v":30})"});
    streams::testutil::produce(source_, 1, {R"({"who":"b","v":21})", R"({"who":"a","v":1})"});
  }
  void TearDown() override { test::close_startup_producers(); }

  // One driver call over the newest window: per entity of each element, the
  // condition evaluated and the hits sent and marked. Returns the hits sent.
  std::size_t evaluate_window(const std::string& window, const std::string& out) {
    // The marks are read anew on each call, which is how a second call learns what the first one
    // sent.
    auto h = db_.open();
    const auto stored =
        getoffsetpartitionforduplicates(h, kConditionMarker, out, test::kafka_plain().bootstrap);
    ConditionHits::Setup s;
    s.mysql = db_.config();
    s.cluster = test::kafka_plain().bootstrap;
    s.maintopic = out;
    s.rawtopic = source_;
    s.condition = "greaterthan,20";
    s.TARVODEBUG = "0";
    // A failed read of the marks counts as no marks here, so the hits would be sent again.
    s.stored = stored.value_or(Texts{});
    s.sink = preprocess::request_sink(0);
    auto hits = ConditionHits::make(std::move(s));
    const auto doc = json::parse(window).value();
    for (const auto& element : doc["Preprocessdata"]) {
      std::map<std::string, json::Value> by_entity;
      for (const auto& rec : element["StreamTopicDetails"]["TopicReads"]) {
        // Records without "who" are gathered under the empty entity name.
        auto& list = by_entity[rec.value("who", "")];
        // A new map entry starts as null and is made a list before the first record goes in.
        if (list.is_null()) list = json::Value::array();
        list.push_back(rec);
      }
      for (const auto& [who, records] : by_entity)
        evaluate_custom_condition({.uvid = who,
                                   .ukaid = "who",
                                   .records = &records,
                                   .condition = kCondition,
                                   .TARVODEBUG = "0",
                                   .now = std::chrono::system_clock::now(),
                                   .run_task = run_condition_task,
                                   .on_hit = [&](const ConditionHit& hit) { hits->hit(hit); }});
    }
    // The hits of all entities share one ConditionHits, so the wait comes once, after the last
    // entity and before the number sent is read.
    hits->wait();
    return hits->sent();
  }

  // Calling this again gives the same records again, which the overlap test relies on.
  std::string read_by_topic_list() const {
    return streams::Preprocessdata(streams::consumetopicstream(-1, {source_},
                                                               test::kafka_plain().bootstrap, 0,
                                                               100, 50, 4, -999, {}, {""}, "")
                                       .text);
  }

  test::QelDatabase db_;
  std::string source_, out_;
};

TEST_F(ConditionsOnS, HitsAreWrittenOnceAcrossOverlappingReads) {
  const std::string window = read_by_topic_list();
  EXPECT_EQ(evaluate_window(window, out_), 3u);  // 25, 30, 21
  const auto written = test::read_topic(out_, 3);
  ASSERT_EQ(written.size(), 3u);
  // A multiset, because the hits may arrive in another order than their records were produced, and
  // a value sent twice must still show.
  std::multiset<double> payload_values;
  for (const auto& m : written) {
    const auto rec = json::parse(m.value);
    ASSERT_TRUE(rec) << m.value;
    // The record repeats the key of its own Kafka message, so a reader of the value alone still
    // has it.
    EXPECT_EQ((*rec)["Kafkakey"], m.key);
    // A plain comparator computes nothing, and -999 is what the record then carries.
    EXPECT_EQ((*rec)["Computedvalue"], -999);
    EXPECT_EQ((*rec)["SourceTopic"], source_);
    // Payload is a string that holds JSON, so it takes a second parse to reach the source record.
    const auto payload = json::parse((*rec)["Payload"].get<std::string>());
    ASSERT_TRUE(payload);
    // The produced texts had neither member. They come from the window reader, and the duplicate
    // key is built from them.
    EXPECT_TRUE(payload->contains("Partition") && payload->contains("Offset"));
    payload_values.insert((*payload)["v"].get<double>());
  }
  EXPECT_EQ(payload_values, (std::multiset<double>{21, 25, 30}));
  // The next read overlaps the first: nothing new.
  EXPECT_EQ(evaluate_window(read_by_topic_list(), out_), 0u);
  // Four messages are asked for though three are expected, so a hit sent twice would be seen. The
  // time limit ends the wait for the fourth.
  EXPECT_EQ(test::read_topic(out_, 4, std::chrono::seconds(2)).size(), 3u);
}

TEST_F(ConditionsOnS, RecordsWithoutPartitionAndOffsetHitOnceEach) {
  // The same records as a read by stream gives them: no Partition or Offset.
  const std::string window =
      R"({ "Preprocessdata":[{"StreamTopicDetails":{"StreamTopic":"s","LastOffset":0,"TopicReads":[)"
      R"({"who":"a","v":25},{"who":"a","v":26},{"who":"b","v":30}]}}]})";
  const std::string out = test::unique_prefix("ccout");
  test::create_topic(out, 1);
  // Without Partition and Offset the key comes from the record's content. The three records
  // differ, so each one hits, and the same window given again yields nothing new.
  EXPECT_EQ(evaluate_window(window, out), 3u);
  EXPECT_EQ(evaluate_window(window, out), 0u);
  EXPECT_EQ(test::read_topic(out, 4, std::chrono::seconds(3)).size(), 3u);
}

TEST_F(ConditionsOnS, AnOutputTopicThatDoesNotExistGetsNoMarkUntilItDoes) {
  const std::string window = read_by_topic_list();
  const std::string out = test::unique_prefix("ccmissing");
  // Starts at a number the call cannot return for this window, so the check for 0 below passes
  // only if the call has set it.
  std::size_t sent = 99;
  const auto log = test::captured([&] { sent = evaluate_window(window, out); });
  EXPECT_EQ(sent, 0u);
  EXPECT_NE(log.find("ERROR [sendparsecustomjson2 Cannot write to Kafka Topic=" + out),
            std::string::npos)
      << log;
  // A mark left by a failed send would keep the hit from ever being sent once the topic exists.
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + out + "'"), Texts{"0"});
  test::create_topic(out, 1);
  // The producer remembers a topic the cluster lacked for a few seconds, so
  // the hits fire on the first call after it notices the new topic; failed
  // calls in between must leave no mark.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each round is a full call. A round that sends nothing must leave the table empty, and the
  // first that sends something ends the loop. If the time runs out, `fired` is still 0 and the
  // check after the loop fails.
  std::size_t fired = 0;
  while ((fired = evaluate_window(window, out)) == 0 && std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + out + "'"), Texts{"0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // All three must come in the one call that succeeds, since the loop stops at the first result
  // above zero.
  EXPECT_EQ(fired, 3u);
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + out + "'"), Texts{"3"});
}

TEST_F(ConditionsOnS, TheDriversEntryPointSkipsStoredKeysAndMarksWhatItSends) {
  const auto& cfg = db_.config();
  // The entry point is not given a database or cluster as an argument, so both are supplied
  // through the settings and emptied again at the end of the test.
  const std::vector<std::pair<std::string, std::string>> settings{
      {"MYSQLHOSTNAME", cfg.hostname},
      {"MYSQLUSER", cfg.user},
      {"MYSQLPASS", cfg.password},
      {"MYSQLDB", cfg.database},
      {"MYSQLDRIVERNAME", "mysql"},
      {"KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap}};
  for (const auto& [k, v] : settings) core::set_setting(k, v);
  (void)db_.open();  // database and table
  // Entity b of the window: 30 at partition 0 and 21 at partition 1.
  const auto doc = json::parse(read_by_topic_list()).value();
  json::Value b = json::Value::array();
  std::string stored_key;
  for (const auto& rec : doc["Preprocessdata"][0]["StreamTopicDetails"]["TopicReads"]) {
    if (rec.value("who", "") != "b") continue;
    b.push_back(rec);
    // The empty second argument is enough because this record has Partition and Offset. The text
    // matters only for a record without them.
    if (rec["v"] == 30) stored_key = duplicate_key(rec, "");
  }
  ASSERT_EQ(b.size(), 2u);
  // Only the key of the 30 is passed as stored, and no mark for it is in the table. That leaves 21
  // as the one hit to send, so the skip must come from the argument.
  parsepreprocesscustomcondition2("b", "who", b, kCondition, 0, out_, source_, 2, {stored_key});
  const auto written = test::read_topic(out_, 2, std::chrono::seconds(5));
  ASSERT_EQ(written.size(), 1u);
  const auto payload =
      json::parse(json::parse(written[0].value).value()["Payload"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["v"], 21);
  // The mark follows the send.
  for (int i = 0; i < 50 && db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + out_ +
                                       "'") != Texts{"1"};
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The expected key is built from the payload that was sent, so Partition and Offset must have
  // come through the sending unchanged.
  EXPECT_EQ(db_.column("SELECT LONGITUDE FROM QELID WHERE LOCATION='" + out_ + "'"),
            Texts{duplicate_key(payload.value(), "")});
  for (const auto& [k, v] : settings) core::set_setting(k, "");
}

}  // namespace
}  // namespace tarvo::rawrecords
