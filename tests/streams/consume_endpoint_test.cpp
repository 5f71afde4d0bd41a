// The consume endpoints over real HTTP on loopback, reading cluster S.
#include "streams/endpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "streams/window.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/loopback_server.hpp"

namespace tarvo::streams {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::produce;

const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

class ConsumeEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "admin.tok") << "ADMINTOKEN";
    std::ofstream(dir_.path() / "user.tok") << "USERTOKEN";
    tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS",
                             tarvo::test::kafka_plain().bootstrap);
    tarvo::core::set_setting("TARVODEBUG", "0");
    tarvo::core::set_tarvodebug("0");
    tarvo::kafka::make_startup_kafka_configs();
    tarvo::http::unbind_all_routes_for_testing();
    register_streams_routes();
    http_.start();
    topic_ = tarvo::test::unique_prefix("ce");
  }
  void TearDown() override {
    INPREPROCESSCONSUME.take();  // ends any batch loop still running
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
  }
  httplib::Client client() { return http_.client(60); }
  std::string get(const std::string& target) {
    auto r = client().Get(target);
    EXPECT_TRUE(r) << target;
    return r ? r->body : "";
  }
  std::string record(const std::string& topic_field, int n) {
    return R"({"Topic":")" + topic_field + R"(","Unixtime":)" +
           std::to_string(1700000000000000000LL + n) + R"(,"n":)" + std::to_string(n) +
           R"(,"note":"100%"})";
  }

  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
  std::string topic_;
};

TEST_F(ConsumeEndpoints, ConsumeFromTopicReturnsTheNewestWindowWithThePartitionCount) {
  tarvo::test::create_topic(topic_, 3);
  std::map<int, int> per_partition;
  for (int p = 0; p < 3; p++) {
    std::vector<std::string> values;
    for (int n = p; n < 50; n += 3) values.push_back(record(topic_, n));
    per_partition[p] = static_cast<int>(values.size());
    produce(topic_, p, values);
  }
  const std::string body =
      get("/consumefromtopic?topic=" + topic_ +
          "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=10&topicid=-999");
  EXPECT_THAT(body, EndsWith(",\"TotalPartitions\":3}"));
  auto doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["TotalPartitions"], 3);
  const auto& det = doc["StreamTopicDetails"];
  EXPECT_EQ(det["StreamTopic"], topic_);
  EXPECT_EQ(det["LastOffset"], 0);
  std::map<int, std::set<std::int64_t>> offsets;
  for (const auto& r : det["TopicReads"]) {
    EXPECT_EQ(r.value("Consumerid", ""), "StreamConsumerpred3");
    EXPECT_EQ(r.value("note", ""), "100%");
    EXPECT_TRUE(r.contains("Generated"));
    offsets[r["Partition"].get<int>()].insert(r["Offset"].get<std::int64_t>());
  }
  for (int p = 0; p < 3; p++) {
    std::set<std::int64_t> newest;
    for (std::int64_t o = per_partition[p] - 11; o < per_partition[p]; o++) newest.insert(o);
    EXPECT_EQ(offsets[p], newest) << "partition " << p;
  }
}

// With no kept read handle to answer (as after a quiet spell), a call asks
// the cluster for its partitions through one new administration client: the
// count and the window share it. One topic, a list, and a topic by id.
TEST_F(ConsumeEndpoints, ACallCountsItsPartitionsWithOneAdministrationClient) {
  const std::string other = topic_ + "-b";
  tarvo::test::create_topic(topic_, 2);
  tarvo::test::create_topic(other, 1);
  produce(topic_, 0, {record(topic_, 1), record("topicid7_" + topic_, 2)});
  produce(topic_, 1, {record(topic_, 3)});
  produce(other, 0, {record(other, 4)});
  tarvo::kafka::kafka_handles().set_reuse(false);
  struct KeepAgain {
    ~KeepAgain() { tarvo::kafka::kafka_handles().set_reuse(true); }
  } keep_again;  // the other tests read with kept handles, as the service does
  const struct {
    const char* name;
    std::string query;
    std::string record;  // a value every reply must hold
  } cases[] = {
      {"one topic", "topic=" + topic_, R"("n":3)"},
      {"a list", "topic=" + topic_ + "," + other, R"("n":4)"},
      {"a topic id", "topic=" + topic_ + "&topicid=7", R"("n":2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = tarvo::kafka::admin_clients_made();
    const std::string body =
        get("/consumefromtopic?" + c.query + "&companyname=acme&tarvotoken=USERTOKEN");
    EXPECT_EQ(tarvo::kafka::admin_clients_made() - before, 1u);
    EXPECT_THAT(body, HasSubstr(c.record));
    EXPECT_THAT(body, Not(HasSubstr("ERROR")));
  }
}

// A comma list of topics is counted as one name, which no topic can carry,
// so it has no partitions of its own; each listed topic is then read. The
// name check of the list must not turn that count into "Cannot not get
// partitions." (an unreachable cluster still does).
TEST_F(ConsumeEndpoints, ConsumeFromTopicReadsEveryTopicOfACommaList) {
  const std::string a = topic_ + "-a", b = topic_ + "-b";
  tarvo::test::create_topic(a, 1);
  tarvo::test::create_topic(b, 2);
  produce(a, 0, {record(a, 1), record(a, 2)});
  produce(b, 1, {record(b, 3)});
  const std::string body = get("/consumefromtopic?topic=" + a + "," + b +
                               "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=10"
                               "&topicid=-999");
  EXPECT_THAT(body, Not(HasSubstr("ERROR"))) << body;
  // One stream-details element per topic, joined by commas, in the order
  // the reads finish; the reader's partition count (of the topic read last)
  // closes the last one.
  EXPECT_THAT(body, StartsWith(R"({"StreamTopicDetails":{"StreamTopic":")"));
  EXPECT_THAT(body, ::testing::AnyOf(EndsWith(",\"TotalPartitions\":1}"),
                                     EndsWith(",\"TotalPartitions\":2}")));
  EXPECT_THAT(body, HasSubstr(R"(}]}},{"StreamTopicDetails":{"StreamTopic":")"));
  const auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(R"("StreamTopic":")" + a + "\""), 1u) << body;
  EXPECT_EQ(count(R"("StreamTopic":")" + b + "\""), 1u) << body;
  EXPECT_EQ(count(R"("Topic":")" + a + "\""), 2u) << body;
  EXPECT_EQ(count(R"("Topic":")" + b + "\""), 1u) << body;

  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", tarvo::test::closed_port_address());
  EXPECT_EQ(get("/consumefromtopic?topic=" + a + "," + b +
                "&companyname=acme&tarvotoken=USERTOKEN&topicid=-999"),
            R"({"ERROR":"Cannot not get partitions."})");
}

TEST_F(ConsumeEndpoints, ConsumeFromTopicRequestChecks) {
  tarvo::test::create_topic(topic_, 1);
  produce(topic_, 0, {record(topic_, 1)});
  const std::string base = "/consumefromtopic?topic=" + topic_ + "&companyname=acme";
  struct C {
    const char* name;
    std::string target;
    int status;
    std::string body_start;
    std::string body_end;
  };
  const std::vector<C> cases = {
      {"wrong token", base + "&tarvotoken=NOPE", 200, kWrongToken, kWrongToken},
      {"no company", "/consumefromtopic?topic=" + topic_ + "&tarvotoken=USERTOKEN", 200,
       R"({"ERROR":"Topic, company name must be specified."})", "}"},
      {"rollbackoffsets not a number", base + "&tarvotoken=USERTOKEN&rollbackoffsets=ten", 400,
       "invalid integer for rollbackoffsets: \"ten\"", "\n"},
      {"binding error ignored with topicidbatch in the query",
       base + "&tarvotoken=USERTOKEN&rollbackoffsets=ten&topicidbatch=-999", 200,
       R"({"StreamTopicDetails":{"StreamTopic":")" + topic_, R"(,"TotalPartitions":1})"},
      {"TLS without certificates", base + "&tarvotoken=USERTOKEN&enabletls=1", 200,
       R"({"ERROR": "You have enabled TLS)", "}"},
      {"several topic ids read nothing", base + "&tarvotoken=USERTOKEN&topicid=3,4", 200,
       R"({"StreamTopicDetails":{"StreamTopic":")" + topic_ +
           R"(","LastOffset":0,"TopicReads":[]})",
       R"(,"TotalPartitions":-1})"},
      // Numbers a read holds as ints are refused past that range, never wrapped;
      // a topic id is read in 64 bits and refused past them, and a text that
      // is no whole number is refused rather than read as id 0.
      {"topic id past 64 bits", base + "&tarvotoken=USERTOKEN&topicid=99999999999999999999", 400,
       R"({"ERROR":"Invalid topic id: 99999999999999999999"})", "}"},
      {"topic id that is no number", base + "&tarvotoken=USERTOKEN&topicid=%207x", 400,
       R"({"ERROR":"Invalid topic id: 7x"})", "}"},
      {"batch id past 64 bits from the query",
       base + "&tarvotoken=USERTOKEN&topicidbatch=-99999999999999999999", 400,
       R"({"ERROR":"Invalid topic id: -99999999999999999999"})", "}"},
      {"rollbackoffsets past an int", base + "&tarvotoken=USERTOKEN&rollbackoffsets=2147483648",
       400, R"(integer out of range for rollbackoffsets: "2147483648")", "\n"},
      {"19 digits for offset", base + "&tarvotoken=USERTOKEN&offset=9223372036854775807", 400,
       "integer out of range for offset: ", "\n"},
      {"19 digits for partition", base + "&tarvotoken=USERTOKEN&partition=-9223372036854775808",
       400, "integer out of range for partition: ", "\n"},
      {"19 digits for delay", base + "&tarvotoken=USERTOKEN&delay=1000000000000000000", 400,
       "integer out of range for delay: ", "\n"},
      {"19 digits for the port",
       base + "&tarvotoken=USERTOKEN&brokerport=1000000000000000000&brokerhost=127.0.0.1", 200, "{",
       "}"},
      {"enabletls past an int is not TLS", base + "&tarvotoken=USERTOKEN&enabletls=4294967297", 200,
       R"({"StreamTopicDetails":{"StreamTopic":")" + topic_, R"(,"TotalPartitions":1})"},
      {"a topic that does not exist",
       "/consumefromtopic?topic=" + topic_ + "_none&companyname=a&tarvotoken=USERTOKEN", 200,
       R"({"StreamTopicDetails":{"StreamTopic":")" + topic_ +
           R"(_none","LastOffset":-1,"TopicReads":[]})",
       R"(,"TotalPartitions":-1})"},
      // Nothing read by stream: no element, the count in an object of its own.
      {"a topic id none of whose streams holds a record", base + "&tarvotoken=USERTOKEN&topicid=7",
       200, R"({"TotalPartitions":-1})", R"({"TotalPartitions":-1})"},
      {"a topic that does not exist, read by topic id",
       "/consumefromtopic?topic=" + topic_ + "_none&companyname=a&tarvotoken=USERTOKEN&topicid=7",
       200, R"({"TotalPartitions":-1})", R"({"TotalPartitions":-1})"},
  };
  for (const auto& c : cases) {
    auto r = client().Get(c.target);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_THAT(r->body, StartsWith(c.body_start)) << c.name;
    EXPECT_THAT(r->body, EndsWith(c.body_end)) << c.name;
  }
  // The server keeps serving after all of them.
  EXPECT_THAT(get(base + "&tarvotoken=USERTOKEN"), HasSubstr("\"n\":1"));
}

// The stream tags of a 64-bit topic id and of the ints it would narrow to
// (wrapped, clamped, or 0 for a text read as no number) share one topic:
// each id reads its own stream alone, as topicid or as a batch's topicidbatch.
// With no streams named, the stream of a topic id is the topic's own name.
TEST_F(ConsumeEndpoints, ConsumeFromTopicReadsTheStreamsOfA64BitTopicId) {
  tarvo::test::create_topic(topic_, 1);
  const auto tag = [&](const std::string& id) { return "topicid" + id + "_" + topic_; };
  produce(topic_, 0,
          {record(tag("5000000000"), 1), record(tag("2147483647"), 2), record(tag("705032704"), 3),
           record(tag("0"), 4), record(tag("5000000000"), 5)});
  const std::string base = "/consumefromtopic?topic=" + topic_ +
                           "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=20";
  const struct {
    std::string query;
    std::string stream;
    std::set<int> n;
  } cases[] = {
      {"&topicid=5000000000", tag("5000000000"), {1, 5}},
      {"&topicidbatch=5000000000", tag("5000000000"), {1, 5}},
      {"&topicid=2147483647", tag("2147483647"), {2}},
  };
  for (const auto& c : cases) {
    const std::string body = get(base + c.query);
    EXPECT_THAT(body, EndsWith(",\"TotalPartitions\":1}")) << c.query;
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << c.query << ": " << body;
    EXPECT_EQ(doc["StreamTopicDetails"]["StreamTopic"], c.stream) << c.query;
    std::set<int> got;
    for (const auto& r : doc["StreamTopicDetails"]["TopicReads"]) got.insert(r["n"].get<int>());
    EXPECT_EQ(got, c.n) << c.query << ": " << body;
  }
}

// /consumefromstreamtopic holds its topic id as an int too.
TEST_F(ConsumeEndpoints, ConsumeFromStreamTopicRefusesATopicIdPastAnInt) {
  tarvo::test::create_topic(topic_, 1);
  auto r = client().Get("/consumefromstreamtopic?topic=" + topic_ +
                        "&companyname=acme&tarvotoken=USERTOKEN&topicid=4294967303");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "integer out of range for topicid: \"4294967303\"\n");
}

TEST_F(ConsumeEndpoints, ConsumeFromStreamTopicGivesTheNewestMessagePerPartition) {
  tarvo::test::create_topic(topic_, 3);
  for (int p = 0; p < 3; p++)
    produce(topic_, p, {record(topic_, p * 10), record(topic_, p * 10 + 1)});
  const std::string base = "/consumefromstreamtopic?topic=" + topic_ +
                           "&companyname=acme&tarvotoken=USERTOKEN&consumerid=C9";
  auto doc = nlohmann::json::parse(get(base));
  EXPECT_EQ(doc["LastOffset"], 0);
  EXPECT_EQ(doc["Consumerid"], "C9");
  EXPECT_TRUE(doc["Generatedunixtime"].is_number_integer());
  const auto& reads = doc["TopicReads"];
  ASSERT_EQ(reads.size(), 3u) << doc.dump();
  for (int p = 0; p < 3; p++)
    EXPECT_EQ(reads["Dataset_" + std::to_string(p) + "_1"]["n"], p * 10 + 1);

  doc = nlohmann::json::parse(get(base + "&partition=2"));
  ASSERT_EQ(doc["TopicReads"].size(), 1u);
  EXPECT_EQ(doc["TopicReads"]["Dataset_2_1"]["n"], 21);

  // A cluster that cannot be asked is an error, not an empty read.
  EXPECT_EQ(get("/consumefromstreamtopic?topic=" + topic_ +
                "&companyname=acme&tarvotoken=USERTOKEN&brokerhost=127.0.0.1&brokerport=1"),
            R"({"ERROR":"Cannot not get partitions."})");

  EXPECT_EQ(get("/consumefromstreamtopic?topic=" + topic_ + "&companyname=acme&tarvotoken=x"),
            kWrongToken);
  EXPECT_EQ(get("/consumefromstreamtopic?topic=" + topic_ + "&tarvotoken=USERTOKEN"),
            R"({"ERROR":"Topic, company name, protocol,and delay must be specified."})");
}

// Records whose nanosecond times differ only in their last digits, with an
// id above 2^53: the topic read (which keeps its newest records by time)
// gives back both, the stream-topic read its newest one, every number with
// its digits.
TEST_F(ConsumeEndpoints, NumbersKeepTheirDigitsThroughBothReads) {
  tarvo::test::create_topic(topic_, 1);
  const auto exact = [&](const std::string& time) {
    return R"({"Topic":")" + topic_ + R"(","Unixtime":)" + time + R"(,"id":9007199254740993})";
  };
  produce(topic_, 0, {exact("1797298152773999605"), exact("1797298152773999607")});
  const struct {
    std::string target;
    std::vector<std::string> times;
  } reads[] = {
      {"/consumefromtopic?topic=" + topic_ +
           "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=10&topicid=-999",
       {"1797298152773999605", "1797298152773999607"}},
      {"/consumefromstreamtopic?topic=" + topic_ +
           "&companyname=acme&tarvotoken=USERTOKEN&consumerid=C9",
       {"1797298152773999607"}},
  };
  for (const auto& r : reads) {
    const std::string body = get(r.target);
    for (const std::string& t : r.times)
      EXPECT_THAT(body, HasSubstr("\"Unixtime\":" + t + ",")) << r.target << "\n" << body;
    EXPECT_THAT(body, HasSubstr("\"id\":9007199254740993")) << body;
    EXPECT_THAT(body, Not(HasSubstr("9007199254740992"))) << body;
    EXPECT_THAT(body, Not(HasSubstr("1797298152773999616"))) << body;
  }
}

TEST_F(ConsumeEndpoints, ANewerBatchCallTakesOver) {
  tarvo::test::create_topic(topic_, 1);
  produce(topic_, 0, {record(topic_, 1)});
  const std::string target = "/consumefromtopicbatch?topic=" + topic_ +
                             "&companyname=acme&tarvotoken=USERTOKEN&topicid=-999,-999&timedelay=0";
  std::atomic<int> first_chunks{0};
  auto first = std::async(std::launch::async, [&] {
    std::string all;
    auto r = client().Get(target, [&](const char* data, size_t len) {
      all.append(data, len);
      first_chunks++;
      return true;
    });
    return std::make_pair(static_cast<bool>(r), all);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (first_chunks < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(first_chunks.load(), 2) << "the first call streams one reply per topic id";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the loop is endless";

  // Refused id lists answer 400 and leave the running loop alone.
  for (const std::string ids : {"3,x", "3,,4"}) {
    auto refused = client().Get("/consumefromtopicbatch?tarvotoken=USERTOKEN&topicid=" + ids);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, ids == "3,x" ? R"({"ERROR":"Invalid topic id: x"})"
                                          : R"({"ERROR":"Invalid topic id: "})");
  }
  const int before = first_chunks.load();
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (first_chunks.load() == before && std::chrono::steady_clock::now() < later)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(first_chunks.load(), before) << "the first loop still streams";

  // The second call takes over: the first loop ends and its reply completes.
  std::atomic<int> second_chunks{0};
  auto second = std::async(std::launch::async, [&] {
    return static_cast<bool>(client().Get(target, [&](const char*, size_t) {
      second_chunks++;
      return false;  // this caller leaves after its first reply, which ends its loop
    }));
  });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [ok, text] = first.get();
  EXPECT_TRUE(ok);
  EXPECT_THAT(text, HasSubstr(R"(,"TotalPartitions":1})"));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(second_chunks.load(), 1);

  EXPECT_EQ(get("/consumefromtopicbatch?topicid=1&tarvotoken=wrong"), kWrongToken);
  auto bad = client().Get("/consumefromtopicbatch?topicid=1&timedelay=x&tarvotoken=USERTOKEN");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace tarvo::streams
