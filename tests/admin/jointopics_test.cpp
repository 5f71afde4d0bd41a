// Join topics over real HTTP on loopback against cluster S, with the registry
// and the usage files in the test's own folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "admin/endpoints.hpp"
#include "admin/jointopics.hpp"
#include "admin_http_fixture.hpp"
#include "common/split.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/window_reader.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "support/usage_line.hpp"
#include "tarvodb/registry_fixture.hpp"

using namespace tarvo;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

namespace {

// Requests in this file go out through the fixture's post(), apart from one that is sent on a raw
// client and so has to add kAdmin itself. kUser serves the case of a token that is known but may
// not create topics.
constexpr const char* kAdmin = test::kAdminToken;
constexpr const char* kUser = test::kUserToken;

// A topic on S with one configuration entry of its own.
void create_topic_with_config(const std::string& topic, const char* key, const char* value) {
  // The topic gets one partition and one replica. librdkafka writes the reason into err if it
  // refuses the topic's name or counts.
  char err[512];
  rd_kafka_t* rk = test::client_on_s();
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), 1, 1, err, sizeof err);
  // The entry has to be on the NewTopic object before rd_kafka_CreateTopics sends it, because the
  // request is built from that object.
  rd_kafka_NewTopic_set_config(nt, key, value);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
  // Creation is asynchronous, so this waits up to 30 seconds for the result event; a caller that
  // goes on to register the topic then finds the request already answered.
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  ASSERT_NE(ev, nullptr);
  // The event, the topic object and the queue go before the client handle they were used with;
  // librdkafka wants such objects released before rd_kafka_destroy.
  rd_kafka_event_destroy(ev);
  rd_kafka_NewTopic_destroy(nt);
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
}

using test::settled_partitions;

// The helpers follow the path of a join topic: creation() builds the form, join() posts it and
// hands back the producer id, snapshot() asks the server to read the joined streams and write them
// as one message, joined_message() reads that message back, and streams_of() splits it by stream.
class JoinTopics : public test::AdminHttpTest {
 protected:
  // A complete form that the server accepts as it stands. Params is a multimap, so emplace adds a
  // second value beside an existing one; a test that wants to change one of these fields has to
  // erase it first.
  static httplib::Params creation(const std::string& topic, const std::string& tojoin) {
    return {{"topicname", topic},   {"topicstojoin", tojoin},   {"companyname", "acme"},
            {"contactname", "ann"}, {"contactemail", "a@b.c"},  {"description", "joins"},
            {"location", "lab"},    {"replicationfactor", "1"}, {"numpartitions", "3"},
            {"enabletls", "0"}};
  }
  // A registered join topic of these topics; its producer id.
  std::string join(const std::string& topic, const std::string& tojoin) {
    // Parsing with exceptions off gives a discarded value for a bad reply, for which is_object()
    // is false. The helper returns a string, so it can't use ASSERT; a failed join is recorded
    // here and yields "".
    const std::string body = post("/createjointopicstreams", creation(topic, tojoin));
    auto doc = Json::parse(body, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc.contains("ProducerId")) << body;
    return doc.is_object() && doc.contains("ProducerId") ? doc["ProducerId"].get<std::string>()
                                                         : "";
  }
  std::string snapshot(httplib::Params params) {
    // The parameters are taken by value, so the caller's copy stays without enabletls. Callers
    // must not pass that field themselves, or the form would carry it twice.
    params.emplace("enabletls", "0");
    return post("/producetotopicstream", params);
  }
  // The one message on a join topic, parsed.
  static Json joined_message(const std::string& topic, std::string* raw = nullptr) {
    // With no message the result is a null Json and raw is left untouched, so a test that needs
    // the content checks the number of streams before looking inside.
    auto got = test::read_topic(topic, 1);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return Json();
    if (raw) *raw = got[0].value;
    EXPECT_THAT(got[0].key, StartsWith("ZEK-"));
    // 34 characters are the 4 of "ZEK-" and 30 after it.
    EXPECT_EQ(got[0].key.size(), 34u);
    auto doc = Json::parse(got[0].value, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << got[0].value;
    return doc;
  }
  // StreamTopic -> TopicReads of a joined message.
  static std::map<std::string, Json> streams_of(const Json& message) {
    // Two elements with the same StreamTopic would fall together here, the later one winning, so
    // the size of the map counts distinct streams. The elements are const, and nlohmann's
    // operator[] on a const object requires the key to exist.
    std::map<std::string, Json> out;
    for (const auto& e : message)
      out[e["StreamTopicDetails"]["StreamTopic"]] = e["StreamTopicDetails"]["TopicReads"];
    return out;
  }
};

TEST(JoinedList, TagsElementsAndRefusesListsOfFewerThanTwo) {
  struct Case {
    std::string list;
    // -999 stands for no topic id and leaves the names untagged; the other ids used here put
    // "topicid<id>_" before each element.
    std::int64_t topicid;
    std::string joined;  // "" = refused
  };
  // A trailing comma makes a second, empty element, so "a," passes the minimum of two, and with id
  // 3 the empty element is tagged as well: "topicid3_". A list made of commas alone is refused
  // however many elements it splits into.
  const Case cases[] = {
      {"x,y", 7, "topicid7_x,topicid7_y"},
      {"a,b,c", -999, "a,b,c"},
      {" a , b ", -999, " a , b "},  // the reply shows the list as sent
      {"a,", -999, "a,"},
      {"a,", 3, "topicid3_a,topicid3_"},
      {"a", -999, ""},
      {"", -999, ""},
      {",", -999, ""},  // names nothing
      {",,,", 7, ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    auto got = admin::joined_list(c.list, c.topicid);
    if (c.joined.empty()) {
      ASSERT_FALSE(got) << c.list;
      EXPECT_EQ(got.error().message, "Topics to join must be minimum of 2 topics.");
      EXPECT_TRUE(
          log.contains("ERROR [createjointopicstreams Topics to join must be minimum of 2 "
                       "topics]"))
          << log.text();
    } else {
      ASSERT_TRUE(got) << c.list;
      EXPECT_EQ(*got, c.joined);
    }
  }
}

TEST(JoinedList, DeliveryCopyAddsTheSendAfterTheLastStream) {
  // A fixed time, so the call doesn't depend on the clock; the golden comparison normalises times
  // as well.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  const std::string message = R"([{"StreamTopicDetails":{"StreamTopic":"t","TopicReads":[]}}])";
  // The braces hold the outcome of the send: error text, partition, offset. An empty text together
  // with a real partition means the message was delivered.
  const std::string copy = admin::delivery_copy(message, {"", "2", "41"}, when);
  EXPECT_TRUE(
      test::matches_golden("admin", "delivery_copy.json", copy + "\n", {test::normalise::times()}));
  EXPECT_TRUE(Json::accept(copy));
  // The 15 characters are the bracket, a comma, a brace, the quoted Createdon and a colon. The
  // comma is there although no stream comes before it, so this copy is text to be counted and not
  // JSON to be parsed.
  EXPECT_EQ(admin::delivery_copy("[]", {"", "0", "5"}, when).substr(0, 15), R"([,{"Createdon":)")
      << "an empty read is measured like any other";
  // A failed send: the message itself.
  EXPECT_EQ(admin::delivery_copy(message, {"Broker: Message size too large", "-1", "-1"}, when),
            message);
  // Partition -1 marks a failed send even when there is no error text, so nothing is added here
  // either.
  EXPECT_EQ(admin::delivery_copy(message, {"", "-1", "-1"}, when), message);
}

TEST_F(JoinTopics, CreationRegistersTheTaggedListAndRewritesItForTheSameTopic) {
  const std::string j = test::unique_prefix("j");
  httplib::Params p = creation(j, "x,y");
  // creation() has no topicid, so a plain emplace is enough. It turns "x,y" into the tagged list
  // that the registry is checked for below.
  p.emplace("topicid", "7");
  const std::string body = post("/createjointopicstreams", p);
  // The ids and the topic name differ from run to run, so both are replaced by placeholders before
  // the reply is compared with the golden file.
  EXPECT_TRUE(
      test::matches_golden("admin", "join_created.json", body + "\n",
                           {test::normalise::zek_keys(), test::normalise::pattern(j, "<TOPIC>")}));
  const std::string id = Json::parse(body)["ProducerId"];
  EXPECT_THAT(id, StartsWith("ProducerId-ZEK-"));
  // 3 is the numpartitions that creation() sends.
  EXPECT_EQ(settled_partitions(j, 3), 3);
  auto rec = record("TopicId-" + j);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Algotopicstojoin"), "topicid7_x,topicid7_y");
  EXPECT_EQ(rec->at("Algotopic"), j);
  EXPECT_EQ(rec->at("Producerid"), id);

  // The same join topic with another list: the stored id, the new list.
  EXPECT_EQ(post("/createjointopicstreams", creation(j, " a,b ")),
            R"({"Topic":")" + j + R"(","Topicstojoin":" a,b ","ProducerId":")" + id + R"("})");
  // The reply repeats the list with its outer blanks while the registry holds it trimmed. This
  // request had no topicid, so the tags of the first list are gone too.
  EXPECT_EQ(record("TopicId-" + j)->at("Algotopicstojoin"), "a,b");

  // Blanks around the name: the trimmed topic and registry key.
  const std::string k = test::unique_prefix("jb");
  const std::string kid = join("  " + k + " ", "p,q");
  EXPECT_TRUE(record("TopicId-" + k));
  // A record under the untrimmed name would be a second entry for the same topic, which later
  // lookups by the trimmed name would miss.
  EXPECT_FALSE(record("TopicId-  " + k + " "));
  EXPECT_EQ(record("TopicId-" + k)->at("Producerid"), kid);
  EXPECT_EQ(settled_partitions(k, 3), 3);
}

TEST_F(JoinTopics, OnlyTopicsTheClusterHasAreRegistered) {
  // On S but not registered: registered now, with a new producer id.
  const std::string on_s = test::unique_prefix("jex");
  // The topic exists before the request, so creation finds it on the cluster and still has to
  // register it.
  test::create_topic(on_s, 1);
  const std::string id = join(on_s, "a,b");
  EXPECT_THAT(id, StartsWith("ProducerId-ZEK-"));
  EXPECT_EQ(record("TopicId-" + on_s)->at("Producerid"), id);

  // Names no broker accepts: the error every topic route gives them, no record.
  const std::string p = test::unique_prefix("jbad");
  // Kafka topic names take letters, digits, dots, underscores and hyphens, up to 249 characters:
  // the slash and the quote break the first rule, the 260 added letters the second.
  for (const std::string& name : {p + "/slash", p + "\"quote", p + std::string(260, 'x')}) {
    const std::string body = post("/createjointopicstreams", creation(name, "a,b"));
    auto doc = Json::parse(body, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.contains("ERROR")) << body;
    EXPECT_EQ(doc["ERROR"].get<std::string>(), "Invalid topic name: " + name) << body;
    EXPECT_FALSE(record("TopicId-" + name)) << name;
  }
  // A NUL and invalid UTF-8 beside a valid name: escaped errors, nothing
  // created or registered under the cut name, the valid one served.
  const std::string nul = p + std::string("-cut\0zz", 7);
  EXPECT_EQ(post("/createjointopicstreams", creation(nul, "a,b")),
            R"({"ERROR":"Invalid topic name: )" + p + R"(-cut\u0000zz"})");
  const std::string utf = p + "-\xff\xfe";
  const std::string utf_body = post("/createjointopicstreams", creation(utf, "a,b"));
  // nlohmann rejects invalid UTF-8, so a reply that parses shows that the raw bytes were not
  // passed through. What stands in their place is left open, hence the check of the prefix alone.
  auto utf_doc = Json::parse(utf_body, nullptr, false);
  ASSERT_TRUE(utf_doc.is_object() && utf_doc.contains("ERROR")) << utf_body;
  EXPECT_THAT(utf_doc["ERROR"].get<std::string>(), StartsWith("Invalid topic name: " + p + "-"));
  EXPECT_FALSE(record("TopicId-" + nul));
  EXPECT_FALSE(record("TopicId-" + utf));
  EXPECT_FALSE(record("TopicId-" + p + "-cut"));
  // A partition count of 0 shows that the cluster has no topic under the part before the NUL,
  // which a C string cut short would have created.
  EXPECT_EQ(kafka::gettopicpartition(p + "-cut", 0, test::kafka_plain().bootstrap), 0);
  const std::string ok = p + "-ok";
  EXPECT_THAT(join(ok, "a,b"), StartsWith("ProducerId-ZEK-"));
  EXPECT_EQ(settled_partitions(ok, 3), 3);

  // An unreachable cluster: an ERROR object, nothing registered, still serving.
  const std::string far = test::unique_prefix("jfar");
  httplib::Params q = creation(far, "a,b");
  // These two fields point this one request at a port where nothing listens; the fixture's own
  // cluster stays reachable for the join at the end of the test.
  q.emplace("brokerhost", "127.0.0.1");
  q.emplace("brokerport", std::to_string(test::closed_port()));
  test::LogCapture log;
  const std::string body = post("/createjointopicstreams", q);
  EXPECT_THAT(body, StartsWith(R"({"ERROR":"ERROR: )"));
  EXPECT_TRUE(Json::accept(body)) << body;
  EXPECT_TRUE(log.contains("ERROR [createjointopicstreams - ERROR: ")) << log.text();
  EXPECT_FALSE(record("TopicId-" + far));
  // The same name, now without the broker fields, registers normally: the failed attempt left
  // nothing behind that stands in its way.
  EXPECT_THAT(join(far, "a,b"), StartsWith("ProducerId-ZEK-"));
}

// Quotes and backslashes in the joined list: the reply stays valid JSON with
// the names' bytes, the registry keeps them unchanged, and a snapshot of
// names no broker accepts still sends its message and answers its partition.
TEST_F(JoinTopics, QuotesAndBackslashesInTheListKeepTheirBytes) {
  const std::string j = test::unique_prefix("jq");
  // As bytes the list is a"b,c\d. The reply must escape the quote and the backslash once, while
  // the registry must hold them without any escape.
  const std::string list = "a\"b,c\\d";
  const std::string body = post("/createjointopicstreams", creation(j, list));
  auto doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("ProducerId")) << body;
  EXPECT_EQ(body, R"({"Topic":")" + j + R"(","Topicstojoin":"a\"b,c\\d","ProducerId":")" +
                      doc["ProducerId"].get<std::string>() + R"("})");
  EXPECT_EQ(record("TopicId-" + j)->at("Algotopicstojoin"), list);

  const std::string snap = snapshot({{"topicname", j}});
  auto got = test::read_topic(j, 1);
  ASSERT_EQ(got.size(), 1u);
  // The join topic has three partitions and the test doesn't choose one, so the expected number is
  // taken from the message that was read back.
  EXPECT_EQ(snap, R"({"Partition":)" + std::to_string(got[0].partition) + "}");
  EXPECT_TRUE(Json::accept(got[0].value)) << got[0].value;
  EXPECT_EQ(record("TopicId-" + j)->at("Algotopicstojoin"), list);
}

TEST_F(JoinTopics, RefusedRequestsAnswerTheirErrorAndTouchNothing) {
  const std::string t = test::unique_prefix("jref");
  const std::string details =
      R"({"ERROR":"Topicname, topicsjoin, company name, contactname, contactemail, location, description,replicationfactor,number of partitions must be specified."})";
  const std::string two = R"({"ERROR":"Topics to join must be minimum of 2 topics."})";
  const std::string tls = http::spaced_error_object(http::kTlsGuardMessage);
  struct Case {
    const char* what;
    // A field is erased before it is added again, since emplace alone would leave the old value in
    // the form next to the new one.
    std::vector<std::pair<std::string, std::string>> change;  // "" value = left out
    std::string reply;
  };
  const Case cases[] = {
      {"one name", {{"topicstojoin", "a"}}, two},
      {"only commas", {{"topicstojoin", ",,,"}}, two},
      {"no company", {{"companyname", ""}}, details},
      {"no list", {{"topicstojoin", ""}}, details},
      {"blank topic", {{"topicname", ""}}, details},
      {"user token", {{"tarvotoken", kUser}}, http::admin_only_reply("create topics")},
      {"wrong token", {{"tarvotoken", "nope"}}, std::string(http::kWrongTokenReply)},
      {"enabletls left out", {{"enabletls", ""}}, tls},
  };
  for (const auto& c : cases) {
    httplib::Params p = creation(t, "a,b");
    for (const auto& [k, v] : c.change) {
      p.erase(k);
      if (!v.empty()) p.emplace(k, v);
    }
    EXPECT_EQ(post("/createjointopicstreams", p), c.reply) << c.what;
  }
  // The cases share the topic name t, so one look at the registry and the cluster after the loop
  // covers them together. A case that is meant to succeed would need a name of its own.
  EXPECT_FALSE(record("TopicId-" + t));
  EXPECT_FALSE(test::topic_exists(t));

  // A bad number is the binder's 400.
  httplib::Params p = creation(t, "a,b");
  p.erase("numpartitions");
  p.emplace("numpartitions", "3x");
  p.emplace("tarvotoken", kAdmin);
  // Posted on the client directly because the status code matters here, and post() hands back just
  // the body.
  auto r = http_.client(30).Post("/createjointopicstreams", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // Snapshots: unknown join topic, plain topic, wrong token.
  const std::string plain = test::unique_prefix("jplain");
  test::create_topic(plain, 1);
  // The first topic exists nowhere. The second is on the cluster but has no registry record with a
  // joined list, and gets the same answer.
  EXPECT_EQ(snapshot({{"topicname", t}}), R"({"ERROR":"Joined topics is empty!"})");
  EXPECT_EQ(snapshot({{"topicname", plain}}), R"({"ERROR":"Joined topics is empty!"})");
  EXPECT_EQ(snapshot({{"topicname", plain}, {"tarvotoken", "nope"}}), http::kWrongTokenReply);
  // No message is expected, so the read gives up after half a second.
  EXPECT_TRUE(test::read_topic(plain, 1, std::chrono::milliseconds(500)).empty());
}

TEST_F(JoinTopics, SnapshotOfTwoTopicsCarriesTheirNewestWindowsAndCountsTheDeliveryCopy) {
  const std::string t1 = test::unique_prefix("jt1"), t2 = test::unique_prefix("jt2");
  test::create_topic(t1, 2);
  test::create_topic(t2, 1);
  // Value records: a whole-topic window keeps the records of its own topic.
  auto value = [](const std::string& topic, const std::string& member) {
    return R"({"Topic":")" + topic + R"(",)" + member + "}";
  };
  std::vector<std::string> v1, v2;
  // Partition 0 gets n = 0 to 5 and partition 1 a single n = 100, so a limit applied per partition
  // can be told from one applied to the whole topic.
  for (int i = 0; i < 6; i++) v1.push_back(value(t1, R"("n":)" + std::to_string(i)));
  // Escapes inside a record stay as they are.
  v2 = {value(t2, R"("n":0)"), value(t2, R"("s":"say \"hi\" c:\\dir")"), value(t2, R"("n":2)")};
  streams::testutil::produce(t1, 0, v1);
  streams::testutil::produce(t1, 1, {value(t1, R"("n":100)")});
  streams::testutil::produce(t2, 0, v2);
  const std::string j = test::unique_prefix("j");
  join(j, t1 + "," + t2);

  const std::string body = snapshot({{"topicname", " " + j + " "}, {"maxrows", "2"}});
  auto reply = Json::parse(body, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply.contains("Partition")) << body;
  std::string raw;
  Json message = joined_message(j, &raw);
  auto streams = streams_of(message);
  ASSERT_EQ(streams.size(), 2u) << raw;
  // Newest maxrows + 1 per partition.
  std::multiset<int> n1;
  for (const auto& r : streams[t1]) n1.insert(r["n"].get<int>());
  // With maxrows 2 up to 3 records come from each partition: 3, 4, 5 from the first and the lone
  // 100 from the second. A multiset ignores the order of the partitions yet still shows a record
  // read twice.
  EXPECT_EQ(n1, (std::multiset<int>{3, 4, 5, 100})) << raw;
  // t2 has exactly maxrows + 1 records in one partition, so none is dropped and index 1 is the
  // record with the escapes. It is checked in the raw text and again after parsing.
  ASSERT_EQ(streams[t2].size(), 3u);
  EXPECT_THAT(raw, HasSubstr(R"("s":"say \"hi\" c:\\dir")"));
  EXPECT_EQ(streams[t2][1]["s"], "say \"hi\" c:\\dir");

  // The reply's partition is the message's; the usage counts the delivery copy.
  auto got = test::read_topic(j, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reply["Partition"].get<int>(), got[0].partition);
  // The delivery copy isn't what lies on the join topic, so its size is worked out again from the
  // raw message with its partition and offset. The clock has moved on since the server's call, so
  // the length is compared and not the text.
  const std::size_t copy_bytes =
      admin::delivery_copy(raw,
                           {"", std::to_string(got[0].partition), std::to_string(got[0].offset)},
                           std::chrono::system_clock::now())
          .size();
  const std::string line = test::first_usage_line(std::filesystem::current_path(), j, "127.0.0.1");
  auto fields = common::split(line, ',');
  // Guards the access to fields[4], the byte count; fields[0] is the topic the usage is booked on.
  ASSERT_GE(fields.size(), 5u) << line;
  EXPECT_EQ(fields[0], j);
  EXPECT_EQ(fields[4], std::to_string(copy_bytes)) << line;
}

// Records whose nanosecond times differ only in their last digits, with an
// id above 2^53: the joined message carries both with every digit, and so
// does the training read of the join topic that the dataset builders take.
TEST_F(JoinTopics, NumbersKeepTheirDigitsInTheSnapshotAndItsTrainingRead) {
  const std::string t1 = test::unique_prefix("jx1"), t2 = test::unique_prefix("jx2");
  test::create_topic(t1, 1);
  test::create_topic(t2, 1);
  // The record is put together as text, so the digits reach the topic without passing through a
  // number type in the test.
  const auto exact = [&](const std::string& time) {
    return R"({"Topic":")" + t1 + R"(","Unixtime":)" + time + R"(,"id":9007199254740993})";
  };
  // Doubles of this size are 256 apart, so these two odd values, 2 apart, could not survive a
  // conversion. The id is 2^53 + 1, which a double would round to 9007199254740992.
  streams::testutil::produce(t1, 0, {exact("1797298152773999605"), exact("1797298152773999607")});
  streams::testutil::produce(t2, 0, {R"({"Topic":")" + t2 + R"(","n":1})"});
  const std::string j = test::unique_prefix("jx");
  join(j, t1 + "," + t2);
  ASSERT_THAT(snapshot({{"topicname", j}}), StartsWith(R"({"Partition":)"));
  std::string raw;
  const auto streams = streams_of(joined_message(j, &raw));
  ASSERT_EQ(streams.at(t1).size(), 2u) << raw;
  const std::string training = streams::consumetopicstreamtraining(
      0, j, test::kafka_plain().bootstrap, "C1", 0, 100, 10, -1, -999);
  // The digits are looked for in the text, since parsing could hide a change. The comma after each
  // number rules out further digits; id is the last member of the record as produced, so there it
  // also shows that members are added behind it.
  for (const std::string& text : {raw, training}) {
    for (const char* digits : {"\"Unixtime\":1797298152773999605,",
                               "\"Unixtime\":1797298152773999607,", "\"id\":9007199254740993,"})
      EXPECT_THAT(text, HasSubstr(digits)) << text;
  }
}

TEST_F(JoinTopics, SnapshotWithATopicIdReadsTheTaggedStreamsOfTheMainTopic) {
  const std::string main = test::unique_prefix("jmain");
  test::create_topic(main, 1);
  std::vector<std::string> values;
  // Four records share one topic and are told apart by their Topic field: two for topicid7_temp,
  // one for topicid7_hum, and one of another id that must not turn up in the result.
  for (const char* tag : {"topicid7_temp", "topicid7_hum", "topicid8_temp", "topicid7_temp"})
    values.push_back(R"({"Topic":")" + std::string(tag) + R"(","hyperprediction":"1"})");
  streams::testutil::produce(main, 0, values);
  const std::string j = test::unique_prefix("j");
  httplib::Params p = creation(j, "temp,hum");
  p.emplace("topicid", "7");
  post("/createjointopicstreams", p);

  // The records are read from mainstreamtopic, and no topics named temp or hum are created. The
  // blanks around streamstojoin must be trimmed before tagging, or the first name would not match
  // topicid7_temp.
  const std::string body = snapshot({{"topicname", j},
                                     {"topicid", "7"},
                                     {"mainstreamtopic", main},
                                     {"streamstojoin", " temp,hum "}});
  ASSERT_THAT(body, StartsWith(R"({"Partition":)"));
  auto streams = streams_of(joined_message(j));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams["topicid7_temp"].size(), 2u) << streams["topicid7_temp"].dump();
  EXPECT_EQ(streams["topicid7_hum"].size(), 1u) << streams["topicid7_hum"].dump();
}

TEST_F(JoinTopics, EmptyReadsOversizedSnapshotsAndLongListsStillAnswer) {
  // Nothing could be read (an unreachable cluster to read from): an error
  // object, and no empty snapshot passes for the streams.
  const std::string j = test::unique_prefix("jempty");
  // The join topic itself is registered on the reachable cluster; the snapshot request below is
  // what gets the closed port.
  join(j, test::unique_prefix("no1") + "," + test::unique_prefix("no2"));
  std::string body = snapshot({{"topicname", j},
                               {"brokerhost", "127.0.0.1"},
                               {"brokerport", std::to_string(test::closed_port())}});
  EXPECT_EQ(body, R"({"ERROR":"Not every partition could be read: no window is returned."})");
  EXPECT_TRUE(test::read_topic(j, 1, std::chrono::seconds(2)).empty());

  // A snapshot larger than the join topic takes: {"Partition":-1}, logged, usage counted.
  const std::string big = test::unique_prefix("jbig");
  const std::string src = test::unique_prefix("jsrc");
  test::create_topic(src, 1);
  // Random letters: the producer's compression cannot shrink them below the limit.
  std::mt19937 random(7);
  std::string pad(20000, ' ');
  for (char& c : pad) c = static_cast<char>('a' + random() % 26);
  streams::testutil::produce(src, 0, {R"({"Topic":")" + src + R"(","pad":")" + pad + R"("})"});
  // Has to come before join(), so that the join finds this topic with its 2000-byte limit and
  // doesn't create one with the cluster's default.
  create_topic_with_config(big, "max.message.bytes", "2000");
  // The trailing comma supplies the empty second element that satisfies the minimum of two, so src
  // is the one real stream.
  join(big, src + ",");
  {
    test::LogCapture log;
    EXPECT_EQ(snapshot({{"topicname", big}}), R"({"Partition":-1})");
    EXPECT_TRUE(log.contains("ERROR [producetotopicstream Cannot write Streams to Kafka:"))
        << log.text();
  }
  const std::string line =
      test::first_usage_line(std::filesystem::current_path(), big, "127.0.0.1");
  auto fields = common::split(line, ',');
  ASSERT_GE(fields.size(), 5u) << line;
  // The padding alone has 20000 bytes, so a larger figure shows that usage counts the whole
  // message although the broker refused it.
  EXPECT_GT(std::stoll(fields[4]), 20000);
  EXPECT_TRUE(test::read_topic(big, 1, std::chrono::milliseconds(500)).empty());

  // A list of 1,000 names: registered whole; the snapshot of topics that do not exist is "[]".
  std::string many;
  for (int i = 0; i < 1000; i++) many += (i ? "," : "") + test::unique_prefix("m");
  const std::string jm = test::unique_prefix("jmany");
  join(jm, many);
  // Compared with the full string, so a list cut at some length on its way to the registry would
  // fail here.
  EXPECT_EQ(record("TopicId-" + jm)->at("Algotopicstojoin"), many);
  body = snapshot({{"topicname", jm}});
  EXPECT_THAT(body, StartsWith(R"({"Partition":)"));
  auto got = test::read_topic(jm, 1);
  ASSERT_EQ(got.size(), 1u);
  // Even with no stream to show, a message is written and must be valid JSON; an empty result is
  // not an error here, unlike the unreachable cluster above.
  EXPECT_TRUE(Json::accept(got[0].value)) << got[0].value.substr(0, 200);
  // Still serving.
  EXPECT_EQ(snapshot({{"topicname", test::unique_prefix("none")}}),
            R"({"ERROR":"Joined topics is empty!"})");
}

}  // namespace
