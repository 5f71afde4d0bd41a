// One stream-query call and the batch loop, with a window handed in and the
// result records caught before Kafka.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/streamquery.hpp"
#include "streamquery_records.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using namespace std::chrono_literals;
using testing_records::records;

// Catches what the query tasks send. Tasks on different threads share one sink, so the list is
// written and copied under the mutex. With fail set, send answers with a non-empty error text as
// its first part; otherwise that part is empty and the last one is the count so far.
class CatchingSink : public preprocess::RecordSink {
 public:
  explicit CatchingSink(bool fail = false) : fail_(fail) {}
  preprocess::SinkResult send(const std::string& topic, const std::string& record,
                              const std::string& key) override {
    std::lock_guard lock(mutex);
    // The record is stored before fail_ is looked at, so a refused send is caught too.
    sent.push_back({topic, record, key});
    if (fail_) return {"Local: Unknown topic", "-1", "-1"};
    return {"", "0", std::to_string(sent.size())};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  // Hands out a copy made under the lock, so the batch test can poll while its loop is still
  // sending.
  std::vector<Keyed> taken() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex;
  // Cases that clear this list directly do so after streamquery_run has returned, when none of its
  // tasks is still sending.
  std::vector<Keyed> sent;

 private:
  bool fail_;
};

// Builds one stream element by plain joining: neither argument is escaped, which lets a test pass
// broken text as reads. Several elements are joined with a comma by the caller.
std::string element(const std::string& streamtopic, const std::string& reads) {
  return R"({"StreamTopicDetails":{"StreamTopic":")" + streamtopic +
         R"(","LastOffset":0,"TopicReads":[)" + reads + "]}}";
}

// temp (25, 18) and hum (70, 90) of id 5, as the window reader gives them.
std::string id5_window() {
  return element("topicid5_temp",
                 records({{"topicid5_temp", "25", 1709632801000000000, "", "t1"},
                          {"topicid5_temp", "18", 1709632802000000000, "", "t2"}})) +
         "," +
         element("topicid5_hum", records({{"topicid5_hum", "70", 1709632803000000000, "", "h1"},
                                          {"topicid5_hum", "90", 1709632804000000000, "", "h2"}}));
}

// Feeds the query code a window, a sink, a clock and keys from memory. The service functions look
// at window_text and sink when they are called, not when they are set, so a test may swap either
// one after SetUp and before its call.
class StreamQueryRun : public testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ leaves old_tz_ empty, and TearDown takes empty as the sign to unset the variable
    // again.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    services.read = [this](const preprocess::WindowRead& w) {
      // The batch loop reads windows from a thread other than the test's, so the list of reads
      // needs the lock.
      std::lock_guard lock(mutex_);
      reads.push_back(w);
      return window_text;
    };
    services.sink = [this](int) { return sink; };
    // The counter is held by a shared pointer captured by value, so copies of the services, such
    // as the one the batch test makes, go on counting in the same place and no key comes twice. It
    // is atomic because tasks may ask for keys at the same time.
    auto keys = std::make_shared<std::atomic<int>>(0);
    // The text time and the nanosecond time are the same instant, 10:00:09 UTC, five seconds after
    // the last record of id5_window.
    services.env = {[keys] { return "ZEK-TESTKEY" + std::to_string(++*keys); },
                    [] { return std::string("2024-03-05 10:00:09"); },
                    [] { return std::int64_t{1709632809000000000}; }};
    services.TARVODEBUG = "0";
  }
  void TearDown() override {
    if (old_tz_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_tz_.c_str(), 1);
    }
    ::tzset();
  }
  // Two streams with one where condition each, and two conditions split by ";". The quotes in the
  // identifier and the comma in the description are there to be carried into the records intact.
  // Tests change single fields of the returned copy.
  static StreamQueryRequest id5_request() {
    StreamQueryRequest r;
    r.cluster = "localhost:9092";
    r.topicname = "main";
    r.topicid = 5;
    r.streamstojoin = "temp,hum";
    r.wherecondition = "n/a,n/a";
    r.wheresearchkey = "Identifier";
    r.preprocessconditions = "temp > 20 or hum < 80;temp > 20.5 and temp < 30";
    r.preprocesstopic = "out";
    r.identifier = "run \"1\"";
    r.description = "two, conditions";
    return r;
  }
  // The records sent, ordered by their conditions (tasks hand over in any order).
  std::vector<std::string> sent_records() {
    std::vector<std::string> out;
    for (const auto& k : sink->taken()) out.push_back(k.record);
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      // Results are part of the sort key so that records with equal conditions, as two ids give,
      // still have a fixed order.
      return member(a, "Conditions") + member(a, "Results") <
             member(b, "Conditions") + member(b, "Results");
    });
    return out;
  }
  static std::string member(const std::string& record, const std::string& key) {
    const auto doc = json::parse(record);
    if (!doc || !doc->contains(key)) return "<none>";
    return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
  }

  StreamQueryServices services;
  std::shared_ptr<CatchingSink> sink = std::make_shared<CatchingSink>();
  std::string window_text = id5_window();
  std::mutex mutex_;
  // Grows over the whole test, so a test with several calls looks at reads.back() for the latest
  // one.
  std::vector<preprocess::WindowRead> reads;
  std::string old_tz_;
};

TEST_F(StreamQueryRun, TwoConditionsOverTheStreamsOfId5) {
  const auto done = streamquery_run(id5_request(), services);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->window_read);
  ASSERT_EQ(reads.size(), 1u);
  // An id of its own is read with option 7; the tests with -999 and -1 expect option 4 instead.
  EXPECT_EQ(reads[0].option, 7);
  EXPECT_EQ(reads[0].topicid, 5);
  EXPECT_EQ(reads[0].topics, std::vector<std::string>{"main"});
  EXPECT_EQ(reads[0].streams, (std::vector<std::string>{"temp", "hum"}));
  const auto sent = sent_records();
  ASSERT_EQ(sent.size(), 2u);
  // The two condition texts first differ after "temp > 20", a blank against a full stop, and the
  // blank sorts lower, so the "or" record is first. Its two matches are temp 25 (> 20) and hum 70
  // (< 80). The "and" record has one, as just 25 lies between 20.5 and 30.
  EXPECT_EQ(member(sent[0], "Results"), "2 matches found for topicid5_temp;");
  EXPECT_EQ(member(sent[1], "Results"), "1 matches found for topicid5_temp;");
  for (const auto& k : sink->taken()) {
    EXPECT_EQ(k.topic, "out");
    // The key given to the sink must be the one written inside the record, or a reader could not
    // pair the two.
    EXPECT_EQ(k.key, member(k.record, "kafkakey"));
  }
  namespace n = test::normalise;
  // Which task draws which key number depends on thread timing, so keys are normalised before the
  // comparison with the stored file.
  EXPECT_TRUE(
      test::matches_golden("rawrecords", "streamquery_or.json", sent[0] + "\n", {n::zek_keys()}));
  EXPECT_TRUE(
      test::matches_golden("rawrecords", "streamquery_and.json", sent[1] + "\n", {n::zek_keys()}));
}

TEST_F(StreamQueryRun, RecordForms) {
  namespace n = test::normalise;
  {
    // -999: the first layout; every listed topic read whole.
    window_text = element("a", records({{"temp", "25", 1709632801000000000, "", "t1"}}));
    StreamQueryRequest r = id5_request();
    r.topicid = -999;
    // The blanks around the list must be gone from the topics that are read: " a,b " becomes "a"
    // and "b".
    r.topicname = " a,b ";
    r.streamstojoin = "temp";
    r.wherecondition = "n/a";
    r.preprocessconditions = "temp > 20";
    ASSERT_TRUE(streamquery_run(r, services));
    EXPECT_EQ(reads.back().option, 4);
    EXPECT_EQ(reads.back().topicid, -999);
    EXPECT_EQ(reads.back().topics, (std::vector<std::string>{"a", "b"}));
    const auto sent = sent_records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(test::matches_golden("rawrecords", "streamquery_whole.json", sent[0] + "\n",
                                     {n::zek_keys()}));
    // The blocks share one sink, so it is emptied here to let the next block count its own
    // records.
    sink->sent.clear();
  }
  {
    // An empty preprocesstopic: written to topicname, two underscores in "Topic".
    window_text = id5_window();
    StreamQueryRequest r = id5_request();
    r.preprocesstopic = "";
    r.preprocessconditions = "temp > 20";
    ASSERT_TRUE(streamquery_run(r, services));
    const auto taken = sink->taken();
    // Two streams but one condition give one record: the count follows the conditions, not the
    // streams.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].topic, "main");
    EXPECT_EQ(member(taken[0].record, "Topic"), "topicid5__preprocessed_streamquery");
    EXPECT_EQ(member(taken[0].record, "Produceto"), "main");
    sink->sent.clear();
  }
  {
    // rawdataoutput 1: the kept records as elements, values with their own number texts.
    window_text = element("topicid5_temp",
                          records({{"topicid5_temp", "25.500", 1709632801000000000, "a,b", "t1"},
                                   {"topicid5_temp", "NaN", 1709632802000000000, "", "t2"}}));
    StreamQueryRequest r = id5_request();
    r.streamstojoin = "temp";
    r.wherecondition = "n/a";
    r.preprocessconditions = "temp > 20";
    r.rawdataoutput = 1;
    ASSERT_TRUE(streamquery_run(r, services));
    const auto sent = sent_records();
    ASSERT_EQ(sent.size(), 1u);
    // A bare NaN is not valid JSON, and the window holds one as a value, so validity is checked
    // apart from the stored text.
    EXPECT_TRUE(json::is_valid(sent[0])) << sent[0];
    EXPECT_TRUE(test::matches_golden("rawrecords", "streamquery_rawdata.json", sent[0] + "\n",
                                     {n::zek_keys()}));
  }
}

TEST_F(StreamQueryRun, EveryIdOfTheWindowWithMinusOne) {
  // Id 4 has no temp record that passes: its task writes nothing, the others do.
  window_text =
      element("main", records({{"topicid3_temp", "25", 1709632801000000000, "(x)", "a"},
                               {"topicid4_temp", "30", 1709632802000000000, "(y)", "b"},
                               {"topicid3_temp", "26", 1709632803000000000, "(x)", "c"}}));
  StreamQueryRequest r = id5_request();
  r.topicid = -1;
  r.streamstojoin = "temp";
  // The open parenthesis has no partner, so this would not compile as a regular expression. It has
  // to match as plain text, which picks the "(x)" records of id 3 and leaves out "(y)" of id 4.
  r.wherecondition = "(x";
  r.preprocessconditions = "temp > 20;temp > 25";
  ASSERT_TRUE(streamquery_run(r, services));
  EXPECT_EQ(reads.back().option, 4);
  // The window is asked for with -999, while the records below still carry the requested -1 in
  // their Topic.
  EXPECT_EQ(reads.back().topicid, -999);
  const auto sent = sent_records();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent)
    EXPECT_EQ(member(s, "Topic"), "topicid-1_out_preprocessed_streamquery");
  // Id 3 has temps 25 and 26. Both are over 20, but 25 is not over 25, so the second condition
  // keeps one.
  EXPECT_EQ(member(sent[0], "Results"), "2 matches found for topicid3_temp;");
  EXPECT_EQ(member(sent[1], "Results"), "1 matches found for topicid3_temp;");

  // With an open where condition both ids write, one record per condition and id.
  sink->sent.clear();
  r.wherecondition = "n/a";
  ASSERT_TRUE(streamquery_run(r, services));
  // Two ids times two conditions: 30 of id 4 passes both, and so does 26 of id 3.
  EXPECT_EQ(sink->taken().size(), 4u);
}

TEST_F(StreamQueryRun, RefusalsAndEmptyWindows) {
  StreamQueryRequest r = id5_request();
  // One where condition for two streams breaks the rule that both lists have the same length.
  r.wherecondition = "n/a";
  {
    test::LogCapture log;
    const auto done = streamquery_run(r, services);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "Length of Stream topics to join must equal whereconditions - if no where "
              "conditions are needed use n/a");
    EXPECT_TRUE(log.contains("ERROR [streamqueryprocessing Length of Stream topics")) << log.text();
    EXPECT_TRUE(reads.empty()) << "refused before the window is read";
  }
  {
    window_text = "";
    const auto done = streamquery_run(id5_request(), services);
    // An empty window is not an error: the call succeeds and window_read tells the caller that
    // there was nothing to work on.
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->window_read);
  }
  {
    // Messages that are no JSON spoil the window: one clear line, no record.
    test::LogCapture log;
    window_text = element("topicid5_temp", "not json, {\"a\":");
    const auto done = streamquery_run(id5_request(), services);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->records, 0u);
    EXPECT_TRUE(log.contains("ERROR [queryjsonformat Cannot parse JSON=]")) << log.text();
  }
  // Covers all three blocks: neither the refusal, the empty window nor the broken one sent
  // anything.
  EXPECT_TRUE(sink->taken().empty());
}

TEST_F(StreamQueryRun, AFailedSendIsAnErrorLine) {
  sink = std::make_shared<CatchingSink>(true);
  test::LogCapture log;
  // The call itself still succeeds when sends fail; the failure shows in the log alone. The
  // searched text stops before the key's number, which depends on task order.
  ASSERT_TRUE(streamquery_run(id5_request(), services));
  EXPECT_TRUE(
      log.contains("ERROR [streamqueryprocessing Cannot write stream query results to "
                   "Topic=out key=ZEK-TESTKEY"))
      << log.text();
}

TEST_F(StreamQueryRun, HostileConditionsAndNamesGiveValidRecordsOnBoundedThreads) {
  // Linux lists one directory per thread of the process here, so the number of entries is the
  // number of live threads.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ++n;
    return n;
  };
  StreamQueryRequest r = id5_request();
  r.identifier = "q\"uote\\back\nline";
  r.description = "{\"x\":1}";
  r.streamstojoin = "te\"mp,hum";
  // Five conditions, each odd in its own way: a quote in a stream name, "and" mixed with "or",
  // four clauses joined by "&", no operator, and a name of 10 KiB.
  r.preprocessconditions = "te\"mp > 1;temp > 20 and hum < 5 or x > 1;a>1&b>1&c>1&d>1;temp 5;" +
                           std::string(10 * 1024, 'c') + " > 1";
  // Only 40 different texts arise, each 25 times, and repeats are not merged: every one must still
  // give its own record.
  for (int i = 0; i < 1000; ++i) r.preprocessconditions += ";temp > " + std::to_string(i % 40);
  std::atomic<std::size_t> most{0};
  std::atomic<bool> running{true};
  // Counted before the watcher starts, so the watcher itself takes one of the 17 extra threads
  // allowed below.
  const std::size_t before = threads();
  std::thread watcher([&] {
    while (running) {
      most = std::max(most.load(), threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  test::LogCapture log;
  const auto done = streamquery_run(r, services);
  running = false;
  // The watcher is joined before the first ASSERT: a failed ASSERT leaves the function, and
  // destroying a thread that is still joinable ends the whole program.
  watcher.join();
  ASSERT_TRUE(done);
  // Every task filtered on hum (the quoted stream has no records): 1,005 records.
  const auto sent = sink->taken();
  // The five odd conditions plus the 1,000 generated ones. A condition that is refused with a log
  // line still counts, since it writes a record too.
  EXPECT_EQ(sent.size(), 1005u);
  for (const auto& k : sent) ASSERT_TRUE(json::is_valid(k.record)) << k.record;
  EXPECT_LE(most.load(), before + 17) << "the tasks run on the bounded pool";
  EXPECT_TRUE(log.contains("you can only do AND/OR, not both."));
  EXPECT_TRUE(log.contains("MAX is 3 and/or."));
  EXPECT_TRUE(log.contains("no operator found in: temp 5"));
}

class NoWaitClock final : public core::BatchClock {
 public:
  // Ignores the requested time and sleeps at most 1 ms, so passes follow quickly without the loop
  // spinning.
  void wait_for(std::chrono::milliseconds, const std::function<bool()>& keep_waiting) override {
    if (keep_waiting()) std::this_thread::sleep_for(1ms);
  }
};

TEST_F(StreamQueryRun, BatchLoopRunsEveryIdEachPassUntilTakenOver) {
  // Each read returns the records of both ids, so a call has to pick out its own: a result that
  // mixed them would not equal the "1 matches" texts counted below.
  window_text = element("main", records({{"topicid3_temp", "25", 1709632801000000000, "", "a"},
                                         {"topicid4_temp", "30", 1709632802000000000, "", "b"}}));
  StreamQueryRequest r = id5_request();
  r.streamstojoin = "temp";
  r.wherecondition = "n/a";
  r.preprocessconditions = "temp > 20";
  const auto ids = core::parse_batch_ids("3, 4");
  ASSERT_TRUE(ids);
  NoWaitClock clock;
  StreamQueryBatchServices s;
  s.services = services;
  s.threads = 1;
  s.clock = &clock;
  // The loop runs for as long as this number is the newest one taken, so it must be taken before
  // the thread starts.
  const std::uint64_t generation = INPREPROCESSQUERY.take();
  std::thread loop([&] { streamquerybatch_run(r, 0, *ids, generation, s); });
  // Bounds the polling, so a loop that writes too little ends in a failed check and not in a hang.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sink->taken().size() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  INPREPROCESSQUERY.take();  // a newer call
  // The loop uses the clock and the services on this stack frame, so it has to end before any
  // ASSERT can leave the function.
  loop.join();
  const auto sent = sink->taken();
  ASSERT_GE(sent.size(), 6u);
  std::size_t id3 = 0, id4 = 0;
  for (const auto& k : sent) {
    const std::string results = member(k.record, "Results");
    // The comparison adds 1 when the text matches and 0 otherwise.
    id3 += results == "1 matches found for topicid3_temp;";
    id4 += results == "1 matches found for topicid4_temp;";
  }
  EXPECT_GE(id3, 3u);
  EXPECT_GE(id4, 2u);
  // Each call read its own id's window.
  std::lock_guard lock(mutex_);
  for (const auto& w : reads) EXPECT_TRUE(w.topicid == 3 || w.topicid == 4) << w.topicid;
}

// A task that throws (a window too large for memory, say) still counts as
// ended: the call returns with the other tasks' work, and the workers serve
// the next call.
TEST(StreamQueryTasks, ThrowingTasksStillEnd) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  // The int is not derived from std::exception, so a handler for that base class alone would let
  // it through.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"not an exception class", [] { throw 7; }},
  };
  for (const auto& c : cases) {
    std::atomic<int> done{0};
    std::vector<std::function<void()>> tasks;
    // Indexes 0, 3, ... 39 throw, which is 14 of the 40 tasks, spread among the good ones so that
    // tasks queued after a fault are tested too.
    for (int i = 0; i < 40; i++)
      tasks.push_back(i % 3 == 0 ? c.fault : std::function<void()>([&] { done++; }));
    std::string log;
    auto call = std::async(std::launch::async, [&] {
      log = test::captured([&] { run_query_tasks(std::move(tasks)); });
    });
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready)
        << c.what << ": the call never returns";
    // 40 tasks less the 14 that throw. The log is read after the future is ready, when the other
    // thread has finished writing it.
    EXPECT_EQ(done.load(), 26) << c.what;
    EXPECT_NE(log.find("ERROR [streamqueryprocessing task failed"), std::string::npos)
        << c.what << "\n"
        << log;
  }
}

}  // namespace
}  // namespace tarvo::rawrecords
