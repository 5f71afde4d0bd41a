// /streamcorr's domain call with stand-in reads and sends: the window read
// it asks for, the result and per-pair sends, the disk fallback, and the
// silent and failing ends.
#include "correlation/streamcorr.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "correlation/endpoints.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace c = tarvo::correlation;

namespace {

// Builds one preprocessed record as JSON text. Nine zeros appended to the seconds make
// nanoseconds, so i = 2 gives 1709632802000000000. std::to_string writes v with six decimals,
// unquoted, so the value is a JSON number.
std::string rec(const std::string& stream, double v, int i) {
  return R"({"Topic":"topicid7_)" + stream + R"(","hyperprediction":)" + std::to_string(v) +
         R"(,"Unixtime":)" + std::to_string(1709632800 + i) + R"(000000000,"Identifier":")" +
         stream + R"(","Preprocesstype":"avg"})";
}

// Streams a, b, c of topic id 7, five values each (a:b Kendall 0.600).
std::string window7() {
  // Row s holds the values of stream 'a' + s. Between a and b, 8 of the 10 value pairs run the
  // same way and 2 do not: (8 - 2) / 10 = 0.600. For a:c it is 1 against 9, -0.800, and for b:c 3
  // against 7, -0.400.
  const std::vector<std::vector<double>> v{{1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}, {5, 4, 3, 1, 2}};
  std::string reads;
  // Time is the outer loop, so the streams interleave (a, b, c at second 0, then at second 1) and
  // the code under test has to sort records into series itself.
  for (int i = 0; i < 5; ++i)
    for (int s = 0; s < 3; ++s)
      reads +=
          (reads.empty() ? "" : ",") + rec(std::string(1, static_cast<char>('a' + s)), v[s][i], i);
  return R"({"StreamTopicDetails":{"StreamTopic":"topicid7_a","LastOffset":0,"TopicReads":[)" +
         reads + "]}}";
}

// Records what streamcorr asks of its services. The counters and lists add up over calls, so a
// test that calls twice on one Fake sees totals.
struct Fake {
  std::mutex mu;
  std::vector<c::WindowRead> reads;
  std::vector<std::pair<std::string, std::string>> sent;  // topic, value
  std::vector<std::function<void()>> tasks;
  std::vector<std::pair<std::string, std::string>> disk;
  int busy = 0;
  // Left empty, this makes the read return no text at all, which is the silent case.
  std::string window;
  std::string refuse_topic;  // sends to this topic come back "-1"

  // The lambdas hold this pointer, so the Fake must outlive the returned services and any task
  // still queued in it.
  c::StreamcorrServices services() {
    c::StreamcorrServices s;
    s.read = [this](const c::WindowRead& w) {
      reads.push_back(w);
      return window;
    };
    s.messages.send = [this](std::int64_t, const std::string& topic, const std::string&,
                             const std::string& value) {
      std::lock_guard lock(mu);
      // The message is recorded before the refusal is decided, so sent also holds refused messages
      // and a test can compare them with the disk copy.
      sent.emplace_back(topic, value);
      tarvo::kafka::SendResult r;
      if (topic != refuse_topic) {
        r.partition = "0";
        r.offset = "1";
      }
      return r;
    };
    // A fixed clock keeps the records repeatable; 1709633100 seconds is 10:05:00 UTC, five minutes
    // after the first record of window7().
    s.messages.stamp = [] { return c::Stamp{"2024-03-05 10:05:00", 1709633100000000000, "ZEK-K"}; };
    // Notes the call and then really writes into the working directory, so a test that gets here
    // should first move to a temporary one.
    s.write_disk = [this](const std::string& name, const std::string& text) {
      disk.emplace_back(name, text);
      (void)c::write_json_here(name, text);
    };
    // Tasks are only queued, so a test can check what was sent before they run and choose their
    // order, all on its own thread.
    s.spawn = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    s.mark_busy = [this] { ++busy; };
    s.cluster_setting = "brokers:9092";
    return s;
  }
  // Runs the queued tasks in order and empties the list so none runs twice. A task must not spawn
  // another: growing the vector would invalidate the loop's iterators.
  void run_tasks() {
    for (auto& t : tasks) t();
    tasks.clear();
  }
};

c::StreamcorrRequest request() {
  c::StreamcorrRequest r;
  // The blanks are deliberate: a read by topic id passes the name on untouched, while the
  // all-topics read trims and splits it.
  r.topic = " main7 ";
  r.topicid = 7;
  r.preprocesstopic = "corrout";
  r.streamstojoin = "a,b,c";
  r.writecorrstotopic = "pairs";
  return r;
}

}  // namespace

TEST(CorrelationStreamcorr, ReadsSendsAndStartsThePerPairTasks) {
  Fake fake;
  fake.window = window7();
  auto r = request();
  // With -999 here the id has to come from topicidbatch, whose blanks must be dropped to give 7.
  r.topicid = -999;
  r.topicidbatch = " 7 ";
  r.correlationtype = "KENDALL";
  ASSERT_TRUE(c::streamcorr(r, fake.services()).has_value());
  ASSERT_EQ(fake.reads.size(), 1u);
  const auto& w = fake.reads[0];
  EXPECT_EQ(w.option, 7);
  EXPECT_EQ(w.topicid, 7);
  EXPECT_EQ(w.topics, std::vector<std::string>{" main7 "});
  EXPECT_EQ(w.streams, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(w.cluster, "brokers:9092");
  // request() sets no row limit, so this is the default.
  EXPECT_EQ(w.maxrows, 100);
  EXPECT_EQ(fake.busy, 1);
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].first, "corrout");
  const auto doc = tarvo::json::parse(fake.sent[0].second);
  ASSERT_TRUE(doc.has_value());
  // Array comparison is order-sensitive: the pairs stand by falling size of r, whatever its sign.
  EXPECT_EQ((*doc)["KendallCorrelation"],
            tarvo::json::Value::array({"a:c:r=-0.800", "a:b:r=0.600", "b:c:r=-0.400"}));
  // Two tasks; the cross task has nothing without docrosscorr.
  ASSERT_EQ(fake.tasks.size(), 2u);
  // The cross task runs first so that an unchanged count can be laid to it alone.
  fake.tasks[1]();
  EXPECT_EQ(fake.sent.size(), 1u);
  fake.tasks[0]();
  // The expected number of pair messages is read from the result record; the extra 1 is that
  // record itself.
  EXPECT_EQ(fake.sent.size(), 1u + (*doc)["TotalKendallCorrelations"].get<std::size_t>());
  EXPECT_EQ(fake.sent.back().first, "pairs");
  EXPECT_TRUE(fake.disk.empty());
}

TEST(CorrelationStreamcorr, RawRecordsAndTheAllTopicsRead) {
  Fake fake;
  fake.window =
      R"({"StreamTopicDetails":{"StreamTopic":"raw","LastOffset":0,"TopicReads":[{"u":"p1"}]}})";
  auto r = request();
  r.topicid = -999;
  r.topic = " t1,t2 ";
  r.jsoncriteria = "uid=u,filter:allrecords~subtopics=c?~values=v~identifiers=i~datetime=d~x=1";
  ASSERT_TRUE(c::streamcorr(r, fake.services()).has_value());
  EXPECT_EQ(fake.reads[0].option, 4);
  EXPECT_EQ(fake.reads[0].topicid, -999);
  EXPECT_EQ(fake.reads[0].topics, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(fake.sent.empty());  // no series, nothing accepted, nothing written
}

TEST(CorrelationStreamcorr, QuestionMarksInCriteriaStandForHash) {
  // The value path "vals.?" is read as "vals.#": the length of each array.
  std::string reads;
  // Only the array lengths carry data; the elements are all 0. The rank differences are all 1, so
  // r = 1 - 6 * 6 / (6 * 35) = 0.829.
  const std::vector<std::vector<int>> lengths{{1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}};
  const char* codes[] = {"pulse", "temp"};
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 6; ++i) {
      std::string vals = "[";
      for (int k = 0; k < lengths[c][i]; ++k) vals += (k ? ",0" : "0");
      reads += std::string(reads.empty() ? "" : ",") + R"({"u":"p1","code":")" + codes[c] +
               R"(","vals":)" + vals + R"(],"when":)" + std::to_string(1709287200 + i) + "}";
    }
  Fake fake;
  fake.window =
      R"({"StreamTopicDetails":{"StreamTopic":"raw","LastOffset":0,"TopicReads":[)" + reads + "]}}";
  auto r = request();
  r.topicid = -999;
  r.topic = "raw";
  r.streamstojoin = "";
  r.correlationtype = "pearson";
  r.jsoncriteria =
      "uid=u,filter:allrecords~subtopics=code~values=vals.?~identifiers=code~datetime=when~x=1";
  ASSERT_TRUE(c::streamcorr(r, fake.services()).has_value());
  ASSERT_EQ(fake.sent.size(), 1u);
  const auto doc = tarvo::json::parse(fake.sent[0].second);
  ASSERT_TRUE(doc.has_value());
  // Entity id 1 of the one subject heads the record: the topic-id layout.
  EXPECT_EQ((*doc)["Topicid"], 1);
  EXPECT_EQ((*doc)["PearsonCorrelation"], tarvo::json::Value::array({"pulse:temp:r=0.829"}));
  EXPECT_EQ((*doc)["Identifier"],
            "p1~subtopic=temp~totalsubtopics=2~Oem=n/a~Latitude=n/a~Longitude=n/a~Location=n/a~"
            "Identifier=n/a~Joinedidentifiers=");
}

TEST(CorrelationStreamcorr, EmptyWindowAndSeriesErrors) {
  Fake fake;
  tarvo::test::LogCapture log;
  ASSERT_TRUE(c::streamcorr(request(), fake.services()).has_value());
  // An empty read returns success before the service is marked busy.
  EXPECT_EQ(fake.busy, 0);
  EXPECT_TRUE(fake.sent.empty());

  fake.window = "{not json";
  const auto failed = c::streamcorr(request(), fake.services());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Cannot get all topics: ERROR:Cannot parse json. Check if its a valid JSON.");
  EXPECT_TRUE(log.contains("ERROR [streamcorr Cannot get all topics: ERROR:Cannot parse json."))
      << log.text();
  // The count was still 0 after the first call, so this 1 belongs to the failed one: busy is
  // marked before the window is parsed.
  EXPECT_EQ(fake.busy, 1);
  EXPECT_TRUE(fake.sent.empty());
}

TEST(CorrelationStreamcorr, RefusedSendGoesToDisk) {
  tarvo::test::TempDir dir;
  // Declared after dir, so it is destroyed first and the old working directory is back before the
  // temporary one is removed.
  tarvo::test::ScopedCwd cwd(dir.path());
  Fake fake;
  fake.window = window7();
  fake.refuse_topic = "corrout";
  tarvo::test::LogCapture log;
  // A refused send is not an error of the call; the result goes to disk instead.
  ASSERT_TRUE(c::streamcorr(request(), fake.services()).has_value());
  ASSERT_EQ(fake.disk.size(), 1u);
  const std::string name = "topicid7_corrout_preprocessed_streamcorrelation.json";
  EXPECT_EQ(fake.disk[0].first, name);
  const auto file = tarvo::json::parse(tarvo::test::slurp((dir.path() / name).string()));
  // The file holds the record as one JSON string, not as an object, so it takes a parse to get the
  // sent text back.
  ASSERT_TRUE(file.has_value() && file->is_string());
  EXPECT_EQ(file->get<std::string>(), fake.sent[0].second);
  EXPECT_EQ(std::filesystem::status(dir.path() / name).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_TRUE(
      log.contains("WARN [streamcorr Your message is likely too big for Kafka - Tarvo will try to "
                   "write to local disk.]"));
  EXPECT_TRUE(
      log.contains("ERROR [streamcorr Potentional JSON Integrity issue: JSON maybe too large]"));
  // The per-pair messages go out all the same.
  EXPECT_EQ(fake.tasks.size(), 2u);
  fake.run_tasks();
  EXPECT_GT(fake.sent.size(), 1u);
}

TEST(CorrelationStreamcorr, DiskNamesStayInTheWorkingDirectory) {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  tarvo::test::LogCapture log;
  // Names with a slash, the two dot names and the empty name are refused with false.
  for (const char* name : {"../escape.json", "a/b.json", ".", "..", ""}) {
    EXPECT_FALSE(c::write_json_here(name, "x")) << name;
  }
  EXPECT_TRUE(log.contains("ERROR [WriteJsontodisk: Writing to file:../escape.json, Error="));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_TRUE(c::write_json_here("ok.json", "a\"b<c>\n"));
  EXPECT_EQ(tarvo::test::slurp((dir.path() / "ok.json").string()), R"("a\"b\u003cc\u003e\n")");
}
