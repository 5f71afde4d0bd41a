// Topic administration over real HTTP on loopback against cluster S, with the
// registry in the test's own folder and the algorithm-server stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "admin/endpoints.hpp"
#include "admin/topics.hpp"
#include "admin_http_fixture.hpp"
#include "alerts/endpoints.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/thread_room.hpp"
#include "outbound/zunda/zunda.hpp"
#include "streams/endpoints.hpp"
#include "support/algo_standins.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
#include "support/registry_fixture.hpp"
#include "support/startup_producers.hpp"

using namespace tarvo;
using test::AlgoServerStandIn;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

namespace {

constexpr const char* kAdmin = test::kAdminToken;
constexpr const char* kUser = test::kUserToken;

using test::partitions_on_s;
using test::settled_partitions;

// Topics on S, each with its own value of one configuration entry (one
// creation request for all).
void create_topics_with_config(const std::vector<std::pair<std::string, std::string>>& topics,
                               const char* key) {
  char err[512];
  rd_kafka_t* rk = test::client_on_s();
  std::vector<rd_kafka_NewTopic_t*> nts;
  for (const auto& [topic, value] : topics) {
    nts.push_back(rd_kafka_NewTopic_new(topic.c_str(), 1, 1, err, sizeof err));
    rd_kafka_NewTopic_set_config(nts.back(), key, value.c_str());
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, nts.data(), nts.size(), nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  ASSERT_NE(ev, nullptr);
  std::size_t n = 0;
  const rd_kafka_topic_result_t** res =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
  ASSERT_EQ(n, topics.size());
  for (std::size_t i = 0; i < n; i++)
    EXPECT_EQ(rd_kafka_topic_result_error(res[i]), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_event_destroy(ev);
  for (auto* nt : nts) rd_kafka_NewTopic_destroy(nt);
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  for (const auto& [topic, value] : topics) settled_partitions(topic, 1);
}

// A topic on S with one configuration entry of its own.
void create_topic_with_config(const std::string& topic, const char* key, const char* value) {
  create_topics_with_config({{topic, value}}, key);
}

class TopicAdmin : public test::AdminHttpTest {
 protected:
  void register_more_routes() override {
    streams::register_streams_routes();
    alerts::register_alerts_routes();
  }
  void TearDown() override {
    AdminHttpTest::TearDown();
    outbound::reset_zunda_for_testing();
  }
  // The fields every creation needs, on S's one broker.
  static httplib::Params creation(const std::string& topics, const std::string& partitions = "2") {
    return {{"topic", topics},          {"location", "lab"},           {"companyname", "acme"},
            {"contactname", "ann"},     {"contactemail", "a@b.c"},     {"description", "temps"},
            {"replicationfactor", "1"}, {"numpartitions", partitions}, {"enabletls", "0"}};
  }
  Json create(const std::string& topics, const std::string& partitions = "2") {
    const std::string body = post("/createtopics", creation(topics, partitions));
    auto doc = Json::parse(body, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << body;
    return doc;
  }
  // One registered topic on S; its producer id.
  std::string registered(const std::string& topic, const std::string& partitions = "2") {
    Json doc = create(topic, partitions);
    EXPECT_EQ(doc.size(), 1u) << doc.dump();
    if (doc.size() != 1 || !doc[0].contains("ProducerId")) return "";
    return doc[0]["ProducerId"];
  }
  void list_algorithm_server(int port) {
    std::ofstream("tarvo.env", std::ios::trunc)
        << "ZUNDA_TIMEOUT_SECONDS=2\nZUNDA_ALGORITHM_SERVER=" << AlgoServerStandIn::kBase
        << "\nZUNDA_ALGORITHM_SERVER_PORT=" << port << "\n";
    core::reset_settings_for_testing();
    outbound::getzundaservers();
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
    core::set_setting("ONPREM", "1");
  }
  httplib::Params algorithm_road(int port) {
    httplib::Params p = creation("unused");
    p.emplace("zundaalgoserver", AlgoServerStandIn::kBase);
    p.emplace("zundaport", std::to_string(port));
    p.emplace("zundatoken", "zt-secret");
    return p;
  }
};

TEST_F(TopicAdmin, RepeatedAndEmptyNamesCreateEachTopicOnceWithOneProducerId) {
  const std::string a = test::unique_prefix("ca"), b = test::unique_prefix("cb");
  Json doc = create(a + "," + b + "," + a);
  ASSERT_EQ(doc.size(), 3u) << doc.dump();
  std::multiset<std::string> topics;
  std::vector<std::string> ids_of_a;
  for (const auto& e : doc) {
    topics.insert(e["Topic"].get<std::string>());
    EXPECT_THAT(e["ProducerId"].get<std::string>(), StartsWith("ProducerId-ZEK-"));
    if (e["Topic"] == a) ids_of_a.push_back(e["ProducerId"]);
  }
  EXPECT_EQ(topics, (std::multiset<std::string>{a, a, b}));
  ASSERT_EQ(ids_of_a.size(), 2u);
  EXPECT_EQ(ids_of_a[0], ids_of_a[1]);
  EXPECT_EQ(settled_partitions(a, 2), 2);
  EXPECT_EQ(settled_partitions(b, 2), 2);
  EXPECT_EQ(record("TopicId-" + a)->at("Partitions"), "2");
  EXPECT_EQ(record("TopicId-" + a)->at("Producerid"), ids_of_a[0]);

  const std::string c = test::unique_prefix("cc"), d = test::unique_prefix("cd");
  Json two = create(c + ",," + d + ",");
  ASSERT_EQ(two.size(), 2u) << two.dump();
  EXPECT_TRUE(record("TopicId-" + c) && record("TopicId-" + d));
}

TEST_F(TopicAdmin, TopicsOnTheClusterAreRegisteredOnceWithWhatTheClusterHolds) {
  const std::string t = test::unique_prefix("ex");
  test::create_topic(t, 5);
  const std::string id = registered(t);
  EXPECT_THAT(id, StartsWith("ProducerId-ZEK-"));
  auto rec = record("TopicId-" + t);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Partitions"), "5");
  EXPECT_EQ(rec->at("Replicationfactor"), "3");
  // Created again: the stored id, no new one.
  EXPECT_EQ(registered(t), id);
  EXPECT_EQ(record("TopicId-" + t)->at("Producerid"), id);
}

TEST_F(TopicAdmin, RefusedCreationsGiveErrorEntriesAndRegisterNothing) {
  const std::string p = test::unique_prefix("bad");
  struct Case {
    std::string name;
    httplib::Params extra;  // replaces the defaults of creation()
  };
  const Case cases[] = {
      {p + "-rf3", {{"replicationfactor", ""}}},  // the default 3 on a one-broker cluster
      {p + "/slash", {}},
      {p + " blank", {}},
      {p + "\"quote", {}},
      {p + std::string(250 - p.size(), 'x'), {}},
      {p + "-neg", {{"numpartitions", "-1"}}},
      {p + "-huge", {{"numpartitions", "99999999999"}}},
      {p + "-zero", {{"numpartitions", "0"}}},
  };
  for (const auto& c : cases) {
    httplib::Params params = creation(c.name);
    for (const auto& [k, v] : c.extra) {
      params.erase(k);
      if (!v.empty()) params.emplace(k, v);
    }
    const std::string body = post("/createtopics", params);
    auto doc = Json::parse(body, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1) << c.name << ": " << body;
    ASSERT_TRUE(doc[0].contains("ERROR")) << body;
    // Names no broker accepts get the entry every topic route gives them.
    const bool bad_name = c.name.find_first_of("/ \"") != std::string::npos || c.name.size() > 249;
    if (bad_name)
      EXPECT_EQ(doc[0]["ERROR"].get<std::string>(), "Invalid topic name: " + c.name) << body;
    else
      EXPECT_THAT(doc[0]["ERROR"].get<std::string>(),
                  StartsWith("Cannot create topic " + c.name + ": "))
          << body;
    EXPECT_FALSE(record("TopicId-" + c.name)) << c.name;
  }
  // Beside valid names, a name with a NUL or invalid UTF-8 gets its escaped
  // entry and nothing is created or registered under a cut name.
  const std::string ok = p + "-ok";
  const std::string nul = p + std::string("-cut\0zz", 7);
  const std::string utf = p + "-\xff\xfe";
  const std::string body = post("/createtopics", creation(ok + "," + nul + "," + utf));
  auto doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 3) << body;
  EXPECT_NE(body.find(R"({"ERROR":"Invalid topic name: )" + p + R"(-cut\u0000zz"})"),
            std::string::npos)
      << body;
  int invalid = 0, created = 0;
  for (const auto& e : doc) {
    if (e.contains("ERROR")) {
      EXPECT_THAT(e["ERROR"].get<std::string>(), StartsWith("Invalid topic name: " + p + "-"));
      invalid++;
    } else if (e.value("Topic", "") == ok) {
      created++;
    }
  }
  EXPECT_EQ(invalid, 2) << body;
  EXPECT_EQ(created, 1) << body;
  EXPECT_FALSE(record("TopicId-" + p + "-cut"));
  EXPECT_EQ(partitions_on_s(p + "-cut"), 0);
  EXPECT_EQ(post("/deletetopics", {{"topic", nul}}),
            R"([{"ERROR":"Invalid topic name: )" + p + R"(-cut\u0000zz"}])");
}

TEST_F(TopicAdmin, MissingDetailsAnswerAnErrorObjectAndAClusterThatIsDownRefusesEachName) {
  const std::string t = test::unique_prefix("miss");
  httplib::Params p = creation(t);
  p.erase("location");
  EXPECT_EQ(post("/createtopics", p), R"({"ERROR":"ERROR: incomplete information"})");
  EXPECT_EQ(partitions_on_s(t), 0);
  // Details that registration would find empty (one pair of quotes is
  // dropped there) are refused before anything is made on the cluster.
  for (const char* field : {"location", "companyname", "contactname", "description"})
    for (const char* detail : {"\"", "\"\""}) {
      p = creation(t);
      p.erase(field);
      p.emplace(field, detail);
      EXPECT_EQ(post("/createtopics", p), R"({"ERROR":"ERROR: incomplete information"})")
          << field << "=" << detail;
      EXPECT_EQ(partitions_on_s(t), 0) << field << "=" << detail;
    }
  // Quotes around a text, blanks, or three quotes leave a detail: registered.
  for (const char* detail : {"\"acme\"", "   ", "\"\"\""}) {
    const std::string u = test::unique_prefix("kept");
    p = creation(u);
    p.erase("companyname");
    p.emplace("companyname", detail);
    const Json doc = Json::parse(post("/createtopics", p), nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1 && doc[0].contains("ProducerId"))
        << detail << ": " << doc.dump();
    EXPECT_TRUE(record("TopicId-" + u)) << detail;
  }

  // A cluster that is down (nobody listens at its address): each name gets
  // the entry of a refused creation, with the reason after the name, not the
  // client's bare text as the whole reply.
  const std::string t2 = t + "-two";
  p = creation(t + "," + t2 + "," + t + "/bad");
  p.emplace("brokerhost", "127.0.0.1");
  p.emplace("brokerport", std::to_string(test::closed_port()));
  const std::string body = post("/createtopics", p);
  const Json doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 3) << body;
  for (const auto& [i, name] : {std::pair{0, t}, std::pair{1, t2}}) {
    ASSERT_TRUE(doc[i].is_object() && doc[i].size() == 1 && doc[i].contains("ERROR")) << body;
    const std::string text = doc[i]["ERROR"];
    const std::string head = "Cannot create topic " + name + ": ";
    EXPECT_THAT(text, StartsWith(head)) << body;
    EXPECT_GT(text.size(), head.size()) << "no reason given: " << body;
  }
  EXPECT_EQ(doc[2], Json({{"ERROR", "Invalid topic name: " + t + "/bad"}})) << body;
  EXPECT_FALSE(record("TopicId-" + t));
  EXPECT_FALSE(record("TopicId-" + t2));
  // The service still serves.
  EXPECT_EQ(create(t).size(), 1u);
}

TEST_F(TopicAdmin, AlgorithmServerListKeepsOrderAndLeavesOutFailures) {
  AlgoServerStandIn server;
  list_algorithm_server(server.port());
  const std::string t1 = test::unique_prefix("al1"), t2 = test::unique_prefix("al2");
  server.set_reply("listalgoinfo", Json::array({{{"Topic", 1},
                                                 {"Name", t1},
                                                 {"DependentVariable", "y"},
                                                 {"IndependentVariables", "x1,x2"}},
                                                {{"name", t1 + "/bad"}},
                                                {{"NAME", t2}}})
                                       .dump());
  const std::string body = post("/createtopics", algorithm_road(server.port()));
  auto doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_array() && doc.size() == 2) << body;
  EXPECT_EQ(doc[0]["Topic"], t1);
  EXPECT_EQ(doc[1]["Topic"], t2);
  auto rec = record("TopicId-" + t1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Dependentvariable"), "y");
  EXPECT_EQ(rec->at("Independentvariables"), "x1,x2");
  EXPECT_EQ(rec->at("Zundatoken"), "********************");
  EXPECT_EQ(rec->at("Producerid"), doc[0]["ProducerId"]);
  EXPECT_FALSE(record("TopicId-" + t1 + "/bad"));
  // Names already on the cluster are left out too: the same list again
  // creates nothing and lists nothing.
  EXPECT_EQ(post("/createtopics", algorithm_road(server.port())), "[]");

  // A cluster that cannot be reached: one error object that names no topic.
  const std::string t3 = test::unique_prefix("al3");
  server.set_reply("listalgoinfo", Json::array({{{"Name", t3}}}).dump());
  httplib::Params down = algorithm_road(server.port());
  down.emplace("brokerhost", "127.0.0.1");
  down.emplace("brokerport", std::to_string(test::closed_port()));
  const std::string refused = post("/createtopics", down);
  const Json one = Json::parse(refused, nullptr, false);
  ASSERT_TRUE(one.is_object() && one.size() == 1 && one.contains("ERROR")) << refused;
  EXPECT_FALSE(one["ERROR"].get<std::string>().empty()) << refused;
  EXPECT_EQ(refused.find(t3), std::string::npos) << refused;
  EXPECT_FALSE(record("TopicId-" + t3));
  EXPECT_EQ(partitions_on_s(t3), 0);

  server.set_reply("listalgoinfo", "[]");
  EXPECT_EQ(post("/createtopics", algorithm_road(server.port())), "[]");
}

TEST_F(TopicAdmin, FailingAlgorithmServersGiveOneErrorObjectAlone) {
  AlgoServerStandIn listed, other;
  AlgoServerStandIn refusing(AlgoServerStandIn::Mode::refuse);
  struct Case {
    const char* what;
    AlgoServerStandIn* server;
    AlgoServerStandIn::Mode mode;
    std::string reply;
  };
  const Case cases[] = {
      {"refused", &refusing, AlgoServerStandIn::Mode::refuse,
       R"({"ERROR":"Cannot connect to ZUNDA server.  Check your URL."})"},
      {"not listed", &other, AlgoServerStandIn::Mode::answer,
       R"({"ERROR":"This ZUNDA server is not listed in TARVO.ENV.  Use one of the Algorithm servers in your TARVO.ENV file."})"},
      {"garbage", &listed, AlgoServerStandIn::Mode::garbage,
       R"({"ERROR":"The ZUNDA server's answer is not a topic list."})"},
      {"hangs", &listed, AlgoServerStandIn::Mode::hang,
       R"({"ERROR":"Cannot connect to ZUNDA server.  Check your URL."})"},
      {"20 MiB", &listed, AlgoServerStandIn::Mode::huge,
       R"({"ERROR":"Cannot read response from ZUNDA server.  Check the ZUNDA server."})"},
  };
  for (const auto& c : cases) {
    list_algorithm_server(c.server == &other ? listed.port() : c.server->port());
    if (c.mode != AlgoServerStandIn::Mode::refuse) c.server->set_mode(c.mode);
    httplib::Params p = algorithm_road(c.server->port());
    EXPECT_EQ(post("/createtopics", p), c.reply) << c.what;
    listed.set_mode(AlgoServerStandIn::Mode::answer);
  }
  httplib::Params p = algorithm_road(listed.port());
  p.erase("zundatoken");
  EXPECT_EQ(post("/createtopics", p),
            R"({"ERROR":"ERROR: incomplete information ZUNDATOKEN is missing."})");
}

TEST_F(TopicAdmin, SwitchesStopAndRestartProducing) {
  const std::string t = test::unique_prefix("sw");
  const std::string id = registered(t, "1");
  auto produce = [&] {
    return post("/producetotopicbulk", {{"tarvotoken", kUser},
                                        {"topic", t},
                                        {"producerid", id},
                                        {"externalprediction", "1"},
                                        {"partitionsize", "10"}});
  };
  EXPECT_EQ(produce(), "");
  EXPECT_EQ(post("/deactivatetopic", {{"topic", t}}), "");
  EXPECT_EQ(record("TopicId-" + t)->at("Isactive"), "0");
  EXPECT_THAT(produce(), HasSubstr("not active"));
  EXPECT_EQ(post("/activatetopic", {{"topic", t}}), "");
  EXPECT_EQ(produce(), "");

  const std::string unknown = test::unique_prefix("nope");
  EXPECT_EQ(post("/activatetopic", {{"topic", unknown}}),
            R"({"ERROR":"Error: ERROR: Does not exist"})");
  EXPECT_EQ(post("/deactivatetopic", {{"topic", unknown}}),
            R"({"ERROR":"Error: ERROR: Does not exist"})");
  // A name the registry cannot hold: the invalid-name answer of every topic route.
  for (const char* path : {"/activatetopic", "/deactivatetopic"})
    EXPECT_EQ(post(path, {{"topic", t + std::string("\0x", 2)}}),
              R"({"ERROR":"Invalid topic name: )" + t + R"(\u0000x"})")
        << path;
  EXPECT_EQ(produce(), "");

  // Batch: trailing comma, unknown names ignored.
  const std::string u = test::unique_prefix("sw2");
  registered(u, "1");
  post("/deactivatetopic", {{"topic", t}});
  post("/deactivatetopic", {{"topic", u}});
  EXPECT_EQ(post("/batchproduceractivate", {{"cids", t + "," + unknown + "," + u + ","}}),
            R"({"BATCH ACTIVATE":"Completed successfully"})");
  EXPECT_EQ(record("TopicId-" + t)->at("Isactive"), "1");
  EXPECT_EQ(record("TopicId-" + u)->at("Isactive"), "1");
  EXPECT_EQ(produce(), "");
}

// A name first met in a bulk write, on the cluster or not: the write that
// registered it is taken (and fails where the cluster has no such topic),
// the writer's made-up id is refused from then on, and /createtopics hands
// out the registry's own id, which writes at once, even right after the
// cluster refused the name.
TEST_F(TopicAdmin, ANameFirstMetInABulkWriteAnswersTheRegistrysIdOnCreation) {
  struct Case {
    std::string topic;
    bool on_cluster;
  };
  const Case cases[] = {{test::unique_prefix("bulkmet"), true},
                        {test::unique_prefix("bulknever"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    if (c.on_cluster) test::create_topic(c.topic, 1);
    auto produce = [&](const std::string& producerid, const std::string& value) {
      return post("/producetotopicbulk", {{"tarvotoken", kUser},
                                          {"topic", c.topic},
                                          {"producerid", producerid},
                                          {"externalprediction", value}});
    };
    const std::string refused = "{\"ERROR\":\"Topic=" + c.topic +
                                " not active or deleted or you are using the wrong "
                                "producerid=ProducerId-PX Contact your ZUNDA-TARVO "
                                "administrator for details.\"}";
    EXPECT_EQ(produce("ProducerId-PX", "first"),
              c.on_cluster ? ""
                           : "{\"ERROR\":\"Topic=" + c.topic +
                                 " - 1 value(s) could not be written to Kafka: Broker: Unknown "
                                 "topic or partition\"}");
    EXPECT_EQ(produce("ProducerId-PX", "next"), refused);
    const std::string id = registered(c.topic, "1");
    EXPECT_THAT(id, StartsWith("ProducerId-ZEK-"));
    EXPECT_EQ(record("TopicId-" + c.topic)->at("Producerid"), id);
    EXPECT_EQ(produce(id, "admin"), "");
    EXPECT_EQ(produce("ProducerId-PX", "still"), refused);
  }
}

// The alerts' automatic deactivation switches the topic through the same
// path as /deactivatetopic: the cached "active" goes with it, and the next
// write is refused at once.
TEST_F(TopicAdmin, AnAlertsDeactivationRefusesTheNextWriteAtOnce) {
  const std::string t = test::unique_prefix("auto");
  const std::string id = registered(t, "1");
  auto produce = [&] {
    return post("/producetotopicbulk", {{"tarvotoken", kUser},
                                        {"topic", t},
                                        {"producerid", id},
                                        {"externalprediction", "1"},
                                        {"partitionsize", "10"}});
  };
  EXPECT_EQ(produce(), "");  // the answer "active" is cached now
  // Registered long ago and never written since; no reader.
  put_record("TopicId-" + t, {{"CreatedOn", "2020-01-01T00:00:00Z"}});
  std::ofstream("produceralerts.json")
      << R"({"ProducerAlerts":[{"Action":"Auto disable","Days":7,"Email":"ops@example.test"}]})";
  auto r = http_.client(60).Get(std::string("/proautodisable?tarvotoken=") + kAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(record("TopicId-" + t)->at("Isactive"), "0") << r->body;
  EXPECT_THAT(produce(), HasSubstr("not active"));
}

TEST_F(TopicAdmin, ModifyRaisesPartitionsAndUpdatesRecords) {
  const std::string t = test::unique_prefix("mod");
  registered(t, "2");
  httplib::Params p = {
      {"topic", t}, {"partition", "4"}, {"enabletls", "0"}, {"description", "new words"}};
  EXPECT_EQ(post("/modifytopicdetails", p), "SUCCESS");
  EXPECT_EQ(settled_partitions(t, 4), 4);
  auto rec = record("TopicId-" + t);
  EXPECT_EQ(rec->at("Partitions"), "4");
  EXPECT_EQ(rec->at("Description"), "new words");
  EXPECT_EQ(rec->at("Location"), "lab");  // empty fields leave the stored ones
  EXPECT_TRUE(std::regex_match(
      rec->at("Updated"),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << rec->at("Updated");

  p = {{"topic", t}, {"partition", "2"}, {"enabletls", "0"}};
  EXPECT_EQ(
      post("/modifytopicdetails", p),
      R"({"ERROR":"Cannot update partition on Kafka cluster for topic=)" + t + R"("}SUCCESS)");
  EXPECT_EQ(partitions_on_s(t), 4);
  EXPECT_EQ(record("TopicId-" + t)->at("Partitions"), "4");

  // A consumer group's record, named by its id.
  const std::string group = "GroupId-" + test::unique_prefix("g");
  tarvodb::Opendb("tarvo.db", "", 19,
                  R"({"Groupid":")" + group +
                      R"(","Companyname":"c","Description":"old","Algotopic":")" + t + R"("})");
  ASSERT_TRUE(record(group));
  p = {{"topic", group}, {"isgroup", "1"}, {"description", "group words"}, {"enabletls", "0"}};
  EXPECT_EQ(post("/modifytopicdetails", p), "SUCCESS");
  EXPECT_EQ(record(group)->at("Description"), "group words");
  EXPECT_EQ(
      post("/modifytopicdetails", {{"topic", test::unique_prefix("none")}, {"enabletls", "0"}}),
      "ERROR: Topic does not exist");
  // Neither on the cluster nor registered: both say so, in that order.
  const std::string none = test::unique_prefix("none");
  EXPECT_EQ(post("/modifytopicdetails", {{"topic", none}, {"partition", "3"}, {"enabletls", "0"}}),
            R"({"ERROR":"Cannot update partition on Kafka cluster for topic=)" + none +
                R"("}ERROR: Topic does not exist)");
}

TEST_F(TopicAdmin, DeleteRemovesFromClusterThenRegistry) {
  const std::string a = test::unique_prefix("da"), b = test::unique_prefix("db");
  EXPECT_EQ(post("/deletetopics", {{"topic", a + "," + b}}),
            R"([{"Topic":"Topic )" + a + R"( deleted if it existed"},{"Topic":"Topic )" + b +
                R"( deleted if it existed"}])");
  const std::string t = test::unique_prefix("dt");
  registered(t, "1");
  ASSERT_EQ(settled_partitions(t, 1), 1);
  EXPECT_EQ(post("/deletetopics", {{"topic", t}}),
            R"([{"Topic":"Topic )" + t + R"( deleted if it existed"}])");
  EXPECT_EQ(settled_partitions(t, 0), 0);
  EXPECT_FALSE(record("TopicId-" + t));

  // An unreachable cluster deletes nothing, in the registry neither.
  const std::string kept = test::unique_prefix("dk");
  registered(kept, "1");
  EXPECT_EQ(post("/deletetopics", {{"topic", kept},
                                   {"brokerhost", "127.0.0.1"},
                                   {"brokerport", std::to_string(test::closed_port())}}),
            R"({"ERROR":"Cannot connect to Kafka cluster administrator"})");
  EXPECT_TRUE(record("TopicId-" + kept));
  EXPECT_EQ(settled_partitions(kept, 1), 1);
  EXPECT_EQ(post("/deletetopics", {{"topic", ""}, {"tarvotoken", "wrong"}}),
            R"({"ERROR":"Topic cannot be empty."})");
}

TEST_F(TopicAdmin, ListingShowsLayoutAndOwnSettings) {
  const std::string wide = test::unique_prefix("lw"), kept = test::unique_prefix("lk");
  test::create_topic(wide, 12);
  create_topic_with_config(kept, "retention.ms", "123456789");
  const std::string body = post("/listtopics", {{"enabletls", "0"}});
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << body.substr(0, 300);
  std::vector<std::string> names;
  for (const auto& [k, v] : doc.items()) names.push_back(k);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  ASSERT_TRUE(doc.contains(wide)) << doc.size() << " " << body.substr(0, 300);
  ASSERT_TRUE(doc.contains(kept)) << doc.size();
  const auto& w = doc[wide];
  std::vector<std::string> member_order, partitions;
  for (const auto& [k, v] : w.items()) member_order.push_back(k);
  EXPECT_EQ(member_order, (std::vector<std::string>{"NumPartitions", "ReplicationFactor",
                                                    "ReplicaAssignment", "ConfigEntries"}));
  EXPECT_EQ(w["NumPartitions"], 12);
  EXPECT_EQ(w["ReplicationFactor"], 1);
  for (const auto& [k, v] : w["ReplicaAssignment"].items()) partitions.push_back(k);
  EXPECT_EQ(partitions, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6",
                                                  "7", "8", "9"}));
  // Kafka 4 controllers set a cluster-wide min.insync.replicas of their own
  // (eligible leader replicas need one); like the static broker setting it is
  // neither default nor sensitive, so it is listed for every topic.
  nlohmann::ordered_json cluster_wide{{"max.message.bytes", "10485760"}};
  if (w["ConfigEntries"].contains("min.insync.replicas"))
    cluster_wide["min.insync.replicas"] = w["ConfigEntries"]["min.insync.replicas"];
  nlohmann::ordered_json own = cluster_wide;
  own["retention.ms"] = "123456789";
  EXPECT_EQ(doc[kept]["ConfigEntries"], own);
  EXPECT_EQ(w["ConfigEntries"], cluster_wide);
}

// A listing asks for the configurations of many topics in slices spread over
// several connections: every topic still gets its own entries, and the extra
// connections are handed back for the next listing, which makes none.
TEST_F(TopicAdmin, ListingOfManyTopicsGivesEachItsOwnSettings) {
  constexpr int kTopics = 150;  // more than two slices
  const std::string p = test::unique_prefix("lm");
  std::vector<std::pair<std::string, std::string>> topics;
  for (int i = 0; i < kTopics; i++)
    topics.emplace_back(p + "-" + std::to_string(i), std::to_string(100000000 + i));
  create_topics_with_config(topics, "retention.ms");
  auto& handles = kafka::kafka_handles();
  // Start with none kept: a listing by an earlier test of this program (run
  // as one process, as a developer runs it) may have kept enough handles for
  // the first listing here to make none.
  handles.clear();
  std::size_t made = handles.handles_made();
  std::size_t first_made = 0;
  for (int listing = 0; listing < 2; listing++) {
    SCOPED_TRACE(listing);
    const std::string body = post("/listtopics", {{"enabletls", "0"}});
    auto doc = Json::parse(body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << body.substr(0, 300);
    for (const auto& [topic, value] : topics) {
      ASSERT_TRUE(doc.contains(topic)) << topic;
      const auto& entries = doc[topic]["ConfigEntries"];
      ASSERT_TRUE(entries.is_object()) << topic << " " << doc[topic].dump();
      EXPECT_EQ(entries.value("retention.ms", ""), value) << topic;
    }
    EXPECT_EQ(handles.handles_lent(), 0u);
    const std::size_t now_made = handles.handles_made() - made;
    if (listing == 0) {
      EXPECT_GE(now_made, 1u);  // the slices took more than one connection
      first_made = now_made;
    } else {
      // The next listing took them again. It asks for the metadata on one of
      // the kept handles, so below the cap of connections it wants one more
      // than the first listing leased, and other tests sharing the cluster may
      // add a slice's worth of topics in between: it makes at most those two.
      EXPECT_LE(now_made, 2u);
      EXPECT_LT(now_made, first_made);
    }
    made = handles.handles_made();
  }
  std::string names;
  for (const auto& [topic, value] : topics) names += (names.empty() ? "" : ",") + topic;
  post("/deletetopics", {{"topic", names}, {"enabletls", "0"}});
}

// Sets one configuration entry of a topic on S.
void set_topic_config(const std::string& topic, const char* key, const char* value) {
  rd_kafka_t* rk = test::client_on_s();
  rd_kafka_ConfigResource_t* r =
      rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, topic.c_str());
  if (rd_kafka_error_t* e = rd_kafka_ConfigResource_add_incremental_config(
          r, key, RD_KAFKA_ALTER_CONFIG_OP_TYPE_SET, value))
    ADD_FAILURE() << rd_kafka_error_string(e);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_IncrementalAlterConfigs(rk, &r, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(rd_kafka_event_error(ev), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_event_destroy(ev);
  rd_kafka_ConfigResource_destroy(r);
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
}

// A listing soon after another asks for the settings of the topics the first
// one found before its metadata has answered: what the cluster changed in
// between still shows. A topic deleted meanwhile is not listed, one made
// meanwhile is listed with its settings, and a changed setting shows its new
// value; the topics of this test are listed as a listing on a new client
// lists them.
TEST_F(TopicAdmin, AListingSoonAfterAnotherShowsWhatChangedMeanwhile) {
  const std::string p = test::unique_prefix("ls");
  const std::string kept = p + "-kept", gone = p + "-gone", made = p + "-made";
  // More topics than one slice, so the early requests go over several connections.
  std::vector<std::pair<std::string, std::string>> topics{{kept, "111111111"}, {gone, "222222222"}};
  for (int i = 0; i < 70; i++) topics.emplace_back(p + "-" + std::to_string(i), "333333333");
  create_topics_with_config(topics, "retention.ms");
  auto own = [&](const std::string& body) {
    Json mine = Json::object();
    auto doc = Json::parse(body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << body.substr(0, 300);
    if (!doc.is_object()) return mine;
    for (const auto& [k, v] : doc.items())
      if (k.starts_with(p)) mine[k] = v;
    return mine;
  };
  const Json first = own(post("/listtopics", {{"enabletls", "0"}}));
  ASSERT_TRUE(first.contains(gone));
  ASSERT_FALSE(first.contains(made));

  post("/deletetopics", {{"topic", gone}, {"enabletls", "0"}});
  create_topic_with_config(made, "retention.ms", "444444444");
  set_topic_config(kept, "retention.ms", "555555555");
  settled_partitions(gone, 0);
  // The broker applies a changed setting a moment after it has answered the
  // change: wait until the cluster itself shows it, so that what the service
  // is asked below is whether it shows what the cluster shows.
  auto cluster_listing = [&] {
    auto c = kafka::AdminClient::open({test::kafka_plain().bootstrap}, *kafka::kafkaconfig(0));
    if (!c) return Json::object();
    auto l = kafka::list_topics(**c);
    return l ? own(admin::encode_topic_listing(*l)) : Json::object();
  };
  for (int i = 0; i < 200; i++) {
    const Json now = cluster_listing();
    if (now.contains(kept) && now.contains(made) &&
        now[kept]["ConfigEntries"].value("retention.ms", "") == "555555555" &&
        now[made]["ConfigEntries"].value("retention.ms", "") == "444444444")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Json second = own(post("/listtopics", {{"enabletls", "0"}}));
  EXPECT_FALSE(second.contains(gone));
  ASSERT_TRUE(second.contains(made));
  EXPECT_EQ(second[made]["ConfigEntries"].value("retention.ms", ""), "444444444");
  EXPECT_EQ(second[kept]["ConfigEntries"].value("retention.ms", ""), "555555555");
  EXPECT_EQ(second.size(), first.size());

  auto client = kafka::AdminClient::open({test::kafka_plain().bootstrap}, *kafka::kafkaconfig(0));
  ASSERT_TRUE(client) << client.error();
  auto listing = kafka::list_topics(**client);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(second, own(admin::encode_topic_listing(*listing)));

  std::string names;
  for (const auto& [topic, value] : topics) names += topic + ",";
  post("/deletetopics", {{"topic", names + made}, {"enabletls", "0"}});
}

TEST(TopicListingEncoder, EmptyClusterAndAbsentParts) {
  EXPECT_EQ(admin::encode_topic_listing({}), "{}");
  kafka::TopicListings l;
  l["b"] = {0, 0, std::nullopt, std::nullopt};
  l["a<"] = {1, 1, std::map<std::string, std::vector<std::int32_t>>{{"0", {3, 1}}},
             std::map<std::string, std::string>{}};
  EXPECT_EQ(
      admin::encode_topic_listing(l),
      R"({"a\u003c":{"NumPartitions":1,"ReplicationFactor":1,"ReplicaAssignment":{"0":[3,1]},"ConfigEntries":{}},)"
      R"("b":{"NumPartitions":0,"ReplicationFactor":0,"ReplicaAssignment":null,"ConfigEntries":null}})");
}

TEST_F(TopicAdmin, TokenRefusalsOfEveryHandler) {
  const std::string wrong = http::kWrongTokenReply.data();
  auto only = [](const std::string& action) {
    return "{\"ERROR\":\"Only TARVO administrators can " + action +
           ".  Contact your ZUNDA-TARVO administrator to get a valid token.\"}";
  };
  struct Case {
    std::string path;
    std::string user_reply;
  };
  const Case cases[] = {
      {"/createtopics", only("create topics")},
      {"/activatetopic", only("activate a Kafka topic")},
      {"/deactivatetopic", only("deactivate a Kafka topic")},
      {"/batchproduceractivate", only("activate topics")},
      {"/modifytopicdetails", only("modify topics")},
      {"/deletetopics", only("deactivate a Kafka topic")},
      {"/listtopics", only("deactivate a Kafka topic")},
  };
  const std::string t = test::unique_prefix("tok");
  for (const auto& c : cases) {
    httplib::Params p = creation(t);
    p.emplace("cids", t);
    p.emplace("tarvotoken", "not-a-token");
    EXPECT_EQ(post(c.path, p), wrong) << c.path;
    p.erase("tarvotoken");
    p.emplace("tarvotoken", kUser);
    EXPECT_EQ(post(c.path, p), c.user_reply) << c.path;
  }
  EXPECT_EQ(partitions_on_s(t), 0);
  EXPECT_FALSE(record("TopicId-" + t));
}

TEST_F(TopicAdmin, AThousandNamesInOneCallLeaveNoThreadBehind) {
  const std::string p = test::unique_prefix("k");
  std::string names;
  for (int i = 0; i < 1000; i++) names += (i ? "," : "") + p + "/" + std::to_string(i);
  // A first request lets the server start what it keeps between requests.
  // The server's connection threads are not counted: each waits a while for
  // the next connection, and one more starts when a request comes before the
  // last one's thread is free again.
  EXPECT_EQ(post("/listtopics", {{"tarvotoken", "wrong"}}), http::kWrongTokenReply);
  const long before = test::thread_count_besides(http::kConnectionThreadName);
  Json doc = create(names);
  ASSERT_EQ(doc.size(), 1000u);
  for (const auto& e : doc) ASSERT_TRUE(e.contains("ERROR")) << e.dump();
  // Threads of the finished request may take a moment to end.
  EXPECT_LE(test::thread_count_besides_down_to(http::kConnectionThreadName, before), before);
  EXPECT_EQ(post("/listtopics", {{"enabletls", "0"},
                                 {"brokerhost", "127.0.0.1"},
                                 {"brokerport", std::to_string(test::closed_port())}}),
            R"({"ERROR":"Cannot connect to Kafka cluster administrator"})");
}

// Calls that cannot have a Kafka client for want of thread room keep their
// own replies, and the log line of each names the room: the listing, a read
// that counts its partitions, one that does not (the window reader describes
// the topic itself) and a read of each partition's newest message.
TEST_F(TopicAdmin, CallsWithoutThreadRoomKeepTheirRepliesAndTheLogNamesTheRoom) {
  const std::string topic = test::unique_prefix("noroom");
  test::create_topic(topic, 1);
  kafka::ThreadRoomSources room;
  room.own_threads = [] { return 10L; };
  room.user_threads = [] { return 49L; };
  room.process_limit = [] { return 50L; };
  kafka::set_thread_room_sources_for_testing(room);
  struct Restore {
    ~Restore() { kafka::set_thread_room_sources_for_testing(std::nullopt); }
  } restore;
  const std::string reason = " - Kafka client not made: not enough thread room (1 threads free";
  const httplib::Params read{{"topic", topic}, {"companyname", "acme"}, {"enabletls", "0"}};
  auto with = [](httplib::Params p, const char* k, const char* v) {
    p.emplace(k, v);
    return p;
  };
  struct Case {
    const char* path;
    httplib::Params params;
    std::string reply;
    std::string line;
  } cases[] = {
      {"/listtopics",
       {{"enabletls", "0"}},
       R"({"ERROR":"Cannot connect to Kafka cluster administrator"})",
       "ERROR [listtopics Cannot connect to Kafka cluster administrator" + reason},
      {"/consumefromtopic", read, R"({"ERROR":"Cannot not get partitions."})",
       "ERROR [gettopicpartition Cannot connect to Kafka cluster administrator" + reason},
      {"/consumefromtopic", with(read, "partition", "0"),
       R"({"ERROR":"Not every partition could be read: no window is returned."})",
       "ERROR [consumetopicstream Cannot connect to Kafka cluster administrator" + reason},
      {"/consumefromstreamtopic", read, R"({"ERROR":"Cannot not get partitions."})",
       "ERROR [gettopicpartition Cannot connect to Kafka cluster administrator" + reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::LogCapture log;
    EXPECT_EQ(post(c.path, c.params), c.reply);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
