// /consumefromtopic over real HTTP with last commits on: one stored row per
// partition, a repeated call reads nothing, new messages open the next window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/kafkaconfig.hpp"
#include "streams/endpoints.hpp"
#include "streams/lastcommit.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/loopback_server.hpp"
#include "support/qel_fixture.hpp"

namespace tarvo::streams {
namespace {

// Each test gets a new topic with three partitions, a temporary working directory with the token
// files, a database and a loopback HTTP server. Tests alternate produce_range() and consume(),
// then compare the offsets returned over HTTP with the rows that stored() reads straight from the
// database.
class LastCommitEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "user.tok") << "USERTOKEN";
    std::ofstream(dir_.path() / "admin.tok") << "ADMINTOKEN";
    (void)db_.open();
    const auto& m = db_.config();
    // The settings go in before the Kafka configs are made and the server starts, so that both run
    // with last commits on and this database.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"KAFKA_CONNECT_BOOTSTRAP_SERVERS", tarvo::test::kafka_plain().bootstrap},
             {"WRITELASTCOMMIT", "1"},
             {"MYSQLHOSTNAME", m.hostname},
             {"MYSQLUSER", m.user},
             {"MYSQLPASS", m.password},
             {"MYSQLDB", m.database},
             {"MYSQLDRIVERNAME", "mysql"}})
      tarvo::core::set_setting(k, v);
    tarvo::kafka::make_startup_kafka_configs();
    tarvo::http::unbind_all_routes_for_testing();
    register_streams_routes();
    http_.start();
    topic_ = tarvo::test::unique_prefix("lce");
    tarvo::test::create_topic(topic_, 3);
    streams::reset_window_counters_for_testing();
  }
  // The server stops first, so no request is being served while the routes are unbound.
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
  }
  // The range is half open. On a new topic n equals the record's offset as long as calls continue
  // without a gap: 0 to 20, then 20 to 25.
  void produce_range(int from, int to) {
    for (int p = 0; p < 3; ++p) {
      std::vector<std::string> values;
      for (int n = from; n < to; ++n)
        values.push_back(R"({"Topic":")" + topic_ + R"(","Unixtime":)" +
                         std::to_string(1700000000000000000LL + n) + R"(,"n":)" +
                         std::to_string(n) + "}");
      testutil::produce(topic_, p, values);
    }
  }
  // Offsets read per partition by one /consumefromtopic call.
  std::map<int, std::set<std::int64_t>> consume() {
    auto r = http_.client(60).Get(
        "/consumefromtopic?topic=" + topic_ +
        "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=10&topicid=-999");
    // A helper that returns a value cannot use ASSERT_TRUE, so a failed request is recorded here
    // and then yields an empty map, the same result as a call that read nothing.
    EXPECT_TRUE(r);
    std::map<int, std::set<std::int64_t>> out;
    if (!r) return out;
    auto doc = nlohmann::json::parse(r->body);
    EXPECT_EQ(doc["TotalPartitions"], 3) << r->body;
    for (const auto& rec : doc["StreamTopicDetails"]["TopicReads"])
      out[rec["Partition"].get<int>()].insert(rec["Offset"].get<std::int64_t>());
    return out;
  }
  static std::set<std::int64_t> range(int from, int to) {
    std::set<std::int64_t> s;
    for (int i = from; i < to; ++i) s.insert(i);
    return s;
  }
  // Rows come back as "cluster|partition|offset", and the unique topic name keeps rows of other
  // tests out.
  std::vector<std::string> stored() {
    return db_.column("SELECT CONCAT(DSN,'|',OEM,'|',IDENTIFIER) FROM QELID WHERE LOCATION='" +
                      topic_ + "' ORDER BY OEM");
  }

  tarvo::test::TempDir dir_;
  // Must stay below dir_, whose path its initializer uses.
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::QelDatabase db_;
  tarvo::test::LoopbackServer http_;
  std::string topic_;
};

TEST_F(LastCommitEndpoint, StoresPerPartitionSkipsRepeatsAndReadsTheNextWindow) {
  produce_range(0, 20);
  const std::string cluster = tarvo::test::kafka_plain().bootstrap;
  auto first = consume();
  ASSERT_EQ(first.size(), 3u);
  // With 20 messages and a rollback of 10 the window starts at 20 - 10 - 1 = 9.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(first[p], range(9, 19)) << "partition " << p;
  // The stored value is 20, one past the last produced offset, 19.
  EXPECT_EQ(stored(),
            (std::vector<std::string>{cluster + "|0|20", cluster + "|1|20", cluster + "|2|20"}));

  // Nothing new: nothing read, nothing stored again.
  EXPECT_TRUE(consume().empty());
  EXPECT_EQ(stored().size(), 3u);

  // New messages: the next window is read and its newest offset stored.
  produce_range(20, 25);
  auto third = consume();
  ASSERT_EQ(third.size(), 3u);
  // The start is 25 - 10 - 1 = 14, not the stored 20, so offsets 14 to 18 are read a second time.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(third[p], range(14, 25)) << "partition " << p;
  // An exact match also proves that 25 replaced 20 instead of adding a row.
  EXPECT_EQ(stored(),
            (std::vector<std::string>{cluster + "|0|25", cluster + "|1|25", cluster + "|2|25"}));
}

}  // namespace
}  // namespace tarvo::streams
