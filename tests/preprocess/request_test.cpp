/*
 * Checks preprocess_on_request from its argument checks to the records it sends, and id_window by
 * itself. A Harness supplies the services: its reader returns answer and notes the call, spawn
 * stores the task, and the sink keeps what is sent. A test fills answer, makes the request, looks
 * at reads and spawned, and must call run_spawned before it can expect records from deferred work.
 * The topic id and the KUBERNETES text decide whether a read happens inside the request or in a
 * task.
 */
#include "preprocess/request.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/log_capture.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using test::fixed_env;
using test::stream_element;
using test::value_records;

// The lock lets sends arrive from several threads; tests read sent without it, so all sending must
// be over by then.
class CollectingSink : public RecordSink {
 public:
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string&) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(topic, record);
    return {"", "0", "0"};
  }
  void send_array(const std::string& topic, const std::vector<std::string>& records,
                  const std::string&, std::int64_t) override {
    std::lock_guard lock(mutex);
    // The suffix tells the two send paths apart: a record for main sent as an array is kept under
    // "main (array)" and fails a comparison with "main".
    for (const auto& r : records) sent.emplace_back(topic + " (array)", r);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;
};

// A window reader that answers from a fixed text and records its calls; a
// spawn that keeps the tasks for the test to run.
struct Harness {
  std::string answer;
  std::vector<WindowRead> reads;
  std::vector<std::function<void()>> spawned;
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();

  // The callbacks capture this, so the Harness must outlive the returned services and any task
  // that still holds them.
  PreprocessServices services(std::string kubernetes = "") {
    PreprocessServices s;
    s.read = [this](const WindowRead& w) {
      reads.push_back(w);
      return answer;
    };
    s.sink = [this](int) { return sink; };
    s.spawn = [this](std::function<void()> f) { spawned.push_back(std::move(f)); };
    s.env = fixed_env();
    s.TARVODEBUG = "1";
    s.KUBERNETES = std::move(kubernetes);
    return s;
  }
  // Tasks run on the test's own thread in spawn order. A task must not spawn another, because
  // growing the vector would invalidate the loop's iterators.
  void run_spawned() {
    for (auto& f : spawned) f();
    spawned.clear();
  }
};

// Id 7 comes before id 3, so order of appearance differs from numeric order. Both ids have at
// least two values, as a single value gives no record.
std::string main_topic_details() {
  auto records = value_records("topicid7_temp", {"20", "25.5", "22"}, {1, 2, 3});
  for (auto& r : value_records("topicid3_temp", {"5", "9"}, {1, 2})) records.push_back(r);
  return stream_element("main", records);
}

PreprocessRequest by_id(std::int64_t id) {
  PreprocessRequest r;
  r.cluster = "host:9092";
  r.topicname = " main ";
  r.topicid = id;
  r.streamstojoin = "temp";
  r.preprocesslogic = "max";
  r.producerid = "p1";
  return r;
}

// For kAllTopics, types are counted against topic names: max,min is two against the three of
// a,b,c. For an id they are counted against the streams, so temp,hum needs two types although the
// message lists the topic. Conditions split at colons, not commas: x=1,2 is one condition,
// temp=1,2:hum=3,4 is two.
TEST(PreprocessRequestChecks, RefusalsBeforeAnyRead) {
  struct Case {
    const char* what;
    std::int64_t topicid;
    const char* topicname;
    const char* streams;
    const char* logic;
    const char* conditions;
    std::optional<RequestError> refused;
    const char* message;
  };
  const Case cases[] = {
      {"two types, three topics", kAllTopics, "a,b,c", "", "max,min", "",
       RequestError::preprocess_count,
       "Preprocess items must equal topics: preprocess=max,min, topics=a,b,c"},
      {"no type", kAllTopics, "a", "", "", "", RequestError::preprocess_empty,
       "Preprocess is empty"},
      {"conditions counted before types", kAllTopics, "a,b", "", "", "x=1,2",
       RequestError::conditions_count,
       "Preprocess conditions must equal topics: preprocessconditions=x=1,2, topics=a,b"},
      {"streams count for a topic id", 7, "main", "temp,hum", "max", "",
       RequestError::preprocess_count,
       "Preprocess items must equal topics: preprocess=max, topics=main"},
      {"empty conditions are not counted", kAllTopics, "a,b", "", "max,min", "", std::nullopt, ""},
      {"condition per stream", 7, "main", "temp,hum", "max,min", "temp=1,2:hum=3,4", std::nullopt,
       ""},
      {"a blank after a comma keeps the piece", kAllTopics, " a, b ", "", "max,min", "",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    PreprocessRequest r;
    r.topicid = c.topicid;
    r.topicname = c.topicname;
    r.streamstojoin = c.streams;
    r.preprocesslogic = c.logic;
    r.preprocessconditions = c.conditions;
    Harness h;
    const auto result = preprocess_on_request(r, h.services());
    if (!c.refused) {
      EXPECT_TRUE(result) << c.what;
      continue;
    }
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, *c.refused) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_TRUE(h.reads.empty()) << c.what;
  }
}

// With id -1 the request makes one read for all topics and finds the ids in the returned window.
// Each id gives one record, which names its own sub-topic but is sent to main.
TEST(PreprocessRequestModes, EveryIdOfTheWindowRunsOverItsOwnRecords) {
  Harness h;
  h.answer = main_topic_details();
  ASSERT_TRUE(preprocess_on_request(by_id(-1), h.services()));
  ASSERT_EQ(h.reads.size(), 1u);
  EXPECT_EQ(h.reads[0].option, 4);
  EXPECT_EQ(h.reads[0].topicid, kAllTopics);
  EXPECT_EQ(h.reads[0].topics, std::vector<std::string>{"main"}) << "blanks around it trimmed";
  EXPECT_EQ(h.reads[0].streams, std::vector<std::string>{"temp"});
  EXPECT_TRUE(h.spawned.empty()) << "the request itself waits for the ids";
  ASSERT_EQ(h.sink->sent.size(), 2u);
  std::vector<std::string> topics;
  for (const auto& [dest, record] : h.sink->sent) {
    EXPECT_EQ(dest, "main");
    topics.push_back((*json::parse(record))["Topic"].get<std::string>());
  }
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"topicid3_temp_preprocessed_Max",
                                              "topicid7_temp_preprocessed_Max"}));
}

TEST(PreprocessRequestModes, KubernetesRunsIdsInTurnAndMovesAGivenIdsReadIntoTheTask) {
  Harness h;
  h.answer = main_topic_details();
  ASSERT_TRUE(preprocess_on_request(by_id(-1), h.services("1")));
  EXPECT_EQ(h.sink->sent.size(), 2u);
  EXPECT_NE(h.sink->sent[0].second.find("topicid7_temp_preprocessed_Max"), std::string::npos)
      << "ids in the order they appear";

  Harness given;
  given.answer = main_topic_details();
  // The request and the services are temporaries, gone when this statement ends, so the task run
  // later must own whatever it uses, the read callback included.
  ASSERT_TRUE(preprocess_on_request(by_id(7), given.services("1")));
  EXPECT_TRUE(given.reads.empty()) << "the request returns before the read";
  ASSERT_EQ(given.spawned.size(), 1u);
  given.run_spawned();
  ASSERT_EQ(given.reads.size(), 1u);
  EXPECT_EQ(given.reads[0].option, 7);
  EXPECT_EQ(given.reads[0].topicid, 7);
  ASSERT_EQ(given.sink->sent.size(), 1u);

  Harness plain;
  plain.answer = main_topic_details();
  ASSERT_TRUE(preprocess_on_request(by_id(7), plain.services("0")));
  EXPECT_EQ(plain.reads.size(), 1u) << "read inside the request";
  plain.run_spawned();
  EXPECT_EQ(plain.sink->sent.size(), 1u);
}

TEST(PreprocessRequestModes, OtherKubernetesValuesReadAndPreprocessNothing) {
  for (std::int64_t id : {std::int64_t{-1}, std::int64_t{7}, kAllTopics}) {
    Harness h;
    h.answer = main_topic_details();
    PreprocessRequest r = by_id(id);
    if (id == kAllTopics) r.topicname = "main";
    tarvo::test::start_log_capture();
    ASSERT_TRUE(preprocess_on_request(r, h.services("yes")));
    const std::string out = tarvo::test::stop_log_capture();
    // The log capture has already stopped, so the warning must come from the request itself.
    // Running leftover tasks shows that no record was merely postponed.
    h.run_spawned();
    EXPECT_EQ(h.reads.size(), 1u) << id;
    EXPECT_TRUE(h.sink->sent.empty()) << id;
    EXPECT_NE(out.find("WARN [preprocessproducetotopicstream KUBERNETES=yes"), std::string::npos)
        << out;
  }
}

// An empty text from the reader counts as success with nothing to do, whichever kind of id is
// asked for.
TEST(PreprocessRequestModes, EmptyReadsRunNothing) {
  for (std::int64_t id : {std::int64_t{-1}, std::int64_t{7}, kAllTopics}) {
    Harness h;
    ASSERT_TRUE(preprocess_on_request(by_id(id), h.services()));
    EXPECT_TRUE(h.spawned.empty()) << id;
    EXPECT_TRUE(h.sink->sent.empty()) << id;
  }
}

TEST(PreprocessRequestModes, IdWindowKeepsOneElementWithTheIdsRecords) {
  // Both elements hold a record of id 3, but only the first is kept. The bracket in its name would
  // mislead code that takes the first [ after the name as the start of the records.
  const std::string details = stream_element("odd[name", value_records("topicid3_t", {"1"})) + "," +
                              stream_element("second", value_records("topicid3_t", {"2"}));
  const auto window = parse_window(wrap_window(details));
  ASSERT_TRUE(window);
  const std::string w = id_window(*window, 3);
  const auto doc = json::parse(w);
  ASSERT_TRUE(doc) << w;
  EXPECT_EQ((*doc)["Preprocessdata"].size(), 1u);
  EXPECT_EQ((*doc)["Preprocessdata"][0]["StreamTopicDetails"]["StreamTopic"], "odd[name");
  EXPECT_EQ((*doc)["Preprocessdata"][0]["StreamTopicDetails"]["TopicReads"].size(), 1u);
  // An id without records still gets a complete window: the first element's name with an empty
  // TopicReads.
  EXPECT_EQ(id_window(*window, 4),
            "{ \"Preprocessdata\":[{\"StreamTopicDetails\":{\"StreamTopic\":\"odd[name\","
            "\"LastOffset\":0,\"TopicReads\":[]}}]}");
}

}  // namespace
}  // namespace tarvo::preprocess
