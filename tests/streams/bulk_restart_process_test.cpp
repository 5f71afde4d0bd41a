// /producetotopicbulk through the started binary, to topics the registry did
// not know: the first write registers each under a producer id of the
// registry's own and is taken; the writer's made-up id is refused from the
// next call on and after a restart of the service, and /createtopics hands
// out the registry's id, which bulk then takes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/read_topic.hpp"
#include "support/registry_helpers.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUserToken = "user-token-for-bulk-restart";
constexpr const char* kAdminToken = "admin-token-for-bulk-restart";

class BulkAcrossARestart : public tarvo::test::WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    std::ofstream(path() / "tarvo.env")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::kafka_plain().bootstrap
        << "\nONPREM=1\nPOLLING_ALERTS=\n";
    std::ofstream(path() / "user.tok") << kUserToken;
    std::ofstream(path() / "admin.tok") << kAdminToken;
  }

  static std::string post(const std::pair<std::string, int>& at, const std::string& route,
                          httplib::Params params) {
    httplib::Client c(at.first, at.second);
    c.set_read_timeout(60, 0);
    auto r = c.Post(route, params);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }

  // One bulk write through a service started in this folder; its reply.
  static std::string write(const std::pair<std::string, int>& at, const std::string& topic,
                           const std::string& producerid, const std::string& value) {
    return post(at, "/producetotopicbulk",
                {{"topic", topic},
                 {"producerid", producerid},
                 {"externalprediction", value},
                 {"tarvotoken", kUserToken}});
  }

  // The administrator's /createtopics on the names: topic to producer id.
  static std::map<std::string, std::string> create(const std::pair<std::string, int>& at,
                                                   const std::string& topics) {
    const std::string body = post(at, "/createtopics",
                                  {{"topic", topics},
                                   {"location", "lab"},
                                   {"companyname", "acme"},
                                   {"contactname", "ann"},
                                   {"contactemail", "a@b.c"},
                                   {"description", "temps"},
                                   {"replicationfactor", "1"},
                                   {"numpartitions", "1"},
                                   {"tarvotoken", kAdminToken}});
    std::map<std::string, std::string> ids;
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << body;
    if (!doc.is_array()) return ids;
    for (const auto& entry : doc)
      ids[entry.value("Topic", "")] = entry.value("ProducerId", "<none> in " + body);
    return ids;
  }

  static std::string refused(const std::string& topic, const std::string& producerid) {
    return "{\"ERROR\":\"Topic=" + topic +
           " not active or deleted or you are using the wrong producerid=" + producerid +
           " Contact your ZUNDA-TARVO administrator for details.\"}";
  }
};

TEST_F(BulkAcrossARestart, AMadeUpIdIsTakenOnceAndTheAdministratorHandsOutTheRegistrysId) {
  struct Name {
    std::string topic;
    std::string made_up;
    std::string first_reply;                  // the registering call: taken
    std::vector<std::string> values_written;  // in the end, in order
  };
  std::vector<Name> names;
  // On the cluster: the first write lands.
  names.push_back(
      {tarvo::test::unique_prefix("bulkmade"), "ProducerId-PX", "", {"first", "admin"}});
  tarvo::test::create_topic(names.back().topic, 1);
  // Not on the cluster: the first write fails there, yet the name is registered.
  const std::string absent = tarvo::test::unique_prefix("bulknever");
  names.push_back({absent,
                   "ProducerId-PY",
                   "{\"ERROR\":\"Topic=" + absent +
                       " - 1 value(s) could not be written to Kafka: Broker: Unknown topic or "
                       "partition\"}",
                   {"admin"}});

  {
    SCOPED_TRACE("first process");
    tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
    const auto at = tarvo.serving(60s);
    ASSERT_TRUE(at) << tarvo.out() << tarvo.err();
    for (const auto& n : names) {
      SCOPED_TRACE(n.topic);
      EXPECT_EQ(write(*at, n.topic, n.made_up, "first"), n.first_reply);
      EXPECT_EQ(write(*at, n.topic, n.made_up, "next"), refused(n.topic, n.made_up));
    }
    tarvo.send(SIGTERM);
    ASSERT_TRUE(tarvo.wait(60s)) << "the service did not stop";
  }
  {
    SCOPED_TRACE("after a restart");
    tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
    const auto at = tarvo.serving(60s);
    ASSERT_TRUE(at) << tarvo.out() << tarvo.err();
    for (const auto& n : names)
      EXPECT_EQ(write(*at, n.topic, n.made_up, "restart"), refused(n.topic, n.made_up)) << n.topic;
    const auto ids = create(*at, names[0].topic + "," + names[1].topic);
    for (const auto& n : names) {
      SCOPED_TRACE(n.topic);
      ASSERT_TRUE(ids.contains(n.topic));
      const std::string& id = ids.at(n.topic);
      EXPECT_TRUE(id.starts_with("ProducerId-ZEK-")) << id;
      EXPECT_NE(id, n.made_up);
      EXPECT_EQ(write(*at, n.topic, id, "admin"), "");
      EXPECT_EQ(write(*at, n.topic, n.made_up, "still"), refused(n.topic, n.made_up));
    }
    tarvo.send(SIGTERM);
    ASSERT_TRUE(tarvo.wait(60s)) << "the service did not stop";
  }
  for (const auto& n : names) {
    // One more than expected is asked for, so a refused value that was written shows.
    std::vector<std::string> values;
    for (const auto& m :
         tarvo::test::read_topic(n.topic, n.values_written.size() + 1, std::chrono::seconds(5)))
      values.push_back(nlohmann::json::parse(m.value)["hyperprediction"]);
    EXPECT_EQ(values, n.values_written) << n.topic;
  }
}

// /tarvostats after each step for a topic a first bulk write registered: it
// counts among the active topics but is not listed among the producers' details
// (its record has no contact e-mail); /createtopics hands out its id and makes
// it on the cluster as asked, yet leaves the record as the bulk write made it;
// /modifytopicdetails then gives it its details, and the listing shows them.
TEST_F(BulkAcrossARestart, ARecordOfAFirstBulkWriteKeepsItsDetailsUntilEdited) {
  tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
  const auto at = tarvo.serving(60s);
  ASSERT_TRUE(at) << tarvo.out() << tarvo.err();
  const std::string topic = tarvo::test::unique_prefix("bulkfirst");
  struct Stats {
    long long active = -1;
    std::optional<nlohmann::json> listed;  // the topic's ProducerDetails entry
  };
  auto stats = [&] {
    const std::string body = post(*at, "/tarvostats", {{"tarvotoken", kAdminToken}});
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    Stats s;
    EXPECT_TRUE(doc.is_object()) << body;
    if (!doc.is_object()) return s;
    s.active = doc["ServerDetails"].value("NumberofActiveTopics", -1LL);
    for (const auto& entry : doc["ProducerDetails"])
      if (entry.value("AlgoTopic", "") == topic) s.listed = entry;
    return s;
  };

  const Stats before = stats();
  // The cluster has no such topic: the write fails there, and registers the name.
  EXPECT_NE(write(*at, topic, "ProducerId-PZ", "first"), "");
  Stats s = stats();
  EXPECT_EQ(s.active, before.active + 1);
  EXPECT_FALSE(s.listed) << *s.listed;

  const std::string body = post(*at, "/createtopics",
                                {{"topic", topic},
                                 {"location", "lab"},
                                 {"companyname", "acme"},
                                 {"contactname", "ann"},
                                 {"contactemail", "a@b.c"},
                                 {"description", "temps"},
                                 {"replicationfactor", "1"},
                                 {"numpartitions", "2"},
                                 {"tarvotoken", kAdminToken}});
  EXPECT_NE(body.find("\"ProducerId\":\"ProducerId-ZEK-"), std::string::npos) << body;
  EXPECT_EQ(tarvo::test::settled_partitions(topic, 2), 2);
  s = stats();
  EXPECT_EQ(s.active, before.active + 1);
  EXPECT_FALSE(s.listed) << "the creation rewrote the record: " << *s.listed;

  EXPECT_EQ(post(*at, "/modifytopicdetails",
                 {{"topic", topic},
                  {"companyname", "acme"},
                  {"contactname", "ann"},
                  {"contactemail", "a@b.c"},
                  {"description", "temps"},
                  {"location", "lab"},
                  {"partition", "3"},
                  {"enabletls", "0"},
                  {"tarvotoken", kAdminToken}}),
            "SUCCESS");
  s = stats();
  EXPECT_EQ(s.active, before.active + 1);
  ASSERT_TRUE(s.listed);
  EXPECT_EQ(s.listed->value("Companyname", ""), "acme");
  EXPECT_EQ(s.listed->value("Contactemail", ""), "a@b.c");
  EXPECT_EQ(s.listed->value("Partitions", -1), 3) << *s.listed;
  tarvo.send(SIGTERM);
  EXPECT_TRUE(tarvo.wait(60s)) << "the service did not stop";
}

}  // namespace
