// The window reader on cluster S: per-topic and per-stream reads, the
// stream-details text and the training read.
#include "streams/window_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>

#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafkaconfig.hpp"
#include "streams/window.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/process_threads.hpp"
#include "support/transactional_producer.hpp"

namespace tarvo::streams {
namespace {

using testutil::produce;

std::string cluster() {
  return tarvo::test::kafka_plain().bootstrap;
}

std::string value_record(const std::string& topic_field, int n, int partition) {
  return R"({"hyperprediction":")" + std::to_string(n) + R"(","Topic":")" + topic_field +
         R"(","Unixtime":)" + std::to_string(1700000000000000000LL + n) + R"(,"n":)" +
         std::to_string(n) + R"(,"p":)" + std::to_string(partition) + "}";
}

// The stream-details text as a list of elements.
nlohmann::json elements(const std::string& text) {
  return nlohmann::json::parse(Preprocessdata(text))["Preprocessdata"];
}

class WindowReader : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::core::set_setting("TARVODEBUG", "0");
    tarvo::kafka::make_startup_kafka_configs();
    topic_ = tarvo::test::unique_prefix("wr");
  }
  std::string topic_;
};

TEST_F(WindowReader, PerTopicReadHoldsTheNewestWindowOfEveryPartition) {
  tarvo::test::create_topic(topic_, 3);
  // 50 records: 17, 17 and 16 per partition.
  std::map<int, std::vector<int>> written;
  for (int p = 0; p < 3; p++) {
    std::vector<std::string> values;
    for (int n = p; n < 50; n += 3) {
      values.push_back(value_record(topic_, n, p));
      written[p].push_back(n);
    }
    produce(topic_, p, values);
  }
  const StreamDetails d =
      consumetopicstream(-1, {topic_}, cluster(), 0, 100, 10, 4, -999, {}, {""}, "");
  EXPECT_EQ(d.numpartitions, 3);
  auto els = elements(d.text);
  ASSERT_EQ(els.size(), 1u) << d.text;
  const auto& det = els[0]["StreamTopicDetails"];
  EXPECT_EQ(det["StreamTopic"], topic_);
  EXPECT_EQ(det["LastOffset"], 0);
  std::map<int, std::set<std::int64_t>> offsets;
  for (const auto& r : det["TopicReads"]) {
    EXPECT_EQ(r.value("Consumerid", ""), "StreamConsumerpred3") << r.dump();
    offsets[r["Partition"].get<int>()].insert(r["Offset"].get<std::int64_t>());
    // Each record is the written one plus its tail.
    const int p = r["Partition"];
    EXPECT_EQ(r["n"], written[p][r["Offset"].get<std::size_t>()]);
  }
  // Every partition: exactly the offsets the window arithmetic gives.
  for (int p = 0; p < 3; p++) {
    const std::int64_t L = static_cast<std::int64_t>(written[p].size());
    const ConsumerBounds b = consumelinux_bounds(window_start(L, 10), L, "", 0);
    std::set<std::int64_t> expected;
    for (std::int64_t o = b.start; o <= b.last && o < L; o++) expected.insert(o);
    EXPECT_EQ(offsets[p], expected) << "partition " << p;
  }
}

TEST_F(WindowReader, PerStreamReadGivesOneFilteredElementPerStream) {
  tarvo::test::create_topic(topic_, 2);
  std::vector<std::string> p0, p1;
  for (int n = 0; n < 6; n++) {
    p0.push_back(value_record(n % 2 ? "topicid7_x" : "topicid7_y", n, 0));
    p1.push_back(value_record(n % 3 ? "topicid7_z" : "topicid7_x", n + 100, 1));
  }
  produce(topic_, 0, p0);
  produce(topic_, 1, p1);
  const StreamDetails d =
      consumetopicstream(-1, {topic_}, cluster(), 0, 100, 20, 4, 7, {"x", " Y ", "w"}, {""}, "");
  auto els = elements(d.text);
  ASSERT_EQ(els.size(), 2u) << d.text;  // "w" has no messages: no element
  std::map<std::string, std::set<std::string>> topics;
  for (const auto& e : els) {
    const std::string st = e["StreamTopicDetails"]["StreamTopic"];
    for (const auto& r : e["StreamTopicDetails"]["TopicReads"])
      topics[st].insert(r["Topic"].get<std::string>());
  }
  EXPECT_EQ(topics["topicid7_x"], std::set<std::string>{"topicid7_x"});
  EXPECT_EQ(topics["topicid7_y"], std::set<std::string>{"topicid7_y"});
  EXPECT_EQ(d.numpartitions, 2);
}

TEST_F(WindowReader, TopicsWithoutReadsStillGetTheirElement) {
  tarvo::test::create_topic(topic_, 1);
  const std::string missing = topic_ + "_none";
  // Option 6 reads nothing per topic; an unknown topic has no partitions.
  StreamDetails d = consumetopicstream(-1, {topic_}, cluster(), 0, 100, 10, 6, -999, {}, {""}, "");
  EXPECT_EQ(d.text, R"({"StreamTopicDetails":{"StreamTopic":")" + topic_ +
                        R"(","LastOffset":0,"TopicReads":[]}})");
  EXPECT_EQ(d.numpartitions, -1);
  d = consumetopicstream(-1, {missing}, cluster(), 0, 100, 10, 4, -999, {}, {""}, "");
  EXPECT_EQ(d.text, R"({"StreamTopicDetails":{"StreamTopic":")" + missing +
                        R"(","LastOffset":-1,"TopicReads":[]}})");
  // Per stream with topic id -1001 every stream yields an element.
  d = consumetopicstream(-1, {topic_}, cluster(), 0, 100, 10, 6, -1001, {"a"}, {""}, "");
  EXPECT_EQ(elements(d.text).size(), 1u);
  EXPECT_EQ(elements(d.text)[0]["StreamTopicDetails"]["StreamTopic"], "topicid-1001_a");
}

TEST_F(WindowReader, PartitionSelectionAndSingleMessageAtOffsetZero) {
  tarvo::test::create_topic(topic_, 4);
  for (int p = 0; p < 4; p++) produce(topic_, p, {value_record(topic_, p, p)});
  ChannelsResult r = consumelinuxchannels(4, 0, 10, 0, 0, cluster(), topic_, "StreamConsumer", 2,
                                          "", "", -999, "");
  const auto reads = nlohmann::json::parse("[" + r.reads.substr(0, r.reads.size() - 1) + "]");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["p"], 2);
  EXPECT_EQ(r.offsets, R"("LastOffset_partition_2":0,)");
  EXPECT_EQ(r.numpartitions, 4);
  r = consumelinuxchannels(0, 0, 10, 0, 0, cluster(), topic_, "StreamConsumer", -1, "", "", -999,
                           "");
  EXPECT_EQ(r.reads, "");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.lastoffset, -1);
  EXPECT_EQ(r.numpartitions, -1);
}

// Messages keep arriving between the offset query and the read: the window
// placed from the offsets asked ends at the newest message they named, also
// when it starts at offset 0 (a young partition). One partition per case;
// each gets `before` messages, its offsets are asked, then `after` more
// arrive before the read.
TEST_F(WindowReader, AWindowEndsAtTheNewestMessageItsOffsetsNamed) {
  struct Case {
    const char* name;
    int before, maxrows, after;
    std::int64_t first, last;  // the offsets read
  } cases[] = {
      {"newest message of a partition holding one", 1, 0, 1, 0, 0},
      {"newest message of a partition holding two", 2, 0, 1, 1, 1},
      {"a window from 0 larger than the partition", 5, 10, 2, 0, 4},
      {"a window from 0 as large as the partition", 11, 10, 2, 0, 10},
      {"a window from 1", 12, 10, 2, 1, 11},
  };
  const int n = static_cast<int>(std::size(cases));
  tarvo::test::create_topic(topic_, n);
  const ReadSettings settings = ReadSettings::current();
  for (int p = 0; p < n; p++) {
    const Case& c = cases[p];
    SCOPED_TRACE(c.name);
    std::vector<std::string> values;
    for (int k = 0; k < c.before + c.after; k++) values.push_back(value_record(topic_, k, p));
    produce(topic_, p, std::vector<std::string>(values.begin(), values.begin() + c.before));
    auto lease = kafka::kafka_handles().acquire(cluster(), read_properties(0));
    ASSERT_TRUE(lease) << lease.error();
    const PartitionOffsets po =
        getlastoffsetchannel(lease->get(), topic_, 0, p, n, c.maxrows, settings, cluster());
    ASSERT_EQ(po.L, c.before);
    produce(topic_, p, std::vector<std::string>(values.begin() + c.before, values.end()));

    Consumelinuxmess mess;
    mess.offsets = kafka::OffsetRange{po.O, po.L};
    mess.consumelinux(lease->get(), topic_, p, window_start(po.L, c.maxrows), "StreamConsumer", 0,
                      0, "", po.L, "", kafka::kAllTopics, "", cluster(), po.O, settings);
    ASSERT_FALSE(mess.Mainjson.empty());
    std::vector<std::int64_t> offsets;
    for (const auto& r :
         nlohmann::json::parse("[" + mess.Mainjson.substr(0, mess.Mainjson.size() - 1) + "]"))
      offsets.push_back(r["Offset"].get<std::int64_t>());
    std::vector<std::int64_t> want;
    for (std::int64_t o = c.first; o <= c.last; o++) want.push_back(o);
    EXPECT_EQ(offsets, want);
    EXPECT_EQ(mess.Lastoffset, c.last);
  }
}

// Partitions whose offsets cannot be had (here: partitions the topic does not
// have) make the read lose its whole window instead of answering with the
// partitions that did read; the loss is noted for the request.
TEST_F(WindowReader, APartitionThatCannotBeReadLosesTheWholeWindow) {
  tarvo::test::create_topic(topic_, 2);
  for (int p = 0; p < 2; p++)
    produce(topic_, p, {value_record(topic_, 1, p), value_record(topic_, 2, p)});
  {
    tarvo::core::ReadLossScope scope;
    const ChannelsResult whole = consumelinuxchannels(2, 0, 10, 0, 0, cluster(), topic_,
                                                      "StreamConsumer", -1, "", "", -999, "");
    EXPECT_EQ(whole.lost, 0u);
    EXPECT_NE(whole.reads, "");
    EXPECT_FALSE(scope.lost());
  }
  tarvo::core::ReadLossScope scope;
  const ChannelsResult r = consumelinuxchannels(4, 0, 10, 0, 0, cluster(), topic_, "StreamConsumer",
                                                -1, "", "", -999, "");
  // Once the first of the two missing partitions is lost the other may be
  // passed over before it is tried (the call no longer wants it), so one or
  // both count as lost.
  EXPECT_GE(r.lost, 1u);
  EXPECT_LE(r.lost, 2u);
  EXPECT_EQ(r.reads, "");
  EXPECT_EQ(r.offsets, "");
  EXPECT_EQ(r.numpartitions, 4);
  EXPECT_TRUE(scope.lost());
}

// Once one partition of a call is lost, the call's other partition reads are
// not wanted: those running stop within a poll slice instead of going on to
// their end. Here the readable partitions hold only an aborted transaction's
// records, so each read waits out its ten idle one-second polls for a window
// that never comes; the lost partition is one the topic does not have.
TEST_F(WindowReader, ALostPartitionStopsTheOtherReadsOfTheCall) {
  using namespace std::chrono_literals;
  tarvo::test::create_topic(topic_, 2);
  {
    tarvo::test::TransactionalProducer tx(tarvo::test::kafka_plain(), topic_ + "-tx");
    for (int p = 0; p < 2; p++)
      tx.send(topic_, {value_record(topic_, 1, p), value_record(topic_, 2, p)},
              tarvo::test::TransactionalProducer::End::abort, p);
  }
  auto read = [&](int partitions, int only) {
    return consumelinuxchannels(partitions, 0, 10, 0, 0, cluster(), topic_, "StreamConsumer", only,
                                "", "", -999, "");
  };
  // One such partition alone: the read goes on until its idle polls run out.
  auto started = std::chrono::steady_clock::now();
  const ChannelsResult alone = read(2, 0);
  const auto alone_took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(alone.lost, 0u);
  EXPECT_EQ(alone.reads, "");
  ASSERT_GE(alone_took, 9s) << "the partition's read did not wait: the case shows nothing";

  const long before = tarvo::test::thread_count();
  tarvo::core::ReadLossScope scope;
  started = std::chrono::steady_clock::now();
  const ChannelsResult r = read(3, -1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.reads, "");
  EXPECT_EQ(r.offsets, "");
  EXPECT_TRUE(scope.lost());
  EXPECT_LT(took, 5s) << "the other partitions' reads went on after the loss";
  // The workers and kept clients of the call leave once idle (2 s and 5 s).
  EXPECT_LE(tarvo::test::thread_count_down_to(before, 20s), before);
}

TEST_F(WindowReader, StreamTopicIsEscaped) {
  EXPECT_EQ(
      stream_details_element("a\"b", 0, R"({"x":1},)"),
      R"({"StreamTopicDetails":{"StreamTopic":"a\"b","LastOffset":0,"TopicReads":[{"x":1}]}})");
  EXPECT_EQ(Preprocessdata("E1,E2"), R"({ "Preprocessdata":[E1,E2]})");
}

TEST_F(WindowReader, TrainingReadIsOneJsonObject) {
  tarvo::test::create_topic(topic_, 2);
  produce(topic_, 0, {value_record("topicid7_x", 1, 0), "[1,2,3]"});
  produce(topic_, 1, {value_record("topicid8_x", 2, 1)});
  auto plain = nlohmann::json::parse(
      consumetopicstreamtraining(0, topic_, cluster(), "C1", 0, 100, 10, -1, -999));
  EXPECT_EQ(plain["Consumerid"], "C1");
  EXPECT_EQ(plain["LastOffset"], 0);
  EXPECT_EQ(plain["TopicReads"].size(), 3u);
  EXPECT_EQ(plain["TopicReads"]["Dataset_0_1"], nlohmann::json::parse("[1,2,3]"));
  EXPECT_TRUE(plain["Generatedunixtime"].is_number_integer());
  auto keyed = nlohmann::json::parse(
      consumetopicstreamtraining(0, topic_, cluster(), "C1", 0, 100, 10, -1, 7));
  ASSERT_EQ(keyed["TopicReads"].size(), 1u) << keyed.dump();
  EXPECT_EQ(keyed["TopicReads"]["topicid7_Dataset_0_0"]["Topic"], "topicid7_x");
  // A topic the cluster does not know has no partitions: an empty reads object.
  auto none = nlohmann::json::parse(
      consumetopicstreamtraining(0, topic_ + "_missing", cluster(), "C1", 0, 100, 10, -1, -999));
  EXPECT_EQ(none["LastOffset"], -1);
  EXPECT_TRUE(none["TopicReads"].empty());
}

// Records whose nanosecond times differ only in their last digits, one with
// an id above 2^53: every read option carries both records, each number with
// its exact digits (a read through a double would keep one record and write
// 1797298152773999616 and 9007199254740992).
TEST_F(WindowReader, NumbersKeepTheirDigitsInEveryReadOption) {
  tarvo::test::create_topic(topic_, 1);
  const std::string a =
      R"({"Topic":"topicid7_y","Topicid":7,"hyperprediction":"1","Unixtime":1797298152773999605,)"
      R"("id":9007199254740993})";
  const std::string b =
      R"({"Topic":"topicid7_y","Topicid":7,"hyperprediction":"1","Unixtime":1797298152773999607,)"
      R"("id":9007199254740993})";
  produce(topic_, 0, {a, b});
  const auto holds_both = [](const std::string& text) {
    return text.find("1797298152773999605") != std::string::npos &&
           text.find("1797298152773999607") != std::string::npos &&
           text.find("9007199254740993") != std::string::npos;
  };
  // Options 0 and 2 keep only records whose "Topic" names the topic read.
  for (int opt : {1, 3, 4, 5}) {
    const StreamDetails d =
        consumetopicstream(-1, {topic_}, cluster(), 0, 100, 10, opt, -999, {}, {""}, "");
    EXPECT_TRUE(holds_both(d.text)) << "per topic, option " << opt << ": " << d.text;
  }
  for (int opt : {0, 1, 2, 3, 4, 5, 6, 7}) {
    const StreamDetails d =
        consumetopicstream(-1, {topic_}, cluster(), 0, 100, 10, opt, 7, {"y"}, {""}, "");
    EXPECT_TRUE(holds_both(d.text)) << "per stream, option " << opt << ": " << d.text;
  }
  for (int topicid : {-999, 7}) {
    const std::string t =
        consumetopicstreamtraining(0, topic_, cluster(), "C1", 0, 100, 10, -1, topicid);
    EXPECT_TRUE(holds_both(t)) << "training read, topic id " << topicid << ": " << t;
  }
}

// Topic ids are 64-bit: an id past an int reads exactly its own streams,
// never those of the int it would narrow to (5000000000 wraps to 705032704
// and clamps to 2147483647, another entity's id) nor of id 0. Array records
// pick theirs by the number in "Topicid" where the caller compares it.
TEST_F(WindowReader, A64BitTopicIdReadsOnlyItsOwnStreams) {
  tarvo::test::create_topic(topic_, 1);
  const auto array_record = [](const std::string& id, int n) {
    return R"({"Topic":"topicid)" + id + R"(__array_","Topicid":)" + id +
           R"(,"Row":[{"Topic":"temp","hyperprediction":"9"}],"Unixtime":)" +
           std::to_string(1700000000000000000LL + n) + R"(,"n":)" + std::to_string(n) + "}";
  };
  produce(
      topic_, 0,
      {value_record("topicid5000000000_temp", 1, 0), value_record("topicid2147483647_temp", 11, 0),
       value_record("topicid705032704_temp", 21, 0), value_record("topicid0_temp", 31, 0),
       value_record("topicid5000000000_temp", 2, 0), value_record("topicid2147483647_temp", 12, 0),
       value_record("topicid5000000000_temp", 3, 0), array_record("5000000000", 4),
       array_record("2147483647", 14)});
  const auto ns = [](const nlohmann::json& reads) {
    std::set<int> out;
    for (const auto& r : reads) out.insert(r["n"].get<int>());
    return out;
  };
  struct Case {
    int option;
    std::int64_t topicid;
    std::set<int> n;  // the records read; per-stream reads keep every array record
  };
  const std::vector<Case> cases = {
      {4, 5000000000, {1, 2, 3, 4, 14}}, {4, 2147483647, {4, 11, 12, 14}},
      {7, 5000000000, {1, 2, 3, 4, 14}}, {7, 2147483647, {4, 11, 12, 14}},
      {5, 5000000000, {1, 2, 3, 4}},     {5, 2147483647, {11, 12, 14}},
      {6, 5000000000, {1, 2, 3, 4}},     {6, 2147483647, {11, 12, 14}},
  };
  for (const auto& c : cases) {
    const std::string tag = "topicid" + std::to_string(c.topicid) + "_temp";
    const StreamDetails d = read_streams({.mpval = {topic_},
                                          .kafkacluster = cluster(),
                                          .maxrows = 20,
                                          .FROMPREDICTIONOPT = c.option,
                                          .topicid = c.topicid,
                                          .streamstojoin = {"temp"}});
    const auto els = elements(d.text);
    ASSERT_EQ(els.size(), 1u) << "option " << c.option << ", id " << c.topicid << ": " << d.text;
    EXPECT_EQ(els[0]["StreamTopicDetails"]["StreamTopic"], tag);
    EXPECT_EQ(ns(els[0]["StreamTopicDetails"]["TopicReads"]), c.n)
        << "option " << c.option << ", id " << c.topicid << ": " << d.text;
  }
  // The training read keys each record by the id it was asked for.
  for (const auto& [topicid, n] : std::vector<std::pair<std::int64_t, std::set<int>>>{
           {5000000000, {1, 2, 3, 4, 14}}, {2147483647, {4, 11, 12, 14}}}) {
    const auto t = nlohmann::json::parse(read_training_window({.mpval = topic_,
                                                               .kafkacluster = cluster(),
                                                               .consumerid = "C1",
                                                               .maxrows = 20,
                                                               .topicid = topicid}));
    std::set<int> got;
    for (const auto& [key, r] : t["TopicReads"].items()) {
      EXPECT_TRUE(key.starts_with("topicid" + std::to_string(topicid) + "_Dataset_0_")) << key;
      got.insert(r["n"].get<int>());
    }
    EXPECT_EQ(got, n) << "training read, id " << topicid << ": " << t.dump();
  }
}

TEST_F(WindowReader, UnreachableClusterGivesNothing) {
  const StreamDetails d =
      consumetopicstream(-1, {topic_}, "127.0.0.1:1", 0, 100, 10, 4, -999, {}, {""}, "");
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.numpartitions, -1);
}

}  // namespace
}  // namespace tarvo::streams
