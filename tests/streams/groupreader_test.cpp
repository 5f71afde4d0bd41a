// The consumer-group reader: the handler's record and modes in process, start
// offsets and group reads against a real 3-partition topic on cluster S.
#include "streams/groupreader.hpp"

#include "core/request_gone.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/settings.hpp"
#include "kafka/kafkaconfig.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/process_threads.hpp"

namespace tarvo::streams {
namespace {

using ::testing::HasSubstr;

using tarvo::test::captured;

// The gathered records as JSON values (jsonb is records each followed by ",").
std::vector<nlohmann::json> records(const std::string& jsonb) {
  std::vector<nlohmann::json> out;
  if (jsonb.empty()) return out;
  auto doc = nlohmann::json::parse("[" + jsonb.substr(0, jsonb.size() - 1) + "]");
  for (auto& r : doc) out.push_back(r);
  return out;
}

// ---- the handler in process ------------------------------------------------------------

TEST(GroupHandler, RecordTailAndModes) {
  {
    Consumer c;
    c.consumerid = "C";
    c.groupid = "G";
    c.useroffset = 0;
    c.handle({R"({"a":1})", 4, 2});
    // {"a":1,"Offset":4,"Partition":2,"Consumerid":"C","GroupId":"G",
    //  "CreateTimeStamp":"YYYY-MM-DDTHH:MM:SS.mmm+hh:mm","Createunixtime":<19 digits>},
    const std::string head =
        R"({"a":1,"Offset":4,"Partition":2,"Consumerid":"C","GroupId":"G","CreateTimeStamp":")";
    ASSERT_EQ(c.jsonb.substr(0, head.size()), head) << c.jsonb;
    const std::string stamp = c.jsonb.substr(head.size(), 29);
    const std::string layout = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
    ASSERT_EQ(stamp.size(), layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) {
      if (layout[i] == 'd')
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
      else if (layout[i] == '+')
        EXPECT_TRUE(stamp[i] == '+' || stamp[i] == '-') << stamp;
      else
        EXPECT_EQ(stamp[i], layout[i]) << stamp;
    }
    const std::string tail = c.jsonb.substr(head.size() + 29);
    const std::string mid = R"(","Createunixtime":)";
    ASSERT_EQ(tail.substr(0, mid.size()), mid) << c.jsonb;
    const std::string nanos = tail.substr(mid.size());
    ASSERT_EQ(nanos.size(), 21u) << c.jsonb;  // 19 digits, "}" and ","
    EXPECT_TRUE(std::all_of(nanos.begin(), nanos.begin() + 19,
                            [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }));
    EXPECT_EQ(nanos.substr(19), "},");
    EXPECT_EQ(c.offset, 4);
    EXPECT_EQ(c.partition, 2);
  }
  struct Case {
    std::string label;
    std::int64_t useroffset;
    int rollback;
    std::vector<std::int64_t> parr;
    std::string preprocesstype;
    std::vector<GroupMessage> messages;
    std::vector<std::int64_t> gathered;  // offsets of the records left in jsonb
    std::int64_t last_offset;            // c.offset afterwards
  };
  auto msg = [](std::int64_t off, int part, std::string v = R"({"v":1})") {
    return GroupMessage{v, off, part};
  };
  const std::vector<Case> cases = {
      {"useroffset keeps offsets at or above it",
       50,
       0,
       {},
       "",
       {msg(49, 0), msg(50, 0), msg(60, 1), msg(10, 2)},
       {50, 60},
       60},
      {"rollback filters by the start offset of the partition",
       -1,
       5,
       {4, 8},
       "",
       {msg(3, 0), msg(4, 0), msg(7, 1), msg(9, 1), msg(20, 2)},
       {4, 9},
       9},
      {"neither: every message replaces the text",
       -1,
       0,
       {0, 0},
       "",
       {msg(1, 0), msg(2, 1), msg(3, 0)},
       {3},
       3},
      {"empty values are passed over", 0, 0, {}, "", {msg(1, 0), msg(2, 0, "")}, {1}, 1},
      {"values that are not objects are passed over",
       0,
       0,
       {},
       "",
       {msg(1, 0, "plain text"), msg(2, 0, "[1,2]"), msg(3, 0, " {\"x\":\"y\"} ")},
       {3},
       3},
      {"preprocess type matches in any case; the others still move the offset",
       0,
       0,
       {},
       "Avg",
       {msg(1, 0, R"({"Topic":"t1_PREPROCESSED_avg"})"),
        msg(2, 0, R"({"Topic":"t1_preprocessed_max"})"), msg(3, 0, R"({"Topic":7})"),
        msg(4, 0, R"({"Topic":"x_preprocessed_avgs"})")},
       {1, 4},
       4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Consumer c;
    c.useroffset = tc.useroffset;
    c.rollback = tc.rollback;
    c.parr = tc.parr;
    c.preprocesstype = tc.preprocesstype;
    for (const auto& m : tc.messages) c.handle(m);
    std::vector<std::int64_t> got;
    for (const auto& r : records(c.jsonb)) got.push_back(r["Offset"].get<std::int64_t>());
    EXPECT_EQ(got, tc.gathered);
    EXPECT_EQ(c.offset, tc.last_offset);
  }
}

TEST(GroupHandler, TextsAreEscapedAndEmptyObjectsStayValid) {
  Consumer c;
  c.consumerid = "id\"with\\quote";
  c.groupid = "g\n";
  c.useroffset = 0;
  c.handle({"{}", 0, 0});
  c.handle({"{ }", 1, 0});
  auto r = records(c.jsonb);  // parses: the text is valid JSON
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["Consumerid"], "id\"with\\quote");
  EXPECT_EQ(r[0]["GroupId"], "g\n");
  EXPECT_EQ(r[1]["Offset"], 1);
}

TEST(GroupHandler, SetupEmptiesTheTextAndPositionsEveryClaimedPartition) {
  Consumer c;
  c.topic = "t";
  c.parr = {4, 5, 6};
  c.jsonb = "{\"old\":1},";
  GroupSession session({{"t", {0, 2, 3}}, {"other", {1}}});
  EXPECT_TRUE(c.Setup(session));
  EXPECT_TRUE(c.jsonb.empty());
  EXPECT_EQ(session.reset_offset("t", 0), 4);
  EXPECT_EQ(session.reset_offset("t", 2), 6);
  EXPECT_EQ(session.reset_offset("t", 3), std::nullopt);  // no start offset: committed or oldest
  EXPECT_EQ(session.reset_offset("other", 1), std::nullopt);
  // A topic without partitions: nothing to position.
  Consumer empty;
  empty.topic = "t";
  GroupSession none({});
  EXPECT_TRUE(empty.Setup(none));
}

TEST(GroupHandler, StartOffsets) {
  struct Case {
    std::int64_t newest, oldest;
    int rollback;
    std::int64_t start;
  };
  for (const Case& c : std::vector<Case>{{100, 0, 10, 89},
                                         {100, 0, 0, 99},
                                         {100, 30, 200, 30},
                                         {0, 0, 5, 0},
                                         {0, 7, 5, 7},
                                         {-1, -1, 5, 0}}) {
    EXPECT_EQ(group_start_offset(c.newest, c.oldest, c.rollback), c.start)
        << c.newest << " " << c.oldest << " " << c.rollback;
  }
}

// ---- against cluster S ----------------------------------------------------------------------

class GroupRead : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    brokers_ = tarvo::test::kafka_plain().bootstrap;
    topic_ = tarvo::test::unique_prefix("gr");
    tarvo::test::create_topic(topic_, 3);
    for (int p = 0; p < 3; ++p) {
      std::vector<std::string> values;
      for (int i = 0; i < 10; ++i)
        values.push_back(R"({"Topic":")" + topic_ + R"(","p":)" + std::to_string(p) + R"(,"n":)" +
                         std::to_string(i) + "}");
      testutil::produce(topic_, p, values);
    }
  }
  // (partition, offset) of every gathered record, sorted.
  static std::vector<std::pair<int, int>> keys(const Consumer& c) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : records(c.jsonb)) {
      EXPECT_EQ(r["Partition"], r["p"]);
      EXPECT_EQ(r["Offset"], r["n"]);
      out.emplace_back(r["Partition"].get<int>(), r["Offset"].get<int>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::pair<int, int>> expected(int from) {
    std::vector<std::pair<int, int>> out;
    for (int p = 0; p < 3; ++p)
      for (int i = from; i < 10; ++i) out.emplace_back(p, i);
    return out;
  }

  std::string brokers_;
  std::string topic_;
  tarvo::kafka::KafkaConfig config_{tarvo::kafka::KafkaProperties{}, 0};
};

TEST_F(GroupRead, RollbackFiveGivesTheLastSixOfEveryPartition) {
  auto parr = setupgroupoffsetcalls(3, 5, 0, brokers_, topic_);
  ASSERT_TRUE(parr.has_value());
  EXPECT_EQ(*parr, (std::vector<std::int64_t>{4, 4, 4}));
  Consumer c;
  c.consumerid = "ConsumerId-x";
  c.groupid = tarvo::test::unique_prefix("group");
  c.topic = topic_;
  c.rollback = 5;
  c.parr = *parr;
  EXPECT_EQ(groupreader(c, brokers_, topic_, 0, config_, c.groupid, nullptr, 6000), "");
  EXPECT_EQ(keys(c), expected(4));
  for (const auto& r : records(c.jsonb)) {
    EXPECT_EQ(r["Consumerid"], "ConsumerId-x");
    EXPECT_EQ(r["GroupId"], c.groupid);
    EXPECT_TRUE(r.contains("CreateTimeStamp"));
    EXPECT_TRUE(r["Createunixtime"].is_number_integer());
  }
  // The shared configuration keeps the oldest-offset start.
  EXPECT_EQ(config_.get("auto.offset.reset"), "earliest");
  // The same group again: every partition is positioned again, whatever was committed.
  Consumer again;
  again.groupid = c.groupid;
  again.topic = topic_;
  again.rollback = 5;
  again.parr = *parr;
  groupreader(again, brokers_, topic_, 0, config_, c.groupid, nullptr, 6000);
  EXPECT_EQ(keys(again), expected(4));
}

// A topic of many partitions: a few claim workers share the partitions
// instead of a thread each, and every partition is still read whole.
TEST(GroupReadMany, SixtyFourPartitionsOnAFewWorkers) {
  tarvo::core::reset_settings_for_testing();
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  const std::string topic = tarvo::test::unique_prefix("gr64");
  constexpr int kParts = 64;
  tarvo::test::create_topic(topic, kParts);
  for (int p = 0; p < kParts; ++p) {
    std::vector<std::string> values;
    for (int i = 0; i < 6; ++i)
      values.push_back(R"({"Topic":")" + topic + R"(","p":)" + std::to_string(p) + R"(,"n":)" +
                       std::to_string(i) + "}");
    testutil::produce(topic, p, values);
  }
  const long before = tarvo::test::thread_count();
  auto parr = setupgroupoffsetcalls(kParts, 2, 0, brokers, topic);
  ASSERT_TRUE(parr.has_value());
  EXPECT_EQ(*parr, std::vector<std::int64_t>(kParts, 3));
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), tarvo::test::thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Consumer c;
  c.groupid = tarvo::test::unique_prefix("group");
  c.topic = topic;
  c.rollback = 2;
  c.parr = *parr;
  tarvo::kafka::KafkaConfig config{tarvo::kafka::KafkaProperties{}, 0};
  groupreader(c, brokers, topic, 0, config, c.groupid, nullptr, 8000);
  done = true;
  sampler.join();
  std::vector<std::pair<int, int>> got, want;
  for (const auto& r : records(c.jsonb))
    got.emplace_back(r["Partition"].get<int>(), r["Offset"].get<int>());
  std::sort(got.begin(), got.end());
  for (int p = 0; p < kParts; ++p)
    for (int i = 3; i < 6; ++i) want.emplace_back(p, i);
  EXPECT_EQ(got, want);
  // One consumer's own threads (a few per broker) and four claim workers; a
  // thread per partition would add 64.
  EXPECT_LT(peak.load() - before, 40) << "peak " << peak.load() << ", before " << before;
}

// Start offsets of concurrent group reads are asked on the process-wide read
// workers: twenty calls at once on 64 partitions add at most that budget of
// threads besides the Kafka clients' own, not a set of helpers per call.
TEST(GroupReadMany, ConcurrentStartOffsetsShareTheReadWorkers) {
  tarvo::core::reset_settings_for_testing();
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  const std::string topic = tarvo::test::unique_prefix("gr64c");
  constexpr int kParts = 64, kCalls = 20;
  tarvo::test::create_topic(topic, kParts);
  for (int p = 0; p < kParts; ++p) testutil::produce(topic, p, {"{}", "{}", "{}", "{}"});
  std::vector<std::optional<std::vector<std::int64_t>>> got(kCalls);
  auto calls_at_once = [&] {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i)
      calls.emplace_back([&, i] { got[i] = setupgroupoffsetcalls(kParts, 1, 0, brokers, topic); });
  };
  // A first round opens the Kafka clients the calls keep for a while: the
  // threads of a client carry their creator's name for a moment as they
  // start, which would count them here. The second round reuses them.
  calls_at_once();
  const long before = tarvo::test::thread_count_besides_prefix("rdk:");
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), tarvo::test::thread_count_besides_prefix("rdk:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  calls_at_once();
  done = true;
  sampler.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, std::vector<std::int64_t>(kParts, 2));
  }
  // The callers and the sampler are the test's own.
  const long added = peak.load() - before - kCalls - 1;
  EXPECT_LE(added, static_cast<long>(partition_read_budget()))
      << "peak " << peak.load() << ", before " << before;
}

TEST_F(GroupRead, UserOffsetAndReplaceModes) {
  Consumer user;
  user.groupid = tarvo::test::unique_prefix("group");
  user.topic = topic_;
  user.useroffset = 7;  // no start offsets: a new group starts at the oldest offset
  groupreader(user, brokers_, topic_, 0, config_, user.groupid, nullptr, 6000);
  EXPECT_EQ(keys(user), expected(7));

  Consumer replace;
  replace.groupid = tarvo::test::unique_prefix("group");
  replace.topic = topic_;
  replace.parr = {0, 0, 0};
  groupreader(replace, brokers_, topic_, 0, config_, replace.groupid, nullptr, 6000);
  auto r = records(replace.jsonb);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Offset"], replace.offset);
  EXPECT_EQ(r[0]["Partition"], replace.partition);
  EXPECT_EQ(r[0]["Offset"], 9);  // the last message handled is a partition's newest
}

TEST_F(GroupRead, StartOffsetsFollowTheOldestOffsetAndEdgeCounts) {
  testutil::delete_below(topic_, 2, 8);
  auto parr = setupgroupoffsetcalls(3, 5, 0, brokers_, topic_);
  ASSERT_TRUE(parr.has_value());
  EXPECT_EQ(*parr, (std::vector<std::int64_t>{4, 4, 8}));
  auto none = setupgroupoffsetcalls(0, 5, 0, brokers_, topic_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(setupgroupoffsetcalls(-1, 5, 0, brokers_, topic_).has_value());
  // Partitions whose offsets cannot be read (a topic that does not exist, a
  // partition beyond the topic's count) give no start offsets at all: offset
  // 0 would read a whole partition in place of its window.
  tarvo::core::ReadLossScope scope;
  EXPECT_FALSE(setupgroupoffsetcalls(2, 5, 0, brokers_, topic_ + "-missing").has_value());
  EXPECT_FALSE(setupgroupoffsetcalls(5, 5, 0, brokers_, topic_).has_value());
  EXPECT_TRUE(scope.lost());
}

TEST_F(GroupRead, TheDeadlineEndsTheRead) {
  for (int delay : {0, 300}) {
    Consumer c;
    c.groupid = tarvo::test::unique_prefix("group");
    c.topic = topic_;
    c.useroffset = 0;
    auto start = std::chrono::steady_clock::now();
    groupreader(c, brokers_, topic_, 0, config_, c.groupid, nullptr, delay);
    auto took = std::chrono::steady_clock::now() - start;
    // Bounded by the deadline plus leaving the group (generous for a loaded machine).
    EXPECT_LT(took, std::chrono::seconds(15)) << delay;
    if (delay == 0) {
      EXPECT_TRUE(c.jsonb.empty());
    }
  }
}

TEST_F(GroupRead, AGroupThatCannotBeMadeReadsNothing) {
  Consumer c;
  c.topic = topic_;
  c.useroffset = 0;
  std::string out =
      captured([&] { groupreader(c, brokers_, topic_, 0, config_, "", nullptr, 2000); });
  EXPECT_THAT(out, HasSubstr("ERROR [groupreader - "));
  EXPECT_TRUE(c.jsonb.empty());
  // The caller can tell this empty gathering from an empty window.
  EXPECT_FALSE(c.failure.empty());
}

}  // namespace
}  // namespace tarvo::streams
