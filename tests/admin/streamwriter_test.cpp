// The stream writer: its lists, checks and filter as in-process tables, and
// copies from cluster S to cluster T over real HTTP on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "admin/endpoints.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "admin/streamwriter/target_setup.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/load_service.hpp"
#include "support/local_kafka.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
#include "support/transactional_producer.hpp"
#include "tarvodb/registry_fixture.hpp"

using namespace tarvo;
using namespace tarvo::admin::streamwriter;
using ::testing::HasSubstr;
using Json = nlohmann::json;

namespace {

constexpr const char* kAdmin = "A0123456789012345678901234567890123456789012345678901234567";
constexpr const char* kUser = "U0123456789012345678901234567890123456789012345678901234567";

// ---- in-process tables ------------------------------------------------------------------

TEST(StreamWriterFilter, SelectsByTermsLogicAndPosition) {
  struct Case {
    const char* filter;
    const char* topic;
    bool selected;
  };
  const Case cases[] = {
      {"", "anything", true},
      {"orders,sales:0:1", "eu-orders-2024", true},
      {"orders,sales:0:1", "SALES_eu", true},
      {"orders,sales:0:1", "stock", false},
      {"orders,sales:1:1", "orders_sales", true},
      {"orders,sales:1:1", "orders_only", false},
      {"Log:2:2", "audit.LOG", true},
      {"Log:2:2", "logaudit", false},
      {"ord:1:0", "orders", true},  // pos 0: begins with
      {"ord:1:0", "xorders", false},
      {"orders", "orders", false},  // no ":": nothing selected
      {"orders:1", "orders", false},
      {":0:1", "x", true},      // an empty term matches every name
      {"a,b:x:y", "bz", true},  // texts that are no numbers count as 0: either term, begins with
      {"a,b:x:y", "zb", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checktopicfilter(c.filter, c.topic), c.selected) << c.filter << " / " << c.topic;
}

TEST(StreamWriterFilter, TargetPartitionsAndReplication) {
  const std::tuple<int, int, int> cases[] = {{3, 50, 5},  {1, 10, 2}, {4, 100, 8}, {100, 7, 108},
                                             {3, -10, 3}, {5, 0, 5},  {1, 1, 2}};
  for (const auto& [n, perc, want] : cases)
    EXPECT_EQ(target_partitions(n, perc), want) << n << " at " << perc << " %";
  EXPECT_EQ(target_replication(1, 0), 2);
  EXPECT_EQ(target_replication(3, 0), 3);
  EXPECT_EQ(target_replication(0, 5), 5);
}

class StreamWriterPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "boot:9092");
    core::set_setting("CLOUD_USERNAME", "clouduser");
    core::set_setting("CLOUD_PASSWORD", "cloudsecret");
  }
  void TearDown() override { core::reset_settings_for_testing(); }
  static WriteStreamRequest two_pairs() {
    WriteStreamRequest r;
    r.brokerlistfrom = "s1:1,s2:2";
    r.brokerlistto = "t1:1,t2:2";
    r.enabletlsfrom = r.enabletlsto = "0:0";
    r.saslfrom = r.saslto = ":";
    r.compressionfrom = r.compressionto = ":";
    r.brokercloudusernamepassfrom = r.brokercloudusernamepassto = "u:p,v:q";
    return r;
  }
};

TEST_F(StreamWriterPlan, ChecksRefuseBeforeAnythingIsOpened) {
  auto no_count = [](const std::string& topic, const std::string& source) {
    return "partitions gives no partition count for topic=" + topic + " of " + source +
           " (a whole number of at least 1 for each topic of topiclist, in the same order)";
  };
  struct Case {
    const char* what;
    std::function<void(WriteStreamRequest&)> change;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {"two pairs", [](WriteStreamRequest&) {}, ""},
      {"source lists unequal", [](WriteStreamRequest& r) { r.saslfrom = "PLAIN"; },
       "Brokerfrom must equal enabletlsfromarr,saslfromarr,compressionfromarr,"
       "brokercloudusernamepassfromarr"},
      {"credentials short", [](WriteStreamRequest& r) { r.brokercloudusernamepassfrom = "u:p"; },
       "Brokerfrom must equal enabletlsfromarr,saslfromarr,compressionfromarr,"
       "brokercloudusernamepassfromarr"},
      {"fewer targets", [](WriteStreamRequest& r) { r.brokerlistto = "t1:1"; },
       "Length of brokersfrom and brokersto must be equal."},
      {"target list short", [](WriteStreamRequest& r) { r.compressionto = "lz4"; },
       "Brokerto must equal enabletlstoarr,sasltoarr,compressiontoarr,"
       "brokercloudusernamepasstoarr"},
      {"source is a target", [](WriteStreamRequest& r) { r.brokerlistto = "t1:1,s1:1"; },
       "A broker in the From list exists in the To list.  This is not allowed: s1:1"},
      {"no keys at all", [](WriteStreamRequest& r) { r = WriteStreamRequest{}; },
       "A broker in the From list exists in the To list.  This is not allowed: "},
      {"source twice", [](WriteStreamRequest& r) { r.brokerlistfrom = "s1:1,s1:1"; },
       "A broker is listed twice in the From list: s1:1"},
      {"every credential malformed",
       [](WriteStreamRequest& r) { r.brokercloudusernamepassfrom = "x,user"; },
       "There is an error with the broker from and broker to information"},
      {"road B counts",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3,2";
         r.replicationfactorfrom = "2,3:1";
       },
       "source broker list must equal partition and replication"},
      // On the list road each named topic needs its partition count (a whole
      // number of at least 1) and a replication entry; without them nothing
      // of it would be copied and the call would still answer as a success.
      {"road B, one source, no partitions",
       [](WriteStreamRequest& r) {
         r.brokerlistfrom = "s1:1";
         r.brokerlistto = "t1:1";
         r.enabletlsfrom = r.enabletlsto = "0";
         r.saslfrom = r.saslto = r.compressionfrom = r.compressionto = "";
         r.brokercloudusernamepassfrom = r.brokercloudusernamepassto = "u:p";
         r.topiclist = "t1";
       },
       no_count("t1", "s1:1")},
      {"road B, count not a number",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3,x:1";
         r.replicationfactorfrom = "2,3:1";
       },
       no_count("t2", "s1:1")},
      {"road B, count 0",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3,2:0";
         r.replicationfactorfrom = "2,3:1";
       },
       no_count("t3", "s2:2")},
      {"road B, fewer counts than topics",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3:1";
         r.replicationfactorfrom = "2,3:1";
       },
       no_count("t2", "s1:1")},
      {"road B, a topic the filter leaves out still needs its count",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3,:1";
         r.replicationfactorfrom = "2,3:1";
         r.filter = "t1,t3:0:0";
       },
       no_count("t2", "s1:1")},
      {"road B, fewer replication factors than topics",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,t2:t3";
         r.partitions = "3,2:1";
         r.replicationfactorfrom = "2:1";
       },
       "replicationfactorfrom gives no replication factor for topic=t2 of s1:1 (one for each "
       "topic of topiclist, in the same order)"},
      {"road B, empty names are no topics",
       [](WriteStreamRequest& r) {
         r.topiclist = "t1,,t2,:t3";
         r.partitions = "3,,2:1";
         r.replicationfactorfrom = "2,,3:1";
       },
       ""},
  };
  for (const auto& c : cases) {
    WriteStreamRequest r = two_pairs();
    c.change(r);
    test::LogCapture log;
    auto plan = plan_copy(r);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << c.what << ": " << plan.error().message;
    } else {
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().message, c.error) << c.what;
      EXPECT_TRUE(log.contains("ERROR [writestreamtobrokers " + c.error)) << log.text();
    }
  }
}

TEST_F(StreamWriterPlan, RoadBListsAndCredentialRules) {
  WriteStreamRequest r = two_pairs();
  r.topiclist = "t1,t2:t3";
  r.partitions = "3,2:1";
  r.replicationfactorfrom = "2,3:1";
  r.changereplication = 5;                              // never applied
  r.brokercloudusernamepassfrom = "u:p:with:colons,x";  // the second source is left out
  test::LogCapture log;
  auto plan = plan_copy(r);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->sources.size(), 1u);
  EXPECT_EQ(plan->sources[0].password, "p:with:colons");
  EXPECT_TRUE(
      log.contains("ERROR [writestreamtobrokers broker user and passwords seems incorrect"));
  EXPECT_FALSE(log.contains("with:colons"));
  ASSERT_TRUE(plan->listed);
  ASSERT_EQ(plan->listed->size(), 1u);
  const auto& l = (*plan->listed)[0];
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].topic + l[0].count + l[0].replication, "t132");
  EXPECT_EQ(l[1].topic + l[1].count + l[1].replication, "t223");
  EXPECT_EQ(plan->targets[0].replication, 2);

  // Both sources: t3 with 1 partition and factor 1 from the second.
  r.brokercloudusernamepassfrom = "u:p,v:q";
  plan = plan_copy(r);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->listed->size(), 2u);
  EXPECT_EQ((*plan->listed)[1][0].topic + (*plan->listed)[1][0].count, "t31");

  // The service's cloud credentials fill empty parts only for its own clusters.
  struct Cred {
    const char* entry;
    const char* address;
    const char* user;
    const char* password;
  };
  const Cred creds[] = {{":", "boot:9092", "clouduser", "cloudsecret"},
                        {"me:", "boot:9092", "me", "cloudsecret"},
                        {":", "elsewhere:9092", "", ""},
                        {"me:", "elsewhere:9092", "me", ""},
                        {"a:b", "elsewhere:9092", "a", "b"}};
  for (const auto& c : creds) {
    auto got = credentials_for(c.entry, c.address);
    ASSERT_TRUE(got) << c.entry;
    EXPECT_EQ(got->user, c.user) << c.entry << " " << c.address;
    EXPECT_EQ(got->password, c.password) << c.entry << " " << c.address;
  }
  EXPECT_FALSE(credentials_for("nocolon", "boot:9092"));
}

TEST(StreamWriterLog, ResumeFromTheNewestCallsRecords) {
  auto rec = [](std::int64_t from, const std::string& ranges) {
    return R"({"FromOffset":)" + std::to_string(from) + R"(,"SourceLastoffsets":")" + ranges +
           R"("})";
  };
  // Written out of order: 41, then 38.
  const std::vector<std::string> call = {rec(38, "0_41:1_-1"), rec(41, "0_41:1_-1")};
  EXPECT_EQ(resume_offset(call, 0), 41);
  EXPECT_EQ(resume_offset(call, 1), -1);
  EXPECT_EQ(resume_offset(call, 2), -1);  // no entry for the partition
  // A call that stopped early: its last copied message, not its range end.
  const std::vector<std::string> early = {rec(12, "0_99"), rec(11, "0_99"), rec(50, "0_40")};
  EXPECT_EQ(resume_offset(early, 0), 12);
  // Capped at the range end.
  EXPECT_EQ(resume_offset({rec(120, "0_99")}, 0), 99);
  EXPECT_EQ(resume_offset({}, 0), -1);
  EXPECT_EQ(resume_offset({"not json", "{}"}, 0), -1);
  // Undecided while older records of the same call may follow.
  EXPECT_EQ(resume_offset({rec(12, "0_99")}, 0, false), std::nullopt);
  EXPECT_EQ(resume_offset({rec(99, "0_99")}, 0, false), 99);

  // The scan asks for no record older than the answer needs.
  struct Case {
    const char* what;
    std::vector<std::string> newest_first;
    std::size_t taken;  // records taken before the scan said it was certain
    std::int64_t answer;
  };
  const Case cases[] = {
      {"an older call ends it",
       {rec(3, "0_9"), rec(7, "0_9"), rec(50, "0_40"), rec(1, "0_1")},
       3,
       7},
      {"the range end ends it", {rec(8, "0_9"), rec(9, "0_9"), rec(2, "0_9")}, 2, 9},
      {"no range at all", {rec(8, ""), rec(9, "0_9")}, 1, -1},
      {"a range of -1", {rec(8, "0_-1"), rec(9, "0_9")}, 1, -1},
      {"records that are no log records are passed",
       {"{oops", "[]", R"({"FromOffset":4})", rec(4, "0_9"), rec(5, "0_8")},
       5,
       4},
      {"all taken", {rec(1, "0_9"), rec(0, "0_9")}, 2, 1},
  };
  for (const auto& c : cases) {
    ResumeScan scan(0);
    std::size_t taken = 0;
    for (const auto& r : c.newest_first) {
      taken++;
      if (!scan.take(r)) break;
    }
    EXPECT_EQ(taken, c.taken) << c.what;
    EXPECT_EQ(scan.answer(), c.answer) << c.what;
    // Once certain, it stays so.
    if (taken < c.newest_first.size()) {
      EXPECT_FALSE(scan.take(rec(100, "0_200"))) << c.what;
      EXPECT_EQ(scan.answer(), c.answer) << c.what;
    }
  }
}

TEST(StreamWriterLog, RecordKeysInOrder) {
  LogRecordFields f;
  f.brokerfrom = "s:1";
  f.brokerto = "t:2";
  f.topic = "orders \"eu\"";
  f.frompartition = 1;
  f.topartition = 1;
  f.fromoffset = 7;
  f.tooffset = 3;
  f.source_replication = 1;
  f.source_partitions = 3;
  f.dest_replication = 2;
  f.dest_partitions = 3;
  f.filter = "orders,sales:0:1";
  f.unixtime = 1700000000000000000;
  f.timestamp = "2023-11-14 22:13:20.0000";
  f.kafkakey = "ZEK-abc";
  f.servicenamefrom = "from\\svc";
  f.servicenameto = "to";
  f.sourcelastoffsets = "0_9:1_9:2_9";
  f.totalrecords = 10;
  f.source_sha1 = f.dest_sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
  f.consumptioncount = 8;
  f.status = Delivery::produced;
  EXPECT_TRUE(test::matches_golden("admin", "migration_log_record.json", log_record(f) + "\n"));
  // The status is the record's last key whatever it says; a message not
  // acknowledged in time is told apart from one not written.
  const std::pair<Delivery, const char*> statuses[] = {
      {Delivery::produced, "GOOD-PRODUCED"},
      {Delivery::not_produced, "ERROR-NOTPRODUCED"},
      {Delivery::not_acknowledged, "ERROR-NOTACKNOWLEDGED"},
  };
  for (const auto& [status, text] : statuses) {
    f.status = status;
    EXPECT_THAT(log_record(f),
                ::testing::EndsWith(",\"ProducerStatus\":\"" + std::string(text) + "\"}"));
  }
  f.status = Delivery::produced;
  EXPECT_EQ(log_topic("orders", 2, "10.0.0.1:9092", "h2:9093"), "orders_LOG_2_10.0.0.1_h2");
  EXPECT_EQ(exception_topic("orders", 2, "10.0.0.1:9092", "h2:9093"),
            "orders_2_EXCEPTION_10.0.0.1_h2");
}

TEST(StreamWriterClaims, ATopicGoesToATargetThroughOneHolderAtATime) {
  const std::string target = test::unique_prefix("claims"), other = target + "-other";
  auto first = std::make_unique<CopyClaims>();
  ASSERT_TRUE(first->claim(target, "orders"));
  struct Case {
    const char* what;
    bool same_target;
    const char* topic;
    bool by_first;  // asked by the holder of (target, "orders")
    bool taken;
  };
  const Case cases[] = {
      {"another holder, same target and topic", true, "orders", false, false},
      {"the holder again (a second source of its call)", true, "orders", true, true},
      {"another topic", true, "sales", false, true},
      {"another target", false, "orders", false, true},
  };
  for (const auto& c : cases) {
    CopyClaims second;
    CopyClaims& asking = c.by_first ? *first : second;
    EXPECT_EQ(asking.claim(c.same_target ? target : other, c.topic), c.taken) << c.what;
  }
  // Given back when its holder goes, also on the way out of an exception.
  first.reset();
  try {
    CopyClaims during;
    ASSERT_TRUE(during.claim(target, "orders"));
    throw std::runtime_error("copy failed");
  } catch (const std::runtime_error&) {
  }
  CopyClaims after;
  EXPECT_TRUE(after.claim(target, "orders"));
}

TEST(StreamWriterClaims, HoldersReleasedTogetherTakeATopicOnce) {
  const std::string t = test::unique_prefix("claimrace");
  constexpr int kHolders = 16;
  for (int round = 0; round < 20; round++) {
    std::latch start(kHolders);
    std::atomic<int> taken{0};
    std::vector<std::unique_ptr<CopyClaims>> holders;
    for (int i = 0; i < kHolders; i++) holders.push_back(std::make_unique<CopyClaims>());
    std::vector<std::thread> threads;
    for (int i = 0; i < kHolders; i++)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (holders[i]->claim(t, std::to_string(round))) taken++;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load(), 1) << "round " << round;
  }
}

TEST(StreamWriterClaims, TargetsAreNamedByClusterIdElseByAddress) {
  struct Case {
    const char* cluster_id;
    const char* address;
    const char* identity;
  };
  const Case cases[] = {
      {"Abc123", "host-a:9092", "cluster Abc123"},
      {"Abc123", "HOST-B:9093", "cluster Abc123"},  // another broker of the same cluster
      {"", "Broker.Example:9092", "address broker.example:9092"},
      {"", "broker.example:9092", "address broker.example:9092"},
      {"", "[::1]:9092", "address [::1]:9092"},
      {"", "noport", "address noport"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_identity(c.cluster_id, c.address), c.identity) << c.address;
}

// How long a set-up request may wait: one attempt, no longer than is left
// of its limit, and not made at all once less than the shortest ask is
// left: a quarter of the bound, a second at most. An attempt cut short by
// the watch's limit to below a second once met a floor of a second above it
// (an undefined clamp), a request made with a millisecond left marked a
// live node as silent, and a shortest ask of a second at every bound left
// no request to make at a bound of one second (less than a second is always
// left after the target's last answer), so no copy was ever made there.
TEST(StreamWriterSetup, ARequestWaitsOneAttemptWithinItsLimitOrIsNotMade) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    Clock::duration bound, attempt, left;
    std::optional<milliseconds> wait;  // nullopt: not made
  };
  const Case cases[] = {
      // A bound of one second: one attempt is a second.
      {"1 s: just answered", seconds(1), seconds(1), seconds(1), milliseconds(1000)},
      {"1 s: a moment after the last answer", seconds(1), seconds(1), microseconds(999'400),
       milliseconds(999)},
      {"1 s: a quarter left", seconds(1), seconds(1), milliseconds(250), milliseconds(250)},
      {"1 s: just under a quarter left", seconds(1), seconds(1),
       milliseconds(250) - microseconds(1), std::nullopt},
      {"1 s: a millisecond left", seconds(1), seconds(1), milliseconds(1), std::nullopt},
      // Two seconds: one attempt is a second, half the bound.
      {"2 s: more left than an attempt", seconds(2), seconds(1), milliseconds(1900),
       milliseconds(1000)},
      {"2 s: less left than an attempt", seconds(2), seconds(1), milliseconds(700),
       milliseconds(700)},
      {"2 s: a quarter left", seconds(2), seconds(1), milliseconds(500), milliseconds(500)},
      {"2 s: just under a quarter left", seconds(2), seconds(1),
       milliseconds(500) - microseconds(1), std::nullopt},
      // From four seconds on, the shortest ask is a second.
      {"4 s: a second left", seconds(4), seconds(1), kShortestAsk, kShortestAsk},
      {"4 s: just under a second left", seconds(4), seconds(1), kShortestAsk - microseconds(1),
       std::nullopt},
      {"60 s: plenty left, one attempt", seconds(60), seconds(5), seconds(20), milliseconds(5000)},
      {"60 s: less left than an attempt", seconds(60), seconds(5), milliseconds(3500),
       milliseconds(3500)},
      {"60 s: a second left", seconds(60), seconds(5), kShortestAsk, kShortestAsk},
      {"60 s: a fraction of a millisecond over a second", seconds(60), seconds(5),
       kShortestAsk + microseconds(999), kShortestAsk},
      {"60 s: just under a second left", seconds(60), seconds(5), kShortestAsk - microseconds(1),
       std::nullopt},
      {"60 s: a quarter of a short bound left", seconds(60), seconds(5), milliseconds(250),
       std::nullopt},
      {"60 s: an attempt under a second, plenty left", seconds(60), milliseconds(800), seconds(20),
       std::nullopt},
      // A source's watch: no bound, no limit.
      {"no bound, no limit", Clock::duration::max(), seconds(10), Clock::duration::max(),
       milliseconds(10000)},
      {"no bound, under a second left", Clock::duration::max(), seconds(10), milliseconds(900),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_wait(c.bound, c.attempt, c.left), c.wait) << c.what;
  // Whatever the bound, nothing is asked once its limit has come or passed.
  for (const Clock::duration bound : {seconds(1), seconds(2), seconds(60)})
    for (const Clock::duration left : {Clock::duration::zero(), Clock::duration(milliseconds(-40))})
      EXPECT_EQ(ask_wait(bound, seconds(1), left), std::nullopt)
          << std::chrono::duration_cast<milliseconds>(bound).count() << " ms bound, "
          << std::chrono::duration_cast<milliseconds>(left).count() << " ms left";
}

// A partition the cluster shows without a leader is named by the node that
// led it last (lines about it would otherwise name only the node the call
// named), and it is left out of the copy only once the set-up's wait for
// leaders ended without one; a leader shown since brings it back.
TEST(StreamWriterSetup, APartitionWithoutALeaderIsNamedByItsLastLeader) {
  SetupWatch watch;
  watch.start(std::chrono::seconds(20));
  watch.know_node(2, "10.0.0.2", 9092);
  watch.know_node(3, "10.0.0.3", 9092);
  watch.know_leaders("t", {3, -1, -1}, {-1, 2, 4});
  EXPECT_EQ(watch.leader_of("t", 0), "node 3 at 10.0.0.3:9092");
  EXPECT_EQ(watch.leader_of("t", 1), "node 2 at 10.0.0.2:9092");
  EXPECT_EQ(watch.leader_of("t", 2), "node 4");  // fenced: no address came with it
  EXPECT_EQ(watch.leader_id("t", 1), -1);
  EXPECT_EQ(watch.unled("t", 1), "");
  watch.not_led("t", 1);
  EXPECT_EQ(watch.unled("t", 1),
            "partition 1 of topic=t had no leader within 20 seconds (its leader when the copy "
            "was set up: node 2 at 10.0.0.2:9092)");
  EXPECT_EQ(watch.unled("t", 0), "");
  // Seen without one again, it keeps the node that led it; led again, it is copied.
  watch.know_leaders("t", {3, -1, -1});
  EXPECT_EQ(watch.leader_of("t", 1), "node 2 at 10.0.0.2:9092");
  watch.know_leaders("t", {3, 3, -1});
  EXPECT_EQ(watch.unled("t", 1), "");
  EXPECT_EQ(watch.leader_of("t", 1), "node 3 at 10.0.0.3:9092");
}

// The bound within which a call whose target stops taking messages answers
// is given in the documents as the code has it, with its margin under load.
TEST(StreamWriterDocs, TheBoundOfACutCopyIsTheCodes) {
  auto flat = [](const std::string& file) {
    std::string text = test::slurp(std::filesystem::path(TARVO_SOURCE_DIR) / "docs" / file), out;
    for (char c : text) {
      if (c == '\n') c = ' ';
      if (c == ' ' && !out.empty() && out.back() == ' ') continue;
      out += c;
    }
    return out;
  };
  const std::string bound = std::to_string(kCutCopySendBounds) + " × `STREAMWRITERSENDSECONDS` + " +
                            std::to_string(kCutCopySlackSeconds) + " seconds";
  const std::string margin = std::to_string(kCutCopyLoadMarginSeconds) + " seconds more";
  for (const char* file : {"behaviour.md", "endpoints.md"}) {
    EXPECT_THAT(flat(file), HasSubstr("within " + bound)) << file;
    EXPECT_THAT(flat(file), HasSubstr("heavily loaded machine allow up to " + margin)) << file;
  }
  EXPECT_THAT(flat("settings.md"), HasSubstr("within " + std::to_string(kCutCopySendBounds) +
                                             " × this + " + std::to_string(kCutCopySlackSeconds) +
                                             " seconds (up to " + margin + " under heavy load)"));
}

// ---- copies from S to T --------------------------------------------------------------------

struct Msg {
  std::string key, value;
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t timestamp = 0;
  std::int64_t offset = -1;
  std::int32_t partition = -1;
};

// A client of the cluster; a producer given `failed` counts there the
// messages whose delivery failed. An ordered producer keeps the order of its
// messages when it sends a request again (a retry under load would
// otherwise land behind requests sent after it).
rd_kafka_t* client(rd_kafka_type_t type, const test::KafkaListener& where, int* failed = nullptr,
                   bool ordered = false) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (ordered) {
    rd_kafka_conf_set(conf, "enable.idempotence", "true", err, sizeof err);
    rd_kafka_conf_set(conf, "max.in.flight.requests.per.connection", "5", err, sizeof err);
  }
  if (failed != nullptr) {
    rd_kafka_conf_set_opaque(conf, failed);
    rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) ++*static_cast<int*>(opaque);
    });
  }
  rd_kafka_conf_set(conf, "bootstrap.servers", where.bootstrap.c_str(), err, sizeof err);
  for (const auto& [k, v] : where.properties)
    rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  if (type == RD_KAFKA_CONSUMER) {
    rd_kafka_conf_set(conf, "group.id", "streamwriter-test", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, sizeof err);
  if (rk == nullptr) throw std::runtime_error(err);
  return rk;
}

// Writes the messages one at a time (which keeps their order); a message
// that is not delivered fails the test. The client rides out a leader change.
void produce(const test::KafkaListener& where, const std::string& topic, int partition,
             const std::vector<Msg>& msgs) {
  int failed = 0;
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where, &failed);
  for (const auto& m : msgs) {
    rd_kafka_headers_t* h = rd_kafka_headers_new(m.headers.size());
    for (const auto& [k, v] : m.headers) rd_kafka_header_add(h, k.c_str(), -1, v.data(), v.size());
    rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                      RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
                      RD_KAFKA_V_KEY(m.key.data(), m.key.size()), RD_KAFKA_V_HEADERS(h),
                      RD_KAFKA_V_TIMESTAMP(m.timestamp), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                      RD_KAFKA_V_END);
    rd_kafka_flush(rk, 120000);
    if (rd_kafka_outq_len(rk) > 0) ADD_FAILURE() << "not delivered within 120 s: " << m.value;
  }
  EXPECT_EQ(failed, 0) << "messages to " << topic << " not delivered";
  rd_kafka_destroy(rk);
}

using test::TransactionalProducer;

// Every message of one partition, from the oldest.
std::vector<Msg> read_partition(const test::KafkaListener& where, const std::string& topic,
                                int partition,
                                std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
  rd_kafka_t* rk = client(RD_KAFKA_CONSUMER, where);
  std::int64_t lo = 0, hi = 0;
  std::vector<Msg> out;
  // A partition whose leadership moves does not answer for a moment; one
  // the cluster does not have holds nothing.
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int i = 0; i < 40; i++) {
    err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &lo, &hi, 10000);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART ||
        err == RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION || err == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const bool known = err == RD_KAFKA_RESP_ERR_NO_ERROR;
  if (!known && err != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART &&
      err != RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION && err != RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC)
    ADD_FAILURE() << "no offsets for " << topic << " partition " << partition << ": "
                  << rd_kafka_err2str(err);
  if (known && hi > lo) {
    rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(l, topic.c_str(), partition)->offset = lo;
    rd_kafka_assign(rk, l);
    rd_kafka_topic_partition_list_destroy(l);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (out.empty() || out.back().offset < hi - 1)) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
      if (!m) continue;
      if (m->err == 0) {
        Msg x;
        if (m->key) x.key.assign(static_cast<const char*>(m->key), m->key_len);
        if (m->payload) x.value.assign(static_cast<const char*>(m->payload), m->len);
        rd_kafka_timestamp_type_t tt;
        x.timestamp = rd_kafka_message_timestamp(m, &tt);
        x.offset = m->offset;
        x.partition = m->partition;
        rd_kafka_headers_t* h = nullptr;
        if (rd_kafka_message_headers(m, &h) == 0) {
          const char* name;
          const void* v;
          std::size_t sz;
          for (std::size_t i = 0; rd_kafka_header_get_all(h, i, &name, &v, &sz) == 0; i++)
            x.headers.emplace_back(name, std::string(static_cast<const char*>(v), sz));
        }
        out.push_back(std::move(x));
      }
      rd_kafka_message_destroy(m);
    }
  }
  (void)quiet;
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return out;
}

// With `on_node` (not -1), every partition has its one replica on that node.
void create_on(const test::KafkaListener& where, const std::string& topic, int partitions,
               int replication, const char* config_key = nullptr,
               const char* config_value = nullptr, std::int32_t on_node = -1) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  char err[512];
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions,
                                                  on_node >= 0 ? -1 : replication, err, sizeof err);
  for (int p = 0; p < partitions && on_node >= 0; p++)
    rd_kafka_NewTopic_set_replica_assignment(nt, p, &on_node, 1, err, sizeof err);
  if (config_key) rd_kafka_NewTopic_set_config(nt, config_key, config_value);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  // A broker that restarts is not counted for the replicas for a moment:
  // asked again until it is back.
  const auto created_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool again = true; again;) {
    again = false;
    rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
    if (ev == nullptr) {
      ADD_FAILURE() << "no answer to the creation of " << topic;
      break;
    }
    std::size_t n = 0;
    const rd_kafka_topic_result_t** rs =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    const rd_kafka_resp_err_t e =
        n == 1 ? rd_kafka_topic_result_error(rs[0]) : RD_KAFKA_RESP_ERR_NO_ERROR;
    if (e == RD_KAFKA_RESP_ERR_INVALID_REPLICATION_FACTOR &&
        std::chrono::steady_clock::now() < created_by) {
      again = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else if (e != RD_KAFKA_RESP_ERR_NO_ERROR && e != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
      ADD_FAILURE() << topic << ": " << rd_kafka_topic_result_error_string(rs[0]);
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_NewTopic_destroy(nt);
  rd_kafka_queue_destroy(q);
  // Writable once every partition answers for its offsets (it has a leader).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int p = 0; p < partitions; p++) {
    std::int64_t lo, hi;
    while (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 2000) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << topic << " partition " << p << " has no leader after 60 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  rd_kafka_destroy(rk);
}

// Whether the cluster lists `brokers` brokers and every partition it holds
// has a leader: a cluster just started on old state moves its partitions'
// leadership for a while. With in_sync, also every replica of every
// partition is in sync again (brokers back from a crash have caught up).
bool serves_whole(const test::KafkaListener& where, int brokers, bool in_sync = false) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  const rd_kafka_metadata_t* md = nullptr;
  bool whole = false;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    whole = md->broker_cnt == brokers;
    for (int i = 0; whole && i < md->topic_cnt; i++) {
      const auto& t = md->topics[i];
      whole = t.err == RD_KAFKA_RESP_ERR_NO_ERROR &&
              std::all_of(t.partitions, t.partitions + t.partition_cnt,
                          [&](const rd_kafka_metadata_partition_t& p) {
                            return p.leader >= 0 && (!in_sync || p.isr_cnt == p.replica_cnt);
                          });
    }
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return whole;
}

void delete_on(const test::KafkaListener& where, const std::string& topic) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  rd_kafka_DeleteTopic_t* dt = rd_kafka_DeleteTopic_new(topic.c_str());
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DeleteTopics(rk, &dt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_DeleteTopic_destroy(dt);
  rd_kafka_queue_destroy(q);
  // Gone from the metadata.
  for (int i = 0; i < 100; i++) {
    std::int64_t lo, hi;
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &lo, &hi, 1000) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  rd_kafka_destroy(rk);
}

// Deletes topics in one request (a test that makes hundreds gives the
// shared cluster's memory back).
void delete_many(const test::KafkaListener& where, const std::vector<std::string>& topics) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  std::vector<rd_kafka_DeleteTopic_t*> dts;
  for (const auto& t : topics) dts.push_back(rd_kafka_DeleteTopic_new(t.c_str()));
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DeleteTopics(rk, dts.data(), dts.size(), nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000);
  EXPECT_NE(ev, nullptr) << "no answer to the deletion of " << topics.size() << " topics";
  if (ev) rd_kafka_event_destroy(ev);
  for (auto* dt : dts) rd_kafka_DeleteTopic_destroy(dt);
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
}

int partitions_on(const test::KafkaListener& where, const std::string& topic) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  int n = 0;
  if (rd_kafka_metadata(rk, 0, t, &md, 10000) == 0) {
    if (md->topic_cnt == 1 && md->topics[0].err == 0) n = md->topics[0].partition_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(t);
  rd_kafka_destroy(rk);
  return n;
}

int replication_on(const test::KafkaListener& where, const std::string& topic) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  int r = 0;
  if (rd_kafka_metadata(rk, 0, t, &md, 10000) == 0) {
    if (md->topic_cnt == 1 && md->topics[0].partition_cnt > 0)
      r = md->topics[0].partitions[0].replica_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(t);
  rd_kafka_destroy(rk);
  return r;
}

// Many messages at once to one partition, value i at the partition's i-th
// offset from where it was: values "<tag>-<i>-" padded with "." to `bytes`
// (with `big_every`, every such value from the first is `big_bytes` long).
// A message not delivered fails the test.
std::vector<std::string> produce_many(const test::KafkaListener& where, const std::string& topic,
                                      const std::string& tag, int n, std::size_t bytes,
                                      int partition = 0, int big_every = 0,
                                      std::size_t big_bytes = 0) {
  int failed = 0;
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where, &failed, true);
  std::vector<std::string> values;
  for (int i = 0; i < n; i++) {
    std::string v = tag + "-" + std::to_string(i) + "-";
    v.resize(std::max(big_every > 0 && i % big_every == 0 ? big_bytes : bytes, v.size()), '.');
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                             RD_KAFKA_V_VALUE(v.data(), v.size()),
                             RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
      rd_kafka_poll(rk, 50);
    values.push_back(std::move(v));
  }
  rd_kafka_flush(rk, 60000);
  EXPECT_EQ(rd_kafka_outq_len(rk), 0) << "not delivered within 60 s to " << topic;
  EXPECT_EQ(failed, 0) << "messages to " << topic << " not delivered";
  rd_kafka_destroy(rk);
  return values;
}

// How many of `values` are not among the messages of the target's partition.
std::size_t missing_on(const test::KafkaListener& target, const std::string& topic, int partition,
                       const std::vector<std::string>& values) {
  std::set<std::string> on_target;
  for (const auto& m : read_partition(target, topic, partition)) on_target.insert(m.value);
  std::size_t missing = 0;
  for (const auto& v : values) missing += on_target.contains(v) ? 0 : 1;
  return missing;
}

// n values of `bytes` bytes in each of `partitions` partitions, through one
// client: values[p] in order.
std::vector<std::vector<std::string>> produce_spread(const test::KafkaListener& where,
                                                     const std::string& topic, int partitions,
                                                     int n, std::size_t bytes) {
  int failed = 0;
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where, &failed, true);
  std::vector<std::vector<std::string>> values(partitions);
  for (int p = 0; p < partitions; p++)
    for (int i = 0; i < n; i++) {
      std::string v = "p" + std::to_string(p) + "-" + std::to_string(i) + "-";
      v.resize(std::max(bytes, v.size()), '.');
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_VALUE(v.data(), v.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 50);
      values[p].push_back(std::move(v));
    }
  rd_kafka_flush(rk, 120000);
  EXPECT_EQ(rd_kafka_outq_len(rk), 0) << "not delivered within 120 s to " << topic;
  EXPECT_EQ(failed, 0) << "messages to " << topic << " not delivered";
  rd_kafka_destroy(rk);
  return values;
}

// Topics in batches of 1,000, one partition and one replica each, with one
// topic setting when `config_key` is given.
void create_many(const test::KafkaListener& where, const std::vector<std::string>& names,
                 const char* config_key = nullptr, const char* config_value = nullptr) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  char err[512];
  for (std::size_t from = 0; from < names.size(); from += 1000) {
    std::vector<rd_kafka_NewTopic_t*> batch;
    for (std::size_t i = from; i < std::min(names.size(), from + 1000); i++) {
      batch.push_back(rd_kafka_NewTopic_new(names[i].c_str(), 1, 1, err, sizeof err));
      if (config_key) rd_kafka_NewTopic_set_config(batch.back(), config_key, config_value);
    }
    rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
    rd_kafka_AdminOptions_set_operation_timeout(opts, 120000, err, sizeof err);
    rd_kafka_AdminOptions_set_request_timeout(opts, 120000, err, sizeof err);
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
    rd_kafka_CreateTopics(rk, batch.data(), batch.size(), opts, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 180000);
    ASSERT_NE(ev, nullptr);
    std::size_t n = 0;
    const rd_kafka_topic_result_t** rs =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    EXPECT_EQ(n, batch.size());
    for (std::size_t i = 0; i < n; i++)
      EXPECT_EQ(rd_kafka_topic_result_error(rs[i]), RD_KAFKA_RESP_ERR_NO_ERROR)
          << rd_kafka_topic_result_name(rs[i]);
    rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(q);
    rd_kafka_AdminOptions_destroy(opts);
    for (auto* t : batch) rd_kafka_NewTopic_destroy(t);
  }
  // The broker answers before it has loaded every partition: wait until each
  // has a leader, so the listing sees them all.
  const std::set<std::string> wanted(names.begin(), names.end());
  std::size_t ready = 0;
  for (int attempt = 0; attempt < 600 && ready < wanted.size(); attempt++) {
    const rd_kafka_metadata_t* md = nullptr;
    ready = 0;
    if (rd_kafka_metadata(rk, 1, nullptr, &md, 30000) == 0) {
      for (int i = 0; i < md->topic_cnt; i++)
        if (wanted.contains(md->topics[i].topic) && md->topics[i].partition_cnt == 1 &&
            md->topics[i].partitions[0].leader >= 0)
          ready++;
      rd_kafka_metadata_destroy(md);
    }
    if (ready < wanted.size()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(ready, wanted.size());
  rd_kafka_destroy(rk);
}

// Names of the cluster's topics that begin with a prefix.
std::vector<std::string> topics_on(const test::KafkaListener& where, const std::string& prefix) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  const rd_kafka_metadata_t* md = nullptr;
  std::vector<std::string> out;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 30000) == 0) {
    for (int i = 0; i < md->topic_cnt; i++)
      if (std::string_view(md->topics[i].topic).starts_with(prefix))
        out.push_back(md->topics[i].topic);
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return out;
}

std::int64_t newest_offset(rd_kafka_t* rk, const std::string& topic) {
  std::int64_t lo = 0, hi = -1;
  if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &lo, &hi, 1000) != 0) return -1;
  return hi;
}

// Waits, up to 120 s, until the LOG topic `log` on `where` holds `records`
// records or the call has answered; true when the call is still copying.
bool waited_mid_copy(const test::KafkaListener& where, const std::string& log, std::int64_t records,
                     const std::atomic<bool>& answered) {
  rd_kafka_t* watcher = client(RD_KAFKA_CONSUMER, where);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!answered && newest_offset(watcher, log) < records &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rd_kafka_destroy(watcher);
  return !answered;
}

// The broker addresses of a cluster's bootstrap list.
std::vector<std::string> brokers_of(const test::KafkaListener& where) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= where.bootstrap.size();) {
    const std::size_t comma = std::min(where.bootstrap.find(',', at), where.bootstrap.size());
    out.push_back(where.bootstrap.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

std::string cluster_id_of(const test::KafkaListener& where) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  std::string id;
  if (char* raw = rd_kafka_clusterid(rk, 10000)) {
    id = raw;
    rd_kafka_mem_free(rk, raw);
  }
  rd_kafka_destroy(rk);
  return id;
}

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

class StreamWriterCopy : public test::RegistryTest {
 protected:
  void SetUp() override {
    s_ = test::kafka_plain();
    t_ = test::kafka_t_plain();
    // Copies need the whole of T: after a restart on old state its brokers
    // register one by one and leadership moves until every partition is led.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool whole = serves_whole(t_, 3);
    while (!whole && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      whole = serves_whole(t_, 3);
    }
    ASSERT_TRUE(whole) << "cluster T does not serve three brokers and every partition";
    http::unbind_all_routes_for_testing();
    for (auto [file, token] : {std::pair{"admin.tok", kAdmin}, std::pair{"user.tok", kUser}}) {
      std::ofstream(file) << token;
      ::chmod(file, 0600);
    }
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", s_.bootstrap);
    admin::register_admin_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    core::reset_settings_for_testing();
  }
  std::string copy(httplib::Params extra, const char* token = kAdmin) {
    httplib::Params p = {{"tarvotoken", token},
                         {"brokerlistfrom", s_.bootstrap},
                         {"brokerlistto", t_.bootstrap.substr(0, t_.bootstrap.find(','))},
                         {"enabletlsfrom", "0"},
                         {"enabletlsto", "0"},
                         {"brokercloudusernamepassfrom", ":"},
                         {"brokercloudusernamepassto", ":"}};
    for (auto& [k, v] : extra) {
      p.erase(k);
      p.emplace(k, v);
    }
    auto r = http_.client(300).Post("/writestreamtobrokers", p);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }
  std::string t_first() const { return t_.bootstrap.substr(0, t_.bootstrap.find(',')); }
  std::string log_of(const std::string& topic, int p) const {
    return log_topic(topic, p, s_.bootstrap, t_first());
  }
  // Timestamps are recent and distinct: messages older than the brokers'
  // retention (7 days) are removed by their next retention check (30 s
  // after a start, then every 5 minutes), which made reads of copies taken
  // with a fixed old timestamp come back empty at random.
  static std::vector<Msg> numbered(const std::string& tag, int from, int to) {
    static const std::int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     3600000;
    std::vector<Msg> out;
    for (int i = from; i < to; i++)
      out.push_back({"k" + std::to_string(i),
                     tag + "-" + std::to_string(i),
                     {{"h", "v" + std::to_string(i)}, {"seq", std::to_string(i)}},
                     base + i});
    return out;
  }

  test::KafkaListener s_, t_;
  test::LoopbackServer http_;
};

TEST_F(StreamWriterCopy, FilteredTopicsArriveWholeAndInOrderAndResumeAfterWhatWasCopied) {
  const std::string p = test::unique_prefix("sw");
  const std::string orders = p + "orders", sales = p + "-sales", other = p + "stock";
  for (const auto& t : {orders, sales, other}) test::create_topic(t, 3);
  for (int part = 0; part < 3; part++) {
    produce(s_, orders, part, numbered("o" + std::to_string(part), 0, 10));
    produce(s_, sales, part, numbered("s" + std::to_string(part), 0, 10));
  }
  produce(s_, other, 0, numbered("x", 0, 2));
  const std::string filter = p + "orders," + p + "-sales:0:1";  // either term, begins with
  EXPECT_EQ(copy({{"filter", filter}, {"servicenamefrom", "from"}, {"servicenameto", "to"}}), "");

  for (const auto& t : {orders, sales}) {
    EXPECT_EQ(replication_on(t_, t), 2) << t;
    for (int part = 0; part < 3; part++) {
      const auto src = read_partition(s_, t, part);
      const auto dst = read_partition(t_, t, part);
      ASSERT_EQ(dst.size(), 10u) << t << "/" << part;
      for (std::size_t i = 0; i < dst.size(); i++) {
        EXPECT_EQ(dst[i].value, src[i].value);
        EXPECT_EQ(dst[i].key, src[i].key);
        EXPECT_EQ(dst[i].headers, src[i].headers);
        EXPECT_EQ(dst[i].timestamp, src[i].timestamp);
      }
      const auto log = read_partition(t_, log_of(t, part), 0);
      ASSERT_EQ(log.size(), 10u);
      for (std::size_t i = 0; i < log.size(); i++) {
        auto doc = Json::parse(log[i].value);
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys.size(), 25u);
        EXPECT_EQ(log[i].value.substr(0, 14), R"({"Brokerfrom":)");
        EXPECT_EQ(doc["ProducerStatus"], "GOOD-PRODUCED");
        EXPECT_EQ(doc["SourceSha1Checksum"], doc["DestinationSha1Checksum"]);
        EXPECT_EQ(doc["SourceLastoffsets"], "0_9:1_9:2_9");
        EXPECT_EQ(doc["FromOffset"], static_cast<int>(i));
        EXPECT_EQ(doc["ToPartition"], part);
        EXPECT_EQ(doc["DestReplicationFactor"], 2);
        EXPECT_EQ(doc["SourceReplicationFactor"], 1);
        EXPECT_EQ(doc["Servicenamefrom"], "from");
        EXPECT_EQ(log[i].key, doc["kafkakey"].get<std::string>());
      }
    }
  }
  EXPECT_TRUE(read_partition(t_, other, 0).empty());

  // New messages: only they are copied; then nothing more.
  produce(s_, orders, 1, numbered("o1", 10, 13));
  EXPECT_EQ(copy({{"filter", filter}}), "");
  auto dst = read_partition(t_, orders, 1);
  ASSERT_EQ(dst.size(), 13u);
  EXPECT_EQ(dst.back().value, "o1-12");
  EXPECT_EQ(read_partition(t_, orders, 0).size(), 10u);
  EXPECT_EQ(read_partition(t_, log_of(orders, 1), 0).size(), 13u);
  EXPECT_EQ(copy({{"filter", filter}}), "");
  EXPECT_EQ(read_partition(t_, orders, 1).size(), 13u);
  EXPECT_EQ(read_partition(t_, log_of(orders, 1), 0).size(), 13u);
  EXPECT_EQ(read_partition(t_, log_of(sales, 2), 0).size(), 10u);
}

TEST_F(StreamWriterCopy, AnOversizedMessageGetsAnExceptionRecordAndItsNeighboursArriveInOrder) {
  const std::string t = test::unique_prefix("swbig");
  test::create_topic(t, 1);
  create_on(t_, t, 1, 2, "max.message.bytes", "2000");
  auto msgs = numbered("m", 0, 9);
  msgs[4].value = std::string(5000, 'x');
  produce(s_, t, 0, msgs);
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  const auto dst = read_partition(t_, t, 0);
  ASSERT_EQ(dst.size(), 8u);
  std::vector<std::string> values;
  for (const auto& m : dst) values.push_back(m.value);
  EXPECT_EQ(values,
            (std::vector<std::string>{"m-0", "m-1", "m-2", "m-3", "m-5", "m-6", "m-7", "m-8"}));
  const auto exc = read_partition(t_, exception_topic(t, 0, s_.bootstrap, t_first()), 0);
  ASSERT_EQ(exc.size(), 1u);
  auto doc = Json::parse(exc[0].value);
  EXPECT_EQ(doc["FromOffset"], 4);
  EXPECT_EQ(doc["ToPartition"], -1);
  EXPECT_EQ(doc["ToOffset"], -1);
  EXPECT_EQ(doc["ProducerStatus"], "ERROR-NOTPRODUCED");
  const auto log = read_partition(t_, log_of(t, 0), 0);
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(Json::parse(log[4].value)["FromOffset"], 5);
}

// With TARVODEBUG 2 each written message gets its line once its LOG record
// is stored, and each refused one its ERROR line.
TEST_F(StreamWriterCopy, DebugLinesNameEachWrittenMessage) {
  const std::string t = test::unique_prefix("swdbg");
  test::create_topic(t, 1);
  create_on(t_, t, 1, 2, "max.message.bytes", "2000");
  auto msgs = numbered("g", 0, 3);
  msgs[1].value = std::string(5000, 'y');
  produce(s_, t, 0, msgs);
  core::set_tarvodebug("2");
  test::LogCapture log;
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  core::set_tarvodebug("");
  const std::string host = "_127.0.0.1_127.0.0.1";
  EXPECT_TRUE(log.contains("INFO [startmainstreamwrite Success Writing: g-0 to Topic: " + t +
                           " on Broker: " + t_first() + ".  Updated Log file: " + t + "_log_0" +
                           host + ", log offset=0]"))
      << log.text();
  EXPECT_TRUE(log.contains("INFO [startmainstreamwrite Success Writing: g-2 to Topic: " + t +
                           " on Broker: " + t_first() + ".  Updated Log file: " + t + "_log_0" +
                           host + ", log offset=1]"))
      << log.text();
  EXPECT_TRUE(log.contains("ERROR [startmainstreamwrite Writing to Topic: " + t +
                           " on Broker: " + t_first() + " in Partition=-1,Offset=-1]"))
      << log.text();
  EXPECT_FALSE(log.contains("Success Writing: yyy")) << log.text();
}

TEST_F(StreamWriterCopy, ResumePointsComeFromTheLogTopic) {
  const std::string t = test::unique_prefix("swres");
  test::create_topic(t, 2);
  produce(s_, t, 0, numbered("a", 0, 50));
  produce(s_, t, 1, numbered("b", 0, 5));
  // One earlier call's records, written out of order (41, then 38).
  create_on(t_, log_of(t, 0), 1, 3);
  auto rec = [&](int from) {
    LogRecordFields f;
    f.topic = t;
    f.fromoffset = from;
    f.sourcelastoffsets = "0_41:1_-1";
    f.status = Delivery::produced;
    return Msg{"ZEK-x", log_record(f), {}, 0};
  };
  produce(t_, log_of(t, 0), 0, {rec(41), rec(38)});
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  auto p0 = read_partition(t_, t, 0);
  ASSERT_EQ(p0.size(), 8u);
  EXPECT_EQ(p0.front().value, "a-42");
  EXPECT_EQ(read_partition(t_, t, 1).size(), 5u);

  // A resume point past the newest offset: a WARN line, nothing copied.
  const std::string u = test::unique_prefix("swpast");
  test::create_topic(u, 1);
  produce(s_, u, 0, numbered("c", 0, 3));
  create_on(t_, log_of(u, 0), 1, 3);
  LogRecordFields f;
  f.topic = u;
  f.fromoffset = 30;
  f.sourcelastoffsets = "0_30";
  produce(t_, log_of(u, 0), 0, {{"ZEK-y", log_record(f), {}, 0}});
  {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", u + ":0:0"}}), "");
    EXPECT_TRUE(log.contains(
        "WARN [startmainstreamwrite Oldest Offset EXCEEDS Newest Offset check topic=" + u))
        << log.text();
  }
  EXPECT_TRUE(read_partition(t_, u, 0).empty());

  // An earlier call that stopped after offset 4 of its range 0..9: the next
  // call starts after its last copied message, not after the range.
  const std::string v = test::unique_prefix("swearly");
  test::create_topic(v, 1);
  produce(s_, v, 0, numbered("e", 0, 10));
  create_on(t_, log_of(v, 0), 1, 3);
  LogRecordFields g;
  g.topic = v;
  g.sourcelastoffsets = "0_9";
  std::vector<Msg> earlier;
  for (int i = 0; i <= 4; i++) {
    g.fromoffset = i;
    earlier.push_back({"ZEK-e", log_record(g), {}, 0});
  }
  produce(t_, log_of(v, 0), 0, earlier);
  EXPECT_EQ(copy({{"filter", v + ":0:0"}}), "");
  auto copied = read_partition(t_, v, 0);
  ASSERT_EQ(copied.size(), 5u);
  EXPECT_EQ(copied.front().value, "e-5");

  // A deleted LOG topic: the partition is copied again from its oldest offset.
  delete_on(t_, log_of(v, 0));
  EXPECT_EQ(copy({{"filter", v + ":0:0"}}), "");
  copied = read_partition(t_, v, 0);
  ASSERT_EQ(copied.size(), 15u);
  EXPECT_EQ(copied[5].value, "e-0");
  EXPECT_EQ(read_partition(t_, log_of(v, 0), 0).size(), 10u);
}

// Transaction markers and aborted messages take offsets no reader is given:
// the copy still reaches the end of each range, and an open transaction is
// left to the next call.
TEST_F(StreamWriterCopy, TransactionalTopicsCopyWholeAndResumeAfterTheLastCopiedMessage) {
  const std::string t = test::unique_prefix("swtxn");
  test::create_topic(t, 1);
  using End = TransactionalProducer::End;
  TransactionalProducer tx(s_, t + "-tx");
  // Source offsets: a 0-2, marker 3, x 4-5 (aborted), marker 6, b 7-8,
  // marker 9, c 10-11 (open during the first copy).
  tx.send(t, {"a0", "a1", "a2"}, End::commit);
  tx.send(t, {"x0", "x1"}, End::abort);
  tx.send(t, {"b0", "b1"}, End::commit);
  tx.send(t, {"c0", "c1"}, End::open);
  auto values_on_t = [&] {
    std::vector<std::string> out;
    for (const auto& m : read_partition(t_, t, 0)) out.push_back(m.value);
    return out;
  };
  {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "") << log.text();
    EXPECT_FALSE(log.contains("No message within")) << log.text();
  }
  EXPECT_EQ(values_on_t(), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));

  // Marker 12 ends c; d 13, marker 14.
  tx.commit();
  tx.send(t, {"d0"}, End::commit);
  {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "") << log.text();
    EXPECT_FALSE(log.contains("No message within")) << log.text();
  }
  const std::vector<std::string> all = {"a0", "a1", "a2", "b0", "b1", "c0", "c1", "d0"};
  EXPECT_EQ(values_on_t(), all);
  std::vector<std::string> logged;
  for (const auto& r : read_partition(t_, log_of(t, 0), 0)) logged.insert(logged.begin(), r.value);
  ASSERT_EQ(logged.size(), all.size());
  EXPECT_EQ(resume_offset(logged, 0), 13);  // d0: the next call starts after it
  // Nothing new: nothing copied again.
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  EXPECT_EQ(values_on_t(), all);
}

// A call cut short far before its range end left many LOG records: the
// lookup steps back through all of them (more than one step's worth) to the
// highest message copied, and no further than the older call before it.
TEST_F(StreamWriterCopy, ResumeLookupStepsBackThroughALongCutShortCall) {
  const std::string t = test::unique_prefix("swlong");
  test::create_topic(t, 1);
  produce_many(s_, t, "e", 2000, 8);
  create_on(t_, log_of(t, 0), 1, 3);
  LogRecordFields f;
  f.topic = t;
  f.status = Delivery::produced;
  std::vector<Msg> records;
  f.sourcelastoffsets = "0_99";  // an older call
  f.fromoffset = 99;
  records.push_back({"ZEK-o", log_record(f), {}, 0});
  // The newest call, range 0..1999, stopped after 1299; its highest record
  // is its oldest, three steps back from the newest.
  f.sourcelastoffsets = "0_1999";
  f.fromoffset = 1299;
  records.push_back({"ZEK-h", log_record(f), {}, 0});
  for (int i = 0; i < 1299; i++) {
    f.fromoffset = i;
    records.push_back({"ZEK-n", log_record(f), {}, 0});
  }
  {
    rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, t_);
    for (const auto& m : records)
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(log_of(t, 0).c_str()), RD_KAFKA_V_PARTITION(0),
                        RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    rd_kafka_flush(rk, 60000);
    rd_kafka_destroy(rk);
  }
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  const auto copied = read_partition(t_, t, 0);
  ASSERT_EQ(copied.size(), 700u);
  EXPECT_EQ(copied.front().value, "e-1300-.");
}

// A pair whose clients cannot be opened is left out, and the reply says so
// even when the other pairs copied.
TEST_F(StreamWriterCopy, APairThatCannotBeOpenedIsNamedInTheReply) {
  const std::string t = test::unique_prefix("swpair");
  test::create_topic(t, 1);
  produce(s_, t, 0, numbered("q", 0, 3));
  const auto brokers_t = brokers_of(t_);
  ASSERT_EQ(brokers_t.size(), 3u) << t_.bootstrap;
  struct Case {
    const char* what;
    std::string from, to, reason;
  };
  // The second pair: nobody at the source, or a source that answers (a
  // cluster of the test's own: a broker of T would be one of the targets)
  // and nobody at the target.
  test::TempDir broker;
  const std::string other = test::local_kafka("up", broker.path() / "kafka");
  ASSERT_FALSE(other.empty());
  const Case cases[] = {
      {"source down", "127.0.0.1:1", brokers_t[1], "the source cannot be reached"},
      {"target down", other, "127.0.0.1:2", "the target cannot be reached"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", t + ":0:0"},
                    {"brokerlistfrom", s_.bootstrap + "," + c.from},
                    {"brokerlistto", t_first() + "," + c.to},
                    {"enabletlsfrom", "0:0"},
                    {"enabletlsto", "0:0"},
                    {"saslfrom", ":"},
                    {"saslto", ":"},
                    {"compressionfrom", ":"},
                    {"compressionto", ":"},
                    {"brokercloudusernamepassfrom", ":,:"},
                    {"brokercloudusernamepassto", ":,:"}}),
              R"({"ERROR":"Nothing was copied from )" + c.from + " to " + c.to + ": " + c.reason +
                  R"("})")
        << c.what << "\n"
        << log.text();
    EXPECT_TRUE(log.contains("ERROR [writestreamtobrokers Nothing was copied from " + c.from))
        << log.text();
  }
  // The pair that answered copied its messages once.
  EXPECT_EQ(read_partition(t_, t, 0).size(), 3u);
  test::local_kafka("crash", broker.path() / "kafka");
}

// A topic that another call is copying to the same target cluster, named
// through any of its brokers, is left to that call: the reply names it, the
// rest of the list is copied, and once the other call is done the topic is
// copied once.
TEST_F(StreamWriterCopy, ATopicAnotherCallIsCopyingIsNamedAndTheRestOfTheListIsCopied) {
  const std::string busy = test::unique_prefix("swbusy"), free = busy + "-free";
  test::create_topic(busy, 1);
  test::create_topic(free, 1);
  produce(s_, busy, 0, numbered("b", 0, 4));
  produce(s_, free, 0, numbered("f", 0, 3));
  const auto brokers_t = brokers_of(t_);
  ASSERT_EQ(brokers_t.size(), 3u) << t_.bootstrap;
  const std::string id = cluster_id_of(t_);
  ASSERT_FALSE(id.empty());
  const std::string filter = busy + ":0:0";  // begins with: both topics

  auto other_call = std::make_unique<CopyClaims>();
  ASSERT_TRUE(other_call->claim(target_identity(id, t_first()), busy));
  for (const auto& to : {brokers_t[0], brokers_t[1]}) {
    test::LogCapture log;
    const std::string text = "Topic=" + busy + " is being copied to " + to + " by another call";
    EXPECT_EQ(copy({{"filter", filter}, {"brokerlistto", to}}), R"({"ERROR":")" + text + R"("})")
        << to;
    EXPECT_TRUE(log.contains("ERROR [writestreamtobrokers " + text + "]")) << log.text();
  }
  // Nothing of it was made or copied; the rest of the list was, once.
  EXPECT_TRUE(topics_on(t_, busy + "_").empty());
  EXPECT_TRUE(read_partition(t_, busy, 0).empty());
  EXPECT_EQ(read_partition(t_, free, 0).size(), 3u);
  EXPECT_EQ(read_partition(t_, log_of(free, 0), 0).size(), 3u);

  other_call.reset();
  EXPECT_EQ(copy({{"filter", filter}}), "");
  std::vector<std::string> values;
  for (const auto& m : read_partition(t_, busy, 0)) values.push_back(m.value);
  EXPECT_EQ(values, (std::vector<std::string>{"b-0", "b-1", "b-2", "b-3"}));
  EXPECT_EQ(read_partition(t_, log_of(busy, 0), 0).size(), 4u);
  EXPECT_EQ(read_partition(t_, free, 0).size(), 3u);
}

// Calls at once for one topic and one target: one of them copies it, so each
// message and its LOG record are on the target once, and a call that met the
// other's copy names the topic in its reply.
TEST_F(StreamWriterCopy, CallsAtOnceCopyEachMessageAndItsLogRecordOnce) {
  // Enough that a copy is still going while the next call looks at the topic.
  constexpr int kMessages = 60000;
  const std::string target = target_identity(cluster_id_of(t_), t_first());
  struct Case {
    const char* what;
    int calls;
    bool staggered;  // the second call starts once the first one has taken the topic
  };
  const Case cases[] = {{"a second call while the first copies", 2, true},
                        {"three calls released together", 3, false}};
  for (const auto& c : cases) {
    const std::string t = test::unique_prefix("swonce");
    test::create_topic(t, 1);
    const auto values = produce_many(s_, t, "w", kMessages, 16);
    const httplib::Params list = {
        {"topiclist", t}, {"partitions", "1"}, {"replicationfactorfrom", "1"}};
    const std::string busy =
        R"({"ERROR":"Topic=)" + t + " is being copied to " + t_first() + R"( by another call"})";
    std::vector<std::string> replies(c.calls);
    // Whether the first call still held the topic when the second answered:
    // it then held it throughout the second call.
    bool first_held_throughout = false;
    std::latch start(c.staggered ? 1 : c.calls);
    std::vector<std::thread> calls;
    for (int i = 0; i < c.calls; i++) {
      if (c.staggered && i > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!CopyClaims::claimed(target, t) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      calls.emplace_back([&, i] {
        if (!c.staggered) start.arrive_and_wait();
        replies[i] = copy(list);
        if (c.staggered && i == 1) first_held_throughout = CopyClaims::claimed(target, t);
      });
    }
    for (auto& call : calls) call.join();

    // Each reply is a finished copy or the topic's name, and some call copied.
    for (const auto& r : replies) EXPECT_TRUE(r.empty() || r == busy) << c.what << ": " << r;
    EXPECT_GE(std::count(replies.begin(), replies.end(), ""), 1) << c.what;
    if (c.staggered && first_held_throughout) {
      EXPECT_EQ(replies[0], "") << c.what;
      EXPECT_EQ(replies[1], busy) << c.what;
    }
    std::cout << c.what << ": " << std::count(replies.begin(), replies.end(), busy)
              << " call(s) named the topic"
              << (first_held_throughout ? "; the first held it throughout the second" : "") << "\n";

    const auto copied = read_partition(t_, t, 0);
    ASSERT_EQ(copied.size(), values.size()) << c.what;
    for (std::size_t i = 0; i < copied.size(); i++)
      ASSERT_EQ(copied[i].value, values[i]) << c.what << " at " << i;
    const auto logged = read_partition(t_, log_of(t, 0), 0);
    ASSERT_EQ(logged.size(), values.size()) << c.what;
    std::vector<int> times_logged(kMessages, 0);
    for (const auto& r : logged) {
      const std::int64_t from = Json::parse(r.value)["FromOffset"];
      ASSERT_TRUE(from >= 0 && from < kMessages) << r.value;
      times_logged[from]++;
    }
    EXPECT_EQ(std::count(times_logged.begin(), times_logged.end(), 1), kMessages) << c.what;
  }
}

// The same through the started binary, as callers meet it: a second call
// made while the first copies (the topic is made on the target) and
// answered while the first has not answered yet found the topic taken the
// whole time, so it names the topic; whatever the timing, each message and
// its LOG record are on the target once.
TEST_F(StreamWriterCopy, TheStartedServiceCopiesATopicOnceWhenCalledAgainDuringACopy) {
  constexpr int kMessages = 60000;
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swbin");
  test::create_topic(t, 1);
  const auto values = produce_many(s_, t, "b", kMessages, 16);
  auto call = [&] {
    auto r = service.client(300).Post("/writestreamtobrokers",
                                      httplib::Params{{"tarvotoken", "ADMINTOKEN"},
                                                      {"brokerlistfrom", s_.bootstrap},
                                                      {"brokerlistto", t_first()},
                                                      {"enabletlsfrom", "0"},
                                                      {"enabletlsto", "0"},
                                                      {"brokercloudusernamepassfrom", ":"},
                                                      {"brokercloudusernamepassto", ":"},
                                                      {"topiclist", t},
                                                      {"partitions", "1"},
                                                      {"replicationfactorfrom", "1"}});
    return r ? std::to_string(r->status) + " " + r->body : std::string("<no reply>");
  };
  const std::string busy =
      R"(200 {"ERROR":"Topic=)" + t + " is being copied to " + t_first() + R"( by another call"})";
  std::atomic<bool> first_answered{false};
  std::string first;
  std::thread first_call([&] {
    first = call();
    first_answered = true;
  });
  // The first call holds the topic once it has made it on the target: it
  // takes the topic before it makes anything there.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!first_answered && std::chrono::steady_clock::now() < until && partitions_on(t_, t) < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string second = call();
  const bool overlapped = !first_answered;
  first_call.join();

  EXPECT_EQ(first, "200 ");
  EXPECT_TRUE(second == "200 " || second == busy) << second;
  if (overlapped) {
    EXPECT_EQ(second, busy);
  }
  std::cout << (overlapped ? "the second call came during the first's copy\n"
                           : "the first call had answered before the second\n");
  const auto copied = read_partition(t_, t, 0);
  ASSERT_EQ(copied.size(), values.size());
  for (std::size_t i = 0; i < copied.size(); i++) ASSERT_EQ(copied[i].value, values[i]) << i;
  const auto logged = read_partition(t_, log_of(t, 0), 0);
  ASSERT_EQ(logged.size(), values.size());
  std::set<std::int64_t> offsets;
  for (const auto& r : logged)
    offsets.insert(Json::parse(r.value)["FromOffset"].get<std::int64_t>());
  EXPECT_EQ(offsets.size(), values.size());
}

// The lines of a log that hold a text.
std::string lines_with(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out += line + "\n";
  return out;
}

// The reply of a copy cut short in partitions 0 to n - 1 of one topic.
std::string cut_reply(const std::string& topic, int partitions) {
  return R"({"ERROR":"Copying stopped before the end of )" + std::to_string(partitions) +
         " partition(s) (topic=" + topic +
         (partitions > 1 ? " partitions 0-" + std::to_string(partitions - 1) : " partition 0") +
         R"(); the next call resumes after the last logged message"})";
}

// The started binary's form of a copy call, answered as "<status> <body>".
std::string started_copy(const test::LoadService& service, httplib::Params form) {
  httplib::Params p = {{"tarvotoken", "ADMINTOKEN"},
                       {"enabletlsfrom", "0"},
                       {"enabletlsto", "0"},
                       {"brokercloudusernamepassfrom", ":"},
                       {"brokercloudusernamepassto", ":"}};
  for (auto& [k, v] : form) {
    p.erase(k);
    p.emplace(k, v);
  }
  auto r = service.client(600).Post("/writestreamtobrokers", p);
  return r ? std::to_string(r->status) + " " + r->body : std::string("<no reply>");
}

// One cluster is one source (or target) whatever host names a call gives
// it: named twice as a source, or as a source and a target, the call is
// refused with the check's own error, and nothing is made on either cluster.
TEST_F(StreamWriterCopy, TheStartedServiceKnowsAClusterByItsIdWhicheverHostNamesIt) {
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swalias");
  test::create_topic(t, 1);
  produce(s_, t, 0, numbered("a", 0, 5));
  const std::string port = s_.bootstrap.substr(s_.bootstrap.rfind(':') + 1);
  ASSERT_EQ(s_.bootstrap, "127.0.0.1:" + port) << "cluster S is expected on 127.0.0.1";
  const std::string alias = "localhost:" + port;
  const auto brokers_t = brokers_of(t_);
  ASSERT_GE(brokers_t.size(), 2u);
  struct Case {
    const char* what;
    httplib::Params form;
    std::string reply;
  };
  const Case cases[] = {
      {"one source under two host names",
       {{"brokerlistfrom", s_.bootstrap + "," + alias},
        {"brokerlistto", brokers_t[0] + "," + brokers_t[1]},
        {"enabletlsfrom", "0:0"},
        {"enabletlsto", "0:0"},
        {"saslfrom", ":"},
        {"saslto", ":"},
        {"compressionfrom", ":"},
        {"compressionto", ":"},
        {"brokercloudusernamepassfrom", ":,:"},
        {"brokercloudusernamepassto", ":,:"},
        {"topiclist", t + ":" + t},
        {"partitions", "1:1"},
        {"replicationfactorfrom", "1:1"}},
       R"(200 {"ERROR":"A broker is listed twice in the From list: )" + alias + R"("})"},
      {"the source as its own target under another host name",
       {{"brokerlistfrom", s_.bootstrap},
        {"brokerlistto", alias},
        {"topiclist", t},
        {"partitions", "1"},
        {"replicationfactorfrom", "1"}},
       R"(200 {"ERROR":"A broker in the From list exists in the To list.  This is not allowed: )" +
           s_.bootstrap + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_copy(service, c.form), c.reply) << c.what;
    const std::string line =
        "ERROR [writestreamtobrokers " +
        c.reply.substr(std::strlen(R"(200 {"ERROR":")"),
                       c.reply.size() - std::strlen(R"(200 {"ERROR":")") - std::strlen(R"("})")) +
        "]";
    EXPECT_NE(service.process->out().find(line), std::string::npos) << c.what << ": " << line;
  }
  // Nothing was made on T, nor on S beside the topic itself, and S's topic
  // holds its messages once.
  EXPECT_TRUE(topics_on(t_, t).empty());
  EXPECT_EQ(topics_on(s_, t), std::vector<std::string>{t});
  EXPECT_EQ(read_partition(s_, t, 0).size(), 5u);
  // Named once, the same cluster copies.
  EXPECT_EQ(started_copy(service, {{"brokerlistfrom", alias},
                                   {"brokerlistto", brokers_t[0]},
                                   {"topiclist", t},
                                   {"partitions", "1"},
                                   {"replicationfactorfrom", "1"}}),
            "200 ");
  EXPECT_EQ(read_partition(t_, t, 0).size(), 5u);
}

// A topic named twice for one source is copied once: each message and its
// LOG record stand once on the target.
TEST_F(StreamWriterCopy, TheStartedServiceCopiesATopicNamedTwiceOnce) {
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swtwice"), other = t + "-other";
  test::create_topic(t, 2);
  test::create_topic(other, 1);
  for (int part = 0; part < 2; part++)
    produce(s_, t, part, numbered("w" + std::to_string(part), 0, 4));
  produce(s_, other, 0, numbered("o", 0, 3));
  EXPECT_EQ(started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                   {"brokerlistto", t_first()},
                                   {"topiclist", t + "," + other + "," + t},
                                   {"partitions", "2,1,2"},
                                   {"replicationfactorfrom", "1,1,1"}}),
            "200 ");
  for (int part = 0; part < 2; part++) {
    std::vector<std::string> values;
    for (const auto& m : read_partition(t_, t, part)) values.push_back(m.value);
    std::vector<std::string> want;
    for (const auto& m : numbered("w" + std::to_string(part), 0, 4)) want.push_back(m.value);
    EXPECT_EQ(values, want) << "partition " << part;
    EXPECT_EQ(read_partition(t_, log_of(t, part), 0).size(), 4u) << "partition " << part;
  }
  EXPECT_EQ(read_partition(t_, other, 0).size(), 3u);
  EXPECT_EQ(read_partition(t_, log_of(other, 0), 0).size(), 3u);
}

// A target that stops taking messages during a copy and stays so: the call
// answers its error within the documented bound, in terms of
// STREAMWRITERSENDSECONDS, while the target is still down; with the target
// back, the next call leaves every message on it. The target is a cluster of
// the test's own: a broker killed (and started again on the same folder and
// port); two of three brokers killed, so that the one left has lost its
// quorum and its partitions' other replicas; a broker frozen, which keeps
// its connections and answers nothing (and then goes on); or every broker of
// three frozen, so that neither the records of the failed messages nor the
// closing of the call's producers are answered either. That case has a
// longer send bound: a wait after the stop that took a send bound of its own
// (each took one, one after another, while the freed room of timed-out
// records let the next ones queue) then shows beyond the bound's fixed part.
TEST_F(StreamWriterCopy, TheStartedServiceAnswersWithinItsBoundWhileTheTargetStaysDown) {
  auto with_bound = [](int seconds) {
    return std::make_unique<test::LoadService>(
        test::TarvoLimits{}, "STREAMWRITERSENDSECONDS=" + std::to_string(seconds) + "\n");
  };
  constexpr int kSendSeconds = 3, kFrozenSendSeconds = 8;
  std::map<int, std::unique_ptr<test::LoadService>> services;
  for (int seconds : {kSendSeconds, kFrozenSendSeconds}) {
    services[seconds] = with_bound(seconds);
    ASSERT_TRUE(services[seconds]->served) << services[seconds]->process->out();
  }
  // The next call goes through a service with the default bound: a cluster
  // whose brokers have just come back may take longer than a few seconds to
  // answer under load, and that call is about what the log lets it resume.
  test::LoadService resumer;
  ASSERT_TRUE(resumer.served) << resumer.process->out();
  test::TempDir clusters;
  struct Case {
    const char* what;
    int nodes, partitions;
    std::vector<int> stopped;  // the nodes stopped, numbered from 1
    bool frozen;  // stopped where they stand and let go again, or killed and started again
    int send_seconds = kSendSeconds;
  };
  const Case cases[] = {
      {"one broker killed", 1, 1, {1}, false},
      {"two of three brokers killed", 3, 3, {1, 2}, false},
      {"one broker frozen", 1, 1, {1}, true},
      // Every node frozen at once: the cluster keeps every connection and
      // answers nothing, not even the records of the failed messages or the
      // closing of the call's producers.
      {"every broker of three frozen", 3, 3, {1, 2, 3}, true, kFrozenSendSeconds},
  };
  // A case whose copy was whole before its target stopped (a starved test
  // sees the copy under way late, and a copy takes a few seconds) shows
  // nothing of a target that stops: it is made again, on a cluster of its
  // own.
  int n = 0;
  for (std::size_t k = 0, tries = 0; k < std::size(cases); k++) {
    const Case& c = cases[k];
    const auto folder = clusters.path() / ("case" + std::to_string(n++));
    // Whatever happens, no node stays frozen and the cluster ends with the case.
    struct Down {
      std::filesystem::path folder;
      ~Down() {
        test::local_kafka("thaw", folder);
        test::local_kafka("crash", folder);
      }
    } down{folder};
    auto node_arg = [&](int node) { return c.nodes > 1 ? std::to_string(node) : std::string(); };
    const test::LoadService& service = *services.at(c.send_seconds);
    // The documented bound with its margin under load (CI may run the whole
    // suite at once on few cores).
    const auto bound = std::chrono::seconds(kCutCopySendBounds * c.send_seconds +
                                            kCutCopySlackSeconds + kCutCopyLoadMarginSeconds);
    const test::KafkaListener target{
        test::local_kafka("up", folder, c.nodes > 1 ? std::to_string(c.nodes) : ""), {}};
    ASSERT_FALSE(target.bootstrap.empty()) << c.what;
    const std::string t = test::unique_prefix("swsilent");
    test::create_topic(t, c.partitions);
    // Enough that the copy is still going when the target stops.
    const int messages = 200000 / c.partitions;
    std::vector<std::vector<std::string>> values;
    for (int part = 0; part < c.partitions; part++)
      values.push_back(produce_many(s_, t, "s" + std::to_string(part), messages, 300, part));
    // Made beforehand with as many replicas as the target has brokers. On
    // three nodes an acknowledgement must come from two of them
    // (min.insync.replicas 2): with the brokers' default of 1, a leader left
    // alone in its in-sync set acknowledges on its own, and once it dies
    // uncleanly the cluster may hand the partition to a node without those
    // messages, so the offsets their LOG records name can later hold others.
    create_on(target, t, c.partitions, c.nodes, c.nodes > 1 ? "min.insync.replicas" : nullptr, "2");
    // A call names one broker of each cluster.
    const std::string to = target.bootstrap.substr(0, target.bootstrap.find(','));
    const httplib::Params form = {
        {"brokerlistfrom", s_.bootstrap}, {"brokerlistto", to}, {"filter", t + ":0:0"}};

    std::string reply;
    std::atomic<bool> answered{false};
    std::chrono::steady_clock::time_point answered_at;
    std::thread call([&] {
      reply = started_copy(service, form);
      answered_at = std::chrono::steady_clock::now();
      answered = true;
    });
    // The target stops once the copy is under way on it.
    {
      rd_kafka_t* watcher = client(RD_KAFKA_PRODUCER, target);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!answered && newest_offset(watcher, t) < 1000 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rd_kafka_destroy(watcher);
    }
    // Signalled here, at once: starting the script takes a while on a
    // starved machine, and the copy goes on meanwhile. The script is the
    // fallback, and waits until a killed node is gone.
    for (int node : c.stopped) {
      std::ifstream pid_file(folder / (c.nodes > 1 ? "kafka-" + std::to_string(node) + ".pid"
                                                   : std::string("kafka.pid")));
      pid_t pid = 0;
      if (!(pid_file >> pid) || pid <= 0 || ::kill(pid, c.frozen ? SIGSTOP : SIGKILL) != 0)
        test::local_kafka(c.frozen ? "freeze" : "crash", folder, node_arg(node));
    }
    const auto stopped = std::chrono::steady_clock::now();
    if (!c.frozen)
      for (int node : c.stopped) test::local_kafka("crash", folder, node_arg(node));
    call.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - stopped);
    std::cout << c.what << ": answered " << took.count() << " ms after the target stopped (bound "
              << std::chrono::milliseconds(bound).count() << " ms)\n";
    // Back again: once every partition is led and its replicas have caught
    // up, the target serves the reads and the next call.
    auto back = [&] {
      test::local_kafka(c.frozen ? "thaw" : "up", folder);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!serves_whole(target, c.nodes, true) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    if (reply == "200 " && tries < 3) {
      // Told whole: so it must be, or the answer was a failure called success.
      back();
      for (int part = 0; part < c.partitions; part++)
        ASSERT_EQ(missing_on(target, t, part, values[part]), 0u)
            << c.what << ", partition " << part << ": answered whole";
      std::cout << c.what << ": copied whole before the target stopped; made again\n";
      tries++;
      k--;
      continue;
    }
    tries = 0;
    EXPECT_FALSE(answered_at < stopped) << c.what << ": the copy ended first: " << reply;
    EXPECT_LE(took, bound) << c.what << ": " << reply;
    EXPECT_EQ(reply, "200 " + cut_reply(t, c.partitions)) << c.what;
    EXPECT_NE(service.process->out().find("ERROR [startmainstreamwrite Stopped copying topic=" + t),
              std::string::npos)
        << c.what;

    // Back again, the next call leaves every message there.
    back();
    // The line of each partition cut short names the last source message the
    // target acknowledged in order: it and every one before it are there.
    int named = 0;
    for (int part = 0; part < c.partitions; part++) {
      const std::string line = "Stopped copying topic=" + t + " on source broker:" + s_.bootstrap +
                               " partition " + std::to_string(part) + " to Broker: " + to +
                               " after offset ";
      const std::string out = service.process->out();
      const auto at = out.find(line);
      if (at == std::string::npos) continue;  // not started, or all acknowledged before the stop
      named++;
      const std::int64_t through = std::stoll(out.substr(at + line.size()));
      ASSERT_LT(through, std::ssize(values[part])) << c.what << ", partition " << part;
      // It also names where the next call resumes: at most that message,
      // and never past what the LOG holds (that would skip messages).
      const std::string stop_line = out.substr(at, out.find('\n', at) - at);
      const std::string after_it = "; the next call resumes after it)";
      const std::string after_offset = "; the next call resumes after offset ";
      std::int64_t resume = through;
      if (stop_line.find(after_it) == std::string::npos) {
        const auto r = stop_line.find(after_offset);
        ASSERT_NE(r, std::string::npos) << stop_line;
        resume = std::stoll(stop_line.substr(r + after_offset.size()));
      }
      EXPECT_LE(resume, through) << stop_line;
      std::int64_t logged = -1;
      for (const auto& r : read_partition(target, log_topic(t, part, s_.bootstrap, to), 0))
        logged = std::max<std::int64_t>(logged, Json::parse(r.value)["FromOffset"]);
      EXPECT_LE(resume, logged) << c.what << ", partition " << part << ": " << stop_line;
      std::set<std::string> on_target;
      for (const auto& m : read_partition(target, t, part)) on_target.insert(m.value);
      std::int64_t missing = 0;
      for (std::int64_t i = 0; i <= through; i++)
        missing += on_target.contains(values[part][i]) ? 0 : 1;
      EXPECT_EQ(missing, 0) << c.what << ", partition " << part << ": up to offset " << through;
    }
    EXPECT_GT(named, 0) << c.what << "\n" << lines_with(service.process->out(), "Stopped copying");
    EXPECT_EQ(started_copy(resumer, form), "200 ") << c.what << "\n"
                                                   << lines_with(resumer.process->out(), "ERROR [");
    std::size_t twice = 0;
    for (int part = 0; part < c.partitions; part++) {
      const auto& sent = values[part];
      const auto copied = read_partition(target, t, part);
      const auto logged = read_partition(target, log_topic(t, part, s_.bootstrap, to), 0);
      ASSERT_GE(copied.size(), sent.size()) << c.what << ", partition " << part;
      if (std::adjacent_find(copied.begin(), copied.end(), [](const Msg& a, const Msg& b) {
            return b.offset != a.offset + 1;
          }) != copied.end())
        std::cout << c.what << ", partition " << part << ": the read was not one run of offsets\n";
      std::set<std::string> on_target;
      for (const auto& m : copied) on_target.insert(m.value);
      std::size_t missing = 0;
      for (const auto& v : sent) missing += on_target.contains(v) ? 0 : 1;
      EXPECT_EQ(missing, 0u) << c.what << ", partition " << part;
      // Every source offset is logged once, and each record names a message
      // on the target with the source's value. (Found by offset: a read that
      // meets a leader moving on a cluster just back may be given a stretch
      // of messages again.)
      std::map<std::int64_t, const std::string*> at_offset;
      for (const auto& m : copied) at_offset[m.offset] = &m.value;
      std::vector<int> times_logged(sent.size(), 0);
      std::size_t misnamed = 0;
      for (const auto& r : logged) {
        const auto doc = Json::parse(r.value);
        const std::int64_t from = doc["FromOffset"], at = doc["ToOffset"];
        ASSERT_TRUE(from >= 0 && from < std::ssize(sent)) << r.value;
        times_logged[from]++;
        const auto named = at_offset.find(at);
        ASSERT_NE(named, at_offset.end()) << r.value;
        if (*named->second != sent[from] && misnamed++ == 0)
          ADD_FAILURE() << c.what << ", partition " << part << ": " << r.value << " names "
                        << named->second->substr(0, 20);
      }
      EXPECT_EQ(misnamed, 0u) << c.what << ", partition " << part;
      // A source offset may go unlogged: when the target stopped, the LOG
      // records on their way timed out too, and those the target took after
      // all leave gaps. What is promised is every source message on the
      // target (above) and every LOG record naming its value. On one node no
      // source offset is logged twice; on a cluster that lost two of its
      // three nodes, a stretch has now and then been logged twice (each
      // record still naming its value on the target), so there the repeats
      // are counted and shown, not refused.
      const auto unlogged = std::count(times_logged.begin(), times_logged.end(), 0);
      const auto repeated =
          std::count_if(times_logged.begin(), times_logged.end(), [](int n) { return n > 1; });
      if (unlogged > 0)
        std::cout << c.what << ", partition " << part << ": source offsets unlogged: " << unlogged
                  << "\n";
      if (c.nodes == 1)
        EXPECT_EQ(repeated, 0) << c.what << ", partition " << part;
      else if (repeated > 0)
        std::cout << c.what << ", partition " << part
                  << ": source offsets logged twice: " << repeated << "\n";
      twice += at_offset.size() - sent.size();
    }
    std::cout << c.what << ": messages on the target twice: " << twice << "\n";
  }
}

// The node that leads a partition (-1 when the cluster does not say).
int leader_of(const test::KafkaListener& where, const std::string& topic, int partition) {
  rd_kafka_t* rk = client(RD_KAFKA_PRODUCER, where);
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  int leader = -1;
  if (rd_kafka_metadata(rk, 0, t, &md, 10000) == 0) {
    if (md->topic_cnt == 1 && md->topics[0].partition_cnt > partition)
      leader = md->topics[0].partitions[partition].leader;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(t);
  rd_kafka_destroy(rk);
  return leader;
}

// Every node of a three-node target frozen while the call sets up, and kept
// frozen: the call answers within the documented bound of the freeze,
// naming every partition it did not copy, whichever set-up step the freeze
// meets. Two steps: the first call of a topic, frozen as it creates the
// target topic (then its LOG topics, leaders and message limits are not
// answered either); and a resume call of a topic of 16 partitions, frozen
// as it reads its resume points from the LOG topics (read one after another
// with a wait of their own each, they once took one bound per partition);
// both at a send bound of 8 seconds. And at the default bound, a first call
// of 64 partitions frozen as it has made its LOG topics and waits for their
// leaders (that wait once ended on a limit of its own, and the copy then
// counted a fresh bound: 151 seconds after the freeze against 130); there
// the freeze may also meet the first sends, so only the time and what the
// next call copies are checked.
// The freeze follows the service's log line of that step. Let go again, the
// target takes the next call, which leaves every source message on it.
TEST_F(StreamWriterCopy, TheStartedServiceAnswersWithinItsBoundWhenTheTargetFreezesWhileSettingUp) {
  constexpr int kSendSeconds = 8, kDefaultSendSeconds = 60;
  // INFO lines on: the freeze waits for the line of its step.
  std::map<int, std::unique_ptr<test::LoadService>> services;
  for (int seconds : {kSendSeconds, kDefaultSendSeconds}) {
    services[seconds] = std::make_unique<test::LoadService>(
        test::TarvoLimits{},
        "TARVODEBUG=1\nSTREAMWRITERSENDSECONDS=" + std::to_string(seconds) + "\n");
    ASSERT_TRUE(services[seconds]->served) << services[seconds]->process->out();
  }
  test::LoadService resumer;
  ASSERT_TRUE(resumer.served) << resumer.process->out();
  struct Case {
    const char* what;
    int partitions;
    bool resume;       // a first call copies the topic before the frozen one
    const char* step;  // the line after which every node freezes
    int send_seconds = kSendSeconds;
    bool of_migration_topics = false;  // the step's line names a LOG or EXCEPTION topic
  };
  const Case cases[] = {
      {"first call, frozen creating its topics", 3, false, "Createtopicbroker - Custom topic="},
      {"resume call, frozen reading its LOG topics", 16, true, "Consumebrokerlog: "},
      {"first call of 64 partitions, frozen waiting for its LOG topics' leaders", 64, false,
       "Createtopicbroker - Success Created Topic=", kDefaultSendSeconds, true},
  };
  test::TempDir clusters;
  int n = 0;
  // A case whose call got past its step before the freeze landed (on a busy
  // machine the step's line reaches the test late, and the copy of a few
  // hundred values takes a moment) shows nothing of a frozen set-up: it is
  // made again, on a cluster of its own.
  for (std::size_t k = 0, tries = 0; k < std::size(cases); k++) {
    const Case& c = cases[k];
    const test::LoadService& service = *services.at(c.send_seconds);
    const auto bound = std::chrono::seconds(kCutCopySendBounds * c.send_seconds +
                                            kCutCopySlackSeconds + kCutCopyLoadMarginSeconds);
    const auto folder = clusters.path() / ("case" + std::to_string(n++));
    const test::KafkaListener target{test::local_kafka("up", folder, "3"), {}};
    ASSERT_FALSE(target.bootstrap.empty()) << c.what;
    struct Thaw {
      std::filesystem::path folder;
      bool frozen = false;
      ~Thaw() {
        if (frozen) test::local_kafka("thaw", folder);
        test::local_kafka("crash", folder);
      }
    } thaw{folder};
    const std::string t = test::unique_prefix("swsetup");
    test::create_topic(t, c.partitions);
    std::vector<std::vector<std::string>> values(c.partitions);
    auto add = [&](const std::string& tag) {
      for (int part = 0; part < c.partitions; part++) {
        auto more = produce_many(s_, t, tag + std::to_string(part), 200, 100, part);
        values[part].insert(values[part].end(), more.begin(), more.end());
      }
    };
    add("a");
    const std::string to = target.bootstrap.substr(0, target.bootstrap.find(','));
    const httplib::Params form = {
        {"brokerlistfrom", s_.bootstrap}, {"brokerlistto", to}, {"filter", t + ":0:0"}};
    if (c.resume) {
      ASSERT_EQ(started_copy(resumer, form), "200 ") << c.what;
      add("b");
    }

    const std::size_t seen = service.process->out().size();
    std::string reply;
    std::atomic<bool> answered{false};
    std::chrono::steady_clock::time_point answered_at;
    std::thread call([&] {
      reply = started_copy(service, form);
      answered_at = std::chrono::steady_clock::now();
      answered = true;
    });
    const std::string step = c.step + (c.of_migration_topics ? t + "_" : std::string());
    const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!answered && service.process->out().find(step, seen) == std::string::npos &&
           std::chrono::steady_clock::now() < watch_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(answered) << c.what << ": answered before its step: " << reply;
    test::local_kafka("freeze", folder);
    thaw.frozen = true;
    const auto frozen = std::chrono::steady_clock::now();
    call.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered_at - frozen);
    std::cout << c.what << ": answered " << took.count() << " ms after the freeze (bound "
              << std::chrono::milliseconds(bound).count() << " ms)\n";
    if (reply == "200 " && tries < 3) {
      // Told whole: so it must be, or the answer was a failure called success.
      test::local_kafka("thaw", folder);
      thaw.frozen = false;
      for (int part = 0; part < c.partitions; part++)
        ASSERT_EQ(missing_on(target, t, part, values[part]), 0u)
            << c.what << ", partition " << part << ": answered whole";
      std::cout << c.what << ": copied whole before the freeze landed; made again\n";
      tries++;
      k--;
      continue;
    }
    const std::string log = service.process->out().substr(seen);
    // Its set-up over before the freeze landed (a starved test sees the
    // step's line late): a partition's copy began and stopped on the frozen
    // target, and no set-up wait was cut. That shows nothing of a frozen
    // set-up either. (A case frozen at its migration topics is checked by
    // its answer alone, and may well stop partitions that began.)
    if (!c.of_migration_topics &&
        log.find("startmainstreamwrite Stopped copying topic=" + t + " on source") !=
            std::string::npos &&
        log.find(" seconds while the copy was set up") == std::string::npos && tries < 3) {
      std::cout << c.what << ": set up before the freeze landed; made again\n";
      tries++;
      k--;
      continue;
    }
    tries = 0;
    EXPECT_LE(took, bound) << c.what << ": " << reply;
    EXPECT_THAT(reply, HasSubstr(R"({"ERROR":"Copying stopped before the end of )"))
        << c.what << "\n"
        << lines_with(log, "ERROR [");
    for (int part = 0; part < c.partitions && !c.of_migration_topics; part++) {
      const std::string p = std::to_string(part);
      EXPECT_TRUE(log.find("startmainstreamwrite Not copying topic=" + t + " on source broker:" +
                           s_.bootstrap + " partition " + p + ": ") != std::string::npos ||
                  log.find("; partition " + p + " of " + t + " is not copied") != std::string::npos)
          << c.what << ", partition " << part << "\n"
          << lines_with(log, "ERROR [");
    }
    if (!c.of_migration_topics) {
      EXPECT_EQ(reply, "200 " + cut_reply(t, c.partitions)) << c.what;
      EXPECT_NE(log.find("answered nothing within " + std::to_string(c.send_seconds) +
                         " seconds while the copy was set up"),
                std::string::npos)
          << c.what << "\n"
          << lines_with(log, "ERROR [");
    }

    test::local_kafka("thaw", folder);
    thaw.frozen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!serves_whole(target, 3, true) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Nothing was lost: the next call copies what the frozen one did not.
    EXPECT_EQ(started_copy(resumer, form), "200 ") << c.what << "\n"
                                                   << lines_with(resumer.process->out(), "ERROR [");
    for (int part = 0; part < c.partitions; part++)
      EXPECT_EQ(missing_on(target, t, part, values[part]), 0u) << c.what << ", partition " << part;
  }
}

// A follower of a replication-3 target frozen for between one and two send
// bounds while a copy is under way: with acks from every replica, what was
// on its way when it froze is not acknowledged in time, while messages sent
// later are delivered once the node goes on (the client goes on with them
// after the earlier ones time out). The cut call logs only the unbroken run
// of messages delivered from its start, so the next call leaves every source
// message on the target. The EXCEPTION record of a message that timed out
// says it was not acknowledged, not that it was not written: it may be on
// the target. The follower freezes while the copy streams, so that messages
// are on their way while it stalls.
TEST_F(StreamWriterCopy, TheStartedServiceLosesNothingWhenATargetNodeStallsMidCopy) {
  constexpr int kSendSeconds = 3;
  test::LoadService service({}, "STREAMWRITERSENDSECONDS=" + std::to_string(kSendSeconds) + "\n");
  ASSERT_TRUE(service.served) << service.process->out();
  // The next call goes through a service with the default bound, as in the
  // test above: it is about what the log lets it resume.
  test::LoadService resumer;
  ASSERT_TRUE(resumer.served) << resumer.process->out();
  test::TempDir clusters;
  const auto folder = clusters.path() / "target", source_folder = clusters.path() / "source";
  // No node stays frozen and the clusters go, whatever happens.
  struct Down {
    std::vector<std::filesystem::path> folders;
    ~Down() {
      for (const auto& f : folders) {
        test::local_kafka("thaw", f);
        test::local_kafka("crash", f);
      }
    }
  } down{{folder, source_folder}};
  const test::KafkaListener target{test::local_kafka("up", folder, "3"), {}};
  ASSERT_FALSE(target.bootstrap.empty());
  const test::KafkaListener source{test::local_kafka("up", source_folder), {}};
  ASSERT_FALSE(source.bootstrap.empty());
  const std::string t = test::unique_prefix("swstall");
  create_on(source, t, 1, 1);
  // Enough that the copy is still going when the node freezes; the values are
  // unique, so each can be found on the target.
  constexpr int kMessages = 200000;
  const auto values = produce_many(source, t, "f", kMessages, 300);
  create_on(target, t, 1, 3);
  const int leader = leader_of(target, t, 0);
  ASSERT_TRUE(leader >= 1 && leader <= 3) << leader;
  const std::string follower = std::to_string(leader % 3 + 1);
  const std::string to = target.bootstrap.substr(0, target.bootstrap.find(','));
  const httplib::Params form = {
      {"brokerlistfrom", source.bootstrap}, {"brokerlistto", to}, {"filter", t + ":0:0"}};
  const std::string logt = log_topic(t, 0, source.bootstrap, to);
  const std::string exct = exception_topic(t, 0, source.bootstrap, to);

  std::string reply;
  std::thread call([&] { reply = started_copy(service, form); });
  {
    rd_kafka_t* watcher = client(RD_KAFKA_PRODUCER, target);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (newest_offset(watcher, t) < 1000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rd_kafka_destroy(watcher);
  }
  // Frozen while the copy streams: messages are then on their way. (A source
  // paused first let every message in flight be acknowledged, and a quick
  // machine's window was then full of messages waiting for their log
  // records, so nothing more was sent while the follower stalled.)
  const std::size_t before_freeze = service.process->out().size();
  test::local_kafka("freeze", folder, follower);
  const auto frozen = std::chrono::steady_clock::now();
  // The stall itself: until messages have timed out (at least one send
  // bound), and no longer. The EXCEPTION records of those messages wait for
  // the follower too, and have one more bound from then: a fixed stall of
  // one and a half bounds left a starved machine's thawed follower too
  // little of it to catch up, and none was written.
  while (service.process->out().find("Local: Message timed out", before_freeze) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < frozen + std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test::local_kafka("thaw", folder, follower);
  call.join();
  EXPECT_EQ(reply, "200 " + cut_reply(t, 1))
      << lines_with(service.process->out(), "startmainstreamwrite");
  // Its lines say what is known of the messages that timed out, and name
  // the partition's leader, which took nothing.
  const std::string unacknowledged =
      " messages of topic=" + t + " partition 0 were not acknowledged in time by Broker: " + to +
      " (its leader when the copy was set up: node " + std::to_string(leader) + " at " +
      common::split(target.bootstrap, ',')[leader - 1] +
      "); they may be on it, and the next call copies them again]";
  EXPECT_NE(service.process->out().find(unacknowledged), std::string::npos)
      << lines_with(service.process->out(), "startmainstreamwrite");

  // The cut call: its LOG ends before its first failed message, and the
  // EXCEPTION record of a message not acknowledged in time says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!serves_whole(target, 3, true) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::int64_t last_logged = -1, first_failed = kMessages;
  for (const auto& r : read_partition(target, logt, 0))
    last_logged = std::max<std::int64_t>(last_logged, Json::parse(r.value)["FromOffset"]);
  std::map<std::string, int> statuses;
  for (const auto& r : read_partition(target, exct, 0)) {
    const auto doc = Json::parse(r.value);
    first_failed = std::min<std::int64_t>(first_failed, doc["FromOffset"]);
    statuses[doc["ProducerStatus"]]++;
    EXPECT_EQ(doc["ToOffset"], -1) << r.value;
  }
  std::cout << "cut call: logged up to source offset " << last_logged
            << ", first EXCEPTION record at " << first_failed << "\n";
  EXPECT_LT(last_logged, first_failed) << "a LOG record stands above a failed message";
  // The LOG and EXCEPTION topics wait for the frozen follower too: a LOG
  // record sent just before the freeze may wait out its bound before the
  // EXCEPTION records are answered, and the partition then stops on it,
  // giving up at once what it still holds, as the documents say. Else the
  // messages that timed out have their EXCEPTION records.
  const std::string log_waited = " its record in " + logt + " was not acknowledged within ";
  if (service.process->out().find(log_waited) != std::string::npos)
    std::cout << "cut call: stopped on a LOG record that waited its bound\n";
  else
    EXPECT_GT(statuses["ERROR-NOTACKNOWLEDGED"], 0)
        << testing::PrintToString(statuses) << "\n"
        << lines_with(service.process->out(), "startmainstreamwrite");
  for (const auto& [status, n] : statuses)
    EXPECT_TRUE(status == "ERROR-NOTACKNOWLEDGED" || status == "ERROR-NOTPRODUCED") << status;
  // Messages the client sent again within the cut call (their first send was
  // cut while in flight, yet the target had taken it): shown, not refused.
  {
    std::map<std::string, int> seen;
    for (const auto& m : read_partition(target, t, 0)) seen[m.value]++;
    std::size_t twice = 0;
    for (const auto& [v, n] : seen) twice += n > 1 ? 1 : 0;
    std::cout << "cut call: " << seen.size() << " source messages on the target, " << twice
              << " of them more than once\n";
  }

  // The next call leaves every source message on the target, and every LOG
  // record of both calls names a message there with the source's value.
  EXPECT_EQ(started_copy(resumer, form), "200 ") << lines_with(resumer.process->out(), "ERROR [");
  const auto copied = read_partition(target, t, 0);
  std::map<std::int64_t, const std::string*> at_offset;
  std::set<std::string> on_target;
  for (const auto& m : copied) {
    at_offset[m.offset] = &m.value;
    on_target.insert(m.value);
  }
  std::size_t missing = 0;
  for (const auto& v : values) missing += on_target.contains(v) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "source messages not on the target";
  std::size_t misnamed = 0;
  for (const auto& r : read_partition(target, logt, 0)) {
    const auto doc = Json::parse(r.value);
    const std::int64_t from = doc["FromOffset"], at = doc["ToOffset"];
    ASSERT_TRUE(from >= 0 && from < kMessages) << r.value;
    const auto named = at_offset.find(at);
    if ((named == at_offset.end() || *named->second != values[from]) && misnamed++ == 0)
      ADD_FAILURE() << r.value;
  }
  EXPECT_EQ(misnamed, 0u);
  std::cout << "messages on the target beyond one copy each: "
            << std::ssize(copied) - std::ssize(values) << "\n";
}

// The node number of the target's active controller (its quorum's leader),
// as the cluster describes it.
int quorum_leader(const std::filesystem::path& folder) {
  const std::string out = test::local_kafka("leader", folder);
  return std::atoi(out.c_str());
}

// A three-node target of the test's own, node N at nodes[N - 1]. Whatever
// happens, no node stays frozen and the cluster ends with the test.
class ThreeNodeTarget {
 public:
  ~ThreeNodeTarget() {
    test::local_kafka("thaw", folder_);
    test::local_kafka("crash", folder_);
  }
  std::tuple<const std::filesystem::path&, const test::KafkaListener&,
             const std::vector<std::string>&>
  parts() const {
    return {folder_, target_, nodes_};
  }
  // Stops a node where it stands (as local_kafka.sh freeze does), at once:
  // a test that stops it at a step of a call must meet the step while it
  // waits, and starting the script takes longer than a creation on a
  // loopback cluster. The script's own freeze is the fallback.
  void freeze(int node) const {
    std::ifstream pid_file(folder_ / ("kafka-" + std::to_string(node) + ".pid"));
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0 && ::kill(pid, SIGSTOP) == 0) return;
    test::local_kafka("freeze", folder_, std::to_string(node));
  }
  // A stopped node goes on; back once every replica has caught up.
  void go_on(int node) const {
    test::local_kafka("thaw", folder_, std::to_string(node));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!serves_whole(target_, 3, true) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

 private:
  test::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "target";
  test::KafkaListener target_{test::local_kafka("up", folder_, "3"), {}};
  std::vector<std::string> nodes_ = common::split(target_.bootstrap, ',');
};

// A client sends administration requests to the node the cluster names as
// its controller, which a cluster of KRaft brokers picks at random among the
// nodes it counts alive: a node stopped a moment ago may be named, and then
// the set-up's first request is left unanswered before any answer has named
// the nodes. The set-up learns them from a node that answers and asks there:
// it counts the nodes and makes its topic within its bound, and the node it
// would name as silent is the stopped one, never the live node the call
// names. The node stopped is not the cluster's active controller (its
// quorum's leader, read from the cluster), which would hold every creation
// for longer than the bound.
TEST_F(StreamWriterCopy, TheSetUpAsksAnotherNodeWhenTheClientsControllerIsStopped) {
  const ThreeNodeTarget own;
  const auto& [folder, target, nodes] = own.parts();
  ASSERT_EQ(nodes.size(), 3u) << target.bootstrap;
  const int leader = quorum_leader(folder);
  ASSERT_TRUE(leader >= 1 && leader <= 3) << leader;
  const std::string& named = nodes[0];  // node 1
  const kafka::KafkaConfig config;
  constexpr auto kBound = std::chrono::seconds(20);
  // A client that cannot reach its controller asks the cluster again, which
  // may name a live node within the request's attempt (about half the
  // rounds): such a round shows nothing and is made again.
  for (int round = 0;; round++) {
    ASSERT_LT(round, 20) << "no round left the set-up's first request unanswered";
    // A client whose controller is another node than the one it was given.
    std::unique_ptr<kafka::AdminClient> admin;
    std::int32_t controller = -1;
    for (int tries = 0; tries < 60 && admin == nullptr; tries++) {
      auto opened = kafka::AdminClient::open({named}, config);
      ASSERT_TRUE(opened) << opened.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      controller = rd_kafka_controllerid((*opened)->get(), 10000);
      if ((controller == 2 || controller == 3) && controller != leader) admin = std::move(*opened);
    }
    ASSERT_NE(admin, nullptr)
        << "the cluster named no node but the named one and its active controller in 60 clients";
    test::local_kafka("freeze", folder, std::to_string(controller));

    SetupWatch watch;
    watch.start(kBound);
    watch.prefer(named);
    const auto asked = std::chrono::steady_clock::now();
    const int counted = broker_count(admin, watch);
    std::cout << "round " << round << ": node " << controller << " stopped, counted " << counted
              << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - asked)
                     .count()
              << " ms, unanswered: " << watch.unanswering() << "\n";
    if (watch.quiet_at() == Clock::time_point{}) {
      own.go_on(controller);
      continue;
    }
    EXPECT_EQ(counted, 3) << "stopped: node " << controller;
    const std::string t = test::unique_prefix("swcontroller");
    const auto made = Createtopicbroker(admin, {{t, 3, 3}}, true, false, 3, watch);
    EXPECT_EQ(made, std::vector<int>{1}) << "stopped: node " << controller;
    EXPECT_FALSE(watch.silent());
    EXPECT_EQ(watch.silent_addresses(named), nodes[controller - 1]);
    EXPECT_THAT(watch.unanswering(),
                HasSubstr("node " + std::to_string(controller) + " at " + nodes[controller - 1]));
    break;
  }
}

// One node of a three-node target stopped and kept stopped, with the topic
// and its LOG topics replicated on all three. The cluster fences the node
// after a few seconds and its two other nodes serve, so the copy goes on: a
// set-up request that the stopped node leaves unanswered is asked again of
// another node over a new connection (a client would send it back to the
// node it used last, which keeps its connections), and the clients the call
// opens later bootstrap from every node it has learned, not only the one it
// names. The node stops as the call starts, or at a set-up step (after the
// service's line of that step): a node that is neither the named one nor
// the active controller as the call creates its topics, at a bound of 20
// seconds; the named node as the call creates its topics, before the copy
// producer opens; the named node, leading LOG topics, as a resume call of
// 30 partitions reads them; and the active controller, read from the
// cluster's quorum, as the call creates its topics or its LOG topics.
// A stopped active controller may hold every creation for about 30 seconds
// (the nodes that passed it on wait that long before they ask the new
// one): at the default bound the copy waits and is whole; at a bound of 20
// seconds it is whole, or cut within its bound with lines that say that the
// cluster did not create the topic in time and name the stopped node as the
// controller, and the next call, with the node back, copies everything.
// Every value is copied, but at a bound of 8 seconds, shorter than the
// cluster takes to fence the node, where the call answers within its
// documented bound. No line calls a live node silent, nor says that it left
// a request unanswered. A whole copy at a bound of 20 seconds with the
// active controller stopped shows the cluster's new controller at work only
// when the node stopped while the creation waited for its answer: a case
// whose creation the service had already seen answered (its line was there
// at the stop) is made again.
TEST_F(StreamWriterCopy, TheStartedServiceCopiesWithOneTargetNodeStopped) {
  enum class Which { another, named, log_leader, named_log_leader, controller };
  struct Case {
    const char* what;
    int send_seconds;  // 0: the default bound
    bool resume;       // a first call with every node up comes before
    Which which = Which::another;
    const char* step = nullptr;  // the line at which the node stops (none: before the call)
    int partitions = 3, values = 2000;
    bool of_migration_topics = false;  // the step's line names a LOG or EXCEPTION topic
    // The cluster may not create within the bound (its nodes wait for a
    // stopped controller's answer longer than that): the call is then cut.
    bool may_cut = false;
    // The target topic made before with one replica, on the node stopped:
    // nothing can be written to it, and the call is cut.
    bool one_replica = false;
  };
  const char* creating = "Createtopicbroker - Custom topic=";
  const Case cases[] = {
      {"first call, default bound", 0, false},
      {"first call, bound of 8 seconds", 8, false},
      {"resume call, default bound", 0, true, Which::log_leader},
      {"first call, bound of 20 seconds, stopped at topic creation", 20, false, Which::another,
       creating},
      {"first call, the named node stopped at topic creation, before the copy producer opens", 0,
       false, Which::named, creating},
      {"resume call of 30 partitions, the named node leading LOG topics stopped at the LOG reads",
       0, true, Which::named_log_leader, "Consumebrokerlog: ", 30, 200},
      {"first call, default bound, the active controller stopped at topic creation", 0, false,
       Which::controller, creating},
      {"first call, default bound, the active controller stopped at the LOG topics' creation", 0,
       false, Which::controller, creating, 3, 2000, true},
      {"first call, bound of 20 seconds, the active controller stopped at topic creation", 20,
       false, Which::controller, creating, 3, 2000, false, true},
      {"first call, bound of 20 seconds, the active controller stopped at the LOG topics' "
       "creation",
       20, false, Which::controller, creating, 3, 2000, true, true},
      {"first call, bound of 20 seconds, the target topic made before with one replica on the "
       "node stopped",
       20, false, Which::another, nullptr, 3, 200, false, false, true},
  };
  // One cluster for every case: the stopped node goes on after each, and the
  // next case starts once every replica has caught up.
  const ThreeNodeTarget own;
  const auto& [folder, target, nodes] = own.parts();
  ASSERT_EQ(nodes.size(), 3u) << target.bootstrap;
  const std::string& to = nodes[0];  // the node the call names
  constexpr std::size_t kTries = 5;
  for (std::size_t k = 0, tries = 0; k < std::size(cases); k++) {
    const Case& c = cases[k];
    // INFO lines on: a stop at a step waits for the line of its step.
    test::LoadService service(
        {},
        "TARVODEBUG=1\n" + (c.send_seconds > 0
                                ? "STREAMWRITERSENDSECONDS=" + std::to_string(c.send_seconds) + "\n"
                                : std::string()));
    ASSERT_TRUE(service.served) << service.process->out();
    const std::string t = test::unique_prefix("swonestopped");
    test::create_topic(t, c.partitions);
    std::vector<std::vector<std::string>> values(c.partitions);
    auto add = [&](const std::string& tag) {
      for (int part = 0; part < c.partitions; part++) {
        auto more = produce_many(s_, t, tag + std::to_string(part), c.values, 100, part);
        values[part].insert(values[part].end(), more.begin(), more.end());
      }
    };
    add("a");
    // Replication factor 3 on the target: every partition has a replica on
    // the stopped node.
    const httplib::Params form = {{"brokerlistfrom", s_.bootstrap},
                                  {"brokerlistto", to},
                                  {"topiclist", t},
                                  {"partitions", std::to_string(c.partitions)},
                                  {"replicationfactorfrom", "3"}};
    // Which node leads the quorum is the cluster's choice: read, not assumed.
    const int controller = quorum_leader(folder);
    ASSERT_TRUE(controller >= 1 && controller <= 3) << controller;
    int stop = c.which == Which::named || c.which == Which::named_log_leader ? 1
               : c.which == Which::controller                                ? controller
               : controller == 2                                             ? 3
                                                                             : 2;
    if (c.one_replica) create_on(target, t, c.partitions, 1, nullptr, nullptr, stop);
    if (c.resume) {
      ASSERT_EQ(started_copy(service, form), "200 ") << c.what;
      add("b");
      // The node to stop leads a LOG topic, when one other than node 1 does
      // (node 1, the named one, leads some of 30).
      for (int part = 0; part < c.partitions && c.which == Which::log_leader; part++)
        if (const int l = leader_of(target, log_topic(t, part, s_.bootstrap, to), 0);
            l == 2 || l == 3) {
          stop = l;
          break;
        }
    }
    std::vector<std::string> live;
    for (int n = 1; n <= 3; n++)
      if (n != stop) live.push_back(nodes[n - 1]);
    const std::size_t seen = service.process->out().size();
    std::string reply;
    std::atomic<bool> answered{false};
    if (c.step == nullptr) test::local_kafka("freeze", folder, std::to_string(stop));
    // The call comes once the cluster has fenced the stopped node (about 9
    // seconds): the topic's partitions then have no leader at all, and the
    // set-up's wait for their leaders gives up.
    if (c.one_replica) {
      ASSERT_TRUE(test::eventually(
          [&] {
            for (int part = 0; part < c.partitions; part++)
              if (leader_of(target, t, part) >= 0) return false;
            return true;
          },
          std::chrono::seconds(60)))
          << c.what << ": the cluster kept a leader on the stopped node";
    }
    const auto started = std::chrono::steady_clock::now();
    std::thread call([&] {
      reply = started_copy(service, form);
      answered = true;
    });
    const std::string step =
        c.step == nullptr ? "" : c.step + (c.of_migration_topics ? t + "_" : std::string());
    // The rows that stop the active controller at a creation and may be cut
    // must stop it while that creation waits: the service's line of each of
    // its topics made is not there yet when the node stops (the target topic
    // alone, or the LOG and EXCEPTION topics of every partition).
    const bool must_hold_creation = c.which == Which::controller && c.may_cut;
    const std::string made_line =
        "Createtopicbroker - Success Created Topic=" + t + (c.of_migration_topics ? "_" : "]");
    const std::size_t topics_made = c.of_migration_topics ? 2 * c.partitions : 1;
    bool held_creation = false;
    if (c.step != nullptr) {
      const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!answered && service.process->out().find(step, seen) == std::string::npos &&
             std::chrono::steady_clock::now() < watch_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      own.freeze(stop);
      // What the service had said when the node stopped: its lines are
      // written as they come, unbuffered.
      const bool answered_first = answered;
      const std::string at_freeze = service.process->out().substr(seen);
      std::size_t made_first = 0;
      for (auto at = at_freeze.find(made_line); at != std::string::npos;
           at = at_freeze.find(made_line, at + 1))
        made_first++;
      held_creation =
          !answered_first && at_freeze.find(step) != std::string::npos && made_first < topics_made;
      if (must_hold_creation)
        std::cout << c.what << ": at the stop " << made_first << " of " << topics_made
                  << " topic(s) made, " << (answered_first ? "answered" : "not answered") << "\n";
    }
    call.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << c.what << ", node " << stop << " stopped (controller: node " << controller
              << "): answered in " << took.count() << " ms: " << reply << "\n";
    const std::string log = service.process->out().substr(seen);
    std::cout << lines_with(log, "ERROR [") << lines_with(log, "unanswered")
              << (c.which == Which::controller ? lines_with(log, "Createtopicbroker - ")
                                               : std::string());
    if (c.step != nullptr) {
      EXPECT_NE(log.find(step), std::string::npos) << c.what << ": the step did not come";
    }
    auto all_on_target = [&] {
      for (int part = 0; part < c.partitions; part++)
        EXPECT_EQ(missing_on(target, t, part, values[part]), 0u)
            << c.what << ", partition " << part;
    };
    if (c.one_replica) {
      // Cut within its documented bound: the set-up waits one bound for the
      // topic's leaders, and the copy does not wait another for partitions
      // still without one. The lines about each partition name the stopped
      // node as its leader, not only the live node the call named; the next
      // call, with the node back, copies everything.
      const auto bound = std::chrono::seconds(kCutCopySendBounds * c.send_seconds +
                                              kCutCopySlackSeconds + kCutCopyLoadMarginSeconds);
      EXPECT_LE(took, bound) << c.what << ": " << reply;
      EXPECT_THAT(reply, HasSubstr("Copying stopped before the end of")) << c.what;
      // (A node the cluster fenced before the call comes without its
      // address in the cluster's answers: it is named by its id.)
      const std::string led = "(its leader when the copy was set up: node " + std::to_string(stop);
      for (int part = 0; part < c.partitions; part++) {
        const std::string about = lines_with(lines_with(log, "ERROR ["),
                                             "topic=" + t + " on source broker:" + s_.bootstrap +
                                                 " partition " + std::to_string(part));
        EXPECT_THAT(about, ::testing::AnyOf(HasSubstr(led + ")"),
                                            HasSubstr(led + " at " + nodes[stop - 1] + ")")))
            << c.what << ", partition " << part << "\n"
            << lines_with(log, "ERROR [");
      }
      own.go_on(stop);
      EXPECT_EQ(started_copy(service, form), "200 ") << c.what;
      all_on_target();
    } else if (c.may_cut && reply != "200 ") {
      // Cut within its documented bound, each partition named with the
      // reason: the cluster did not make the topic in time, and its
      // controller, the stopped node, answered nothing.
      const auto bound = std::chrono::seconds(kCutCopySendBounds * c.send_seconds +
                                              kCutCopySlackSeconds + kCutCopyLoadMarginSeconds);
      EXPECT_LE(took, bound) << c.what << ": " << reply;
      EXPECT_EQ(reply, "200 " + cut_reply(t, c.partitions)) << c.what << "\n"
                                                            << lines_with(log, "ERROR [");
      const std::string why = "; its controller, node " + std::to_string(stop) + " at " +
                              nodes[stop - 1] + ", answered nothing";
      for (int part = 0; part < c.partitions; part++)
        EXPECT_THAT(
            lines_with(log, "startmainstreamwrite Not copying topic=" + t +
                                " on source broker:" + s_.bootstrap + " partition " +
                                std::to_string(part) + ": the cluster did not create topic=" + t +
                                (c.of_migration_topics ? "_" : "")),
            HasSubstr(" within " + std::to_string(c.send_seconds) + " seconds" + why))
            << c.what << "\n"
            << lines_with(log, "ERROR [");
      // The next call, with the node back, finds what the cluster made
      // meanwhile and copies everything.
      own.go_on(stop);
      EXPECT_EQ(started_copy(service, form), "200 ") << c.what;
      all_on_target();
    } else if (c.send_seconds != 8) {
      // A cluster whose nodes learn their new controller within the bound
      // makes the topics in time.
      EXPECT_EQ(reply, "200 ") << c.what << "\n" << lines_with(log, "ERROR [");
      all_on_target();
    } else {
      const auto bound = std::chrono::seconds(kCutCopySendBounds * c.send_seconds +
                                              kCutCopySlackSeconds + kCutCopyLoadMarginSeconds);
      EXPECT_LE(took, bound) << c.what << ": " << reply;
    }
    // No line says that a live node answered nothing, took nothing or left
    // a request unanswered (the target's partitions may take nothing for a
    // while: each has a replica on the stopped node).
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("ERROR [") == std::string::npos && line.find("WARN [") == std::string::npos)
        continue;
      for (const std::string& node : live)
        for (const std::string& silent :
             {"Broker: " + node + " answered nothing", "Broker: " + node + " took nothing",
              " at " + node + " left", " at " + node + ", answered nothing",
              " at " + node + " answered nothing", std::string("the target took nothing")})
          EXPECT_EQ(line.find(silent), std::string::npos)
              << c.what << ": a live node called silent: " << line;
    }
    // The node goes on, and the next case starts on a whole cluster.
    own.go_on(stop);
    if (must_hold_creation && !held_creation) {
      ASSERT_LT(tries + 1, kTries) << c.what << ": the node never stopped while the creation "
                                   << "waited, in " << kTries << " tries";
      std::cout << c.what << ": the creation was answered before the stop; made again\n";
      tries++;
      k--;
      continue;
    }
    tries = 0;
  }
}

// A creation that the set-up had too little of its bound left to ask is
// said to be not asked, never that the cluster did not create the topic:
// the cluster had no ask to answer (so nothing is made), and no node is
// named as silent. The target is still cut, with that reason: the set-up has
// run out of its bound. Here the cluster has owed an earlier change for the
// whole bound, at a short bound and at the default one.
TEST_F(StreamWriterCopy, ACreationLeftUnaskedIsNotSaidToBeLeftUnmadeByTheCluster) {
  auto opened = kafka::AdminClient::open({t_first()}, kafka::KafkaConfig{});
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<kafka::AdminClient> admin = std::move(*opened);
  for (const int seconds : {1, 60}) {
    SetupWatch watch;
    watch.start(std::chrono::seconds(seconds));
    watch.change_unanswered(Clock::now() - std::chrono::seconds(seconds));
    const std::string t = test::unique_prefix("swunasked");
    test::LogCapture log;
    EXPECT_EQ(Createtopicbroker(admin, {{t, 3, 3}}, true, false, 3, watch), std::vector<int>{-1});
    const std::string why = "the cluster was not asked to create topic=" + t +
                            ": too little was left of the set-up's " + std::to_string(seconds) +
                            " seconds for an answer to come";
    EXPECT_THAT(log.text(), HasSubstr("WARN [Createtopicbroker - " + why + "]")) << seconds;
    EXPECT_EQ(lines_with(log.text(), "did not create"), "") << seconds;
    EXPECT_EQ(watch.not_made(), why) << seconds;
    EXPECT_EQ(watch.unanswering(), "") << seconds;
    EXPECT_TRUE(topics_on(t_, t).empty()) << seconds;
  }
}

TEST_F(StreamWriterCopy, PartitionChangesLetTheProducerChoose) {
  struct Case {
    const char* perc;
    int target_partitions;
  };
  for (const Case c : {Case{"50", 5}, Case{"-10", 3}}) {
    const std::string t = test::unique_prefix("swpc");
    test::create_topic(t, 3);
    for (int part = 0; part < 3; part++)
      produce(s_, t, part, numbered("p" + std::to_string(part), 0, 10));
    EXPECT_EQ(copy({{"filter", t + ":0:0"}, {"changepartitionperc", c.perc}}), "");
    EXPECT_EQ(partitions_on(t_, t), c.target_partitions) << c.perc;
    std::size_t total = 0;
    std::set<int> used;
    for (int part = 0; part < c.target_partitions; part++) {
      const auto got = read_partition(t_, t, part);
      total += got.size();
      for (const auto& m : got) {
        used.insert(part);
        // A message lands where the producer's partitioner puts its key, whatever its source.
        EXPECT_EQ(m.partition, part);
      }
    }
    EXPECT_EQ(total, 30u) << c.perc;
    EXPECT_GT(used.size(), 1u);
    for (int part = 0; part < 3; part++) {
      for (const auto& r : read_partition(t_, log_of(t, part), 0)) {
        auto doc = Json::parse(r.value);
        EXPECT_EQ(doc["DestTotalPartitions"], c.target_partitions);
        EXPECT_EQ(doc["PartitionChangePerc"], std::stoi(c.perc));
      }
    }
  }
}

TEST_F(StreamWriterCopy, UnreachableOrRefusingClustersCopyNothing) {
  const std::string t = test::unique_prefix("swdown");
  test::create_topic(t, 1);
  produce(s_, t, 0, numbered("d", 0, 2));
  const std::string error =
      R"({"ERROR":"There is an error with the broker from and broker to information"})";
  // Nobody listens there: the ERROR line before the answer names the pair.
  {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", t + ":0:0"}, {"brokerlistto", "127.0.0.1:1"}}), error);
    EXPECT_TRUE(log.contains("ERROR [writestreamtobrokers Nothing was copied from " + s_.bootstrap +
                             " to 127.0.0.1:1: the target cannot be reached]"))
        << log.text();
  }
  // TLS toward a plaintext listener.
  core::set_setting("SSL_SERVER_CERT_FILE", test::service_env("TARVO_TEST_TLS_CA"));
  EXPECT_EQ(copy({{"filter", t + ":0:0"}, {"enabletlsto", "1"}}), error);
  EXPECT_TRUE(read_partition(t_, t, 0).empty());
  // Still serving.
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  EXPECT_EQ(read_partition(t_, t, 0).size(), 2u);
}

TEST_F(StreamWriterCopy, SecurityAndRefusals) {
  const std::string t = test::unique_prefix("swsec");
  test::create_topic(t, 1);
  produce(s_, t, 0, numbered("z", 0, 3));
  const auto sasl = test::kafka_t_sasl_ssl();
  const std::string user = test::service_env("TARVO_TEST_KAFKA_T_SCRAM512_USER");
  const std::string password = test::service_env("TARVO_TEST_KAFKA_T_SCRAM512_PASSWORD");
  core::set_setting("SSL_SERVER_CERT_FILE", test::service_env("TARVO_TEST_TLS_CA"));
  const std::string target = sasl.bootstrap.substr(0, sasl.bootstrap.find(','));

  // A user token is refused, nothing copied.
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}, kUser),
            http::admin_only_reply("copy topics between clusters"));
  // Empty credentials toward T: the service's cloud credentials stay home, no SASL, a clear error.
  core::set_setting("CLOUD_USERNAME", user);
  core::set_setting("CLOUD_PASSWORD", password);
  {
    test::LogCapture log;
    EXPECT_EQ(copy({{"filter", t + ":0:0"},
                    {"brokerlistto", target},
                    {"enabletlsto", "1"},
                    {"saslto", "SCRAM512"}}),
              R"({"ERROR":"There is an error with the broker from and broker to information"})");
    EXPECT_THAT(log.text(), HasSubstr("Cannot create client for broker=" + target));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(password)));
  }
  EXPECT_TRUE(read_partition(t_, t, 0).empty());
  // With credentials over TLS: copied.
  test::LogCapture log;
  EXPECT_EQ(copy({{"filter", t + ":0:0"},
                  {"brokerlistto", target},
                  {"enabletlsto", "1"},
                  {"saslto", "SCRAM512"},
                  {"brokercloudusernamepassto", user + ":" + password}}),
            "")
      << log.text();
  EXPECT_EQ(read_partition(t_, t, 0).size(), 3u);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr(password)));
}

TEST_F(StreamWriterCopy, RepeatedCallsLeaveNoThreadsBehind) {
  const std::string t = test::unique_prefix("swrep");
  test::create_topic(t, 1);
  produce(s_, t, 0, numbered("r", 0, 2));
  EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  // The server's connection threads are not counted: each waits a while for
  // the next connection, and one more starts when a call comes before the
  // last one's thread is free again. Threads of a call that just ended may
  // take a moment to exit.
  const long before = test::thread_count_besides(http::kConnectionThreadName);
  for (int i = 0; i < 20; i++) EXPECT_EQ(copy({{"filter", t + ":0:0"}}), "");
  EXPECT_LE(test::thread_count_besides_down_to(http::kConnectionThreadName, before), before);
  EXPECT_EQ(read_partition(t_, t, 0).size(), 2u);
  EXPECT_EQ(read_partition(t_, log_of(t, 0), 0).size(), 2u);
}

// ---- bad input on brokers of the test's own ---------------------------------------------

// A target that dies mid-copy: the call ends with a clear error instead of
// waiting out every message, what reached the target is in its log, and the
// next call (the target back) copies the rest after the last logged message.
TEST_F(StreamWriterCopy, ATargetDyingMidCopyLosesNothingTheLogDoesNotRecord) {
  test::TempDir broker;
  const test::KafkaListener target{test::local_kafka("up", broker.path() / "kafka"), {}};
  ASSERT_FALSE(target.bootstrap.empty());
  const std::string t = test::unique_prefix("swdie");
  test::create_topic(t, 1);
  // Enough that the copy is still going when the target dies (it copies tens
  // of thousands of these a second).
  constexpr int kMessages = 200000;
  const auto values = produce_many(s_, t, "d", kMessages, 300);
  // The test's broker is alone: the copy goes to a topic of one replica made beforehand.
  create_on(target, t, 1, 1);
  core::set_setting("STREAMWRITERSENDSECONDS", "5");
  const std::size_t threads = thread_count();
  const std::size_t files = open_files();

  std::string reply;
  test::LogCapture log;
  std::thread call([&] {
    reply = copy({{"filter", t + ":0:0"}, {"brokerlistto", target.bootstrap}});
  });
  {
    rd_kafka_t* watcher = client(RD_KAFKA_PRODUCER, target);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (newest_offset(watcher, t) < 1000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rd_kafka_destroy(watcher);
  }
  test::local_kafka("crash", broker.path() / "kafka");
  call.join();
  EXPECT_EQ(reply, cut_reply(t, 1)) << log.text();
  EXPECT_TRUE(log.contains("ERROR [startmainstreamwrite Stopped copying topic=" + t)) << log.text();
  // One line for the first failed message and one summary, not one per message.
  std::size_t error_lines = 0;
  for (std::size_t at = 0; (at = log.text().find("ERROR [", at)) != std::string::npos; at++)
    error_lines++;
  EXPECT_LT(error_lines, 10u) << log.text();

  // Back again: the rest is copied after the last logged message.
  test::local_kafka("up", broker.path() / "kafka");
  EXPECT_EQ(copy({{"filter", t + ":0:0"}, {"brokerlistto", target.bootstrap}}), "");
  const auto copied = read_partition(target, t, 0, std::chrono::milliseconds(3000));
  const auto logged = read_partition(target, log_topic(t, 0, s_.bootstrap, target.bootstrap), 0,
                                     std::chrono::milliseconds(3000));
  ASSERT_GE(copied.size(), static_cast<std::size_t>(kMessages));
  // Every log record names a message that is on the target with the source's value,
  // and every source offset is logged once.
  std::vector<int> times_logged(kMessages, 0);
  std::set<std::int64_t> referenced;
  const std::int64_t first = copied.front().offset;
  for (const auto& r : logged) {
    const auto doc = Json::parse(r.value);
    ASSERT_EQ(doc["ProducerStatus"], "GOOD-PRODUCED");
    const std::int64_t from = doc["FromOffset"], to = doc["ToOffset"];
    ASSERT_TRUE(from >= 0 && from < kMessages) << r.value;
    times_logged[from]++;
    ASSERT_TRUE(to >= first && to - first < static_cast<std::int64_t>(copied.size())) << r.value;
    EXPECT_EQ(copied[to - first].value, values[from]);
    referenced.insert(to);
  }
  EXPECT_EQ(std::count(times_logged.begin(), times_logged.end(), 1), kMessages);
  // A message the target took while its answer was lost is sent again by the
  // next call: such an unlogged copy is followed by its logged twin.
  std::size_t unlogged = 0;
  for (std::size_t i = 0; i < copied.size(); i++) {
    if (referenced.contains(copied[i].offset)) continue;
    unlogged++;
    bool twin = false;
    for (std::size_t j = i + 1; j < copied.size() && !twin; j++)
      twin = copied[j].value == copied[i].value && referenced.contains(copied[j].offset);
    EXPECT_TRUE(twin) << "offset " << copied[i].offset << " is on the target and in no log record";
  }
  std::cout << "messages sent twice after the target died: " << unlogged << "\n";
  test::local_kafka("crash", broker.path() / "kafka");
  // The copy's clients are closed in the background, whose threads leave
  // once idle: the count comes down, it is not there at once.
  const long bound = static_cast<long>(threads) + 2;
  EXPECT_LE(test::thread_count_down_to(bound, std::chrono::seconds(20)), bound);
  EXPECT_LE(open_files(), files + 2);
}

// 10,000 topics on the list road: a selection beyond the bound is refused
// before anything is made on the target; a filter that picks a few of them
// copies those.
TEST_F(StreamWriterCopy, TenThousandTopicsOnTheListRoadAreRefusedWholeOrFiltered) {
  test::TempDir broker;
  const test::KafkaListener source{test::local_kafka("up", broker.path() / "kafka"), {}};
  ASSERT_FALSE(source.bootstrap.empty());
  const std::string p = test::unique_prefix("sw10k");
  std::vector<std::string> names;
  for (int i = 0; i < 10000; i++) names.push_back(p + "-" + std::to_string(i));
  create_many(source, names);
  for (const char* n : {"-7", "-77", "-777"}) produce(source, p + n, 0, numbered(n, 0, 3));
  const std::size_t threads = thread_count();
  const std::size_t files = open_files();

  test::LogCapture log;
  EXPECT_EQ(copy({{"brokerlistfrom", source.bootstrap}}),
            R"({"ERROR":"The selected topics hold 10000 partitions; one call copies at most 5000 )"
            R"((STREAMWRITERMAXPARTITIONS): narrow the filter or the topic list"})")
      << log.text();
  EXPECT_TRUE(topics_on(t_, p).empty());
  // The same names on the other road: the same bound.
  std::string list, counts, reps;
  for (const auto& n : names) {
    list += (list.empty() ? "" : ",") + n;
    counts += (counts.empty() ? "" : ",") + std::string("1");
    reps += (reps.empty() ? "" : ",") + std::string("1");
  }
  EXPECT_THAT(copy({{"brokerlistfrom", source.bootstrap},
                    {"topiclist", list},
                    {"partitions", counts},
                    {"replicationfactorfrom", reps}}),
              HasSubstr("The selected topics hold 10000 partitions"));
  EXPECT_TRUE(topics_on(t_, p).empty());

  // Three of the 10,000 by their whole names (any term, ends with).
  EXPECT_EQ(copy({{"brokerlistfrom", source.bootstrap},
                  {"filter", p + "-7," + p + "-77," + p + "-777:0:2"}}),
            "")
      << log.text();
  for (const char* n : {"-7", "-77", "-777"}) {
    const auto got = read_partition(t_, p + n, 0);
    ASSERT_EQ(got.size(), 3u) << n;
    EXPECT_EQ(got[2].value, std::string(n) + "-2");
  }
  EXPECT_EQ(topics_on(t_, p).size(), 3u + 6u);  // the copies, their LOG and EXCEPTION topics
  // Its data is thrown away: no orderly stop of 10,000 partitions.
  test::local_kafka("crash", broker.path() / "kafka");
  // The copy's clients are closed in the background, whose threads leave
  // once idle: the count comes down, it is not there at once.
  const long bound = static_cast<long>(threads) + 2;
  EXPECT_LE(test::thread_count_down_to(bound, std::chrono::seconds(20)), bound);
  EXPECT_LE(open_files(), files + 2);
}

// A node of a three-node target that the call does not name and that does
// not lead the cluster's quorum stops while the copy streams, at a bound
// shorter than the cluster takes to fence it, and goes on after the reply.
// The cut call's LOG may end early, but it has no hole: every source offset
// up to a partition's highest LOG record has its LOG or EXCEPTION record, so
// the next call, which resumes after that record, skips nothing. (A LOG
// record that timed out while later records of its partition were
// acknowledged once the leadership moved left ranges of thousands of copied
// messages without a record, below where the next call resumed.) The node
// must stop mid-copy: with the call not yet answered and a partition of the
// target short of its values. A copy that got (nearly) to its end first
// shows nothing of a stop and is made again, on a topic of its own.
TEST_F(StreamWriterCopy, TheLogHasNoHoleAfterATargetNodeStoppedMidCopy) {
  constexpr int kSendSeconds = 8, kPartitions = 3, kValues = 80000, kTries = 3;
  const ThreeNodeTarget own;
  const auto& [folder, target, nodes] = own.parts();
  ASSERT_EQ(nodes.size(), 3u) << target.bootstrap;
  const std::string& to = nodes[0];  // node 1, the one the call names
  // Read before anything stops, so that the node stopped is chosen, not met.
  const std::string quorum = test::local_kafka("leader", folder);
  const int controller = std::atoi(quorum.c_str());
  ASSERT_TRUE(controller >= 1 && controller <= 3) << quorum;
  const int stop = controller == 2 ? 3 : 2;
  test::LoadService service({}, "STREAMWRITERSENDSECONDS=" + std::to_string(kSendSeconds) + "\n");
  ASSERT_TRUE(service.served) << service.process->out();
  // The next call goes through a service with the default bound: it is
  // about what the LOG lets it resume, not about a short bound on a busy
  // machine.
  test::LoadService resumer;
  ASSERT_TRUE(resumer.served) << resumer.process->out();

  for (int attempt = 1;; attempt++) {
    ASSERT_LE(attempt, kTries) << "the node never stopped mid-copy in " << kTries << " tries";
    const std::string t = test::unique_prefix("swhole");
    test::create_topic(t, kPartitions);
    std::vector<std::vector<std::string>> values(kPartitions);
    for (int part = 0; part < kPartitions; part++)
      values[part] = produce_many(s_, t, "h" + std::to_string(part), kValues, 100, part);
    const httplib::Params form = {{"brokerlistfrom", s_.bootstrap},
                                  {"brokerlistto", to},
                                  {"topiclist", t},
                                  {"partitions", std::to_string(kPartitions)},
                                  {"replicationfactorfrom", "3"}};

    std::string reply;
    std::atomic<bool> answered{false};
    std::thread call([&] {
      reply = started_copy(service, form);
      answered = true;
    });
    // Stopped while the copy streams: messages and LOG records are on their way.
    rd_kafka_t* watcher = client(RD_KAFKA_PRODUCER, target);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (newest_offset(watcher, t) < 2000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every partition's leader asked once before the stop: the reads after
    // it go to leaders the client knows, not through the metadata of a
    // cluster with a node stopped.
    for (int part = 0; part < kPartitions; part++) {
      std::int64_t lo = 0, hi = -1;
      rd_kafka_query_watermark_offsets(watcher, t.c_str(), part, &lo, &hi, 2000);
    }
    own.freeze(stop);
    const auto frozen = std::chrono::steady_clock::now();
    const bool answered_first = answered;
    // What the target held then: a partition's high watermark only grows,
    // so one read after the stop and short of the partition's values was
    // short at the stop too. A partition the stopped node leads does not
    // answer, and proves nothing.
    std::string held;
    bool short_of_values = false;
    for (int part = 0; part < kPartitions; part++) {
      std::int64_t lo = 0, hi = -1;
      if (rd_kafka_query_watermark_offsets(watcher, t.c_str(), part, &lo, &hi, 2000) != 0) {
        held += " partition " + std::to_string(part) + ": no answer;";
        continue;
      }
      held += " partition " + std::to_string(part) + ": " + std::to_string(hi) + ";";
      short_of_values = short_of_values || hi < kValues;
    }
    rd_kafka_destroy(watcher);
    call.join();
    std::cout << "attempt " << attempt << ": node " << stop << " stopped (quorum leader: node "
              << controller << "), holding" << held << " answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - frozen)
                     .count()
              << " ms after: " << reply << "\n"
              << lines_with(service.process->out(), "startmainstreamwrite");
    own.go_on(stop);
    if (answered_first || !short_of_values) {
      std::cout << "attempt " << attempt << ": the copy "
                << (answered_first ? "had answered" : "had every value on the target")
                << " when the node stopped; made again\n";
      continue;
    }

    // Each partition's source offsets up to its highest LOG record that have
    // neither record; the first few ranges are named.
    auto audit = [&](const std::string& when) {
      for (int part = 0; part < kPartitions; part++) {
        std::vector<bool> recorded(kValues, false);
        std::int64_t highest = -1, twice = 0;
        for (const bool exceptions : {false, true}) {
          const std::string topic = exceptions ? exception_topic(t, part, s_.bootstrap, to)
                                               : log_topic(t, part, s_.bootstrap, to);
          for (const auto& r : read_partition(target, topic, 0)) {
            const std::int64_t from = Json::parse(r.value)["FromOffset"];
            ASSERT_TRUE(from >= 0 && from < kValues) << r.value;
            twice += recorded[from] ? 1 : 0;
            recorded[from] = true;
            if (!exceptions) highest = std::max(highest, from);
          }
        }
        std::int64_t missing = 0;
        std::string ranges;
        for (std::int64_t at = 0; at <= highest; at++) {
          if (recorded[at]) continue;
          std::int64_t last = at;
          while (last + 1 <= highest && !recorded[last + 1]) last++;
          missing += last - at + 1;
          if (std::count(ranges.begin(), ranges.end(), ',') < 5)
            ranges += " " + std::to_string(at) + "-" + std::to_string(last) + ",";
          at = last;
        }
        std::cout << when << ", partition " << part << ": LOG up to source offset " << highest
                  << ", " << missing << " offsets below it without a record, " << twice
                  << " records of an offset recorded before\n";
        EXPECT_EQ(missing, 0) << when << ", partition " << part
                              << ": no LOG or EXCEPTION record for" << ranges
                              << " below the LOG record of offset " << highest;
      }
    };
    audit("cut call");

    // The next call resumes after each partition's highest LOG record and
    // leaves every value on the target.
    EXPECT_EQ(started_copy(resumer, form), "200 ") << lines_with(resumer.process->out(), "ERROR [");
    audit("next call");
    for (int part = 0; part < kPartitions; part++) {
      std::set<std::string> on_target;
      for (const auto& m : read_partition(target, t, part)) on_target.insert(m.value);
      std::size_t missing = 0;
      for (const auto& v : values[part]) missing += on_target.contains(v) ? 0 : 1;
      EXPECT_EQ(missing, 0u) << "partition " << part;
    }
    break;
  }
}

// The source offsets the records of a LOG or EXCEPTION topic name, and how
// many records name an offset named before.
std::pair<std::set<std::int64_t>, std::int64_t> offsets_recorded(const test::KafkaListener& where,
                                                                 const std::string& topic) {
  std::set<std::int64_t> offsets;
  std::int64_t again = 0;
  for (const auto& r : read_partition(where, topic, 0))
    again += offsets.insert(Json::parse(r.value)["FromOffset"].get<std::int64_t>()).second ? 0 : 1;
  return {offsets, again};
}

// ---- copies that call again until a call answers whole ----

// One call of a copy: its reply ("<status> <body>") and the service's
// stream-writer lines of it.
struct CallAnswer {
  std::string reply, lines;
};

// A copied topic: where its calls copy it, and what each source partition
// holds (value i at offset i). The target topic refuses the values longer
// than `takes`.
struct CopiedTopic {
  std::string topic, source, to;  // `to`: the target as the calls name it
  std::size_t takes = 0;
  std::vector<std::vector<std::string>> values;
};

// A call and, after a call cut short, for each partition the highest
// source offset its LOG holds (-1: none), where the next call resumes, and
// the target partition's end.
struct CallSeen {
  CallAnswer answer;
  std::vector<std::int64_t> log_end, target_end;
};

// The end offset of a partition (its high watermark): what the target has
// taken from the calls before.
// A topic the target does not have (a call cut before it made it) has taken
// nothing.
std::int64_t partition_end(const test::KafkaListener& where, const std::string& topic,
                           int partition) {
  rd_kafka_t* rk = client(RD_KAFKA_CONSUMER, where);
  std::int64_t lo = 0, hi = -1;
  const rd_kafka_resp_err_t err =
      rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &lo, &hi, 30000);
  rd_kafka_destroy(rk);
  if (err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || err == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC ||
      err == RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION)
    return 0;
  EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << topic << " partition " << partition;
  return hi;
}

// The highest source offset a LOG topic's records name (-1: none).
std::int64_t highest_logged(const test::KafkaListener& where, const std::string& log) {
  std::int64_t highest = -1;
  for (const auto& r : read_partition(where, log, 0))
    highest = std::max(highest, Json::parse(r.value)["FromOffset"].get<std::int64_t>());
  return highest;
}

// The lines that hold `text`, but for those about the target's late
// answers: a record that waited the send bound, or what a call cut short
// gave up at its end (purged, or left unanswered). Those are how a cut by
// late answers goes, not a fault of their own.
std::string lines_naming(const std::string& lines, const std::string& text) {
  const std::string given_up[] = {rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT),
                                  rd_kafka_err2str(RD_KAFKA_RESP_ERR__PURGE_INFLIGHT),
                                  rd_kafka_err2str(RD_KAFKA_RESP_ERR__PURGE_QUEUE),
                                  "the copy ended before the target answered"};
  std::string out;
  for (const auto& line : common::split(lines, '\n'))
    if (line.find(text) != std::string::npos &&
        std::none_of(std::begin(given_up), std::end(given_up),
                     [&](const std::string& g) { return line.find(g) != std::string::npos; }))
      out += std::string(line) + "\n";
  return out;
}

// What says that a call was cut by the target's late answers, as the
// documents describe such cuts: messages or LOG records not acknowledged in
// time, a partition that took nothing within the bound, a set-up that got
// no answer within it or whose topics the cluster had not made within it
// (or had too little of it left to ask), and a target that could not be
// reached when the call began. Empty when none of them does.
std::string late_answers_in(const std::string& reply, const std::string& lines) {
  for (const char* late :
       {"Local: Message timed out", " took nothing within ", " was not acknowledged within ",
        " answered nothing within ",
        "the cluster did not create topic=", "the cluster did not add partitions",
        "the cluster was not asked to", " had no leader within "})
    if (lines.find(late) != std::string::npos) return late;
  for (const char* late : {"There is an error with the broker from and broker to information",
                           ": the target cannot be reached"})
    if (reply.find(late) != std::string::npos) return late;
  return "";
}

// Calls again until a call answers whole, as an operator would after a cut:
// a call cut short may be cut by the target's late answers alone (never by
// the LOG, and never by any of `faults`, the texts that name the fault its
// row is about, which a cut by late answers must not hide), each call cut
// short after the set-up moves some partition's LOG or target on (a starved
// machine copies a few thousand values a call, and at the shortest bounds
// may write values whose LOG records come too late; a call that copied and
// moved nothing is stuck), and the calls come to an end within a few. A
// call cut while its target was set up, or before it could be reached,
// copies nothing. After each call cut short the LOG's end of each
// partition is read, for audit_copies.
std::vector<CallSeen> calls_until_whole(const test::KafkaListener& target, const CopiedTopic& c,
                                        const std::function<CallAnswer(int)>& call,
                                        const std::vector<std::string>& faults) {
  constexpr int kCalls = 10;
  std::vector<CallSeen> calls;
  for (int n = 1;; n++) {
    SCOPED_TRACE("call " + std::to_string(n));
    calls.push_back({call(n), {}});
    const auto& [reply, lines] = calls.back().answer;
    for (const auto& fault : faults)
      EXPECT_EQ(lines_naming(lines, fault), "") << "lines name the fault under test: " << fault;
    if (reply == "200 " || !reply.starts_with("200 ")) {
      EXPECT_EQ(reply, "200 ") << lines;
      return calls;
    }
    const std::string late = late_answers_in(reply, lines);
    EXPECT_NE(late, "") << "a call cut short, not by the target's late answers: " << reply << "\n"
                        << lines;
    const bool at_set_up = reply.find("Copying stopped before the end of") == std::string::npos ||
                           lines.find(" while the copy was set up") != std::string::npos ||
                           lines.find("Not copying ") != std::string::npos;
    std::cout << "call " << n << " cut (" << late << ")"
              << "; each partition's LOG ends at source offset, the target at";
    for (int p = 0; p < static_cast<int>(c.values.size()); p++) {
      calls.back().log_end.push_back(highest_logged(target, log_topic(c.topic, p, c.source, c.to)));
      calls.back().target_end.push_back(partition_end(target, c.topic, p));
      std::cout << " " << calls.back().log_end.back() << "/" << calls.back().target_end.back();
    }
    std::cout << "\n";
    if (n > 1 && !at_set_up && calls.back().log_end == calls[calls.size() - 2].log_end &&
        calls.back().target_end == calls[calls.size() - 2].target_end) {
      ADD_FAILURE() << "call " << n << " moved nothing on: " << reply << "\n" << lines;
      return calls;
    }
    if (n == kCalls) {
      ADD_FAILURE() << "still cut after " << kCalls << " calls: " << reply << "\n" << lines;
      return calls;
    }
  }
}

// The offsets named in the lines that hold `text` right before them.
std::vector<std::int64_t> offsets_after(const std::string& lines, const std::string& text) {
  std::vector<std::int64_t> out;
  for (std::size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1))
    out.push_back(std::stoll(lines.substr(at + text.size())));
  return out;
}

// The sum of the counts in the lines that hold `text` right after them (a
// count is the line's first word after "startmainstreamwrite ").
std::int64_t counts_before(const std::string& lines, const std::string& text) {
  const std::string head = "startmainstreamwrite ";
  std::int64_t sum = 0;
  for (const auto& line : common::split(lines, '\n'))
    if (const auto at = line.find(head);
        at != std::string::npos && line.find(text) != std::string::npos)
      sum += std::stoll(line.substr(at + head.size()));
  return sum;
}

// Source offsets that break one rule, the first few named.
struct Breaches {
  std::int64_t count = 0;
  std::string first;
  void add(std::int64_t offset, const std::string& what) {
    if (count++ < 5) first += "\n  offset " + std::to_string(offset) + ": " + what;
  }
};

// What a row's calls left on the target, partition by partition, against
// what the source holds, over all the calls:
// - the offset of a value the target takes has exactly one LOG record, and
//   never an "ERROR-NOTPRODUCED" one; the offset of a refused value has no
//   LOG record and has its "ERROR-NOTPRODUCED" EXCEPTION record;
// - counted at its last place, the target holds the values it takes, in
//   order, and no other;
// - a value stands on the target more than once only as the copy's
//   documented duplicates. What a call wrote is the stretch of the target
//   partition from the end the call before left to the end it left: a call
//   copies only past the LOG's end of the call before (so a value stands
//   once more for each call cut short whose LOG ends below it: the next call
//   copies again what reached the target past it), and within one call's
//   stretch a value stands once, and once more for each
//   * line "Copying <where> partition <p> again after offset <n>" of the
//     call with n below it: the target took it after a batch its lowered
//     limit refused, and the copy made again once the limit was read anew
//     sends it again (in all, no more such values than the call's lines
//     "<m> messages of ... reached Broker: ... after an earlier one failed"
//     count, unless the call also showed a time-out);
//   * message time-out the call showed: the client sends anew what was on
//     its way, and the target may have written the first send as well;
// - an offset has more than one EXCEPTION record only where its value was
//   copied again (past a cut call's LOG end, or after a lowered limit was
//   read again), and a second LOG record only past the LOG's end of a call
//   cut short that said its log records "may still be written there".
void audit_copies(const test::KafkaListener& target, const CopiedTopic& c,
                  const std::vector<CallSeen>& calls) {
  const std::string where = "topic=" + c.topic + " on source broker:" + c.source;
  for (int p = 0; p < static_cast<int>(c.values.size()); p++) {
    SCOPED_TRACE("partition " + std::to_string(p));
    const std::vector<std::string>& values = c.values[p];
    const std::int64_t n_values = static_cast<std::int64_t>(values.size());
    const std::string of = " of topic=" + c.topic + " partition " + std::to_string(p);
    // Each call's stretch of the target, where it resumed and what may
    // stand twice within it; and the marks above which an offset may have
    // one more record.
    struct Stretch {
      std::int64_t end, resumed_after;
      bool resent;
      std::vector<std::int64_t> reread;
      std::int64_t taken_after_failure;
      std::vector<std::int64_t> copies;
      std::int64_t more = 0;  // copies beyond the first, of all its values
    };
    std::vector<Stretch> stretches;
    std::vector<std::int64_t> recopied, reread, logged_again;
    for (const auto& call : calls) {
      const std::string& lines = call.answer.lines;
      Stretch s{
          call.target_end.empty() ? std::numeric_limits<std::int64_t>::max() : call.target_end[p],
          stretches.empty() ? -1 : recopied.back(),
          lines.find("Local: Message timed out") != std::string::npos,
          offsets_after(lines, "Copying " + where + " partition " + std::to_string(p) +
                                   " again after offset "),
          counts_before(lines, " messages" + of + " reached Broker: "),
          std::vector<std::int64_t>(values.size())};
      reread.insert(reread.end(), s.reread.begin(), s.reread.end());
      stretches.push_back(std::move(s));
      if (call.log_end.empty()) break;  // answered whole
      recopied.push_back(call.log_end[p]);
      if (lines.find(" log records" + of + " were not acknowledged in time") != std::string::npos)
        logged_again.push_back(call.log_end[p]);
    }
    auto above = [](const std::vector<std::int64_t>& marks, std::int64_t offset) {
      return static_cast<std::int64_t>(
          std::count_if(marks.begin(), marks.end(), [&](std::int64_t m) { return offset > m; }));
    };

    std::map<std::string, std::int64_t> offset_of;
    for (std::int64_t i = 0; i < n_values; i++) offset_of[values[i]] = i;
    std::vector<std::int64_t> copies(values.size()), logs(values.size()), records(values.size()),
        refusals(values.size());
    Breaches strangers, resumed_below;
    const auto on_target = read_partition(target, c.topic, p);
    std::size_t k = 0;
    for (const auto& m : on_target) {
      while (m.offset >= stretches[k].end && k + 1 < stretches.size()) k++;
      const auto o = offset_of.find(m.value);
      if (o == offset_of.end()) {
        strangers.add(m.offset, "target offset, a value the source does not hold");
        continue;
      }
      copies[o->second]++;
      stretches[k].copies[o->second]++;
      if (o->second <= stretches[k].resumed_after)
        resumed_below.add(o->second, "at target offset " + std::to_string(m.offset) + " by call " +
                                         std::to_string(k + 1) + ", which resumed after " +
                                         std::to_string(stretches[k].resumed_after));
    }
    EXPECT_EQ(strangers.count, 0) << strangers.first;
    EXPECT_EQ(resumed_below.count, 0)
        << "values copied again by a call at or below the LOG's end it resumed after"
        << resumed_below.first;
    for (const bool exceptions : {false, true}) {
      const std::string topic = exceptions ? exception_topic(c.topic, p, c.source, c.to)
                                           : log_topic(c.topic, p, c.source, c.to);
      for (const auto& r : read_partition(target, topic, 0)) {
        const Json record = Json::parse(r.value);
        const std::int64_t from = record["FromOffset"];
        ASSERT_TRUE(from >= 0 && from < n_values) << r.value;
        (exceptions ? records : logs)[from]++;
        if (exceptions && record["ProducerStatus"] == "ERROR-NOTPRODUCED") refusals[from]++;
      }
    }

    Breaches log_once, refused_unlogged, fitting_taken, refused_recorded, records_twice, missing,
        twice_in_a_call, refused_kept_off;
    std::vector<std::string> fitting;
    for (std::int64_t o = 0; o < n_values; o++) {
      const std::string counts = std::to_string(copies[o]) + " on the target, " +
                                 std::to_string(logs[o]) + " LOG and " +
                                 std::to_string(records[o]) + " EXCEPTION records (" +
                                 std::to_string(refusals[o]) + " ERROR-NOTPRODUCED)";
      const bool refused = values[o].size() > c.takes;
      if (records[o] > (refused ? 1 : 0) + above(recopied, o) + above(reread, o))
        records_twice.add(o, counts);
      for (std::size_t s = 0; s < stretches.size(); s++) {
        const std::int64_t more = stretches[s].copies[o] - 1;
        if (more > (stretches[s].resent ? 1 : 0) + above(stretches[s].reread, o))
          twice_in_a_call.add(o, std::to_string(stretches[s].copies[o]) + " copies by call " +
                                     std::to_string(s + 1) + "; " + counts);
        if (more > 0) stretches[s].more += more;
      }
      if (refused) {
        if (logs[o] != 0) refused_unlogged.add(o, counts);
        if (refusals[o] == 0) refused_recorded.add(o, counts);
        if (copies[o] != 0) refused_kept_off.add(o, counts);
        continue;
      }
      fitting.push_back(values[o]);
      if (copies[o] == 0) missing.add(o, counts);
      if (logs[o] < 1 || logs[o] > 1 + above(logged_again, o)) log_once.add(o, counts);
      if (refusals[o] != 0) fitting_taken.add(o, counts);
    }
    EXPECT_EQ(missing.count, 0) << "values the target takes missing on it" << missing.first;
    EXPECT_EQ(log_once.count, 0)
        << "offsets of values the target takes without exactly one LOG record" << log_once.first;
    EXPECT_EQ(fitting_taken.count, 0)
        << "values the target takes recorded as refused" << fitting_taken.first;
    EXPECT_EQ(refused_unlogged.count, 0)
        << "refused values with a LOG record" << refused_unlogged.first;
    EXPECT_EQ(refused_recorded.count, 0)
        << "refused values without their ERROR-NOTPRODUCED record" << refused_recorded.first;
    EXPECT_EQ(refused_kept_off.count, 0)
        << "refused values on the target" << refused_kept_off.first;
    EXPECT_EQ(records_twice.count, 0)
        << "EXCEPTION records beyond the documented ones" << records_twice.first;
    EXPECT_EQ(twice_in_a_call.count, 0)
        << "values standing more than once within one call's stretch of the target beyond the "
           "documented duplicates"
        << twice_in_a_call.first;
    for (std::size_t s = 0; s < stretches.size(); s++) {
      if (stretches[s].resent) continue;
      EXPECT_LE(stretches[s].more, stretches[s].taken_after_failure)
          << "call " << s + 1 << ": values standing twice within its stretch of the target, "
          << "against those it says the target took after an earlier one failed";
    }

    // Each value at its last place: the copies made again come after the first.
    std::vector<std::string> lasts;
    std::set<std::string> seen;
    for (auto m = on_target.rbegin(); m != on_target.rend(); ++m)
      if (seen.insert(m->value).second) lasts.push_back(m->value);
    std::reverse(lasts.begin(), lasts.end());
    EXPECT_TRUE(lasts == fitting) << lasts.size() << " values counted at their last place, not the "
                                  << fitting.size() << " the target takes in order";
    std::cout << "partition " << p << ": " << on_target.size() - lasts.size()
              << " values more than once over " << calls.size() << " call(s)\n";
  }
}

// A target topic whose record limit refuses some values of a large copy:
// each refused value gets its EXCEPTION record, its neighbours arrive in
// order, and every source offset has its LOG or EXCEPTION record. The
// refusals come back while thousands of messages and records are on their
// way (an oversized value every 500), at the default bound and at a short
// one; once, the partition's logger spun on a record that had to wait
// for an EXCEPTION record's answer, holding the lock that answer needed,
// and the call never answered.
TEST_F(StreamWriterCopy, TheStartedServiceCopiesWholeWhenTheTargetRefusesManyOversizedValues) {
  constexpr int kPartitions = 3, kValues = 20000, kBigEvery = 500;
  for (const int send_seconds : {0, 8}) {
    SCOPED_TRACE("bound " + std::to_string(send_seconds) + " (0: the default)");
    test::LoadService service(
        {}, send_seconds > 0 ? "STREAMWRITERSENDSECONDS=" + std::to_string(send_seconds) + "\n"
                             : std::string());
    ASSERT_TRUE(service.served) << service.process->out();
    // At the default bound the copy is whole in one call, made once more on
    // a fresh topic when the shared target itself stopped taking anything
    // for the bound (every partition at once); a window that outgrows the
    // target's pace cut every call, before. At 8 seconds a shared target on
    // a busy machine paused that long in two of three full runs, so there
    // the calls resume from the LOG until whole, and every call keeps the
    // checks of the rows that call until whole.
    for (int attempt = 1; attempt <= 2; attempt++) {
      const std::string t = test::unique_prefix("swrefuse");
      test::create_topic(t, kPartitions);
      create_on(t_, t, kPartitions, 2, "max.message.bytes", "2000");
      CopiedTopic copied{t, s_.bootstrap, t_first(), 2000, {}};
      for (int part = 0; part < kPartitions; part++)
        copied.values.push_back(produce_many(s_, t, "r" + std::to_string(part), kValues, 170, part,
                                             part == 0 ? kBigEvery : 0, 3000));
      const httplib::Params form = {{"brokerlistfrom", s_.bootstrap},
                                    {"brokerlistto", t_first()},
                                    {"topiclist", t},
                                    {"partitions", std::to_string(kPartitions)},
                                    {"replicationfactorfrom", "1"}};
      auto call = [&](const test::LoadService& by) {
        httplib::Params p = form;
        for (const auto& [k, v] : httplib::Params{{"tarvotoken", "ADMINTOKEN"},
                                                  {"enabletlsfrom", "0"},
                                                  {"enabletlsto", "0"},
                                                  {"brokercloudusernamepassfrom", ":"},
                                                  {"brokercloudusernamepassto", ":"}})
          p.emplace(k, v);
        const std::size_t from = by.process->out().size();
        // The copy goes at the target's pace, about a minute a call on an
        // idle machine and two or three on a starved one: the reply is
        // waited for beyond that (the calls within the test's own time-out).
        auto r = by.client(300).Post("/writestreamtobrokers", p);
        return CallAnswer{
            r ? std::to_string(r->status) + " " + r->body : std::string("<no reply within 300 s>"),
            lines_with(by.process->out().substr(from), "startmainstreamwrite")};
      };
      // The topic's limit makes batches of a few values each, so the target
      // takes a few hundred values a second a partition, at its own steady
      // pace: far fewer than the copy would put on their way at once. Every
      // call copies whole all the same, in one call: the values on their way
      // are as many as the target takes well within the bound, so none waits
      // longer than the bound behind the others. Before, a loaded machine
      // cut every call at the default bound by "Local: Message timed out",
      // thousands of values short, while the target kept taking them.
      if (send_seconds > 0) {
        const auto calls = calls_until_whole(t_, copied, [&](int) { return call(service); },
                                             {"Cannot write the log record"});
        ASSERT_EQ(calls.back().answer.reply, "200 ");
        std::cout << "whole after " << calls.size() << " call(s)\n";
        audit_copies(t_, copied, calls);
        break;
      }
      const auto started = std::chrono::steady_clock::now();
      const CallAnswer answer = call(service);
      std::cout << "answered in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count()
                << " ms: " << answer.reply << "\n";
      if (attempt == 1 && answer.reply != "200 " &&
          answer.lines.find("Local: Message timed out") != std::string::npos) {
        std::cout << "cut by the target's silence; made again\n" << answer.lines;
        continue;
      }
      EXPECT_EQ(answer.reply, "200 ") << answer.lines;
      EXPECT_EQ(lines_naming(answer.lines, "Cannot write the log record"), "");
      audit_copies(t_, copied, {{answer, {}, {}}});
      break;
    }
  }
}

// At the shortest send bounds a healthy target is set up every time and
// copied whole: by the first call, or, when the cluster's first
// acknowledgements on topics it has just made come later than a bound of
// a second or two (they took up to 1.3 s on an idle machine here), by the
// calls after it, which resume from the LOG. Then again after more values,
// resuming from the LOG topics. On a loaded cluster a call may also be cut
// by a set-up the cluster answers too late for such a bound, as the
// documents say; never by a partition left without a log producer or a
// topic the cluster refused, and the copies keep the checks of every row
// that calls until whole. At a bound of one second the set-up once asked
// nothing, and every call was cut after saying that the cluster had not
// created topics it was never asked for.
TEST_F(StreamWriterCopy, TheStartedServiceCopiesWholeAtTheShortestBounds) {
  constexpr int kPartitions = 3, kFirst = 1000, kLater = 500;
  for (const int seconds : {1, 2}) {
    const std::string bound = "bound of " + std::to_string(seconds) + " s";
    SCOPED_TRACE(bound);
    test::LoadService service({}, "STREAMWRITERSENDSECONDS=" + std::to_string(seconds) + "\n");
    ASSERT_TRUE(service.served) << service.process->out();
    const std::string t = test::unique_prefix("swshort");
    test::create_topic(t, kPartitions);
    const httplib::Params form = {{"brokerlistfrom", s_.bootstrap},
                                  {"brokerlistto", t_first()},
                                  {"topiclist", t},
                                  {"partitions", std::to_string(kPartitions)},
                                  {"replicationfactorfrom", "1"}};
    CopiedTopic copied{t, s_.bootstrap, t_first(), std::numeric_limits<std::size_t>::max(),
                       std::vector<std::vector<std::string>>(kPartitions)};
    std::vector<CallSeen> calls;
    // The second round finds the topics made and resumes after the first's records.
    for (const int count : {kFirst, kLater}) {
      for (int part = 0; part < kPartitions; part++) {
        const std::string tag = "v" + std::to_string(part) + "-" + std::to_string(count);
        for (auto& v : produce_many(s_, t, tag, count, 24, part))
          copied.values[part].push_back(std::move(v));
      }
      auto round = calls_until_whole(
          t_, copied,
          [&](int) {
            const std::size_t from = service.process->out().size();
            std::string reply = started_copy(service, form);
            return CallAnswer{
                reply, lines_with(service.process->out().substr(from), "startmainstreamwrite")};
          },
          // A cut by late answers is how a loaded cluster meets a bound of a
          // second or two; a partition left uncopied for want of a log
          // producer, or a topic the cluster refused, is not.
          {"the log producer could not be opened", "Cannot create topic"});
      std::cout << bound << ", " << count << " values more: whole after " << round.size()
                << " call(s)\n";
      // The next round resumes after the LOG's end, as after a call cut short.
      for (int p = 0; p < kPartitions; p++) {
        round.back().log_end.push_back(highest_logged(t_, log_of(t, p)));
        round.back().target_end.push_back(partition_end(t_, t, p));
      }
      calls.insert(calls.end(), round.begin(), round.end());
    }
    audit_copies(t_, copied, calls);
  }
}

// One partition's LOG topic refuses its records (its limit is below a
// record's size): that partition stops, named in the reply and in a line
// with the LOG topic and the broker's reason, while every other partition
// of the call, more of them than the copy runs at once, is copied and
// logged whole, and no value is copied twice. Before, the refused record
// made the target's one log producer fatal for every partition. The next
// call does the same for that partition alone and copies nothing again.
// `call` makes one copy call and answers "<status> <body>"; `lines`, what
// the service logged since `from`.
void one_log_topic_refuses(const test::KafkaListener& s, const test::KafkaListener& t_cluster,
                           const std::string& to, int partitions, int values_each,
                           const std::function<std::string(const httplib::Params&)>& call,
                           const std::function<std::string()>& lines_so_far) {
  const std::string t = test::unique_prefix("swlogrefuse");
  const std::string log0 = log_topic(t, 0, s.bootstrap, to);
  test::create_topic(t, partitions);
  create_on(t_cluster, log0, 1, 2, "max.message.bytes", "100");
  std::vector<std::vector<std::string>> values(partitions);
  for (int part = 0; part < partitions; part++)
    values[part] = produce_many(s, t, "l" + std::to_string(part), values_each, 100, part);
  const httplib::Params form = {{"brokerlistfrom", s.bootstrap},
                                {"brokerlistto", to},
                                {"topiclist", t},
                                {"partitions", std::to_string(partitions)},
                                {"replicationfactorfrom", "1"}};
  const std::string cut =
      R"(200 {"ERROR":"Copying stopped before the end of 1 partition(s) (topic=)" + t +
      R"( partition 0); the next call resumes after the last logged message"})";
  for (const char* which : {"first call", "next call"}) {
    SCOPED_TRACE(which);
    const std::size_t from = lines_so_far().size();
    EXPECT_EQ(call(form), cut) << lines_with(lines_so_far().substr(from), "startmainstreamwrite");
    const std::string lines = lines_so_far().substr(from);
    EXPECT_NE(lines.find(" to " + log0 + ": Broker: Message size too large"), std::string::npos)
        << lines_with(lines, "startmainstreamwrite");
    EXPECT_NE(lines.find("Stopped copying topic=" + t + " on source broker:" + s.bootstrap +
                         " partition 0 "),
              std::string::npos)
        << lines_with(lines, "startmainstreamwrite");
    for (int part = 1; part < partitions; part++) {
      SCOPED_TRACE("partition " + std::to_string(part));
      std::vector<std::string> copied;
      for (const auto& m : read_partition(t_cluster, t, part)) copied.push_back(m.value);
      EXPECT_TRUE(copied == values[part]) << copied.size() << " values on the target, not the "
                                          << values_each << " of the source once each in order";
      const auto [logged, again] = offsets_recorded(t_cluster, log_topic(t, part, s.bootstrap, to));
      EXPECT_EQ(logged.size(), static_cast<std::size_t>(values_each));
      EXPECT_TRUE(logged.empty() || (*logged.begin() == 0 && *logged.rbegin() == values_each - 1));
      // Each partition's records go through its own log producer, never again.
      EXPECT_EQ(again, 0) << "LOG records written twice";
    }
  }
}

// Through the started binary, at volume.
TEST_F(StreamWriterCopy, OneLogTopicThatRefusesItsRecordsStopsItsOwnPartitionAlone) {
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  one_log_topic_refuses(
      s_, t_, t_first(), 24, 3000,
      [&](const httplib::Params& form) { return started_copy(service, form); },
      [&] { return service.process->out(); });
}

// In this process, smaller: the sanitizer run watches the partitions' log
// producers taken, failed, purged and given back while the others copy.
TEST_F(StreamWriterCopy, OneLogTopicThatRefusesItsRecordsStopsItsOwnPartitionAloneInProcess) {
  test::LogCapture log;
  one_log_topic_refuses(
      s_, t_, t_first(), 10, 400, [&](const httplib::Params& form) { return "200 " + copy(form); },
      [&] { return log.text(); });
}

// A change of one entry of a topic's configuration, its client made and
// connected beforehand, so that apply() asks the cluster at once.
class TopicConfigChange {
 public:
  TopicConfigChange(const test::KafkaListener& where, std::string topic, std::string key,
                    std::string value)
      : rk_(client(RD_KAFKA_PRODUCER, where)),
        topic_(std::move(topic)),
        key_(std::move(key)),
        value_(std::move(value)) {
    const rd_kafka_metadata_t* md = nullptr;
    EXPECT_EQ(rd_kafka_metadata(rk_, 0, nullptr, &md, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
    if (md) rd_kafka_metadata_destroy(md);
  }
  ~TopicConfigChange() { rd_kafka_destroy(rk_); }
  TopicConfigChange(const TopicConfigChange&) = delete;
  TopicConfigChange& operator=(const TopicConfigChange&) = delete;

  // Returns once the cluster has answered.
  void apply() {
    rd_kafka_ConfigResource_t* res =
        rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, topic_.c_str());
    if (rd_kafka_error_t* e = rd_kafka_ConfigResource_add_incremental_config(
            res, key_.c_str(), RD_KAFKA_ALTER_CONFIG_OP_TYPE_SET, value_.c_str())) {
      ADD_FAILURE() << rd_kafka_error_string(e);
      rd_kafka_error_destroy(e);
    }
    rd_kafka_queue_t* q = rd_kafka_queue_new(rk_);
    rd_kafka_IncrementalAlterConfigs(rk_, &res, 1, nullptr, q);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
    EXPECT_NE(ev, nullptr) << "no answer to the change of " << key_ << " of " << topic_;
    if (ev) {
      EXPECT_EQ(rd_kafka_event_error(ev), RD_KAFKA_RESP_ERR_NO_ERROR)
          << rd_kafka_event_error_string(ev);
      rd_kafka_event_destroy(ev);
    }
    rd_kafka_queue_destroy(q);
    rd_kafka_ConfigResource_destroy(res);
  }

 private:
  rd_kafka_t* rk_;
  std::string topic_, key_, value_;
};

// The target topic's record limit lowered after the call read it (its
// batches, made for the old limit, are then refused whole, each message in
// them as "too large" though every one fits): no value gets an EXCEPTION
// record, and each partition's copy stops, reads the limit again and goes
// on, whole and in order. Before, the call answered complete with every
// value refused. When late answers cut a call on a busy machine, no call
// shows the fault: a lower limit not read, a value refused, or a stop by
// the lowered limit without its copy made again.
TEST_F(StreamWriterCopy, ATargetLimitLoweredAfterTheSetUpReadItIsReadAgainAndNothingIsRefused) {
  // The limit is lowered as soon as the service's lines show that the
  // set-up read it (the migration topics are made next, before any
  // partition is copied), by a client connected beforehand. The cluster's
  // nodes learn the change one by one: on a busy machine a partition's
  // leader still took the old batches up to about a second after the
  // cluster had answered (measured), while a partition's copy sends its
  // first 8 MiB at once and the rest only as its LOG records are
  // acknowledged, so all 20,000 values (3.4 MB) of a partition could be on
  // its leader before the change. With 100,000 values of 170 bytes, some
  // 52,000 of each partition go out past the first 8 MiB, at the pace of
  // its LOG: about 2,300 a second with every core busy, several times more
  // when idle (measured), from 5 to over 20 seconds, so each partition
  // meets the lowered limit. That limit, 100 kB, is far below the copy's
  // batches at the old one (about 1 MB, 5,552 values, measured on the
  // target) and large enough that the copy made again keeps the pace of
  // its LOG (at 16 kB it went three times slower, and a busy machine cut
  // it by time-outs).
  constexpr int kPartitions = 3, kValues = 100000;
  // Its steps' lines say when the limits have been read.
  test::LoadService service({}, "TARVODEBUG=1\n");
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swlowered");
  test::create_topic(t, kPartitions);
  create_on(t_, t, kPartitions, 2);
  CopiedTopic copied{t, s_.bootstrap, t_first(), 1000000, {}};
  for (int part = 0; part < kPartitions; part++)
    copied.values.push_back(produce_many(s_, t, "w" + std::to_string(part), kValues, 170, part));
  const httplib::Params form = {{"brokerlistfrom", s_.bootstrap},
                                {"brokerlistto", t_first()},
                                {"topiclist", t},
                                {"partitions", std::to_string(kPartitions)},
                                {"replicationfactorfrom", "1"}};
  TopicConfigChange lower(t_, t, "max.message.bytes", "100000");
  auto lines_since = [&](std::size_t from) {
    return lines_with(service.process->out().substr(from), "startmainstreamwrite");
  };
  // Every value fits the lowered limit: a refusal of one, an ERROR line of
  // a broker's refusal or of messages not written, or a limit not read
  // again names the fault in any call.
  const std::string writing = "Writing to Topic: " + t + " on Broker: " + t_first() + " - ";
  const auto calls = calls_until_whole(
      t_, copied,
      [&](int n) {
        const std::size_t from = service.process->out().size();
        if (n > 1) return CallAnswer{started_copy(service, form), lines_since(from)};
        std::string reply;
        std::atomic<bool> answered{false};
        std::thread call([&] {
          reply = started_copy(service, form);
          answered = true;
        });
        // The limits are read before the migration topics are made.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!answered &&
               service.process->out().find("Createtopicbroker - Custom topic=" + t + "_", from) ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(answered) << "answered before its set-up read the limits: " << reply;
        lower.apply();
        if (answered) std::cout << "the call answered before the limit was lowered\n";
        call.join();
        return CallAnswer{reply, lines_since(from)};
      },
      {"no lower limit could be read since",
       writing + rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE),
       writing + rd_kafka_err2str(RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE),
       " were not written to Broker: ", "Cannot write the log record"});
  ASSERT_EQ(calls.back().answer.reply, "200 ");
  // Each partition's copy met the lowered limit in the first call, and every
  // stop by it (its WARN line) in any call was followed by the limit read
  // again and the copy made again after the last LOG record.
  const std::string where = "topic=" + t + " on source broker:" + s_.bootstrap;
  for (std::size_t k = 0; k < calls.size(); k++)
    for (int part = 0; part < kPartitions; part++) {
      const std::string& lines = calls[k].answer.lines;
      const std::string p = " partition " + std::to_string(part);
      const auto stops =
          offsets_after(lines, "WARN [startmainstreamwrite Stopped copying " + where + p +
                                   " to Broker: " + t_first() + " after offset ");
      const auto rereads = offsets_after(lines, "Copying " + where + p + " again after offset ");
      EXPECT_EQ(stops.size(), rereads.size())
          << "call " << k + 1 << p << ": stops by the lowered limit and copies made again\n"
          << lines;
      if (k == 0) {
        EXPECT_GE(rereads.size(), 1u) << p << " did not meet the lowered limit in the first call\n"
                                      << lines;
      }
    }
  audit_copies(t_, copied, calls);
  for (const auto& call : calls) std::cout << lines_with(call.answer.lines, " again after offset ");
}

// The partitions a cut reply names, as the reply writes them: "partition 1"
// or "partitions 1,7".
std::string cut_reply_of(const std::string& topic, const std::vector<int>& partitions) {
  std::string list;
  for (const int p : partitions) list += (list.empty() ? "" : ",") + std::to_string(p);
  return R"(200 {"ERROR":"Copying stopped before the end of )" + std::to_string(partitions.size()) +
         " partition(s) (topic=" + topic +
         (partitions.size() > 1 ? " partitions " : " partition ") + list +
         R"(); the next call resumes after the last logged message"})";
}

// Every partition's LOG topic refuses its records: each partition stops
// alone, the reply names every one, and the service's threads stay bounded
// while partition after partition stops: each refusing partition's log
// producer is closed as its partition stops. Before, the target's one log
// producer was renewed for each refusal and every given-up client was kept
// until the call ended (200 refusing partitions took the service to 700
// threads; the benchmark copies 200). Here 64, eight times as many as the
// copy runs at once (they took the service before to 220 threads), so that
// the topics this row makes and deletes on the shared target do not hold
// up the rows beside it.
TEST_F(StreamWriterCopy, EveryLogTopicRefusingStopsEachPartitionAloneWithoutGrowingThreads) {
  constexpr int kPartitions = 64, kValues = 300;
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swallrefuse");
  test::create_topic(t, kPartitions);
  std::vector<std::string> logs;
  for (int p = 0; p < kPartitions; p++) logs.push_back(log_of(t, p));
  create_many(t_, logs, "max.message.bytes", "100");
  produce_spread(s_, t, kPartitions, kValues, 100);
  const long before = service.process->threads();
  std::atomic<bool> answered{false};
  long peak = before;
  std::thread watch([&] {
    while (!answered) {
      peak = std::max(peak, service.process->threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::size_t from = service.process->out().size();
  const std::string reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                                   {"brokerlistto", t_first()},
                                                   {"topiclist", t},
                                                   {"partitions", std::to_string(kPartitions)},
                                                   {"replicationfactorfrom", "1"}});
  answered = true;
  watch.join();
  const std::string lines = lines_with(service.process->out().substr(from), "startmainstreamwrite");
  EXPECT_EQ(reply, "200 " + cut_reply(t, kPartitions)) << lines;
  for (int p = 0; p < kPartitions; p++) {
    const std::string stop =
        lines_with(lines, "Stopped copying topic=" + t + " on source broker:" + s_.bootstrap +
                              " partition " + std::to_string(p) + " ");
    EXPECT_THAT(stop, HasSubstr("its record in " + logs[p] + " was not written: "))
        << "partition " << p;
    EXPECT_THAT(stop, HasSubstr("Message size too large")) << "partition " << p;
  }
  // At most eight partitions copy at once, each with one log producer, and a
  // stopped partition's producer is closed as it stops: the service's
  // threads stay bounded, however many partitions stop.
  std::cout << "threads: " << before << " before the call, " << peak << " at its peak\n";
  EXPECT_LE(peak, 150);
  // Hundreds of topics on the shared target: gone again, so that the rest of
  // a run finds it as small as before.
  std::vector<std::string> made = {t};
  for (int p = 0; p < kPartitions; p++) {
    made.push_back(logs[p]);
    made.push_back(exception_topic(t, p, s_.bootstrap, t_first()));
  }
  delete_many(t_, made);
  delete_many(s_, {t});
}

// A LOG topic that fails while its partition copies (its record limit
// lowered below a record's size, or the topic deleted): that partition
// stops within the bound and is named in the reply, by a line that names
// its LOG topic, while the other partitions, more than the copy runs at
// once, are copied and logged whole, each value once. Before, one
// partition's LOG fault reached every partition of the target through
// their shared log producer: a refusal renewed it and sent every other
// partition's records again, and a deleted topic's records filled its
// queue until the other partitions' records gave up. `call` makes one copy
// call and answers "<status> <body>"; `lines`, what the service logged.
// A bound shorter than the default, so that a deleted LOG topic's records
// are given up on soon, yet long enough that a busy shared target takes the
// copy's messages within it (at 8 seconds, a loaded machine cut the whole
// copy by time-outs, with or without a LOG fault).
constexpr const char* kLogFaultBound = "20";

struct LogFault {
  const char* what;
  std::vector<int> faulted;
  bool deleted;
};
void log_topic_fails_mid_copy(const test::KafkaListener& s, const test::KafkaListener& t_cluster,
                              const std::string& to, int partitions, int values_each,
                              const LogFault& fault,
                              const std::function<std::string(const httplib::Params&)>& call,
                              const std::function<std::string()>& lines_so_far) {
  SCOPED_TRACE(fault.what);
  auto log_of = [&](const std::string& topic, int p) {
    return log_topic(topic, p, s.bootstrap, to);
  };
  const std::string t = test::unique_prefix("swlogfault");
  test::create_topic(t, partitions);
  const auto values = produce_spread(s, t, partitions, values_each, 100);
  std::string reply;
  std::atomic<bool> answered{false};
  const std::size_t from = lines_so_far().size();
  std::thread copying([&] {
    reply = call({{"brokerlistfrom", s.bootstrap},
                  {"brokerlistto", to},
                  {"topiclist", t},
                  {"partitions", std::to_string(partitions)},
                  {"replicationfactorfrom", "1"}});
    answered = true;
  });
  // Mid-copy: once the first faulted partition's LOG holds records.
  const bool mid_copy = waited_mid_copy(t_cluster, log_of(t, fault.faulted.front()), 1, answered);
  for (const int p : fault.faulted)
    if (fault.deleted)
      delete_on(t_cluster, log_of(t, p));
    else
      TopicConfigChange(t_cluster, log_of(t, p), "max.message.bytes", "100").apply();
  copying.join();
  const std::string lines = lines_with(lines_so_far().substr(from), "startmainstreamwrite");
  ASSERT_TRUE(mid_copy) << "the copy ended before its LOG was made to fail: " << reply << "\n"
                        << lines_with(lines_so_far().substr(from), "ERROR [");
  // The first faulted partition is changed while it copies; another may have
  // copied to its end before the change reached its LOG topic (a starved
  // machine applies it late). That one is whole, and is checked as the
  // others are.
  std::vector<int> faulted;
  for (const int p : fault.faulted)
    if (p == fault.faulted.front() || offsets_recorded(t_cluster, log_of(t, p)).first.size() !=
                                          static_cast<std::size_t>(values_each))
      faulted.push_back(p);
    else
      std::cout << "partition " << p << " copied whole before its LOG topic failed\n";
  EXPECT_EQ(reply, cut_reply_of(t, faulted)) << lines;
  for (const int p : faulted)
    std::cout << lines_with(lines, " of " + t + " partition " + std::to_string(p)) +
                     lines_with(lines, "=" + t + " partition " + std::to_string(p) + " ") +
                     lines_with(lines,
                                " broker:" + s.bootstrap + " partition " + std::to_string(p) + " ");
  for (int p = 0; p < partitions; p++) {
    SCOPED_TRACE("partition " + std::to_string(p));
    const auto [logged, again] = offsets_recorded(t_cluster, log_of(t, p));
    if (std::find(faulted.begin(), faulted.end(), p) != faulted.end()) {
      // Its line names the LOG topic; what its LOG kept has no hole. A
      // deleted one's record waits out the bound for its answer while the
      // target answers: the line says so, as the documents give it.
      EXPECT_THAT(
          lines_with(lines, "Stopped copying topic=" + t + " on source broker:" + s.bootstrap +
                                " partition " + std::to_string(p) + " "),
          HasSubstr("its record in " + log_of(t, p) +
                    (fault.deleted ? std::string(" was not acknowledged within ") + kLogFaultBound +
                                         " seconds, while Broker: " + to + " answers"
                                   : std::string(" was not "))))
          << lines;
      EXPECT_LT(logged.size(), static_cast<std::size_t>(values_each));
      EXPECT_TRUE(logged.empty() ||
                  (*logged.begin() == 0 &&
                   *logged.rbegin() + 1 == static_cast<std::int64_t>(logged.size())));
      EXPECT_EQ(again, 0);
      continue;
    }
    std::vector<std::string> copied;
    for (const auto& m : read_partition(t_cluster, t, p)) copied.push_back(m.value);
    EXPECT_TRUE(copied == values[p]) << copied.size() << " values on the target, not the "
                                     << values_each << " of the source once each in order";
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(values_each));
    EXPECT_EQ(again, 0);
  }
}

const LogFault kLogFaults[] = {{"two LOG topics made to refuse", {1, 7}, false},
                               {"a LOG topic deleted", {1}, true}};

// Through the started binary, at volume.
TEST_F(StreamWriterCopy, ALogTopicFailingMidCopyStopsItsOwnPartitionAlone) {
  for (const LogFault& fault : kLogFaults) {
    test::LoadService service({}, std::string("STREAMWRITERSENDSECONDS=") + kLogFaultBound + "\n");
    ASSERT_TRUE(service.served) << service.process->out();
    log_topic_fails_mid_copy(
        s_, t_, t_first(), 12, 40000, fault,
        [&](const httplib::Params& form) { return started_copy(service, form); },
        [&] { return service.process->out(); });
  }
}

// In this process, smaller: the sanitizer run watches the partitions' log
// producers taken, given back and closed while others copy, and the
// question put to the target when a record waited the bound.
TEST_F(StreamWriterCopy, ALogTopicFailingMidCopyStopsItsOwnPartitionAloneInProcess) {
  core::set_setting("STREAMWRITERSENDSECONDS", kLogFaultBound);
  for (const LogFault& fault : kLogFaults) {
    test::LogCapture log;
    log_topic_fails_mid_copy(
        s_, t_, t_first(), 10, 15000, fault,
        [&](const httplib::Params& form) { return "200 " + copy(form); },
        [&] { return log.text(); });
  }
}

// ---- the per-partition LOG's loose ends ----

// A Kafka cluster of one node of the test's own, which it stops where it
// stands (SIGSTOP) at once, without starting the script: a test that stops
// it at a step of a call must meet the step. With `auto_create` the cluster
// makes the topics clients ask about, as Kafka does by default.
class OwnNode {
 public:
  explicit OwnNode(bool auto_create = false)
      : where_{test::local_kafka("up", folder_, "1",
                                 auto_create ? "TARVO_KAFKA_AUTO_CREATE=true" : ""),
               // The test's own clients never make a topic by asking about it.
               {{"allow.auto.create.topics", "false"}}} {}
  ~OwnNode() {
    go_on();
    test::local_kafka("crash", folder_);
  }
  OwnNode(const OwnNode&) = delete;
  OwnNode& operator=(const OwnNode&) = delete;
  const test::KafkaListener& where() const { return where_; }
  void freeze() const { signal(SIGSTOP); }
  void go_on() const { signal(SIGCONT); }

 private:
  void signal(int sig) const {
    std::ifstream pid_file(folder_ / "kafka.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) ::kill(pid, sig);
  }
  test::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "node";
  test::KafkaListener where_;
};

// Waits until the service has logged a line holding `text` since `from`,
// or `done` says the call is over; true when the line came.
bool logged_since(const test::LoadService& service, std::size_t from, const std::string& text,
                  const std::atomic<bool>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < until) {
    if (service.process->out().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return service.process->out().find(text, from) != std::string::npos;
}

// A source that pauses while the copy sets its target up (here it is
// stopped for twice the send bound from the moment the set-up asks the
// target for the copy's LOG topics, then goes on) leaves the target asked
// nothing meanwhile: a target not asked is not silent. Each partition then
// opens its log producer, which asks the target (and counts its answer),
// and the calls copy whole. Before, every partition found "no time was left
// to open" its log producer, since the target's last answer was a bound
// old, and the target was cut as silent: nothing was copied. At a bound
// this short a loaded cluster may still acknowledge the first messages too
// late (a documented cut): such a call is made again.
TEST_F(StreamWriterCopy, ASourcePausedWhileTheTargetIsSetUpIsCopiedWhole) {
  constexpr int kPartitions = 12, kValues = 1000, kCalls = 3, kSendSeconds = 2;
  int late_cuts = 0;
  const OwnNode source;
  ASSERT_FALSE(source.where().bootstrap.empty());
  // TARVODEBUG 1: the set-up's INFO lines say when it asks for the LOG topics.
  test::LoadService service(
      {}, "STREAMWRITERSENDSECONDS=" + std::to_string(kSendSeconds) + "\nTARVODEBUG=1\n");
  ASSERT_TRUE(service.served) << service.process->out();
  for (int n = 1; n <= kCalls; n++) {
    SCOPED_TRACE("call " + std::to_string(n));
    const std::string t = test::unique_prefix("swpaused");
    create_on(source.where(), t, kPartitions, 1);
    const auto values = produce_spread(source.where(), t, kPartitions, kValues, 100);
    const std::size_t from = service.process->out().size();
    std::string reply;
    std::atomic<bool> answered{false};
    std::thread call([&] {
      reply = started_copy(service, {{"brokerlistfrom", source.where().bootstrap},
                                     {"brokerlistto", t_first()},
                                     {"topiclist", t},
                                     {"partitions", std::to_string(kPartitions)},
                                     {"replicationfactorfrom", "1"}});
      answered = true;
    });
    const bool paused = logged_since(
        service, from,
        "Createtopicbroker - Custom topic=" + log_topic(t, 0, source.where().bootstrap, t_first()),
        answered);
    if (paused) {
      source.freeze();
      std::this_thread::sleep_for(std::chrono::seconds(2 * kSendSeconds));
      source.go_on();
    }
    call.join();
    const std::string lines = lines_with(service.process->out().substr(from), "streamwrite");
    ASSERT_TRUE(paused) << "the set-up never asked for the LOG topics: " << reply << "\n" << lines;
    EXPECT_EQ(lines_with(lines, "the log producer could not be opened"), "");
    if (reply != "200 " && late_answers_in(reply, lines) != "" && late_cuts++ < kCalls) {
      std::cout << "call " << n << " cut by late answers (" << late_answers_in(reply, lines)
                << "); made again\n";
      n--;
      continue;
    }
    EXPECT_EQ(reply, "200 ") << lines;
    for (int p = 0; p < kPartitions; p++) {
      std::vector<std::string> copied;
      for (const auto& m : read_partition(t_, t, p)) copied.push_back(m.value);
      EXPECT_TRUE(copied == values[p]) << "partition " << p << ": " << copied.size()
                                       << " values on the target, not the source's in order";
    }
  }
}

// LOG topics that refuse every record (their limit below a record's size)
// make each of their partitions' log producers fail for good as the copy
// begins. Such a partition gives up at once on what its producer still
// holds, and stops within seconds, call after call: none waits a send bound
// for a record its failed producer will never answer. Before, about one
// call in four or five waited one whole bound for such a record ("1
// messages and log records ... got no answer"): a record whose send passed
// the client's check just before it failed reached its queue after the
// client's own purge, and stayed there.
TEST_F(StreamWriterCopy, ARefusingLogTopicsPartitionStopsAtOnceCallAfterCall) {
  constexpr int kPartitions = 24, kRefusing = 6, kValues = 3000, kCalls = 5;
  test::LoadService service;
  ASSERT_TRUE(service.served) << service.process->out();
  std::vector<std::string> made;
  for (int n = 1; n <= kCalls; n++) {
    SCOPED_TRACE("call " + std::to_string(n));
    const std::string t = test::unique_prefix("swfatal");
    test::create_topic(t, kPartitions);
    std::vector<std::string> refusing;
    for (int p = 0; p < kRefusing; p++) refusing.push_back(log_of(t, p));
    create_many(t_, refusing, "max.message.bytes", "100");
    const auto values = produce_spread(s_, t, kPartitions, kValues, 100);
    const std::size_t from = service.process->out().size();
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                                     {"brokerlistto", t_first()},
                                                     {"topiclist", t},
                                                     {"partitions", std::to_string(kPartitions)},
                                                     {"replicationfactorfrom", "1"}});
    std::cout << "call " << n << " answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    const std::string lines =
        lines_with(service.process->out().substr(from), "startmainstreamwrite");
    EXPECT_EQ(reply, "200 " + cut_reply(t, kRefusing)) << lines;
    EXPECT_EQ(lines_with(lines, "got no answer"), "") << "a partition waited for its failed log "
                                                         "producer";
    for (int p = 0; p < kPartitions; p++) {
      SCOPED_TRACE("partition " + std::to_string(p));
      const auto [logged, again] = offsets_recorded(t_, log_of(t, p));
      EXPECT_EQ(again, 0);
      if (p < kRefusing) {
        EXPECT_TRUE(logged.empty());
        continue;
      }
      EXPECT_EQ(logged.size(), static_cast<std::size_t>(kValues));
    }
    made.push_back(t);
    for (int p = 0; p < kPartitions; p++) {
      made.push_back(log_of(t, p));
      made.push_back(exception_topic(t, p, s_.bootstrap, t_first()));
    }
  }
  delete_many(t_, made);
}

// Every node of the target stopped where it stands mid-copy: the target
// answers nothing, and the call is cut as one whose target went silent.
// No partition is said to have stopped because of its LOG topic "while
// Broker: ... answers": an answer that came before a LOG record was sent
// (or long before now) proves nothing of it, and the question put to the
// target then, over new connections, finds no answer. Before, one or two
// of the running partitions blamed their LOG topics for the frozen target.
TEST_F(StreamWriterCopy, AFrozenTargetIsNotSaidToAnswerWhileItsLogRecordsWait) {
  constexpr int kPartitions = 24, kValues = 20000, kSendSeconds = 8, kTries = 3;
  const ThreeNodeTarget own;
  const auto& [folder, target, nodes] = own.parts();
  ASSERT_EQ(nodes.size(), 3u) << target.bootstrap;
  test::LoadService service({}, "STREAMWRITERSENDSECONDS=" + std::to_string(kSendSeconds) + "\n");
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swfrozen");
  test::create_topic(t, kPartitions);
  produce_spread(s_, t, kPartitions, kValues, 100);
  for (int attempt = 1;; attempt++) {
    ASSERT_LE(attempt, kTries) << "the target was never frozen mid-copy in " << kTries << " tries";
    const std::size_t from = service.process->out().size();
    std::string reply;
    std::atomic<bool> answered{false};
    std::thread call([&] {
      reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                     {"brokerlistto", nodes[0]},
                                     {"topiclist", t},
                                     {"partitions", std::to_string(kPartitions)},
                                     {"replicationfactorfrom", "3"}});
      answered = true;
    });
    // Frozen once LOG records are on their way.
    const bool mid_copy =
        waited_mid_copy(target, log_topic(t, 0, s_.bootstrap, nodes[0]), 500, answered);
    for (int node = 1; node <= 3; node++) own.freeze(node);
    call.join();
    for (int node = 1; node <= 3; node++) own.go_on(node);
    const std::string lines =
        lines_with(service.process->out().substr(from), "startmainstreamwrite");
    if (!mid_copy || reply == "200 ") {
      std::cout << "the copy ended before the target was frozen; made again\n";
      continue;
    }
    std::cout << lines_with(lines, "Stopped copying");
    EXPECT_THAT(reply, HasSubstr("Copying stopped before the end of")) << lines;
    EXPECT_EQ(lines_with(lines, " answers"), "") << "a line says the frozen target answers";
    EXPECT_THAT(lines, HasSubstr("Local: Message timed out"));
    break;
  }
}

// A partition's LOG record waits the bound while its LOG topic's leader is
// stopped: while the target's other nodes answer, asked over new
// connections (not the stopped node's, which holds the record), that
// partition stops alone, and the other copies whole. When every other node
// is stopped a moment after the LOG topic's leader, the answers they gave
// in that moment came after the record was sent, yet long before the
// record waited out its bound: they prove nothing of now, and the target
// is cut as silent, with no line saying it answers. Before, the answers of
// that moment made the partition blame its LOG topic, "while Broker: ...
// answers", though every node was stopped. Each partition has its one
// replica where the case needs it: the target topic's and partition 1's
// LOG on node 2, partition 0's LOG on node 1.
TEST_F(StreamWriterCopy, ALogTopicsStoppedLeaderIsToldFromAStoppedTarget) {
  constexpr int kValues = 100000, kSendSeconds = 8;
  struct Case {
    const char* what;
    bool all_stopped;
  };
  for (const Case c : {Case{"the LOG topic's leader stopped alone", false},
                       Case{"then every node, a moment later", true}}) {
    SCOPED_TRACE(c.what);
    const ThreeNodeTarget own;
    const auto& [folder, target, nodes] = own.parts();
    ASSERT_EQ(nodes.size(), 3u) << target.bootstrap;
    test::LoadService service({}, "STREAMWRITERSENDSECONDS=" + std::to_string(kSendSeconds) + "\n");
    ASSERT_TRUE(service.served) << service.process->out();
    const std::string t = test::unique_prefix("swlogleader");
    test::create_topic(t, 2);
    const auto values = produce_spread(s_, t, 2, kValues, 100);
    const std::string log0 = log_topic(t, 0, s_.bootstrap, nodes[0]);
    const std::string log1 = log_topic(t, 1, s_.bootstrap, nodes[0]);
    create_on(target, t, 2, 1, nullptr, nullptr, 2);
    create_on(target, log0, 1, 1, nullptr, nullptr, 1);
    create_on(target, log1, 1, 1, nullptr, nullptr, 2);
    const std::size_t from = service.process->out().size();
    std::string reply;
    std::atomic<bool> answered{false};
    std::thread call([&] {
      reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                     {"brokerlistto", nodes[0]},
                                     {"topiclist", t},
                                     {"partitions", "2"},
                                     {"replicationfactorfrom", "1"}});
      answered = true;
    });
    rd_kafka_t* watcher = client(RD_KAFKA_CONSUMER, target);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!answered && newest_offset(watcher, log0) < 1 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool mid_copy = !answered;
    // What node 2 has taken, asked of node 2 alone: a client that knows
    // node 1 may wait for it once it is stopped.
    rd_kafka_t* node2 = client(RD_KAFKA_CONSUMER, test::KafkaListener{nodes[1], {}});
    auto taken = [&] {
      std::int64_t sum = 0;
      for (int p = 0; p < 2; p++) {
        std::int64_t lo = 0, hi = 0;
        if (rd_kafka_query_watermark_offsets(node2, t.c_str(), p, &lo, &hi, 500) == 0) sum += hi;
      }
      return sum;
    };
    const std::int64_t before = c.all_stopped ? taken() : 0;
    own.freeze(1);
    if (c.all_stopped) {
      // Node 2 takes more after partition 0's LOG record went to the
      // stopped node 1 (partition 1 copies on); a moment later it and
      // node 3 stop too.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      std::int64_t now = before;
      while (now < before + 100 && std::chrono::steady_clock::now() < until) now = taken();
      std::cout << "node 2 took " << now - before << " more values after node 1 stopped\n";
      own.freeze(2);
      own.freeze(3);
    }
    rd_kafka_destroy(node2);
    rd_kafka_destroy(watcher);
    call.join();
    for (int node = 1; node <= 3; node++) own.go_on(node);
    const std::string lines =
        lines_with(service.process->out().substr(from), "startmainstreamwrite");
    std::cout << lines_with(lines, "Stopped copying");
    ASSERT_TRUE(mid_copy) << "the copy ended before node 1 stopped: " << reply << "\n" << lines;
    const std::string stop0 =
        lines_with(lines, "Stopped copying topic=" + t + " on source broker:" + s_.bootstrap +
                              " partition 0 ");
    // A record that waited the bound for room in its producer's queue
    // (the records before it not taken) is told as one that waited for its
    // answer, never as one the target refused to write.
    EXPECT_EQ(lines_with(lines, "was not written: " +
                                    std::string(rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT))),
              "");
    if (!c.all_stopped) {
      EXPECT_EQ(reply, cut_reply_of(t, {0})) << lines;
      EXPECT_THAT(stop0, HasSubstr("its record in " + log0 + " was not acknowledged within " +
                                   std::to_string(kSendSeconds) +
                                   " seconds, while Broker: " + nodes[0] + " answers"))
          << lines;
      std::vector<std::string> copied;
      for (const auto& m : read_partition(target, t, 1)) copied.push_back(m.value);
      EXPECT_TRUE(copied == values[1]) << copied.size() << " values of partition 1 on the target";
      EXPECT_EQ(offsets_recorded(target, log1).first.size(), static_cast<std::size_t>(kValues));
      continue;
    }
    EXPECT_THAT(reply, HasSubstr("Copying stopped before the end of")) << lines;
    EXPECT_EQ(lines_with(lines, " answers"), "") << "a line says the stopped target answers";
    // Cut by its time-out: its messages' ("Local: Message timed out"), or
    // the wait for room in front of them ("Local: Timed out").
    EXPECT_THAT(stop0, ::testing::ContainsRegex("Local: (Message )?[Tt]imed out")) << lines;
  }
}

// A target that makes the topics clients ask about (Kafka's default): a
// LOG topic deleted while its partition copies is not made again, empty,
// by the copy's own producers asking after it, so the next call finds
// neither it nor records that stand above a hole in it. Before, the log
// producer's metadata requests made it again.
TEST_F(StreamWriterCopy, ALogTopicDeletedMidCopyIsNotMadeAgainByTheCopy) {
  constexpr int kValues = 200000;
  const OwnNode target(true);
  ASSERT_FALSE(target.where().bootstrap.empty());
  test::LoadService service({}, "STREAMWRITERSENDSECONDS=20\n");
  ASSERT_TRUE(service.served) << service.process->out();
  const std::string t = test::unique_prefix("swautomake");
  test::create_topic(t, 1);
  // Made beforehand with one replica: the copy would ask the one node for two.
  create_on(target.where(), t, 1, 1);
  produce_many(s_, t, "a", kValues, 100);
  const std::string log = log_topic(t, 0, s_.bootstrap, target.where().bootstrap);
  std::string reply;
  std::atomic<bool> answered{false};
  const std::size_t from = service.process->out().size();
  std::thread call([&] {
    reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                   {"brokerlistto", target.where().bootstrap},
                                   {"topiclist", t},
                                   {"partitions", "1"},
                                   {"replicationfactorfrom", "1"}});
    answered = true;
  });
  const bool mid_copy = waited_mid_copy(target.where(), log, 1, answered);
  delete_on(target.where(), log);
  call.join();
  const std::string lines = lines_with(service.process->out().substr(from), "startmainstreamwrite");
  ASSERT_TRUE(mid_copy) << "the copy ended before its LOG topic was deleted: " << reply;
  EXPECT_EQ(reply, "200 " + cut_reply(t, 1)) << lines;
  EXPECT_EQ(topics_on(target.where(), log), std::vector<std::string>{})
      << "the deleted LOG topic was made again";
}

// Under a limit of threads, the partitions copied at once do not all find
// room for a log producer of their own and a reader: a partition without
// room waits until another partition of the call gives its producer back
// and ends, and is copied then, rather than left uncopied. At the room
// where one partition at a time fits, the copy is whole, as it is with
// more; one that finds no room while no other partition holds a producer
// is named as the documents say.
TEST_F(StreamWriterCopy, PartitionsWithoutThreadRoomWaitForAnotherToEnd) {
  constexpr int kPartitions = 12, kValues = 2000;
  for (const long room : {120L, 60L}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " threads");
    test::LoadService service(test::TarvoLimits{.thread_room = room});
    ASSERT_TRUE(service.served) << service.process->out() << service.process->err();
    const std::string t = test::unique_prefix("swroom");
    test::create_topic(t, kPartitions);
    const auto values = produce_spread(s_, t, kPartitions, kValues, 100);
    const std::size_t from = service.process->out().size();
    const std::string reply = started_copy(service, {{"brokerlistfrom", s_.bootstrap},
                                                     {"brokerlistto", t_first()},
                                                     {"topiclist", t},
                                                     {"partitions", std::to_string(kPartitions)},
                                                     {"replicationfactorfrom", "1"}});
    const std::string lines = lines_with(service.process->out().substr(from), "streamwrite");
    int whole = 0;
    for (int p = 0; p < kPartitions; p++) {
      std::vector<std::string> copied;
      for (const auto& m : read_partition(t_, t, p)) copied.push_back(m.value);
      if (copied == values[p]) {
        whole++;
        continue;
      }
      EXPECT_TRUE(copied.empty()) << "partition " << p << ": " << copied.size() << " values";
      EXPECT_THAT(lines, HasSubstr("partition " + std::to_string(p) +
                                   ": the log producer could "
                                   "not be opened: "))
          << "partition " << p;
    }
    std::cout << "room for " << room << " threads: " << whole << " of " << kPartitions
              << " partitions copied whole\n"
              << lines_with(lines, "thread");
    EXPECT_EQ(reply, "200 ") << lines;
  }
}

}  // namespace
