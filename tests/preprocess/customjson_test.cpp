/*
 * Runs the custom-JSON preprocessing over small in-memory lists of one entity and checks the
 * record, topic and key it returns, the records it sends and the log lines it writes. Entity holds
 * the lists and call() points a request at them, so an Entity has to outlive its calls. A type
 * such as max hands its record back to the caller, while raw sends one record per value, to an
 * in-memory sink or to a real topic on the cluster. The fixed environment makes keys predictable,
 * so results of separate calls can be compared as whole texts.
 */
#include "preprocess/customjson.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "golden.hpp"
#include "json/json.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using test::fixed_env;
using Texts = std::vector<std::string>;
using Numbers = std::vector<double>;

// What raw records were handed over; sends to "broken" fail.
class ListSink : public RecordSink {
 public:
  struct Sent {
    std::string topic, record, key;
  };
  // Fills the place of a broker: an empty first text means success, and the index of the stored
  // record stands last, so the first send answers "0". The name "broken" takes the failure path
  // and stores nothing.
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string& key) override {
    std::lock_guard lock(mu_);
    if (topic == "broken") return {"Broker: Unknown topic or partition", "-1", "-1"};
    sent.push_back({topic, record, key});
    return {"", "0", std::to_string(sent.size() - 1)};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  std::vector<Sent> sent;

 private:
  std::mutex mu_;
};

std::string member(const std::string& record, const char* key) {
  const auto doc = json::parse(record);
  if (!doc || !doc->contains(key)) return "<none>";
  return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
}

// The lists of one entity: values 12, 25.5, 18 of sub-topic temp.
struct Entity {
  Numbers numbers{12, 25.5, 18};
  Texts texts{"12", "25.5", "18"};
  Numbers unix{1709632800000000000.0, 1709632803000000000.0, 1709632801000000000.0};
  Texts times{"2024-03-05T10:00:00", "2024-03-05T10:00:03", "2024-03-05T10:00:01"};
  Texts msgids{"a", "b", "a"};
  // The same position on both sides, so geodiff gives 0.00.
  Numbers here{10.0, 20.0};
  Numbers there{10.0, 20.0};

  // The lists are passed as views, not copies: changing an Entity's lists while a call is in use
  // changes or invalidates what the call sees.
  CustomJsonCall call(std::string_view type, std::int64_t topicid = 7) const {
    return {.maintopic = "main",
            .subtopic = "temp",
            .preprocesstype = type,
            .topicid = topicid,
            .TARVODEBUG = "1",
            .floatarr = numbers,
            .floatarrstr = texts,
            .unixtimearr = unix,
            .mainidentifier = "dev-7",
            .identifier = "",
            .msgidarr = msgids,
            .timestrarr = times,
            .latlonguid = here,
            .latlonguser = there};
  }
};

// An empty value in the table stands for a call that must give no record. The returned topic is
// checked in those cases too, since it comes back even then.
TEST(Dopreprocessingcustomjson, RecordsOfTheTypesAndTheirAbsentCases) {
  const Entity e;
  const Numbers none;
  struct Case {
    const char* name;
    CustomJsonCall call;
    std::string value;  // "" : no record
    std::string topic;  // returned topic text
  };
  // 12, 25.5 and 18 all lie below 100, so nothing is left for the median.
  CustomJsonCall median_out_of_range = e.call("median");
  median_out_of_range.condition = "temp=100,200";
  CustomJsonCall no_user = e.call("geodiff");
  no_user.latlonguser = none;
  CustomJsonCall one_value = e.call("max");
  // Only the value lists are cut to one entry; the times and message ids keep three.
  one_value.floatarr = std::span(e.numbers).first(1);
  one_value.floatarrstr = std::span(e.texts).first(1);
  CustomJsonCall one_value_consistency = one_value;
  one_value_consistency.preprocesstype = "consistency";
  CustomJsonCall range_by_name = e.call("max", kAllTopics);
  // The name matches in spite of its capital letter. Between 10 and 20 the values 12 and 18
  // remain, so max is 18.000 instead of 25.500.
  range_by_name.condition = "Temp=10,20";
  CustomJsonCall range_by_tagged_name = e.call("max");
  range_by_tagged_name.condition = "topicid7_temp=10,20";
  CustomJsonCall range_other = e.call("max");
  range_other.condition = "hum=1,2";
  CustomJsonCall bad_age = e.call("dataage_minute");
  const Case cases[] = {
      {"max, tagged", e.call("max"), "25.500", "temp_preprocessed_Max"},
      {"max, whole topic", e.call("MAX", kAllTopics), "25.500", "temp"},
      {"median with no value in range", median_out_of_range, "", "temp"},
      {"geodiff of one position", e.call("geodiff"), "0.00", "temp_preprocessed_Geodiff"},
      {"geodiff without the other position", no_user, "", "temp"},
      {"one value", one_value, "", "temp"},
      {"one value, consistency", one_value_consistency, "1", "temp_preprocessed_Consistency"},
      {"range named like the sub-topic, any id", range_by_name, "18.000", "temp"},
      // Bounds for other names only leave the values unfiltered (read through
      // a map without this name, every value would be out of range and max
      // would give the first value).
      {"range named with the tagged prefix", range_by_tagged_name, "25.500",
       "temp_preprocessed_Max"},
      {"range of another sub-topic only", range_other, "25.500", "temp_preprocessed_Max"},
      {"type in no row", e.call("maximum"), "", "temp"},
      {"malformed data age", bad_age, "", "temp"},
  };
  for (const Case& c : cases) {
    CustomJsonResult r;
    const auto log = test::captured([&] { r = dopreprocessingcustomjson(c.call, fixed_env()); });
    EXPECT_EQ(r.error, "") << c.name;
    // Each case builds a new fixed_env(), so its first key is number 1. The key is there even when
    // no record is.
    EXPECT_EQ(r.key, "ZEK-KEY1") << c.name;
    EXPECT_EQ(r.topic, c.topic) << c.name;
    if (c.value.empty()) {
      EXPECT_EQ(r.record, "") << c.name;
      continue;
    }
    ASSERT_TRUE(json::is_valid(r.record)) << c.name << ": " << r.record;
    EXPECT_EQ(member(r.record, "hyperprediction"), c.value) << c.name;
    EXPECT_EQ(member(r.record, "ProducerId"), "customjson") << c.name;
    EXPECT_EQ(member(r.record, "Identifier"), "dev-7") << c.name;
    // For a whole topic the record is filed under the main topic's name and has no Maintopic. With
    // an id the name is built up: "topicid7_" and "temp_preprocessed_Max" give
    // "topicid7_temp_preprocessed_Max".
    if (c.call.topicid == kAllTopics) {
      EXPECT_EQ(member(r.record, "Topic"), "main") << c.name;
      EXPECT_EQ(member(r.record, "Maintopic"), "<none>") << c.name;
    } else {
      EXPECT_EQ(member(r.record, "Topic"), "topicid7_" + c.topic) << c.name;
      EXPECT_EQ(member(r.record, "Maintopic"), "main") << c.name;
    }
    EXPECT_EQ(member(r.record, "RawData"), "<none>") << c.name;
    EXPECT_EQ(member(r.record, "MsgIdData"), "<none>") << c.name;
  }
  const auto log = test::captured([&] { (void)dopreprocessingcustomjson(bad_age, fixed_env()); });
  EXPECT_NE(log.find("ERROR [dopreprocessingcustomjson Dataage processtype needs to be: "
                     "dataage_[UTC offset number]_[time type: millisecond,second,minute, or "
                     "hour] dataage_minute for Topic=temp: ]"),
            std::string::npos)
      << log;
}

TEST(Dopreprocessingcustomjson, FinishedRecordWithRawDataAndMessageIds) {
  Entity e;
  e.texts = {"12", "25.5", "say \"hi\" \\ <b>"};
  CustomJsonCall call = e.call("max");
  call.rawdataoutput = 1;
  call.mainidentifier = "a\"b\\c<d";
  call.identifier = "run-1";
  // -n leaves the lower end open and 25.5 is under 30, so all three values stay in.
  call.condition = "temp=-n,30";
  const CustomJsonResult r = dopreprocessingcustomjson(call, fixed_env());
  // One valid object: each inserted text cleaned and escaped, none breaks out.
  ASSERT_TRUE(json::is_valid(r.record)) << r.record;
  EXPECT_EQ(member(r.record, "Identifier"), "a\"bc<d");
  test::expect_golden("customjson_tagged_max_msgids.json", r.record);

  // Without message ids no "MsgIdData"; with rawdataoutput 0 neither array.
  call.msgidarr = {};
  auto without = dopreprocessingcustomjson(call, fixed_env());
  EXPECT_NE(member(without.record, "RawData"), "<none>");
  EXPECT_EQ(member(without.record, "MsgIdData"), "<none>");
  // With the ids back but rawdataoutput 0, MsgIdData is still absent: it needs both the flag and
  // the ids.
  call.msgidarr = e.msgids;
  call.rawdataoutput = 0;
  without = dopreprocessingcustomjson(call, fixed_env());
  EXPECT_EQ(member(without.record, "RawData"), "<none>");
  EXPECT_EQ(member(without.record, "MsgIdData"), "<none>");
}

TEST(Dopreprocessingcustomjson, CallsSideBySideLeaveTheEntityListsAsTheyWere) {
  // diff pairs numbers with times by position and sorts times; anomprob sorts
  // numbers: each call must work on its own copies.
  Entity e;
  // Values and times are both out of order, so a call that sorted the caller's lists in place
  // would be seen in the comparison at the end.
  e.numbers = {5, 1, 9, 3, 7, 2, 8, 4, 6, 10};
  e.texts = Texts(10, "x");
  e.unix.clear();
  for (double t : {9, 0, 5, 2, 7, 1, 8, 3, 6, 4}) e.unix.push_back(1709632800e9 + t * 1e9);
  const Entity before = e;
  const Texts types{"diff", "diffmargin", "anomprob", "median", "outliers", "max"};
  std::vector<std::string> alone;
  for (const auto& t : types)
    alone.push_back(dopreprocessingcustomjson(e.call(t), fixed_env()).record);
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed as long as the outer one does not grow.
  std::vector<std::vector<std::string>> side(types.size());
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the thread runs.
  for (std::size_t i = 0; i < types.size(); ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k)
        side[i].push_back(dopreprocessingcustomjson(e.call(types[i]), fixed_env()).record);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < types.size(); ++i)
    for (const auto& rec : side[i]) EXPECT_EQ(rec, alone[i]) << types[i];
  EXPECT_EQ(e.numbers, before.numbers);
  EXPECT_EQ(e.unix, before.unix);
  EXPECT_EQ(e.texts, before.texts);
}

// Records of several types written with one set of shared members are the
// records each call writes on its own, also when exactly one of the texts the
// members come from changes between calls (the members are written again).
TEST(Dopreprocessingcustomjson, SharedMembersGiveTheRecordsOfSeparateCalls) {
  const Entity e;
  Entity later = e;  // the same values one minute later: another window only
  for (double& t : later.unix) t += 60e9;
  Entity more = e;  // one more number, times alike: another message count only
  more.numbers.push_back(30);
  more.texts.push_back("30");
  std::vector<CustomJsonCall> variants;
  variants.push_back(later.call("max"));
  variants.push_back(more.call("max"));
  CustomJsonCall conditioned = e.call("max");
  conditioned.condition = "temp=10,30";
  variants.push_back(conditioned);
  CustomJsonCall identified = e.call("max");
  identified.mainidentifier = "dev-7<&>\"q\"";
  variants.push_back(identified);
  CustomJsonCall preprocess_identified = e.call("max");
  preprocess_identified.identifier = "pid";
  variants.push_back(preprocess_identified);
  variants.push_back(e.call("max", kAllTopics));

  // Each variant between two runs of every type over e's one set of lists,
  // as the custom-JSON driver passes them.
  const WindowLists lists = customjson_lists(e.call("avg"));
  std::vector<CustomJsonCall> calls;
  for (const CustomJsonCall& variant : variants) {
    // Four types and one variant per round make 5 * 6 = 30 calls. The members must be written anew
    // on entering a variant and again when the next round returns to e's own calls.
    for (const char* type : {"avg", "max", "median", "geodiff"}) {
      CustomJsonCall c = e.call(type);
      // Only the calls over e's unchanged lists may share them; a variant with other times,
      // numbers or bounds leaves lists unset.
      c.lists = &lists;
      calls.push_back(c);
    }
    calls.push_back(variant);
  }
  SharedMembers shared;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    CustomJsonCall sharing = calls[i];
    // Set on the copy alone, so calls[i] remains the independent run to compare with. shared lives
    // across all 30 calls, which is what lets stale members show up.
    sharing.shared_members = &shared;
    const CustomJsonResult alone = dopreprocessingcustomjson(calls[i], test::fixed_env());
    const CustomJsonResult b = dopreprocessingcustomjson(sharing, test::fixed_env());
    EXPECT_FALSE(alone.record.empty());
    EXPECT_EQ(b.record, alone.record);
  }
}

TEST(Dopreprocessingcustomjson, RawRecordsEachWithItsKeyAndNoIdentifier) {
  const Entity e;
  ListSink sink;
  CustomJsonCall call = e.call("raw");
  call.sink = &sink;
  const auto r = dopreprocessingcustomjson(call, fixed_env());
  EXPECT_EQ(r.record, "");
  EXPECT_EQ(r.topic, "temp_preprocessed_Raw");
  ASSERT_EQ(sink.sent.size(), 3u);
  const Texts values{"12.000", "25.500", "18.000"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.sent[i].topic, "main");
    // Key 1 goes to the call itself, as in the other tests, so the three records take keys 2, 3
    // and 4. The returned key is the last one given out.
    EXPECT_EQ(sink.sent[i].key, "ZEK-KEY" + std::to_string(i + 2));
    EXPECT_EQ(member(sink.sent[i].record, "kafkakey"), sink.sent[i].key);
    EXPECT_EQ(member(sink.sent[i].record, "hyperprediction"), values[i]);
    EXPECT_EQ(member(sink.sent[i].record, "Identifier"), "");
    EXPECT_EQ(member(sink.sent[i].record, "Topic"), "topicid7_temp_preprocessed_Raw");
  }
  EXPECT_EQ(r.key, "ZEK-KEY4");

  // A failed send is logged and shipped; the others still go.
  ListSink broken;
  call.maintopic = "broken";
  call.sink = &broken;
  const auto log = test::captured([&] { (void)dopreprocessingcustomjson(call, fixed_env()); });
  EXPECT_NE(log.find("ERROR [dopreprocessingcustomjson Cannot write to Kafka Topic=broken.  "
                     "Error=Broker: Unknown topic or partition]"),
            std::string::npos)
      << log;
}

class CustomJsonOnS : public ::testing::Test {
 protected:
  // Opens the producers without the TLS one, which the second half of the raw test depends on.
  void SetUp() override { test::open_plain_startup_producers(); }
  void TearDown() override { test::close_startup_producers(); }
};

TEST_F(CustomJsonOnS, RawRecordsGoOnTheProducerEnabletlsChooses) {
  const std::string topic = test::unique_prefix("cjraw");
  test::create_topic(topic, 1);
  const Entity e;
  // No sink is set, so the records go through the producers opened in SetUp; enabletls = 0 below
  // picks the plain one.
  CustomJsonCall call = e.call("raw");
  call.maintopic = topic;
  call.enabletls = 0;
  CustomJsonResult r;
  const auto log = test::captured([&] { r = dopreprocessingcustomjson(call); });
  EXPECT_EQ(r.record, "");
  const auto read = test::read_topic(topic, 3);
  ASSERT_EQ(read.size(), 3u) << log;
  Texts values;
  for (const auto& m : read) {
    ASSERT_TRUE(json::is_valid(m.value)) << m.value;
    EXPECT_EQ(member(m.value, "Identifier"), "");
    // The key inside the record has to be the key of the Kafka message too.
    EXPECT_EQ(member(m.value, "kafkakey"), m.key);
    values.push_back(member(m.value, "hyperprediction"));
  }
  EXPECT_EQ(values, (Texts{"12.000", "25.500", "18.000"}));
  EXPECT_NE(
      log.find("INFO [dopreprocessingcustomjson Success writing preprocess to maintopic=" + topic +
               ", preprocess topic name is=temp_preprocessed_Raw to Kafka partition=0"),
      std::string::npos)
      << log;

  // The argument-list form keeps the TLS producer, which this start-up did not
  // open: each record is an ERROR line, nothing is written.
  std::string tls_log = test::captured([&] {
    (void)dopreprocessingcustomjson(topic, "temp", "raw", 7, "1", e.numbers, e.texts, {}, "",
                                    e.unix, "dev-7", "", 0, {}, e.times, {}, {});
  });
  EXPECT_NE(tls_log.find("ERROR [dopreprocessingcustomjson Cannot write to Kafka Topic=" + topic),
            std::string::npos)
      << tls_log;
  // Asks for a fourth record and gives it two seconds to appear; still three means that the TLS
  // form wrote nothing.
  EXPECT_EQ(test::read_topic(topic, 4, std::chrono::seconds(2)).size(), 3u);
}

}  // namespace
}  // namespace tarvo::preprocess
