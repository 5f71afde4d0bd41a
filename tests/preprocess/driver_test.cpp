/*
 * Runs whole preprocessing passes in memory and checks which records reach which topic. A test
 * builds a window of input values as JSON, fills a PassRequest and calls run_pass with a FakeSink,
 * which stores the accepted writes in call order for the assertions to read back. The fixed
 * environment supplies repeatable keys and times, so record fields can be compared as plain text.
 * Failures are judged from the captured log as well as from what the sink holds. The last test
 * leaves the sink out and calls preprocess_window directly, comparing its record with that of
 * compute_record.
 */
#include "preprocess/driver.hpp"
#include "preprocess/dopreprocessing.hpp"

#include <gtest/gtest.h>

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
using test::wrap;

// Records what the pass writes; sends to a topic named "broken" fail.
class FakeSink : public RecordSink {
 public:
  // One accepted single write. The key is stored apart from the record text, so a test can check
  // that the two agree.
  struct Sent {
    std::string topic, record, key;
  };
  struct Array {
    std::string topic;
    std::vector<std::string> records;
    std::string identifier;
    std::int64_t topicid;
  };
  // The result holds error text, partition and offset, in that order. "noproducer" fails with an
  // empty error text and partition "-1", so a caller that looks at the text alone would take it
  // for a success. Failed sends return before the push, so offsets count accepted records: the
  // first one gets offset 0 whatever failed before it.
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string& key) override {
    if (topic == "broken") return {"Broker: Unknown topic or partition", "-1", "-1"};
    if (topic == "noproducer") return {"", "-1", "-1"};
    sent.push_back({topic, record, key});
    return {"", "0", std::to_string(sent.size() - 1)};
  }
  // Returns nothing, so a failed array write cannot be simulated here. The arguments are copied,
  // which keeps them readable after the pass has ended.
  void send_array(const std::string& topic, const std::vector<std::string>& records,
                  const std::string& identifier, std::int64_t topicid) override {
    arrays.push_back({topic, records, identifier, topicid});
  }
  std::vector<Sent> sent;
  std::vector<Array> arrays;
};

std::string member(const std::string& record, const char* key) {
  const auto doc = json::parse(record);
  if (!doc || !doc->contains(key)) return "<none>";
  return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
}

// Topics a and b, each with two values.
std::string two_topics() {
  return wrap({stream_element("a", value_records("a", {"1", "3"}, {1, 2})),
               stream_element("b", value_records("b", {"10", "30"}, {1, 2}))});
}

// Main topic m with streams temp, hum (id 7) and empty (one value only).
std::string tagged_streams() {
  // All three streams sit in one stream element, so they can be told apart only by the topic
  // inside each record. The single value of "empty" is there to produce no record.
  auto records = value_records("topicid7_temp", {"20", "25.5", "22"}, {1, 2, 3});
  for (auto& r : value_records("topicid7_hum", {"40", "45"}, {1, 2})) records.push_back(r);
  for (auto& r : value_records("topicid7_empty", {"1"}, {1})) records.push_back(r);
  return wrap({stream_element("topicid7_temp", records)});
}

// The base request that several tests change. The i-th entry of preprocess belongs to the i-th
// topic, so a test that alters one list must keep the lengths equal. Max gives 3 for topic a (1,
// 3) and 30 for topic b (10, 30).
PassRequest whole_topics(std::string producerids) {
  PassRequest p;
  p.jsonbuf = two_topics();
  p.topics = {"a", "b"};
  p.preprocess = {"max", "max"};
  p.TARVODEBUG = "1";
  p.maintopic = "a,b";
  p.producerids = std::move(producerids);
  return p;
}

TEST(PreprocessDriver, WholeTopicsGoToTheirOwnTopicWithTheirProducerId) {
  FakeSink sink;
  run_pass(whole_topics("p1,p2"), sink, fixed_env());
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].topic, "a");
  EXPECT_EQ(member(sink.sent[0].record, "ProducerId"), "p1");
  EXPECT_EQ(member(sink.sent[0].record, "hyperprediction"), "3.000");
  // Without an output topic these records carry no Maintopic member, and the comma list "a,b" held
  // in the request does not show up in them.
  EXPECT_EQ(member(sink.sent[0].record, "Maintopic"), "<none>");
  EXPECT_EQ(sink.sent[1].topic, "b");
  EXPECT_EQ(member(sink.sent[1].record, "ProducerId"), "p2");
  EXPECT_EQ(member(sink.sent[0].record, "kafkakey"), sink.sent[0].key);

  // Producer ids are paired with topics by position only when the counts match. One id for two
  // topics gives both records an empty ProducerId; the first topic does not get "p1".
  FakeSink one;
  run_pass(whole_topics("p1"), one, fixed_env());
  ASSERT_EQ(one.sent.size(), 2u);
  EXPECT_EQ(member(one.sent[0].record, "ProducerId"), "");
  EXPECT_EQ(member(one.sent[1].record, "ProducerId"), "");
}

TEST(PreprocessDriver, OutputTopicTakesEveryRecord) {
  PassRequest p = whole_topics("p1,p2");
  p.preprocesstopic = "out";
  FakeSink sink;
  run_pass(p, sink, fixed_env());
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0].topic, "out");
  EXPECT_EQ(sink.sent[1].topic, "out");

  PassRequest t;
  t.jsonbuf = tagged_streams();
  // The blanks around "hum" are deliberate: the name still has to match the stream topicid7_hum,
  // as the second record shows.
  t.topics = {"temp", " hum "};
  t.preprocess = {"max", "min"};
  t.topicid = 7;
  t.maintopic = "m";
  t.producerids = "p1,p2";
  t.preprocesstopic = "out";
  FakeSink tagged;
  run_pass(t, tagged, fixed_env());
  ASSERT_EQ(tagged.sent.size(), 2u);
  EXPECT_EQ(tagged.sent[0].topic, "out");
  EXPECT_EQ(member(tagged.sent[0].record, "Maintopic"), "out");
  EXPECT_EQ(member(tagged.sent[0].record, "Topic"), "topicid7_temp_preprocessed_Max");
  EXPECT_EQ(member(tagged.sent[0].record, "ProducerId"), "p1,p2") << "the whole text";
  EXPECT_EQ(member(tagged.sent[1].record, "Topic"), "topicid7_hum_preprocessed_Min");
  EXPECT_EQ(member(tagged.sent[1].record, "hyperprediction"), "40.000");
}

TEST(PreprocessDriver, ArrayMessages) {
  PassRequest t;
  t.jsonbuf = tagged_streams();
  // The stream that yields nothing stands in the middle, so records[1] being hum shows that the
  // array closes up and leaves no blank entry.
  t.topics = {"temp", "empty", "hum"};
  t.preprocess = {"max", "max", "max"};
  t.topicid = 7;
  t.maintopic = "m";
  t.identifier = "batch";
  t.saveasarray = 1;
  FakeSink sink;
  run_pass(t, sink, fixed_env());
  EXPECT_TRUE(sink.sent.empty());
  ASSERT_EQ(sink.arrays.size(), 1u);
  EXPECT_EQ(sink.arrays[0].topic, "m");
  EXPECT_EQ(sink.arrays[0].topicid, 7);
  EXPECT_EQ(sink.arrays[0].identifier, "batch");
  ASSERT_EQ(sink.arrays[0].records.size(), 2u) << "the stream with one value yields nothing";
  EXPECT_EQ(member(sink.arrays[0].records[1], "Topic"), "topicid7_hum_preprocessed_Max");

  PassRequest w = whole_topics("");
  w.saveasarray = 1;
  FakeSink per_topic;
  run_pass(w, per_topic, fixed_env());
  ASSERT_EQ(per_topic.arrays.size(), 2u) << "one array per input topic, never to \"a,b\"";
  EXPECT_EQ(per_topic.arrays[0].topic, "a");
  EXPECT_EQ(per_topic.arrays[0].records.size(), 1u);
  EXPECT_EQ(per_topic.arrays[1].topic, "b");

  // With one output topic the two per-topic arrays become a single message of two records, since
  // they now share a destination.
  w.preprocesstopic = "out";
  FakeSink to_out;
  run_pass(w, to_out, fixed_env());
  ASSERT_EQ(to_out.arrays.size(), 1u);
  EXPECT_EQ(to_out.arrays[0].topic, "out");
  EXPECT_EQ(to_out.arrays[0].records.size(), 2u);
}

TEST(PreprocessDriver, AFailedWriteIsLoggedAndTheOthersAreWritten) {
  PassRequest p;
  // The two failing topics come first, so the record for "c" proves that the pass carries on after
  // each failure.
  p.jsonbuf = wrap({stream_element("broken", value_records("broken", {"1", "2"})),
                    stream_element("noproducer", value_records("noproducer", {"1", "2"})),
                    stream_element("c", value_records("c", {"5", "6"}))});
  p.topics = {"broken", "noproducer", "c"};
  p.preprocess = {"max", "max", "max"};
  p.TARVODEBUG = "1";
  p.maintopic = "broken,noproducer,c";
  tarvo::test::start_log_capture();
  FakeSink sink;
  run_pass(p, sink, fixed_env());
  // Capture stops before the first ASSERT. A failing ASSERT returns from the test at once and
  // would otherwise leave the capture running for later tests.
  const std::string out = tarvo::test::stop_log_capture();
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].topic, "c");
  EXPECT_NE(
      out.find("startpreprocessing Cannot write to Kafka topic=broken.  Error=Broker: Unknown "
               "topic or partition"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("startpreprocessing Cannot write to Kafka topic=noproducer.  Error="),
            std::string::npos)
      << out;
  // An empty error text must not be logged as a success; the partition of "-1" marks this write as
  // failed.
  EXPECT_EQ(out.find("Success writing preprocess to maintopic=noproducer"), std::string::npos);
  EXPECT_NE(out.find("Success writing preprocess to maintopic=c, preprocess topic name is= to "
                     "Kafka partition=0 offset=0"),
            std::string::npos)
      << out;
}

TEST(PreprocessDriver, ConditionsAreTaggedAndRawRecordsFollowTheDestinations) {
  PassRequest t;
  t.jsonbuf = tagged_streams();
  t.topics = {"temp", "temp"};
  t.preprocess = {"count", "raw"};
  // The stream name inside a condition is given its id prefix in the record: "temp > 20" becomes
  // "topicid7_temp > 20".
  t.preprocessconditions = {"temp=21,30", "temp > 20"};
  t.topicid = 7;
  t.maintopic = "m";
  FakeSink sink;
  run_pass(t, sink, fixed_env());
  // Three raw records plus one count. The raw type writes 20, 25.5 and 22 although its condition
  // is "temp > 20", so the condition is recorded but does not filter them.
  ASSERT_EQ(sink.sent.size(), 4u);
  // Raw records are written while the pass computes; the count after it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.sent[i].topic, "m");
    EXPECT_EQ(member(sink.sent[i].record, "Preprocesstype"), "Raw");
    EXPECT_EQ(member(sink.sent[i].record, "Conditions"), "topicid7_temp > 20");
  }
  EXPECT_EQ(member(sink.sent[3].record, "Conditions"), "topicid7_temp=21,30");
  // The range 21 to 30 admits 25.5 and 22 but not 20, hence a count of 2.
  EXPECT_EQ(member(sink.sent[3].record, "hyperprediction"), "2.000");

  PassRequest w = whole_topics("");
  w.preprocess = {"raw", "raw"};
  FakeSink raw;
  run_pass(w, raw, fixed_env());
  ASSERT_EQ(raw.sent.size(), 4u);
  EXPECT_EQ(raw.sent[0].topic, "a") << "each input topic, never the comma list";
  EXPECT_EQ(raw.sent[3].topic, "b");
}

TEST(PreprocessDriver, AnUnreadableWindowWritesNothing) {
  PassRequest p = whole_topics("");
  // The array and the object are never closed, so parsing fails before there is a value to compute
  // from.
  p.jsonbuf = "{ \"Preprocessdata\":[";
  tarvo::test::start_log_capture();
  FakeSink sink;
  run_pass(p, sink, fixed_env());
  const std::string out = tarvo::test::stop_log_capture();
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_NE(out.find("dopreprocessing Cannot parse JSON="), std::string::npos) << out;
  EXPECT_NE(out.find("startpreprocessing Topic=a Error=ERROR:Cannot parse json. Check if its a "
                     "valid JSON."),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tarvo::preprocess

namespace tarvo::preprocess {
namespace {

TEST(PreprocessOneCall, SameRecordAsThePassAndTheParseErrors) {
  const std::string w = test::wrap(
      {test::stream_element("s", test::value_records("topicid4_t", {"3", "8", "1"}, {1, 2, 3}))});
  ComputeRequest req;
  req.topic = "topicid4_t";
  req.preprocesstype = "max";
  req.maintopic = "m";
  req.topicid = 4;
  // Both calls get their own fixed_env(), and the records can be equal only if key and times match
  // too.
  const DopreprocessingResult one = preprocess_window(w, req, "0", test::fixed_env());
  const Computed direct = compute_record(test::lists_of(w, "topicid4_t"), req, test::fixed_env());
  EXPECT_EQ(one.error, "");
  EXPECT_EQ(one.record, direct.record);
  EXPECT_EQ(one.subtopic, "topicid4_t_preprocessed_Max");

  tarvo::test::start_log_capture();
  // "[1,2]" is valid JSON but not an object, and gets the same error as broken text. The second
  // input is balanced JSON with 1200 nested arrays, and is reported with a different error.
  const DopreprocessingResult bad = preprocess_window("[1,2]", req, "0", test::fixed_env());
  const DopreprocessingResult deep =
      preprocess_window("{\"a\":" + std::string(1200, '[') + std::string(1200, ']') + "}", req, "0",
                        test::fixed_env());
  const std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(bad.error, "ERROR:Cannot parse json. Check if its a valid JSON.");
  EXPECT_EQ(bad.record, "");
  EXPECT_EQ(bad.key, "ZEK-KEY1") << "the key is made all the same";
  EXPECT_TRUE(deep.error.starts_with("ERROR:Cannot parse training data:")) << deep.error;
  EXPECT_NE(out.find("dopreprocessing Cannot parse JSON="), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvo::preprocess
