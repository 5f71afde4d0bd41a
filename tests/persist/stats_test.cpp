/*
 * Tests how usage counts travel from small text files under tarvologs into registry records, and
 * how /tarvostats reports them. The roll-up tests write counts with write_usage_write or
 * write_usage_read, run a pass, then compare both the record and the file, since a count has to be
 * in exactly one of the two. Several tests lock or break the store between those steps to show
 * that counts wait in their file and are taken later. The HTTP tests run a real server on the
 * loopback address and check raw reply text as well as parsed JSON. Files are named by relative
 * path, so everything depends on the working folder the fixture sets up.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "persist/endpoints.hpp"
#include "persist/tarvostats.hpp"
#include "persist/usage_records.hpp"
#include "persist/usage_rollup.hpp"
#include "support/captured.hpp"
#include "support/registry_helpers.hpp"

using namespace tarvo;
using namespace tarvo::test;
namespace fs = std::filesystem;

namespace {

class Rollup : public WorkDir {};
// Needs no server: the alert text is built by a direct call, so the plain work folder is enough.
class AlertRules : public WorkDir {};

const std::optional<std::string> kClient = "10.0.0.5:41000";

}  // namespace

// Write counts move into the topic record; the file is reset with its other
// fields kept.
TEST_F(Rollup, WriteCountsMoveIntoTheTopicRecord) {
  register_topic("t");
  const std::string today = persist::usage_today();
  const fs::path file = "tarvologs/t-10.0.0.5-write.txt";
  // The first roll-up of a record counts its bytes like every later one.
  persist::write_usage_write("t", "zunda", 8443, "predict", 250, 0, kClient, "", today);
  // 250 bytes are 0.25 at 1000 bytes to the Kb, and the record keeps one decimal, hence 0.2 below.
  persist::updatelastwritetodb();
  EXPECT_EQ(slurp(file), "t,zunda,8443,predict,0," + today + ",0,tbd\n");
  EXPECT_EQ(stored("TopicId-t", "Activewritedays"), "1");
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "0.2");
  EXPECT_EQ(stored("TopicId-t", "LastWriteToTopic"), today);
  EXPECT_EQ(stored("TopicId-t", "ZUNDAALGOSERVER"), "zunda");
  EXPECT_EQ(stored("TopicId-t", "ZUNDAPORT"), "8443");

  persist::write_usage_write("t", "zunda", 8443, "predict", 1500, 0, kClient, "", today);
  persist::updatelastwritetodb();
  // The new total is the stored text plus the new bytes: 0.2 + 1.5 = 1.7. Adding the raw bytes
  // first would give 1.75 and round to 1.8, so this value pins down that rounding happens at each
  // pass.
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "1.7");
  EXPECT_EQ(stored("TopicId-t", "Activewritedays"), "1");  // same day: no new day
  persist::updatelastwritetodb();                          // nothing new: totals unchanged
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "1.7");
  EXPECT_EQ(reg("", 81), "1,1.7");
}

TEST_F(Rollup, ReadCountsMoveIntoTheConsumerRecord) {
  register_topic("t");
  const std::string consumer = subscribe("t");
  ASSERT_FALSE(consumer.empty());
  const std::string today = persist::usage_today();
  // Bytes add up across passes (4.0 + 2.5 = 6.5), while the offset is replaced, 77 giving way to
  // 99. Both reads fall on one date, so the day count stays at 1.
  persist::write_usage_read(consumer, 77, "t", 4000, 0, kClient, "", today);
  persist::updatelastreadtodb();
  EXPECT_EQ(stored(consumer, "Bytesread(Kb)"), "4.0");
  persist::write_usage_read(consumer, 99, "t", 2500, 0, kClient, "", today);
  persist::updatelastreadtodb();
  EXPECT_EQ(stored(consumer, "Bytesread(Kb)"), "6.5");
  EXPECT_EQ(stored(consumer, "Activereaddays"), "1");
  EXPECT_EQ(stored(consumer, "LastOffsetReadofTopic"), "99");
  EXPECT_EQ(stored(consumer, "LastReadofTopic"), today);
  // Read files have their own layout: consumer id, offset and topic come before the byte count. A
  // pass zeroes the count and sets the last field to tbd, and the offset stays.
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-read.txt"), consumer + ",99,t,0," + today + ",0,tbd\n");
}

TEST_F(Rollup, FilesItCannotUseAreRemovedOrKept) {
  register_topic("t");
  struct Case {
    std::string name;
    std::string content;
    bool removed;
  };
  // Empty files and those with two characters of text are deleted. A longer line with too few
  // fields is kept. The last two names show that the suffix must match at the very end and with
  // its leading dash: "-actwrite.txt" does not end in "-write.txt", and "-read.txt-notes" has the
  // suffix in the middle.
  const Case cases[] = {
      {"t-1.1.1.1-write.txt", "", true},
      {"t-1.1.1.2-write.txt", "ab\n", true},
      {"t-1.1.1.3-read.txt", "", true},
      {"t-1.1.1.4-read.txt", "xy", true},
      {"t-1.1.1.5-write.txt", "t,na,-1\n", false},  // too few fields: left alone
      {"t-1.1.1.6-2026-01-01-actwrite.txt", "1", false},
      {"t-1.1.1.7-read.txt-notes", "", false},
  };
  for (const auto& c : cases) spit(fs::path("tarvologs") / c.name, c.content);
  // Both passes run before any check, so each one is also shown to leave the other kind's files
  // alone.
  persist::updatelastwritetodb();
  persist::updatelastreadtodb();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::path("tarvologs") / c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(slurp("tarvologs/t-1.1.1.5-write.txt"), "t,na,-1\n");
}

// The registry store locked by another process: a roll-up pass waits a
// bounded time, keeps the counts in their file and ends; requests writing
// counts meanwhile go on. After the lock is released the next pass takes
// every count: the totals end as those of a topic whose roll-ups all went.
TEST_F(Rollup, AStoreLockedElsewhereDelaysTheCountsAndLosesNone) {
  register_topic("t");
  register_topic("u");
  const std::string today = persist::usage_today();
  // "u": every pass reaches the store.
  persist::write_usage_write("u", "na", -1, "na", 5000, 0, kClient, "", today);
  // A first pass moves 5.0 into the record, and the next one takes 3000 + 2000 bytes together.
  // Topic t gets the same amounts in the same order, so u serves as the expected result.
  persist::updatelastwritetodb();
  persist::write_usage_write("u", "na", -1, "na", 3000, 0, kClient, "", today);
  persist::write_usage_write("u", "na", -1, "na", 2000, 0, kClient, "", today);
  persist::updatelastwritetodb();
  // "t": the same counts, with a pass while another process holds the store.
  persist::write_usage_write("t", "na", -1, "na", 5000, 0, kClient, "", today);
  persist::updatelastwritetodb();
  persist::write_usage_write("t", "na", -1, "na", 3000, 0, kClient, "", today);
  const std::string before = slurp("tarvologs/t-10.0.0.5-write.txt");
  const auto kb_before = stored("TopicId-t", "Byteswritten(Kb)");
  {
    // Another process holds the store's lock until its pipe closes.
    int ready[2], release[2];
    // One pipe tells the parent that the lock is held, the other tells the child to let go. Each
    // side closes the ends it does not use. If the child kept its copy of release[1], its read
    // would never see end of file and waitpid would hang.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened without O_CREAT, so the store must exist already, which the earlier registry calls
      // ensure. The child opens the file itself because flock belongs to the open file, and a
      // descriptor inherited from the parent would share the parent's lock.
      const int fd = ::open("tarvo.db", O_RDWR);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child fails to lock, it exits and its end of the pipe closes. The read then returns 0
    // and the test fails here instead of blocking, which works only because the parent has closed
    // ready[1].
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto started = std::chrono::steady_clock::now();
    const std::string out = captured([] { persist::updatelastwritetodb(); });
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, std::chrono::seconds(60)) << "the pass waited for the foreign lock";
    EXPECT_NE(out.find("counts kept for the next run"), std::string::npos) << out;
    // Byte for byte the same, so the pass did not touch the file before it had the store. The 2000
    // bytes written next join the 3000 still waiting there.
    EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-write.txt"), before);
    // A request's counts still reach the file.
    persist::write_usage_write("t", "na", -1, "na", 2000, 0, kClient, "", today);
    ::close(release[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
  }
  // Read only after the holder has been reaped, when the lock is certainly free.
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), kb_before);
  persist::updatelastwritetodb();
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), stored("TopicId-u", "Byteswritten(Kb)"));
  EXPECT_EQ(stored("TopicId-t", "Activewritedays"), stored("TopicId-u", "Activewritedays"));
  // The two files differ only in the topic name, their first character, so swapping u for t makes
  // them comparable.
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-write.txt"),
            slurp("tarvologs/u-10.0.0.5-write.txt").replace(0, 1, "t"));
}

// The counts stay in the file until the registry has really taken them.
TEST_F(Rollup, CountsStayWhenTheRegistryCannotTakeThem) {
  register_topic("t");
  const std::string today = persist::usage_today();
  persist::write_usage_write("t", "na", -1, "na", 5000, 0, kClient, "", today);
  persist::updatelastwritetodb();  // 5.0
  persist::write_usage_write("t", "na", -1, "na", 3000, 0, kClient, "", today);
  break_store();
  persist::updatelastwritetodb();
  mend_store();
  // The client address is still in the last field instead of tbd: a failed pass leaves the whole
  // line alone, not just the byte count.
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-write.txt"),
            "t,na,-1,na,3000," + today + ",0,10.0.0.5:41000\n");
  persist::updatelastwritetodb();
  // 5.0 + 3.0: the retried bytes are counted once, neither lost nor doubled.
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "8.0");
}

TEST_F(Rollup, NoFilesNoFolderNothingHappens) {
  fs::remove_all("tarvologs");
  persist::updatelastwritetodb();
  persist::updatelastreadtodb();
  // A pass must not create the folder just to look into it.
  EXPECT_FALSE(fs::exists("tarvologs"));
  EXPECT_TRUE(persist::usage_counter_files("-write.txt").empty());
}

TEST_F(Rollup, PollerRunsAtOnceAndStops) {
  register_topic("t");
  persist::write_usage_write("t", "na", -1, "na", 10, 0, kClient, "", persist::usage_today());
  // With 3600 seconds between runs, a record that appears within the 20-second deadline can only
  // come from a pass made at start.
  std::jthread poller([](std::stop_token st) { persist::startpollingdb(st, 3600); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stored("TopicId-t", "LastWriteToTopic").value_or("").size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stored("TopicId-t", "LastWriteToTopic"), persist::usage_today());
  // The jthread destructor joins, so the poller has to wake from its hour-long wait on the stop
  // request or the test would not end.
  poller.request_stop();
}

// Another process holds the registry lock: the pass waits, later runs say
// so with an ERROR line instead of piling up, the poller stops without
// waiting, and once the lock is free the counts move in.
TEST_F(Rollup, StuckRegistryDoesNotStopLaterRuns) {
  register_topic("t");
  const fs::path file = "tarvologs/t-10.0.0.5-write.txt";
  persist::write_usage_write("t", "na", -1, "na", 10, 0, kClient, "", persist::usage_today());
  const int holder = ::open("tarvo.db", O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // its own open file: a foreign holder
  // Polls every 20 ms for up to 20 seconds. The condition is evaluated once more at the end, so
  // the result is its final state and a timeout gives false.
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  std::string log;
  {
    // Declared outside the captured call so that the poller outlives it. It is stopped and joined
    // at the end of this block.
    std::jthread poller;
    log = captured([&] {
      poller = std::jthread([](std::stop_token st) { persist::startpollingdb(st, 1); });
      // At one run per second, 2.3 seconds leave time for later runs to find the first pass still
      // waiting for the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    });
    EXPECT_NE(log.find("startpollingdb updatelastwritetodb pass started"), std::string::npos)
        << log;
    EXPECT_NE(slurp(file).find(",10,"), std::string::npos);  // counts kept meanwhile

    ::flock(holder, LOCK_UN);
    ::close(holder);
    // The stuck pass ends once the lock is free, and later runs go on.
    EXPECT_TRUE(wait_for([&] { return slurp(file).find(",10,") == std::string::npos; }));
    // 10 bytes show as 0.0 with one decimal, so the total says little and the date proves the
    // roll-up. The 2000 bytes written next are enough to change the text.
    const auto first = stored("TopicId-t", "Byteswritten(Kb)");
    EXPECT_EQ(stored("TopicId-t", "LastWriteToTopic"), persist::usage_today());
    persist::write_usage_write("t", "na", -1, "na", 2000, 0, kClient, "", persist::usage_today());
    EXPECT_TRUE(wait_for([&] { return stored("TopicId-t", "Byteswritten(Kb)") != first; }));
  }
  // A poller stops without waiting for a stuck pass.
  const int again = ::open("tarvo.db", O_RDWR);
  // The lock is held before the poller starts, so its first pass is certain to get stuck.
  ASSERT_EQ(::flock(again, LOCK_EX), 0);
  persist::write_usage_write("t", "na", -1, "na", 5, 0, kClient, "", persist::usage_today());
  const auto before = std::chrono::steady_clock::now();
  {
    std::jthread poller([](std::stop_token st) { persist::startpollingdb(st, 3600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The block's end has already joined the poller, so this time covers the stop as well as the 200
  // ms sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  ::flock(again, LOCK_UN);
  ::close(again);
  // No poller is left by now, so the pass it started must finish by itself. Waiting for it also
  // keeps it from running on after the test has ended.
  EXPECT_TRUE(wait_for([&] { return slurp(file).find(",5,") == std::string::npos; }));
}

TEST_F(Rollup, LogSizeAndDocsFolder) {
  fs::create_directories("kafka/a/b");
  spit("kafka/a/one", std::string(1000000, 'x'));
  spit("kafka/a/b/two", std::string(1600000, 'y'));
  core::set_setting("KAFKA_ROOT", (path() / "kafka").string());
  // Sizes are summed through all subfolders: 1000000 + 1600000 bytes give 2.6, with a megabyte
  // taken as 1000000 bytes.
  const persist::LogSize size = persist::getlogsize();
  EXPECT_EQ(size.error, "");
  EXPECT_DOUBLE_EQ(size.megabytes, 2.6);
  core::set_setting("KAFKA_ROOT", "");
  // An empty setting and a folder that does not exist are both reported through the error text.
  EXPECT_FALSE(persist::getlogsize().error.empty());
  core::set_setting("KAFKA_ROOT", (path() / "missing").string());
  EXPECT_FALSE(persist::getlogsize().error.empty());

  persist::genexceltimer();
  EXPECT_TRUE(fs::is_directory("tarvodocs"));
  persist::genexceltimer();  // exists already: only a WARN line
  EXPECT_TRUE(fs::is_directory("tarvodocs"));
}

// ---- /tarvostats over HTTP ----------------------------------------------------------

namespace {

class Stats : public WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    spit("admin.tok", kAdmin);
    spit("user.tok", kUser);
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "k1:9092");
    // The route table is shared by the whole process, so it is emptied before registering and
    // again in TearDown.
    http::unbind_all_routes_for_testing();
    persist::register_persist_routes();
    http::ServeOptions options;
    options.host = "127.0.0.1";
    // A failed bind leaves SetUp here, before the thread exists, which is why TearDown asks
    // joinable() first.
    ASSERT_TRUE(server_.bind(options).has_value());
    serving_ = std::thread([this] { (void)server_.serve(); });
    // Serving has begun once any path answers (stop() must not come first).
    httplib::Client client("127.0.0.1", server_.port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Any HTTP reply ends the loop, even a 404. The result is false only when no response came at
    // all.
    while (!client.Get("/") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // stop() makes serve() return so that the join can finish. Routes are unbound only afterwards,
    // when no request can still be using them.
    server_.stop();
    if (serving_.joinable()) serving_.join();
    http::unbind_all_routes_for_testing();
  }
  std::string stats(const std::string& params) {
    httplib::Client client("127.0.0.1", server_.port());
    auto res = client.Get("/tarvostats?" + params);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function returning a string.
    EXPECT_TRUE(res);
    if (!res) return "";
    // Refused tokens and registry errors also come back with status 200 and an ERROR member, so
    // the tests for them can use this helper.
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  static constexpr const char* kAdmin =
      "A23456789012345678901234567890123456789012345678901234567890";
  static constexpr const char* kUser =
      "U23456789012345678901234567890123456789012345678901234567890";
  // Must stay above server_, which holds on to it: members are built in this order and destroyed
  // in reverse.
  http::CounterStore store_;
  http::HttpServer server_{store_};
  std::thread serving_;
};

}  // namespace

TEST_F(Stats, AdminGetsServerDetailsTotalsAndAlertRules) {
  register_topic("t1");
  register_topic("t2");
  // After this call t2 no longer counts as active but keeps its record: the reply shows one active
  // topic and two ProducerDetails entries.
  reg("TopicId-t2", 11);
  const std::string consumer = subscribe("t1");
  // The %20 must reach the reply undecoded. The empty ProducerAlerts here must not win over the
  // rules in produceralerts.json.
  spit("consumeralerts.json",
       R"({"ConsumerAlerts":[{"Url":"http://x/a%20b","Hours":5}],"ProducerAlerts":[]})");
  spit("produceralerts.json", R"({"ProducerAlerts":[{"Hours":2}]})");
  fs::create_directories("kafka");
  spit("kafka/seg", std::string(2600000, 'k'));
  core::set_setting("KAFKA_ROOT", (path() / "kafka").string());

  const std::string body = stats("tarvotoken=" + std::string(kAdmin));
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << body;
  const auto& sd = doc["ServerDetails"];
  EXPECT_EQ(sd["kafkabrokerport"], 9092);
  // The folder holds 2.6 MB, and the reply gives it rounded to a whole number.
  EXPECT_EQ(sd["kafkaLogFolderSize(MB)"], 3);
  EXPECT_EQ(sd["NumberofActiveGroups"], 0);
  EXPECT_EQ(sd["NumberofActiveConsumers"], 1);
  EXPECT_EQ(sd["NumberofActiveTopics"], 1);
  EXPECT_FALSE(sd["hostname"].get<std::string>().empty());
  // The members in their fixed order, and the alert rules as written.
  const std::string order[] = {"kafkabrokerhost",
                               "kafkabrokerport",
                               "hostname",
                               "kafkaLogFolderSize(MB)",
                               "NumberofActiveGroups",
                               "NumberofActiveConsumers",
                               "TotalConsumerBytesRead(Kb)",
                               "NumberofActiveTopics",
                               "TotalProducerBytesWritten(Kb)",
                               "Alerts"};
  std::size_t at = 0;
  for (const auto& key : order) {
    // Order is checked in the raw text because nlohmann's default object sorts its keys and loses
    // it. Each search starts at the previous match, so a member out of place is not found.
    const auto pos = body.find("\"" + key + "\":", at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  // Keys inside a rule come out sorted, Hours before Url, though the file has them the other way
  // round.
  EXPECT_NE(body.find(R"("Alerts":{"Consumer":[{"Hours":5,"Url":"http://x/a%20b"}],)"
                      R"("Producer":[{"Hours":2}]}},"ConsumerDetails":[)"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.starts_with("{\"ServerDetails\":{\"kafkabrokerhost\":"));
  EXPECT_TRUE(body.ends_with("]}"));
  EXPECT_EQ(doc["ConsumerDetails"].size(), 1u);
  EXPECT_EQ(doc["ConsumerDetails"][0]["Consumerid"], consumer);
  EXPECT_EQ(doc["ProducerDetails"].size(), 2u);
  EXPECT_TRUE(doc["GroupDetails"].is_array());
}

TEST_F(Stats, RefusedTokensGetTheirErrors) {
  struct Case {
    std::string token;
    std::string reply;
  };
  const Case cases[] = {
      {kUser,
       R"({"ERROR":"Only TARVO administrators can retrieve stats.  Contact your ZUNDA-TARVO administrator to get a valid token."})"},
      {"wrong",
       R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})"},
      {"",
       R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats("tarvotoken=" + c.token), c.reply) << c.token;
  // The fixture never creates the store, so its absence shows that the token is checked before the
  // registry is opened.
  EXPECT_FALSE(fs::exists("tarvo.db"));  // nothing was read for them

  httplib::Client client("127.0.0.1", server_.port());
  // The admin token is valid, so the 400 comes from the malformed port alone. stats() cannot be
  // used here, as it expects 200.
  auto res = client.Get("/tarvostats?brokerport=12ab&tarvotoken=" + std::string(kAdmin));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(AlertRules, AlertObjectFromWhateverRuleFilesThereAre) {
  struct Case {
    std::string consumer_file;  // "" = no file
    std::string producer_file;
    std::string alerts;
  };
  // A side is left out when its file is missing, is not JSON, is not an object or lacks its key. A
  // value that is present is passed on whatever its shape: an object stays an object, and an empty
  // list still gives "Producer":[].
  const Case cases[] = {
      {"", "", "{}"},
      {"", R"({"ProducerAlerts":[{"b":1,"a":2}]})", R"({"Producer":[{"a":2,"b":1}]})"},
      {R"({"ConsumerAlerts":{"k":"v"}})", "", R"({"Consumer":{"k":"v"}})"},
      {"not json", R"({"ProducerAlerts":[]})", R"({"Producer":[]})"},
      {R"({"Other":1})", "[1,2]", "{}"},
  };
  for (const auto& c : cases) {
    // An empty string in a case means no file, so what the previous case wrote has to go first.
    fs::remove("consumeralerts.json");
    fs::remove("produceralerts.json");
    if (!c.consumer_file.empty()) spit("consumeralerts.json", c.consumer_file);
    if (!c.producer_file.empty()) spit("produceralerts.json", c.producer_file);
    EXPECT_EQ(persist::stats_alerts(), c.alerts) << c.consumer_file << " / " << c.producer_file;
  }
}

TEST_F(Stats, UnreadableRegistryGivesAClearError) {
  // A directory in the store's place cannot be opened as a file, so the registry fails even though
  // the token is accepted.
  fs::create_directory("tarvo.db");
  const std::string body = stats("tarvotoken=" + std::string(kAdmin));
  EXPECT_TRUE(body.starts_with("{\"ERROR\":")) << body;
  EXPECT_FALSE(nlohmann::json::parse(body, nullptr, false).is_discarded());
}

// Plain IPv6 such as ::1 has no IPv4 form and gives an empty string, while an IPv4-mapped address
// gives its dotted part. The .invalid domain is reserved and never resolves, so a failed lookup is
// empty too.
TEST(StatsHost, LastIpv4OfAName) {
  EXPECT_EQ(persist::last_ipv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(persist::last_ipv4("::1"), "");
  EXPECT_EQ(persist::last_ipv4("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(persist::last_ipv4("no-such-host.invalid"), "");
}
