// /producetotopicbulk over real HTTP on loopback, writing to cluster S, with
// the producer ids checked against a registry in the test's own folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "persist/topicactive.hpp"
#include "streams/endpoints.hpp"
#include "streams/producetotopicbulk.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/tarvodb.hpp"

using namespace tarvo;

namespace {

constexpr const char* kToken = "user-token-for-bulk-tests";

TEST(BulkPieces, ChunkRanges) {
  struct Case {
    std::int64_t len, size;
    std::vector<streams::IdxRange> ranges;
  };
  const Case cases[] = {
      {5, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {4, 2, {{0, 2}, {2, 4}}},
      {3, 100, {{0, 3}}},
      {1, 1, {{0, 1}}},
      {0, 10, {}},
      {5, 0, {}},
      {5, -3, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(streams::Partition(c.len, c.size), c.ranges) << c.len << "/" << c.size;
  EXPECT_EQ(streams::Dopartition({"a", "b", "c", "d", "e"}, 2),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"e"}}));
}

TEST(BulkPieces, BlanksBecomeUnderscoresUnlessTheWholeTextIsANumber) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"hello world", "hello_world"},
      {"1.5", "1.5"},
      {" 1.5", "_1.5"},
      {"1.5 ", "1.5_"},
      {"1e3", "1e3"},
      {"1, 2~3 4", "1,_2~3_4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(streams::bulk_values_text(c.in), c.out) << c.in;
}

TEST(BulkPieces, RecordBytes) {
  EXPECT_EQ(
      streams::bulk_record("1.5", "t1", "ProducerId-x", "2026-03-05 14:07:09", 1741183629000000000,
                           "ZEK-abc"),
      R"({"hyperprediction":"1.5","Topic":"t1","Type":"External","ProducerId":"ProducerId-x",)"
      R"("TimeStamp":"2026-03-05 14:07:09","Unixtime":1741183629000000000,"kafkakey":"ZEK-abc"})");
  // A quote or backslash in a value cannot break the record.
  const auto doc = nlohmann::json::parse(streams::bulk_record("a\"}b\\", "t", "p", "ts", 1, "k"));
  EXPECT_EQ(doc["hyperprediction"], "a\"}b\\");
  EXPECT_EQ(doc.size(), 7u);
}

class BulkEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    streams::register_streams_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  std::string post(httplib::Params params) {
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    auto r = http_.client(60).Post("/producetotopicbulk", params);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  // A topic on the broker, registered with a producer id of its own.
  std::pair<std::string, std::string> topic(const std::string& hint) {
    const std::string t = test::unique_prefix(hint);
    test::create_topic(t, 1);
    const std::string id =
        tarvodb::Opendb("tarvo.db", t, 51,
                        R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})")
            .text();
    EXPECT_TRUE(id.starts_with("ProducerId-")) << id;
    return {t, id};
  }
  static std::vector<std::string> values_of(const std::vector<test::ReadMessage>& read) {
    std::vector<std::string> out;
    for (const auto& m : read) out.push_back(nlohmann::json::parse(m.value)["hyperprediction"]);
    return out;
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
};

}  // namespace

TEST_F(BulkEndpoint, WrongProducerIdSkipsOnlyThatTopic) {
  auto [t1, p1] = topic("b1");
  auto [t2, p2] = topic("b2");
  auto [t3, p3] = topic("b3");
  const std::string reply = post({{"topic", t1 + "," + t2 + "," + t3},
                                  {"producerid", p1 + ",ProducerId-wrong," + p3},
                                  {"externalprediction", "1,2,3~4,5~6,7,8,9"},
                                  {"partitionsize", "100"}});
  EXPECT_EQ(reply,
            "{\"ERROR\":\"Topic=" + t2 +
                " not active or deleted or you are using the wrong producerid=ProducerId-wrong "
                "Contact your ZUNDA-TARVO administrator for details.\"}");
  // One chunk per topic: each group on the broker in its order.
  const auto r1 = test::read_topic(t1, 3);
  const auto r3 = test::read_topic(t3, 4);
  EXPECT_EQ(values_of(r1), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(values_of(r3), (std::vector<std::string>{"6", "7", "8", "9"}));
  for (const auto& m : r1) {
    const auto j = nlohmann::ordered_json::parse(m.value);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hyperprediction", "Topic", "Type", "ProducerId",
                                              "TimeStamp", "Unixtime", "kafkakey"}));
    EXPECT_EQ(j["Topic"], t1);
    EXPECT_EQ(j["ProducerId"], p1);
    EXPECT_EQ(j["kafkakey"], m.key);
    EXPECT_EQ(j["TimeStamp"], nlohmann::json::parse(r1[0].value)["TimeStamp"]);
  }
  EXPECT_TRUE(test::read_topic(t2, 1, std::chrono::seconds(3)).empty());
}

// Chunks go out in parallel; inside a chunk the values keep their order.
TEST_F(BulkEndpoint, ChunksKeepTheirOrderAndBlanksBecomeUnderscores) {
  auto [t, p] = topic("chunks");
  std::string values;
  for (int i = 0; i < 25; ++i) values += (i ? "," : "") + std::string("v ") + std::to_string(i);
  EXPECT_EQ(post({{"topic", t},
                  {"producerid", p},
                  {"externalprediction", values},
                  {"partitionsize", "4"}}),
            "");
  const auto got = values_of(test::read_topic(t, 25));
  ASSERT_EQ(got.size(), 25u);
  std::map<int, int> last_in_chunk;
  for (const auto& v : got) {
    ASSERT_TRUE(v.starts_with("v_")) << v;
    const int n = std::stoi(v.substr(2));
    auto [it, fresh] = last_in_chunk.try_emplace(n / 4, n);
    if (!fresh) {
      EXPECT_GT(n, it->second) << "chunk " << n / 4;
      it->second = n;
    }
  }
}

// The chunks are cut from the value text as the senders ask for them; empty
// values and a trailing comma count like any other value at every chunk size.
TEST_F(BulkEndpoint, EveryValueOnceWhateverTheChunkSize) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"a", {"a"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {"1,2,3,4,5,6,7", {"1", "2", "3", "4", "5", "6", "7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, p] = topic("cursor");
    std::vector<std::string> want;
    for (const char* size : {"1", "2", "100"}) {
      EXPECT_EQ(post({{"topic", t},
                      {"producerid", p},
                      {"externalprediction", c.text},
                      {"partitionsize", size}}),
                "")
          << size;
      want.insert(want.end(), c.values.begin(), c.values.end());
    }
    // One more than expected is asked for, so a value written twice shows.
    auto got = values_of(test::read_topic(t, want.size() + 1, std::chrono::seconds(2)));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// Many one-value chunks to a topic the broker does not have: the reply comes
// without a broker round trip per value, reports the topic's failures, and the
// log has one line for them, not one per value.
TEST_F(BulkEndpoint, AbsentTopicFailsAtOnceWithOneLine) {
  auto [present, p] = topic("present");
  const std::string absent = test::unique_prefix("absent");
  constexpr int kValues = 50000;
  std::string many;
  for (int i = 0; i < kValues; ++i) many += (i ? ",v" : "v") + std::to_string(i);
  test::LogCapture log;
  const std::string reply = post({{"topic", absent + "," + present},
                                  {"producerid", "ProducerId-x," + p},
                                  {"externalprediction", many + "~1,2"},
                                  {"partitionsize", "1"}});
  EXPECT_EQ(reply, "{\"ERROR\":\"Topic=" + absent + " - " + std::to_string(kValues) +
                       " value(s) could not be written to Kafka: Broker: Unknown topic or "
                       "partition\"}");
  auto written = values_of(test::read_topic(present, 2));
  std::sort(written.begin(), written.end());  // one-value chunks run side by side
  EXPECT_EQ(written, (std::vector<std::string>{"1", "2"}));
  std::size_t lines_naming_absent = 0;
  for (const auto& l : log.lines())
    if (l.find(absent) != std::string::npos && l.find("ERROR") != std::string::npos)
      ++lines_naming_absent;
  EXPECT_EQ(lines_naming_absent, 1u) << log.text().substr(0, 2000);
  EXPECT_TRUE(log.contains("ERROR [producetotopicbulk " + std::to_string(kValues) +
                           " value(s) could not be written to topic=" + absent +
                           " - Broker: Unknown topic or partition]"))
      << log.text().substr(0, 2000);
}

TEST_F(BulkEndpoint, BadRequestsAreRefusedAndWriteNothing) {
  auto [t, p] = topic("bad");
  struct Case {
    httplib::Params params;
    std::string reply;
  };
  const std::string mismatch =
      R"({"ERROR":"The number of topics must equal the producer ids and externalprediction. They are not."})";
  const Case cases[] = {
      {{{"topic", t}, {"producerid", p}, {"externalprediction", "1~2"}}, mismatch},
      {{{"topic", t + "," + t}, {"producerid", p}, {"externalprediction", "1~2"}}, mismatch},
      {{{"topic", ""}, {"producerid", p}, {"externalprediction", "1"}},
       R"({"ERROR":"Topic and producer id cannot be empty."})"},
      {{{"topic", t}, {"externalprediction", "1"}},
       R"({"ERROR":"Topic and producer id cannot be empty."})"},
      {{{"topic", t}, {"producerid", p}, {"externalprediction", "1"}, {"partitionsize", "0"}},
       R"({"ERROR":"partitionsize must be a positive number."})"},
      {{{"topic", t}, {"producerid", p}, {"externalprediction", "1"}, {"tarvotoken", "nope"}},
       R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.params), c.reply);

  httplib::Client client("127.0.0.1", http_.port());
  auto r =
      client.Post("/producetotopicbulk",
                  httplib::Params{{"topic", t}, {"partitionsize", "ten"}, {"tarvotoken", kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(test::read_topic(t, 1, std::chrono::seconds(3)).empty());
}

// A topic the registry does not know is registered with a producer id of
// its own, and the call that registered it is taken whole (a repeat of its
// pair included). From the next call on the made-up id is refused, and only
// the registry's id is taken: before the cached answers age out, after they
// have, and after a restart (an empty cache).
TEST_F(BulkEndpoint, UnknownTopicIsRegisteredWithAnIdOfItsOwnAndOnlyTheRegisteringCallIsTaken) {
  const std::string t = test::unique_prefix("unknown");
  test::create_topic(t, 1);
  const std::string refused =
      "{\"ERROR\":\"Topic=" + t +
      " not active or deleted or you are using the wrong producerid=ProducerId-mine "
      "Contact your ZUNDA-TARVO administrator for details.\"}";
  persist::clear_topic_cache_for_testing();
  EXPECT_EQ(post({{"topic", t + "," + t},
                  {"producerid", "ProducerId-mine,ProducerId-mine"},
                  {"externalprediction", "first~again"}}),
            "");
  std::vector<std::string> written = {"again", "first"};  // in byte order: see below
  const std::string id = tarvodb::Opendb("tarvo.db", t, 242, "").text();
  ASSERT_TRUE(id.starts_with("ProducerId-ZEK-")) << id;
  const std::vector<std::pair<std::string, std::function<void()>>> rounds = {
      {"next", [] {}},
      {"cached", [] {}},
      {"aged",
       [] {
         persist::age_topic_cache_for_testing(persist::kTopicActiveCacheAge +
                                              std::chrono::seconds(1));
       }},
      {"restart", [] { persist::clear_topic_cache_for_testing(); }},
  };
  for (const auto& [name, before] : rounds) {
    SCOPED_TRACE(name);
    before();
    EXPECT_EQ(post({{"topic", t}, {"producerid", "ProducerId-mine"}, {"externalprediction", "no"}}),
              refused);
    EXPECT_EQ(post({{"topic", t}, {"producerid", id}, {"externalprediction", name}}), "");
    written.push_back(name);
  }
  // One more than expected is asked for, so a refused value that was written shows.
  auto got = values_of(test::read_topic(t, written.size() + 1, std::chrono::seconds(5)));
  // The first call's two values ran side by side.
  if (got.size() >= 2) std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, written);
  EXPECT_EQ(tarvodb::Opendb("tarvo.db", t, 242, "").text(), id);
}

TEST_F(BulkEndpoint, FailedSendsAreReportedPerTopic) {
  auto [t, p] = topic("nosend");
  kafka::set_main_producers({});  // no producer open: the reply says so
  EXPECT_EQ(post({{"topic", t}, {"producerid", p}, {"externalprediction", "1,2,3"}}),
            "{\"ERROR\":\"Topic=" + t +
                " - 3 value(s) could not be written to Kafka: Producer not initialized\"}");
}
