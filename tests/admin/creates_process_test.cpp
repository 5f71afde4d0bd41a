// Calls at once on one name through the started binary: creations of a group
// or of a topic, and edits of a topic's partitions, answer as calls one after
// another do, and what the registry keeps matches what the cluster holds and
// what the calls answered. Also the replies the documents quote for these
// routes, as the binary writes them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/at_once.hpp"
#include "support/closed_port.hpp"
#include "support/load_service.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using Json = nlohmann::json;
using tarvo::test::at_once;
using tarvo::test::settled_partitions;
using tarvo::test::unique_prefix;

constexpr const char* kAdmin = "ADMINTOKEN";

class CallsAtOnce : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.served) << service.process->out(); }

  // A POST with the admin token; the body, or "<status N>" for another status.
  std::string post(const std::string& path, httplib::Params params) const {
    params.emplace("tarvotoken", kAdmin);
    auto r = service.client(300).Post(path.c_str(), params);
    if (!r) return "<no reply>";
    if (r->status != 200) return "<status " + std::to_string(r->status) + ">" + r->body;
    return r->body;
  }

  // Fields of one of the service's registry records (nullopt: no record).
  std::optional<tarvo::tarvodb::RecordFields> record(const std::string& bucket) const {
    auto r = tarvo::tarvodb::read_record((service.dir.path() / "tarvo.db").string(), bucket,
                                         {"Contactname", "Description", "Location", "Partitions",
                                          "Algotopicstojoin", "Groupname", "Topic", "Producerid"});
    EXPECT_TRUE(r.has_value()) << bucket;
    return r ? *r : std::nullopt;
  }

  // A topic made and registered through /createtopics, with one partition.
  std::string registered_topic(const std::string& hint) const {
    const std::string t = unique_prefix(hint);
    const std::string body = post("/createtopics", topic_details(t, 1));
    EXPECT_EQ(body.rfind(R"([{"Topic":")" + t + R"(","ProducerId":"ProducerId-ZEK-)", 0), 0u)
        << body;
    EXPECT_EQ(settled_partitions(t, 1), 1);
    return t;
  }

  static httplib::Params topic_details(const std::string& topic, int partitions,
                                       const std::string& who = "ann") {
    return {{"topic", topic},
            {"companyname", "acme"},
            {"contactname", who},
            {"contactemail", who + "@acme.example"},
            {"description", "d-" + who},
            {"location", "lab-" + who},
            {"replicationfactor", "1"},
            {"numpartitions", std::to_string(partitions)},
            {"enabletls", "0"}};
  }

  static httplib::Params join_details(const std::string& topic, int partitions,
                                      const std::string& who) {
    // The same details; the join route names its topic "topicname".
    httplib::Params params = topic_details(topic, partitions, who);
    params.erase("topic");
    params.emplace("topicname", topic);
    params.emplace("topicstojoin", "a-" + who + ",b-" + who);
    return params;
  }

  tarvo::test::LoadService service;
};

// Three creations of one new group name at once: one "Group created", two of
// the name's answer, and the record holds the details of the call that was
// told "Group created".
TEST_F(CallsAtOnce, GroupCreationsOfOneNameAnswerOnceCreatedAndKeepThatCallsRecord) {
  const std::string topic = registered_topic("gat");
  const std::string name = unique_prefix("gname");
  const std::vector<std::string> who{"ann", "bob", "cy"};
  const std::vector<std::string> replies = at_once(who.size(), [&](std::size_t i) {
    return post("/createconsumergroup", {{"groupname", name},
                                         {"topic", topic},
                                         {"companyname", "acme"},
                                         {"contactname", who[i]},
                                         {"contactemail", who[i] + "@acme.example"},
                                         {"description", "d-" + who[i]},
                                         {"location", "lab-" + who[i]},
                                         {"enabletls", "0"}});
  });
  const std::string created = R"({"Status":"Group created","Groupid":"GroupId-)" + name +
                              R"(","Groupname":")" + name + R"(","Topic":")" + topic + R"("})";
  const std::string taken = R"({"Status":"Group name already exists","Groupid":"GroupId-)" + name +
                            R"(","Groupname":")" + name + R"("})";
  std::vector<std::size_t> creators;
  for (std::size_t i = 0; i < replies.size(); i++) {
    if (replies[i] == created)
      creators.push_back(i);
    else
      EXPECT_EQ(replies[i], taken) << who[i];
  }
  ASSERT_EQ(creators.size(), 1u) << "calls told \"Group created\"";
  const auto rec = record("GroupId-" + name);
  ASSERT_TRUE(rec);
  const std::string& creator = who[creators[0]];
  EXPECT_EQ(rec->at("Contactname"), creator);
  EXPECT_EQ(rec->at("Description"), "d-" + creator);
  EXPECT_EQ(rec->at("Location"), "lab-" + creator);
  EXPECT_EQ(rec->at("Groupname"), name);
  EXPECT_EQ(rec->at("Topic"), topic);
  // One after another, the next call answers the same as those at once.
  EXPECT_EQ(
      post("/createconsumergroup",
           {{"groupname", name}, {"topic", topic}, {"companyname", "acme"}, {"enabletls", "0"}}),
      taken);
}

// Calls at once that create or edit one topic: every caller of a creation is
// handed the one producer id, and the record's partition count is the
// cluster's, its details those of the call that made the topic.
TEST_F(CallsAtOnce, TopicCallsOfOneNameLeaveARecordThatMatchesTheCluster) {
  struct Call {
    const char* path;
    int partitions;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    bool registered_first;  // edits: a registered topic of one partition
  };
  const std::vector<Case> cases{
      {"six join-topic creations",
       {{"/createjointopicstreams", 1},
        {"/createjointopicstreams", 2},
        {"/createjointopicstreams", 3},
        {"/createjointopicstreams", 4},
        {"/createjointopicstreams", 5},
        {"/createjointopicstreams", 6}},
       false},
      {"topic and join-topic creations",
       {{"/createtopics", 1},
        {"/createjointopicstreams", 2},
        {"/createtopics", 3},
        {"/createjointopicstreams", 4},
        {"/createtopics", 5},
        {"/createjointopicstreams", 6}},
       false},
      {"partition raises",
       {{"/modifytopicdetails", 2},
        {"/modifytopicdetails", 3},
        {"/modifytopicdetails", 4},
        {"/modifytopicdetails", 5}},
       true},
  };
  // Each case a few times on new names: which call wins the race varies.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::string topic = c.registered_first ? registered_topic("tat") : unique_prefix("tat");
      const std::vector<std::string> replies = at_once(c.calls.size(), [&](std::size_t i) {
        const Call& call = c.calls[i];
        const std::string who = "w" + std::to_string(i);
        const std::string path = call.path;
        if (path == "/createjointopicstreams")
          return post(path, join_details(topic, call.partitions, who));
        if (path == "/createtopics") return post(path, topic_details(topic, call.partitions, who));
        return post(path, {{"topic", topic},
                           {"partition", std::to_string(call.partitions)},
                           {"description", "d-" + who},
                           {"enabletls", "0"}});
      });
      const auto rec = record("TopicId-" + topic);
      ASSERT_TRUE(rec);
      const int stored = std::stoi(rec->at("Partitions"));
      EXPECT_EQ(settled_partitions(topic, stored), stored)
          << "the record's count is not the cluster's";

      std::set<std::string> ids;
      for (std::size_t i = 0; i < replies.size(); i++) {
        const std::string path = c.calls[i].path;
        const std::string who = "w" + std::to_string(i);
        if (path == "/modifytopicdetails") {
          // Raised, or (below what it has by then) refused: the other details are kept either way.
          EXPECT_TRUE(replies[i] == "SUCCESS" ||
                      replies[i] ==
                          R"({"ERROR":"Cannot update partition on Kafka cluster for topic=)" +
                              topic + R"("}SUCCESS)")
              << replies[i];
          continue;
        }
        const Json doc = Json::parse(replies[i], nullptr, false);
        const Json entry = doc.is_array() && doc.size() == 1 ? doc[0] : doc;
        ASSERT_TRUE(entry.is_object() && entry.contains("ProducerId")) << replies[i];
        ids.insert(entry["ProducerId"].get<std::string>());
        if (path == "/createjointopicstreams") {
          EXPECT_EQ(replies[i], R"({"Topic":")" + topic + R"(","Topicstojoin":"a-)" + who + ",b-" +
                                    who + R"(","ProducerId":")" +
                                    entry["ProducerId"].get<std::string>() + R"("})");
        }
      }
      if (c.registered_first) continue;
      EXPECT_EQ(ids.size(), 1u) << "callers were handed different producer ids";
      EXPECT_EQ(ids.count(rec->at("Producerid")), 1u);
      // The call that made the topic made the record: its partitions are the record's.
      std::size_t maker = c.calls.size();
      for (std::size_t i = 0; i < c.calls.size(); i++) {
        if (c.calls[i].partitions == stored) maker = i;
      }
      ASSERT_LT(maker, c.calls.size());
      EXPECT_EQ(rec->at("Contactname"), "w" + std::to_string(maker));
    }
  }
}

// The replies the documents quote: group creation does not look at whether
// the cluster was reached; a refused partition count answers an error object
// followed by the registry's answer and keeps the other details; a join topic
// answers its topic, its joined list and its producer id.
TEST_F(CallsAtOnce, RepliesTheDocumentsQuote) {
  const std::string topic = registered_topic("doc");
  const std::string name = unique_prefix("gfar");
  EXPECT_EQ(
      post("/createconsumergroup", {{"groupname", name},
                                    {"topic", topic},
                                    {"companyname", "acme"},
                                    {"brokerhost", "127.0.0.1"},
                                    {"brokerport", std::to_string(tarvo::test::closed_port())},
                                    {"enabletls", "0"}}),
      R"({"Status":"Group created","Groupid":"GroupId-)" + name + R"(","Groupname":")" + name +
          R"(","Topic":")" + topic + R"("})");
  EXPECT_TRUE(record("GroupId-" + name));

  EXPECT_EQ(
      post("/modifytopicdetails",
           {{"topic", topic}, {"partition", "1"}, {"description", "kept"}, {"enabletls", "0"}}),
      "SUCCESS");
  EXPECT_EQ(post("/modifytopicdetails", {{"topic", topic}, {"partition", "3"}, {"enabletls", "0"}}),
            "SUCCESS");
  EXPECT_EQ(settled_partitions(topic, 3), 3);
  // Fewer than the topic has: refused on the cluster, the other details stored.
  EXPECT_EQ(
      post("/modifytopicdetails", {{"topic", topic},
                                   {"partition", "2"},
                                   {"description", "changed"},
                                   {"location", "elsewhere"},
                                   {"enabletls", "0"}}),
      R"({"ERROR":"Cannot update partition on Kafka cluster for topic=)" + topic + R"("}SUCCESS)");
  auto rec = record("TopicId-" + topic);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Partitions"), "3");
  EXPECT_EQ(rec->at("Description"), "changed");
  EXPECT_EQ(rec->at("Location"), "elsewhere");

  const std::string join = unique_prefix("jdoc");
  const std::string body = post("/createjointopicstreams", join_details(join, 2, "ann"));
  const Json doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("ProducerId")) << body;
  EXPECT_EQ(body, R"({"Topic":")" + join + R"(","Topicstojoin":"a-ann,b-ann","ProducerId":")" +
                      doc["ProducerId"].get<std::string>() + R"("})");
}

}  // namespace
