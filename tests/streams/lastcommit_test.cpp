// Last commits: the window check and store against MariaDB, the window
// adjustment with its shared counters, and partition reads on cluster S that
// skip what was already processed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <thread>

#include "core/settings.hpp"
#include "streams/lastcommit.hpp"
#include "streams/window.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/qel_fixture.hpp"

namespace tarvo::test {
namespace {

using streams::AdjustedWindow;
using streams::LastCommitSettings;
using streams::StoredCommit;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- checkwindowsize and adjustoffsets (no services) -----------------------------------

TEST(WindowSize, GapRule) {
  // The want pair is the flag first and the gap second; a gap of -1 means no gap was worked out.
  struct Case {
    std::string nwo;
    std::int64_t stored, offset;
    int maxrows;
    streams::WindowCheck want;
  };
  // With "1" the gap is the current offset minus the stored one: 125 - 120 = 5 is below maxrows 10
  // and gives flag 0, while 130 - 120 = 10 just reaches it and gives flag 1. With "" or "0" the
  // check passes whatever the offsets are, so 0 and 3 give {1, -1}. A stored offset of 0 takes
  // part in the subtraction like any other: 120 - 0 is too small for 200 rows but enough for 100.
  for (const Case& c : std::vector<Case>{{"", 120, 125, 10, {1, -1}},
                                         {"0", 0, 3, 10, {1, -1}},
                                         {"1", 120, 125, 10, {0, 5}},
                                         {"1", 120, 130, 10, {1, 10}},
                                         {"1", 0, 120, 200, {0, 120}},
                                         {"1", 0, 120, 100, {1, 120}}}) {
    auto got = streams::checkwindowsize("k:1", "t", c.stored, c.offset, c.maxrows, c.nwo);
    EXPECT_EQ(got, c.want) << c.nwo << " " << c.stored << " " << c.offset;
  }
  // The fourth argument is the newest offset and the third the stored one; the text names both, so
  // swapped arguments would show here.
  std::string out = captured([] { streams::checkwindowsize("k:1", "t", 120, 125, 10, "1"); });
  EXPECT_THAT(
      out,
      HasSubstr(
          "INFO [checkwindowsize Checking window size: kafkacluster:k:1,topic:t,Storedoffset=120, "
          "currentoffset=125, maxrows=10. The windowsize is: 5, it needs to be 10 ]"));
}

TEST(AdjustOffsets, WorkedExamples) {
  // maxrows 10, newest offset 100: the window before adjustment is 89..100.
  struct Case {
    std::string nwo;
    // Stored offset handed in by the caller, -1 when the partition has none.
    std::int64_t S;
    AdjustedWindow want;
  };
  // Stored 95 with "1" moves the start to 96, and 96..100 is 5 offsets, under 10, so rowsgood is
  // 0. Stored 50 lies before the window, so it restarts at 51 and ends at 51 + 10 = 61, counted as
  // 11 with both ends. Without a stored offset and with "1" the start stays 89 and the end becomes
  // 89 + 10 = 99. With "" a stored offset inside the window leaves 89..100 as it was, and the size
  // reported is then maxrows.
  for (const Case& c : std::vector<Case>{{"", 95, {89, 100, 1, 10}},
                                         {"1", 95, {96, 100, 0, 5}},
                                         {"", 50, {51, 61, 1, 11}},
                                         {"1", 50, {51, 61, 1, 11}},
                                         {"1", -1, {89, 99, 1, 11}},
                                         {"", 100, {89, 100, 1, 10}}}) {
    // The counters outlive a call, so each case starts from zero; otherwise checks made by earlier
    // cases could release a small window.
    streams::reset_window_counters_for_testing();
    auto a = streams::adjustoffsets(c.S, 89, 100, 3, 10, "topic-x", c.nwo);
    EXPECT_EQ(a.start, c.want.start) << "S=" << c.S << " nwo=" << c.nwo;
    EXPECT_EQ(a.end, c.want.end) << "S=" << c.S << " nwo=" << c.nwo;
    EXPECT_EQ(a.rowsgood, c.want.rowsgood) << "S=" << c.S << " nwo=" << c.nwo;
    EXPECT_EQ(a.size, c.want.size) << "S=" << c.S << " nwo=" << c.nwo;
    // The adjusted end is remembered, not the end passed in: for stored offset 50 it is 61, not
    // 100. The release of small windows compares against this value.
    EXPECT_EQ(streams::window_counters().PREVMAINLASTOFFSET, c.want.end);
  }
  streams::reset_window_counters_for_testing();
  std::string skip = captured([] { streams::adjustoffsets(95, 89, 100, 3, 10, "topic-x", "1"); });
  EXPECT_THAT(
      skip,
      HasSubstr(
          "INFO [adjustoffsets NO OVERLAPPING SLIDING TIME WINDOW REQUIREMENT IS SET - SLIDING "
          "TIME "
          "WINDOWS WILL NOT OVERLAP. Topic=topic-x: Checking sliding window: from_offset=96 - "
          "to_offset=100.  This sliding window has a size of 5 and is NOT equal to USER WINDOW "
          "SIZE "
          "of 10. Will SKIP processing"));
  // The previous window is worked back from the stored offset, from 50 - 11 = 39 up to 50, and the
  // new one starts right behind it at 51.
  std::string accept = captured([] { streams::adjustoffsets(50, 89, 100, 3, 10, "topic-x", ""); });
  EXPECT_THAT(
      accept,
      HasSubstr("INFO [adjustoffsets OVERLAPPING SLIDING TIME WINDOW IS NOT SET - SLIDING TIME "
                "WINDOWS MAY OVERLAP. Topic=topic-x: Previous sliding time window analysed in "
                "partition 3: from_offset=39 - to_offset=50. New Sliding window analysed in "
                "partition 3:  from_offset=51 - to_offset=61, MAXROWS=11, PREVIOUS STORED "
                "OFFSET=50]"));
}

// A window too small under "1" would wait forever on a quiet topic, so repeated checks of the same
// window end let it through. The count must exceed five: checks 1 to 5 are refused and check 6 is
// accepted.
TEST(AdjustOffsets, SmallWindowIsReleasedAfterMoreThanFiveChecks) {
  streams::reset_window_counters_for_testing();
  // Each row: the check number and whether the window 96..100 (size 5) is read.
  const std::vector<std::pair<int, int>> expected{{1, 0}, {2, 0}, {3, 0}, {4, 0},
                                                  {5, 0}, {6, 1}, {7, 0}};
  for (auto [n, good] : expected) {
    auto a = streams::adjustoffsets(95, 89, 100, 0, 10, "t", "1");
    EXPECT_EQ(a.rowsgood, good) << "check " << n;
    // The release sets the count back to 0, so check 7 counts as 1 again (7 - 6) and the wait
    // starts over.
    EXPECT_EQ(streams::window_counters().MAXROWSCHECK, n == 6 ? 0 : (n < 6 ? n : n - 6))
        << "check " << n;
  }
  // An ordinary acceptance does not reset the count; a moved end does not release.
  streams::reset_window_counters_for_testing();
  // Three refused checks bring the count to 3; the accepted window of the next line is counted
  // too, which makes 4.
  for (int i = 0; i < 3; ++i) (void)streams::adjustoffsets(95, 89, 100, 0, 10, "t", "1");
  EXPECT_EQ(streams::adjustoffsets(50, 89, 100, 0, 10, "t", "1").rowsgood, 1);
  EXPECT_EQ(streams::window_counters().MAXROWSCHECK, 4);
  // The end moves from 101 to 105 over these calls, so although the count passes five, from 4 to
  // 9, no window is released.
  for (int i = 0; i < 5; ++i) (void)streams::adjustoffsets(95 + i, 89, 101 + i, 0, 10, "t", "1");
  EXPECT_EQ(streams::window_counters().MAXROWSCHECK, 9);
  // The last end seen was 105 and this one is 100, so a count far above five is still not enough.
  EXPECT_EQ(streams::adjustoffsets(95, 89, 100, 0, 10, "t", "1").rowsgood,
            0);  // end moved: no release
}

// The counters are shared by all callers, and reads of several partitions may check at once. An
// unguarded increment would lose updates and leave the total below 4 * 200.
TEST(AdjustOffsets, ConcurrentChecksLoseNoCount) {
  streams::reset_window_counters_for_testing();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // No stored offset and no "1" means these windows are accepted, and an acceptance does not
      // reset the count. Every call therefore adds exactly one to it.
      for (int i = 0; i < 200; ++i) (void)streams::adjustoffsets(-1, 0, 100 + t, t, 10, "t", "");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(streams::window_counters().MAXROWSCHECK, 800);
}

// ---- checkstorecommit against MariaDB ------------------------------------------------------

class StoreCommit : public ::testing::Test {
 protected:
  // The settings are handed to checkstorecommit directly, so these tests leave the process-wide
  // settings alone and can change one member at a time.
  StoreCommit() {
    (void)db_.open();
    settings_.WRITELASTCOMMIT = "1";
    settings_.KAFKA_CONNECT_BOOTSTRAP_SERVERS = "s1:9092,s2:9092";
    settings_.mysql = db_.config();
  }
  // L is the newest offset of the partition. An empty cluster stands for the brokers in
  // KAFKA_CONNECT_BOOTSTRAP_SERVERS, which then become the key of the row.
  StoredCommit check(std::int64_t L, int maxrows = 10, const std::string& cluster = "",
                     int partition = 0, const std::string& topic = "topic-a") {
    return streams::checkstorecommit(cluster, topic, 0, partition, L, 3, maxrows, settings_);
  }
  // A row reads cluster|partition|offset|-1|||topic. The two empty columns show as adjacent bars
  // because CONCAT_WS keeps empty strings; it drops NULLs, so a NULL column would shorten the text
  // and fail the comparison.
  std::vector<std::string> rows() {
    return db_.column(
        "SELECT CONCAT_WS('|',DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) FROM QELID "
        "ORDER BY DSN,OEM");
  }
  QelDatabase db_;
  LastCommitSettings settings_;
};

// Flag 1 tells the caller not to read the partition, 0 to read it. S is the offset that was stored
// before this check, or -1 if there was none, so a check that stores 125 over 120 returns 120.
void expect_check(const StoredCommit& got, int flag, std::int64_t S) {
  EXPECT_EQ(got.flag, flag);
  EXPECT_EQ(got.S, S);
}

TEST_F(StoreCommit, OffAndZeroOffsetTouchNothing) {
  settings_.mysql.hostname = "127.0.0.1:1";  // any access would log an opening error
  // The text "yes" counts as off just like "" and "0".
  for (std::string off : {"", "0", "yes"}) {
    settings_.WRITELASTCOMMIT = off;
    std::string out = captured([&] { expect_check(check(120), 0, -1); });
    EXPECT_THAT(out, Not(HasSubstr("opendb")));
  }
  settings_.WRITELASTCOMMIT = "1";
  // Offset 0 means there is nothing to read yet, so the flag is 1 and the answer comes before the
  // database is opened.
  std::string out = captured([&] { expect_check(check(0), 1, -1); });
  EXPECT_THAT(out, HasSubstr("WARN [checkstorecommit Offset = 0 will not commit.]"));
  EXPECT_THAT(out, Not(HasSubstr("opendb")));
}

TEST_F(StoreCommit, StoresTheNewestOffsetByTheWindowRule) {
  // No row, overlap allowed: stored at once.
  std::string out = captured([&] { expect_check(check(120), 0, -1); });
  EXPECT_THAT(
      out, HasSubstr("INFO [checkstorecommit For Cluster:s1:9092,s2:9092 Topic:topic-a Inserting "
                     "Partition:Offset: 0:120]"));
  EXPECT_EQ(rows(), std::vector<std::string>{"s1:9092,s2:9092|0|120|-1|||topic-a"});
  // The same newest offset again: not to be read.
  expect_check(check(120), 1, 120);
  // New offsets: stored without NOWINDOWOVERLAP, the previous one handed on.
  expect_check(check(125), 0, 120);
  EXPECT_EQ(rows(), std::vector<std::string>{"s1:9092,s2:9092|0|125|-1|||topic-a"});
  // With NOWINDOWOVERLAP: only once maxrows offsets arrived.
  settings_.NOWINDOWOVERLAP = "1";
  // 130 - 125 = 5 is under 10, so the row keeps 125. The flag is still 0: holding back a small
  // window is left to adjustoffsets, which needs the stored offset for it.
  expect_check(check(130, 10), 0, 125);
  EXPECT_EQ(rows(), std::vector<std::string>{"s1:9092,s2:9092|0|125|-1|||topic-a"});
  // The gap is measured from the stored 125, not from the 130 seen in between, so 135 - 125 = 10
  // is enough and the row moves on.
  expect_check(check(135, 10), 0, 125);
  EXPECT_EQ(rows(), std::vector<std::string>{"s1:9092,s2:9092|0|135|-1|||topic-a"});
  // A first check below maxrows stores nothing.
  expect_check(check(120, 200, "", 1), 0, -1);
  // Partition 1 has no row, and 120 offsets are fewer than the 200 asked for, so partition 0 still
  // has the single row.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(StoreCommit, KeyedByTheClusterActuallyRead) {
  expect_check(check(50, 10, ""), 0, -1);
  // Blanks around the cluster are dropped before the key is formed; without that the same brokers
  // would get a second row and the offsets would be read again.
  expect_check(check(50, 10, " s1:9092,s2:9092 "), 1,
               50);  // the default cluster keeps the setting's key
  // Another cluster with the same topic and partition has its own row and is read.
  expect_check(check(50, 10, "other:9093"), 0, -1);
  expect_check(check(50, 10, "other:9093"), 1, 50);
  EXPECT_EQ(rows(), (std::vector<std::string>{"other:9093|0|50|-1|||topic-a",
                                              "s1:9092,s2:9092|0|50|-1|||topic-a"}));
  // Quotes and metacharacters in topics are stored and matched literally.
  expect_check(check(7, 10, "", 0, "t'; DELETE FROM QELID; --"), 0, -1);
  // Finding the row again shows that the lookup quotes the topic the same way as the insert did,
  // and the row count below shows that the DELETE inside it never ran.
  expect_check(check(7, 10, "", 0, "t'; DELETE FROM QELID; --"), 1, 7);
  EXPECT_EQ(rows().size(), 3u);
}

// Looking up the row and storing it must be one step for a key. If two threads both looked first,
// both would see no row, and the same window would be read twice.
TEST_F(StoreCommit, ConcurrentChecksOfOneKeyStoreOnce) {
  for (auto mode : {streams::CommitLocking::per_key, streams::CommitLocking::global}) {
    streams::set_commit_locking(mode);
    // A topic for each mode keeps the second round from finding the row the first one stored.
    const std::string topic = mode == streams::CommitLocking::global ? "global" : "per-key";
    std::vector<StoredCommit> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { got[t] = check(200, 10, "", 4, topic); });
    for (auto& th : threads) th.join();
    int first = 0, skipped = 0;
    // Whichever thread gets in first sees no row and stores 200; the other seven then find 200 and
    // skip. Which thread wins does not matter.
    for (const auto& g : got) {
      if (g.flag == 0 && g.S == -1) ++first;
      if (g.flag == 1 && g.S == 200) ++skipped;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(skipped, 7);
    EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + topic + "'"),
              std::vector<std::string>{"1"});
  }
  // The mode is process-wide and would otherwise stay in force for later tests.
  streams::set_commit_locking(streams::CommitLocking::per_key);
}

TEST_F(StoreCommit, DatabaseTroubleReadsWithoutALastCommit) {
  // Unreachable server: logged, the partition is read as if nothing were stored.
  LastCommitSettings down = settings_;
  // The copy leaves settings_ pointing at the working database, which the second half of the test
  // needs.
  down.mysql.hostname = "127.0.0.1:1";
  std::string out = captured([&] {
    expect_check(streams::checkstorecommit("", "topic-a", 0, 0, 120, 3, 10, down), 0, -1);
  });
  EXPECT_THAT(out, HasSubstr("ERROR [checkstorecommit Problem Opening MySQL DB: "));
  // A database without the table: the table is made and the next store succeeds.
  db_.exec("DROP TABLE QELID");
  expect_check(check(120), 0, -1);
  // Skipping at 120 needs a row, so the check before it not only made the table but also stored
  // its offset.
  expect_check(check(120), 1, 120);
}

// ---- partition reads with last commits on cluster S ------------------------------------------

class Producer {
 public:
  // On success rd_kafka_new takes over conf, so it must not be destroyed here.
  Producer() {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", kafka_plain().bootstrap.c_str(), err, sizeof err);
    // The tests read values back by offset: a send retried on a topic just
    // made must not land behind the ones after it.
    rd_kafka_conf_set(conf, "enable.idempotence", "true", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  }
  ~Producer() {
    // Destroying a producer drops whatever is still queued, so the queue is emptied first, for up
    // to 30 seconds.
    rd_kafka_flush(rk_, 30000);
    rd_kafka_destroy(rk_);
  }
  void send(const std::string& topic, int partition, const std::string& value) {
    // RD_KAFKA_MSG_F_COPY makes the library copy the value at once, so a temporary string may be
    // passed and the const_cast never leads to a write.
    rd_kafka_resp_err_t e =
        rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    ASSERT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void flush() { ASSERT_EQ(rd_kafka_flush(rk_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR); }

 private:
  rd_kafka_t* rk_ = nullptr;
};

class LastCommitReads : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    (void)db_.open();
    tarvo::core::set_setting("WRITELASTCOMMIT", "1");
    // The stored key and the cluster of the read request come from the same bootstrap text.
    tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", kafka_plain().bootstrap);
    tarvo::core::set_setting("MYSQLHOSTNAME", db_.config().hostname);
    tarvo::core::set_setting("MYSQLUSER", db_.config().user);
    tarvo::core::set_setting("MYSQLPASS", db_.config().password);
    tarvo::core::set_setting("MYSQLDB", db_.config().database);
    tarvo::core::set_setting("MYSQLDRIVERNAME", "mysql");
    // Rows are looked up by topic, so a fresh name also keeps leftovers of other runs out of
    // stored().
    topic_ = unique_prefix("lc");
    create_topic(topic_, 3);
    streams::reset_window_counters_for_testing();
  }
  // The number in a value equals its offset only if calls continue where the last one ended, as
  // produce(0, 20) and then produce(20, 25) do.
  void produce(int from, int to) {  // messages "p<partition>-<i>" at offsets from..to-1
    for (int p = 0; p < 3; ++p)
      for (int i = from; i < to; ++i)
        producer_.send(topic_, p,
                       "{\"Topic\":\"" + topic_ + "\",\"v\":\"p" + std::to_string(p) + "-" +
                           std::to_string(i) + "\",\"Unixtime\":" + std::to_string(1000 + i) + "}");
    producer_.flush();
  }
  streams::PartitionReadOutput read(int partition, int maxrows = 10) {
    streams::PartitionReadRequest req;
    req.numpartitions = 3;
    req.maxrows = maxrows;
    req.kafkacluster = kafka_plain().bootstrap;
    req.topic = topic_;
    req.consumerid = "StreamConsumer";
    req.pi = partition;
    // The settings are taken afresh for each read, so a test can switch NOWINDOWOVERLAP on after
    // SetUp.
    return streams::getconsumelinuxchanneldata(req, streams::ReadSettings::current());
  }
  // The offsets of the messages a read returned, from their "p<partition>-<i>" values.
  static std::vector<int> offsets(const std::string& text, int partition) {
    std::vector<int> out;
    // The closing quote, plain or escaped, is part of the search, or "p1-2" would also be found in
    // "p1-20". Numbers stop at 99, so tests must stay below 100 messages a partition.
    for (int i = 0; i < 100; ++i)
      if (text.find("p" + std::to_string(partition) + "-" + std::to_string(i) + "\\\"") !=
              std::string::npos ||
          text.find("p" + std::to_string(partition) + "-" + std::to_string(i) + "\"") !=
              std::string::npos)
        out.push_back(i);
    return out;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  std::vector<std::string> stored() {
    return db_.column("SELECT CONCAT(OEM,':',IDENTIFIER) FROM QELID WHERE LOCATION='" + topic_ +
                      "' ORDER BY OEM");
  }

  QelDatabase db_;
  Producer producer_;
  std::string topic_;
};

TEST_F(LastCommitReads, SecondReadSkipsAndTheNextWindowFollowsTheStoredOffset) {
  produce(0, 20);
  for (int p = 0; p < 3; ++p) {
    auto r = read(p);
    ASSERT_TRUE(r.delivered) << "partition " << p;
    // With 20 messages the newest offset is 20, one past the last message. The window starts at 20
    // - 11 = 9, and the ten messages 9 to 18 are returned.
    EXPECT_EQ(offsets(r.read_text, p), range(9, 19)) << r.read_text;
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{"0:20", "1:20", "2:20"}));
  // Nothing new: every partition is skipped as already processed.
  for (int p = 0; p < 3; ++p) {
    std::string out = captured([&] { EXPECT_FALSE(read(p).delivered); });
    EXPECT_THAT(out, HasSubstr("has already been processed. Stored offset=20"));
  }
  // Five new messages: overlapping windows are allowed, the newest ten are read
  // and the new newest offset is stored.
  produce(20, 25);
  auto r = read(1);
  ASSERT_TRUE(r.delivered);
  // The window starts at 25 - 11 = 14, before the stored 20, so messages 14 to 19 may be read
  // again along with the five new ones.
  EXPECT_EQ(offsets(r.read_text, 1), range(14, 25));
  EXPECT_EQ(stored()[1], "1:25");
}

TEST_F(LastCommitReads, NoWindowOverlapHoldsBackSmallWindows) {
  tarvo::core::set_setting("NOWINDOWOVERLAP", "1");
  produce(0, 20);
  ASSERT_TRUE(read(0).delivered);
  EXPECT_EQ(stored(), std::vector<std::string>{"0:20"});
  // Five new messages are fewer than maxrows: held back, nothing stored.
  produce(20, 25);
  // Counting from zero makes sure that the next check is refused for its size and not released by
  // earlier checks.
  streams::reset_window_counters_for_testing();
  std::string out = captured([&] { EXPECT_FALSE(read(0).delivered); });
  EXPECT_THAT(out, HasSubstr("Will SKIP processing and check again."));
  EXPECT_EQ(stored(), std::vector<std::string>{"0:20"});
  // Ten more: the window starts after the stored offset and the offset is stored.
  produce(25, 35);
  auto r = read(0);
  ASSERT_TRUE(r.delivered);
  // The start is 20 + 1 and the end 21 + 10 = 31, which is not itself read. The stored offset
  // still becomes the newest one, 35, because 35 - 20 = 15 reaches maxrows.
  EXPECT_EQ(offsets(r.read_text, 0), range(21, 31));
  EXPECT_EQ(stored(), std::vector<std::string>{"0:35"});
}

}  // namespace
}  // namespace tarvo::test
