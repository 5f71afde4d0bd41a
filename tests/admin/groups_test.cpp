// Consumer ids, consumer groups and group reads over real HTTP on loopback
// against cluster S, with the registry in the test's own folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "admin/endpoints.hpp"
#include "admin/groups.hpp"
#include "admin_http_fixture.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "persist/usage_records.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/local_kafka.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/registry_fixture.hpp"

using namespace tarvo;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

namespace {

// Tests send a tarvotoken field just where they want a refusal or a user's rights. Forms without
// the field are expected to pass the administrator checks, so the fixture's post has to supply
// such a token.
constexpr const char* kAdmin = test::kAdminToken;
constexpr const char* kUser = test::kUserToken;
constexpr const char* kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

// The action lands unchanged between "can " and the full stop, so callers pass the exact words of
// the endpoint, such as "create consumer groups". The two blanks after the full stop belong to the
// compared text.
std::string admin_only(const std::string& action) {
  return R"({"ERROR":"Only TARVO administrators can )" + action +
         R"(.  Contact your ZUNDA-TARVO administrator to get a valid token."})";
}

// The groups of cluster S with their states, from ListConsumerGroups.
std::map<std::string, std::string> groups_on_s() {
  rd_kafka_t* rk = test::client_on_s();
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_ListConsumerGroups(rk, nullptr, q);
  // A poll that gets nothing within 30 seconds returns null, and the function then gives an empty
  // map, the same result as for a cluster without groups.
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  std::map<std::string, std::string> out;
  if (ev != nullptr) {
    const rd_kafka_ListConsumerGroups_result_t* res = rd_kafka_event_ListConsumerGroups_result(ev);
    std::size_t n = 0;
    // The listing and the strings in it belong to the event. They are copied into the map before
    // the event is destroyed and must not be used after that.
    const rd_kafka_ConsumerGroupListing_t** list =
        res ? rd_kafka_ListConsumerGroups_result_valid(res, &n) : nullptr;
    for (std::size_t i = 0; i < n; i++)
      out[rd_kafka_ConsumerGroupListing_group_id(list[i])] =
          rd_kafka_consumer_group_state_name(rd_kafka_ConsumerGroupListing_state(list[i]));
    rd_kafka_event_destroy(ev);
  }
  // librdkafka wants the event and the queue released before the client handle they came from, so
  // the handle goes last.
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  return out;
}

// Members of a group on S, or on the given brokers (-1 when it cannot be described).
int members_on_s(const std::string& group, const std::string& bootstrap = "") {
  // Describes one group through a short-lived client of its own. The result separates a group with
  // no members (0) from a failed or timed-out request (-1), which lets a caller poll while a
  // reader is still joining.
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string brokers = bootstrap.empty() ? test::kafka_plain().bootstrap : bootstrap;
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  // Keeps librdkafka's own log lines low, because this client may be pointed at a broker that is
  // about to stop.
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  // A successful rd_kafka_new takes over conf, so conf is not destroyed here. A producer handle is
  // enough for admin requests and needs no group.id, so this client does not join the group it
  // counts.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  const char* ids[] = {group.c_str()};
  rd_kafka_AdminOptions_t* options =
      rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_DESCRIBECONSUMERGROUPS);
  // The request gives up after 5 seconds, well before the 30-second poll below. An unresponsive
  // broker therefore normally shows up as an error in the event instead of using up the whole
  // poll.
  rd_kafka_AdminOptions_set_request_timeout(options, 5000, err, sizeof err);
  rd_kafka_DescribeConsumerGroups(rk, ids, 1, options, q);
  rd_kafka_AdminOptions_destroy(options);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  int members = -1;
  if (ev != nullptr) {
    std::size_t n = 0;
    const rd_kafka_ConsumerGroupDescription_t** d = rd_kafka_DescribeConsumerGroups_result_groups(
        rd_kafka_event_DescribeConsumerGroups_result(ev), &n);
    // An event can arrive and still carry an error for the group itself. In that case members
    // keeps its starting value of -1.
    if (n == 1 && rd_kafka_ConsumerGroupDescription_error(d[0]) == nullptr)
      members = static_cast<int>(rd_kafka_ConsumerGroupDescription_member_count(d[0]));
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  return members;
}

// Threads of librdkafka handles in this process ("rdk:" names).
int kafka_threads() {
  // Reads the name of each thread of this process from /proc, so it works on Linux. The count
  // covers the librdkafka handles of the whole process, including those of the service under test,
  // so callers compare it with an earlier count and not with zero.
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    // A thread can end between the directory listing and this read. The file then fails to open,
    // name stays empty and the thread is not counted.
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (name.starts_with("rdk:")) n++;
  }
  return n;
}

using test::local_kafka;

// Fixture for group and consumer tests. It adds form builders and shortcuts on top of the HTTP
// fixture: a test registers a topic, creates a group on it and subscribes a consumer, in that
// order, because the later steps look up the records of the earlier ones.
class Groups : public test::AdminHttpTest {
 protected:
  // A topic registered (and, when asked, made on S); its producer id.
  std::string registered_topic(const std::string& topic, int partitions = 0) {
    // With the default of 0 partitions only the registry record is made and the cluster is left
    // alone. Tests that do not read from the topic on S use it that way.
    if (partitions > 0) test::create_topic(topic, partitions);
    const std::string id = "ProducerId-ZEK-" + topic;
    put_record("TopicId-" + topic, {{"Algotopic", topic}, {"Producerid", id}, {"Isactive", "1"}});
    return id;
  }
  // Fills in the fields of a valid request except broker, TLS and token, which a test adds itself.
  // The topics go in as one comma-separated string, for example "a,b".
  static httplib::Params group_form(const std::string& name, const std::string& topics) {
    return {{"groupname", name},     {"topic", topics},         {"companyname", "acme"},
            {"contactname", "ann"},  {"contactemail", "a@b.c"}, {"location", "lab"},
            {"description", "reads"}};
  }
  std::string create_group(const std::string& name, const std::string& topics) {
    return post("/createconsumergroup", group_form(name, topics));
  }
  static httplib::Params subscription(const std::string& topic, const std::string& email,
                                      const std::string& groupid = "") {
    httplib::Params p{{"companyname", "acme"}, {"contactname", "bob"}, {"contactemail", email},
                      {"location", "oslo"},    {"description", "d"},   {"topic", topic}};
    // An empty groupid is left out of the form altogether, so the service sees a subscription
    // without a group and not one with a blank group id.
    if (!groupid.empty()) p.emplace("groupid", groupid);
    return p;
  }
  // Subscribes and gives the consumer id ("" when the reply holds none).
  std::string subscribe(const std::string& topic, const std::string& email,
                        const std::string& groupid = "") {
    // Parsing runs with exceptions off because some refusals are plain text, such as "ERROR: Topic
    // does not exist". Those give a discarded value, which is no object, and the caller gets "".
    auto doc = Json::parse(post("/subscribeconsumer", subscription(topic, email, groupid)), nullptr,
                           false);
    return doc.is_object() && doc.contains("Consumerid") ? doc["Consumerid"].get<std::string>()
                                                         : "";
  }
  std::vector<std::string> consumer_buckets() {
    std::vector<std::string> out;
    for (const auto& b : buckets())
      if (b.starts_with("ConsumerId-")) out.push_back(b);
    return out;
  }
};

// ---- groups ------------------------------------------------------------------------

TEST_F(Groups, CreationRepliesStoresTheRecordAndLeavesAnEmptyGroupOnTheCluster) {
  const std::string p = test::unique_prefix("gc");
  const std::string a = p + "-a", b = p + "-b", g = p + "-g";
  registered_topic(a, 1);
  registered_topic(b, 1);
  const std::string reply = create_group(g, a + "," + b);
  namespace n = test::normalise;
  // The golden file masks just the run's unique prefix. The exact comparison that follows also
  // pins the real names, so a wrong name cannot hide behind the mask.
  EXPECT_TRUE(test::matches_golden("admin", "group_created.json", reply, {n::pattern(p, "<P>")}));
  EXPECT_EQ(reply, R"({"Status":"Group created","Groupid":"GroupId-)" + g + R"(","Groupname":")" +
                       g + R"(","Topic":")" + a + "," + b + R"("})");
  auto rec = record("GroupId-" + g);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Groupid"), "GroupId-" + g);
  EXPECT_EQ(rec->at("Groupname"), g);
  EXPECT_EQ(rec->at("Topic"), a + "," + b);
  EXPECT_EQ(rec->at("Isactive"), "1");
  EXPECT_EQ(rec->at("Companyname"), "acme");
  // No brokerhost: the first broker of the setting.
  const std::string bootstrap = test::kafka_plain().bootstrap;
  // Host and port are stored as two fields. Joined with a colon they must give back the setting,
  // which works here because the bootstrap of S is compared as a single host:port pair.
  EXPECT_EQ(rec->at("Brokerhost") + ":" + rec->at("Brokerport"), bootstrap);
  // The time must be local ISO style with three decimals and a numeric offset, such as
  // 2001-02-03T04:05:06.789+01:00. A trailing "Z" would not match.
  EXPECT_TRUE(std::regex_match(rec->at("Created"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << rec->at("Created");
  // The group must be known to the cluster under the registry key, prefix included. The state
  // "Empty" means that it exists and that no member was left behind by the creation.
  const auto listed = groups_on_s();
  ASSERT_TRUE(listed.count("GroupId-" + g)) << "not listed on S";
  EXPECT_EQ(listed.at("GroupId-" + g), "Empty");

  // The name stays taken, also while the group is inactive.
  EXPECT_EQ(post("/deactivategroup", {{"groupid", "GroupId-" + g}}),
            R"({"Status":"Group deactivated"})");
  EXPECT_EQ(create_group(g, a), R"({"Status":"Group name already exists","Groupid":"GroupId-)" + g +
                                    R"(","Groupname":")" + g + R"("})");
  // The refused second request named topic a alone. Finding "a,b" here shows that the existing
  // record was not overwritten.
  EXPECT_EQ(record("GroupId-" + g)->at("Topic"), a + "," + b);
}

// Creation must not depend on reaching the broker. The topic is registered but not made on S, and
// the form points at a closed loopback port. The reply still reports success and the record keeps
// the given address.
TEST_F(Groups, AnUnreachableClusterStillCreatesTheGroupWithTheGivenBroker) {
  const std::string p = test::unique_prefix("gu");
  registered_topic(p + "-a");
  const int port = test::closed_port();
  httplib::Params f = group_form(p + "-g", p + "-a");
  f.emplace("brokerhost", "127.0.0.1");
  f.emplace("brokerport", std::to_string(port));
  EXPECT_THAT(post("/createconsumergroup", f), HasSubstr("Group created"));
  auto rec = record("GroupId-" + p + "-g");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Brokerhost"), "127.0.0.1");
  EXPECT_EQ(rec->at("Brokerport"), std::to_string(port));
}

// Sends a series of invalid creations and compares the registry and the cluster afterwards, so a
// refusal that comes after a partial write would show up as an extra bucket or group.
TEST_F(Groups, RefusedCreationsAnswerAnErrorObjectAndLeaveRegistryAndClusterAlone) {
  const std::string p = test::unique_prefix("gr");
  const std::string a = p + "-a";
  registered_topic(a, 1);
  // Builds a list of 1,000 names: 999 registered ones, m0 to m998, and a last one without a
  // record. The expected reply names the last one, so the check has to walk the whole list before
  // it can refuse.
  std::string many;
  for (int i = 0; i < 999; i++) {
    registered_topic(p + "-m" + std::to_string(i));
    many += p + "-m" + std::to_string(i) + ",";
  }
  many += p + "-last";
  struct Case {
    std::string label;
    httplib::Params form;
    std::string reply;
  };
  auto form = [&](const std::string& name, const std::string& topics) {
    return group_form(name, topics);
  };
  // httplib::Params is a multimap, so a plain emplace would add a second value beside the old one.
  // Erasing first makes the request carry exactly one value for the key.
  auto with = [](httplib::Params f, const std::string& k, const std::string& v) {
    f.erase(k);
    f.emplace(k, v);
    return f;
  };
  // The reply quotes the topic that failed. With "a," the name after the comma is empty, so the
  // text ends right after the colon; with "a,zz", where zz has no record, it ends in zz. Quotes in
  // a name come back JSON-escaped.
  const std::vector<Case> cases = {
      {"trailing comma", form(p + "-g1", a + ","), R"({"ERROR":"Invalid topic:"})"},
      {"unregistered second topic", form(p + "-g2", a + "," + p + "-zz"),
       R"({"ERROR":"Invalid topic:)" + p + R"(-zz"})"},
      {"topic with a quote", form(p + "-g3", a + ",x\"y"), R"({"ERROR":"Invalid topic:x\"y"})"},
      {"topic with a slash", form(p + "-g4", "x/y"), R"({"ERROR":"Invalid topic:x/y"})"},
      {"1,000 topics, the last unregistered", form(p + "-g5", many),
       R"({"ERROR":"Invalid topic:)" + p + R"(-last"})"},
      {"group name with a quote", form(p + "a\"b", a),
       R"({"ERROR":"Invalid group name:)" + p +
           R"(a\"b. A group name cannot hold quotes, backslashes, \"/\" or control characters."})"},
      {"group name with a slash", form(p + "a/b", a),
       R"({"ERROR":"Invalid group name:)" + p +
           R"(a/b. A group name cannot hold quotes, backslashes, \"/\" or control characters."})"},
      {"no company", with(form(p + "-g6", a), "companyname", ""),
       R"({"ERROR":"Please enter topic, groupname, companyname"})"},
      {"TLS without certificates", with(form(p + "-g7", a), "enabletls", "1"),
       R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})"},
      {"wrong token", with(form(p + "-g8", a), "tarvotoken", "nope"), kWrongToken},
      {"user token", with(form(p + "-g9", a), "tarvotoken", kUser),
       admin_only("create consumer groups")},
  };
  // Taken after the thousand or so registrations above, so the later comparison covers the refused
  // requests alone.
  const auto before = buckets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post("/createconsumergroup", c.form), c.reply);
  }
  EXPECT_EQ(buckets(), before);
  for (const auto& [id, state] : groups_on_s()) EXPECT_FALSE(id.starts_with("GroupId-" + p)) << id;
  // A binding failure is a 400 with the parser's text.
  auto r = http_.client(10).Post("/createconsumergroup",
                                 httplib::Params{{"brokerport", "12ab"}, {"tarvotoken", kAdmin}});
  // The result is empty when no HTTP reply came at all, so it is checked before the status and the
  // body are read.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(r->body, HasSubstr("12ab"));
  // The service still serves.
  EXPECT_THAT(create_group(p + "-ok", a), HasSubstr("Group created"));
}

TEST_F(Groups, SwitchesAnswerEachCaseAndTouchOnlyGroupRecords) {
  const std::string p = test::unique_prefix("gs");
  const std::string a = p + "-a", g = p + "-g", gid = "GroupId-" + g;
  registered_topic(a, 1);
  ASSERT_THAT(create_group(g, a), HasSubstr("Group created"));
  struct Case {
    std::string label;
    std::string path;
    httplib::Params form;
    std::string reply;
  };
  // The two switches answer a missing group differently: activation gives an ERROR object,
  // deactivation a Status of "Group error". Both want the full "GroupId-" key, so the bare group
  // name counts as unknown. The key of an existing topic record is refused as well.
  const std::vector<Case> cases = {
      {"activate, wrong token",
       "/activategroup",
       {{"groupid", gid}, {"tarvotoken", "x"}},
       kWrongToken},
      {"activate, user token",
       "/activategroup",
       {{"groupid", gid}, {"tarvotoken", kUser}},
       admin_only("activate a Kafka group")},
      {"activate, unknown id",
       "/activategroup",
       {{"groupid", gid + "-none"}},
       R"({"ERROR":"Error: ERROR: Does not exist"})"},
      {"activate, bare name",
       "/activategroup",
       {{"groupid", g}},
       R"({"ERROR":"Error: ERROR: Does not exist"})"},
      {"deactivate, user token",
       "/deactivategroup",
       {{"groupid", gid}, {"tarvotoken", kUser}},
       admin_only("deactivate a Kafka group")},
      {"deactivate, bare name",
       "/deactivategroup",
       {{"groupid", g}},
       R"({"Status":"Group error"})"},
      {"deactivate, a topic's key",
       "/deactivategroup",
       {{"groupid", "TopicId-" + a}},
       R"({"Status":"Group error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post(c.path, c.form), c.reply);
  }
  // Both records must still be active after the refusals. The topic's record matters because its
  // key was passed to /deactivategroup, which has to check the kind of key and not just whether a
  // record exists.
  EXPECT_EQ(record("TopicId-" + a)->at("Isactive"), "1");
  EXPECT_EQ(record(gid)->at("Isactive"), "1");
  EXPECT_EQ(post("/deactivategroup", {{"groupid", gid}}), R"({"Status":"Group deactivated"})");
  EXPECT_EQ(record(gid)->at("Isactive"), "0");
  // A successful activation answers with an empty body, unlike deactivation, so the record is what
  // proves that the switch took place.
  EXPECT_EQ(post("/activategroup", {{"groupid", gid}}), "");
  EXPECT_EQ(record(gid)->at("Isactive"), "1");
}

// ---- consumers ------------------------------------------------------------------------

TEST_F(Groups, SubscriptionsGiveOneIdPerContactAndTopicAndFollowGroups) {
  const std::string p = test::unique_prefix("sub");
  const std::string a = p + "-a", g = p + "-g", gid = "GroupId-" + g;
  const std::string producer = registered_topic(a, 1);
  ASSERT_THAT(create_group(g, a), HasSubstr("Group created"));

  // The same contact twice, then twice at the same moment: one id, one record.
  const std::string first = subscribe(a, "x@p.q");
  EXPECT_THAT(first, StartsWith("ConsumerId-ZEK-"));
  // The part after the prefix is 30 characters long, which makes 45 in total with the 15
  // characters of "ConsumerId-ZEK-".
  EXPECT_EQ(first.size(), std::string("ConsumerId-ZEK-").size() + 30);
  EXPECT_EQ(subscribe(a, "x@p.q"), first);
  // std::launch::async puts each request on its own thread, so the two can overlap in the service.
  // Looking up the contact and storing a new record must act as one step, or the two calls could
  // end with different ids.
  auto one = std::async(std::launch::async, [&] { return subscribe(a, "y@p.q"); });
  auto two = std::async(std::launch::async, [&] { return subscribe(a, "y@p.q"); });
  const std::string y1 = one.get(), y2 = two.get();
  EXPECT_EQ(y1, y2);
  // Five subscriptions have been sent for two contacts, x and y, so exactly two consumer records
  // may exist.
  EXPECT_EQ(consumer_buckets().size(), 2u);
  auto rec = record(first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Producerid"), producer);
  // A subscription without a group stores the text "n/a" in Groupid, not an empty string.
  EXPECT_EQ(rec->at("Groupid"), "n/a");
  EXPECT_EQ(rec->at("Isactive"), "1");

  // Through the group's name: its id and the producer id of its topic.
  const std::string body = post("/subscribeconsumer", subscription(g, "z@p.q"));
  auto doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << body;
  EXPECT_EQ(doc["Topic"], g);
  rec = record(doc["Consumerid"].get<std::string>());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Groupid"), gid);
  EXPECT_EQ(rec->at("Producerid"), producer);
  EXPECT_EQ(rec->at("Algotopic"), g);

  // A group id and a topic that is no group's name: the id, no producer id.
  rec = record(subscribe(p + "-unregistered", "w@p.q", gid));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("Groupid"), gid);
  EXPECT_EQ(rec->at("Producerid"), "");

  // From here on the requests must all be refused, and the registry is compared with this state at
  // the end.
  const auto before = buckets();
  struct Case {
    std::string label;
    httplib::Params form;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"unknown group", subscription(a, "v@p.q", gid + "-none"),
       R"({"ERROR":"Group does not exist.  Create a group first."})"},
      {"a topic's key as group", subscription(a, "v@p.q", "TopicId-" + a),
       R"({"ERROR":"Group does not exist.  Create a group first."})"},
      {"topic without record", subscription(p + "-none", "v@p.q"), "ERROR: Topic does not exist"},
      {"a NUL in the topic", subscription(a + std::string("\0x", 2), "v@p.q"),
       R"({"ERROR":"Invalid topic name: )" + a + R"(\u0000x"})"},
      {"missing location",
       {{"companyname", "c"},
        {"contactname", "n"},
        {"contactemail", "e"},
        {"topic", a},
        {"description", "d"}},
       R"({"ERROR":"Incomplete information, enter companyname,contactname,contactemail,location,topic,description."})"},
      {"wrong token",
       [&] {
         auto f = subscription(a, "v@p.q");
         f.emplace("tarvotoken", "x");
         return f;
       }(),
       kWrongToken},
      {"user token",
       [&] {
         auto f = subscription(a, "v@p.q");
         f.emplace("tarvotoken", kUser);
         return f;
       }(),
       admin_only("subscribe users/companies")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post("/subscribeconsumer", c.form), c.reply);
  }
  EXPECT_EQ(buckets(), before);
}

TEST_F(Groups, DefaultBrokerGivesTheFirstHostAndItsPortOrZeroForTwoBrokers) {
  const std::string p = test::unique_prefix("db");
  registered_topic(p);
  struct Case {
    std::string setting, host, port;
  };
  // The port is taken from the setting when it names one broker with a colon. With
  // "h1:9092,h2:9093" the host is still the first one but the port becomes "0", as it does when
  // there is no colon.
  const Case cases[] = {
      {"hosta:9092", "hosta", "9092"}, {"h1:9092,h2:9093", "h1", "0"}, {"nocolon", "nocolon", "0"}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", c.setting);
    auto rec = record(subscribe(p, std::to_string(i++) + "@p.q"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->at("Brokerhost"), c.host);
    EXPECT_EQ(rec->at("Brokerport"), c.port);
  }
  // A given host keeps the given port.
  auto f = subscription(p, "given@p.q");
  f.emplace("brokerhost", "mine");
  f.emplace("brokerport", "77");
  auto doc = Json::parse(post("/subscribeconsumer", f));
  EXPECT_EQ(record(doc["Consumerid"].get<std::string>())->at("Brokerport"), "77");
}

TEST_F(Groups, UnsubscribeReinstateModifyAndBatchActivateTouchOnlyConsumers) {
  const std::string p = test::unique_prefix("um");
  const std::string a = p + "-a";
  registered_topic(a);
  // Two contacts on one topic: id1 goes through the switching and editing below, id2 is kept for
  // the batch request at the end.
  const std::string id1 = subscribe(a, "one@p.q"), id2 = subscribe(a, "two@p.q");
  ASSERT_FALSE(id1.empty());

  // Unsubscribing keeps the record and turns Isactive to "0", which is what makes reinstating the
  // same id possible.
  EXPECT_EQ(post("/unsubscribeconsumer", {{"consumerid", id1}}), "SUCCESS");
  EXPECT_EQ(record(id1)->at("Isactive"), "0");
  // Inactive: the next subscription of that contact gets a new id.
  EXPECT_NE(subscribe(a, "one@p.q"), id1);
  EXPECT_EQ(post("/unsubscribeconsumer", {{"consumerid", id1}, {"reinstate", "1"}}), "SUCCESS");
  EXPECT_EQ(record(id1)->at("Isactive"), "1");

  const auto before = buckets();
  struct Case {
    std::string label, path;
    httplib::Params form;
    std::string reply;
  };
  // Each endpoint must accept consumer keys alone. The modify case with a topic's key also sends a
  // groupid, so that a wrongly accepted request would leave a trace in the topic's record.
  const std::vector<Case> cases = {
      {"unknown id",
       "/unsubscribeconsumer",
       {{"consumerid", "ConsumerId-ZEK-none"}},
       "ERROR: Consumer id does not exist"},
      {"a topic's key",
       "/unsubscribeconsumer",
       {{"consumerid", "TopicId-" + a}},
       "ERROR: Consumer id does not exist"},
      {"no id", "/unsubscribeconsumer", {}, "ERROR: Missing consumerid"},
      {"unsubscribe, user token",
       "/unsubscribeconsumer",
       {{"consumerid", id1}, {"tarvotoken", kUser}},
       admin_only("unsubscribe users/companies")},
      {"modify, no id",
       "/modifyconsumerdetails",
       {{"location", "x"}},
       R"({"ERROR":"Invalid consumerid."})"},
      {"modify, a topic's key",
       "/modifyconsumerdetails",
       {{"consumerid", "TopicId-" + a}, {"groupid", "GroupId-x"}},
       "ERROR: Consumer does not exist"},
      {"modify, user token",
       "/modifyconsumerdetails",
       {{"consumerid", id1}, {"tarvotoken", kUser}},
       admin_only("modify topics")},
      {"batch, wrong token",
       "/batchconsumeractivate",
       {{"cids", id1}, {"tarvotoken", "x"}},
       kWrongToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post(c.path, c.form), c.reply);
  }
  EXPECT_EQ(buckets(), before);
  // Topic records have no Groupid of their own, so finding one would mean that the modify request
  // above had written to the wrong kind of record.
  EXPECT_FALSE(record("TopicId-" + a)->count("Groupid"));
  EXPECT_EQ(record("TopicId-" + a)->at("Isactive"), "1");

  // Only consumerid: broker fields from the setting and Updated rewritten, the rest kept.
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "edithost:1234");
  // Copies the record before the edit, because the comparison below needs the earlier values after
  // the stored ones have been rewritten.
  const auto old = *record(id1);
  EXPECT_EQ(post("/modifyconsumerdetails", {{"consumerid", id1}}), "SUCCESS");
  auto now = *record(id1);
  EXPECT_EQ(now.at("Brokerhost"), "edithost");
  EXPECT_EQ(now.at("Brokerport"), "1234");
  EXPECT_TRUE(now.count("Updated") && !now.at("Updated").empty());
  for (const char* k : {"Companyname", "Contactname", "Contactemail", "Location", "Description",
                        "Groupid", "Algotopic", "Isactive", "Producerid"})
    EXPECT_EQ(now.at(k), old.at(k)) << k;

  // "id1, id2": the first is activated, the second keeps its blank and names no record.
  post("/unsubscribeconsumer", {{"consumerid", id1}});
  post("/unsubscribeconsumer", {{"consumerid", id2}});
  // Turns the topic's record off first. It was active until now, so a batch call that wrongly
  // activated it could not otherwise be noticed.
  put_record("TopicId-" + a, {{"Isactive", "0"}});
  // The list splits at commas without trimming: the parts are id1, " id2" with a leading blank,
  // and the topic's key. The reply reports success for the batch as a whole even though just the
  // first part switches a record.
  EXPECT_EQ(post("/batchconsumeractivate", {{"cids", id1 + ", " + id2 + ",TopicId-" + a}}),
            R"({"BATCH ACTIVATE":"Completed successfully"})");
  EXPECT_EQ(record(id1)->at("Isactive"), "1");
  EXPECT_EQ(record(id2)->at("Isactive"), "0");
  EXPECT_EQ(record("TopicId-" + a)->at("Isactive"), "0");
}

// ---- reads ------------------------------------------------------------------------------

TEST(GroupReadReply, BytesReadIsTheLengthWithoutItsOwnDigits) {
  // Collected entries arrive with a comma after each one. The reply has to lose the last comma, or
  // the strict parse below would reject the array.
  const std::string entry = R"({"a":1,"Offset":4},)";
  struct Case {
    std::string label, collected, groupid;
  };
  // The fixed text around an empty list takes 67 bytes with the id GroupId-g. Adding 9,940 blanks
  // brings the count above 9,999, where it gains a fifth digit. The quoted id checks that escaping
  // is applied and that the added backslashes are counted.
  const Case cases[] = {
      {"empty", "", "GroupId-g"},
      {"one entry", entry, "GroupId-g"},
      {"escaped id", entry + entry, "GroupId-\"q\\"},
      {"crosses a digit boundary", std::string(9940, ' ') + ",", "GroupId-g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = admin::group_read_reply(c.collected, c.groupid);
    const std::string digits = std::to_string(r.bytes_read);
    // BytesRead cannot include its own digits without depending on itself, so they are left out.
    // For the empty reply the body is 69 bytes long, its two digits are taken off, and the number
    // is 67.
    EXPECT_EQ(static_cast<std::int64_t>(r.reply.size() - digits.size()), r.bytes_read);
    // The text before the number is 28 characters long. The 29 covers it and the comma that
    // follows the digits.
    EXPECT_EQ(r.reply.substr(0, 29 + digits.size()),
              R"({"LastOffset":0,"BytesRead":)" + digits + ",");
    auto doc = Json::parse(r.reply, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.reply.substr(0, 200);
    EXPECT_EQ(doc["Groupid"], c.groupid);
  }
  EXPECT_EQ(admin::group_read_reply("", "GroupId-g").reply,
            R"({"LastOffset":0,"BytesRead":67,"Groupid":"GroupId-g","TopicReads":[]})");
}

// Fixture with a known set of 100 messages on three partitions, a group on that topic and one
// active member. The helpers send a read and turn its reply into (partition, offset) pairs, which
// tests compare with the sets that expected and newest calculate.
class GroupReads : public Groups {
 protected:
  // The order matters: creating the group needs the registered topic, and the subscription needs
  // the group. A failed ASSERT here keeps the test body from running on half a setup.
  void SetUp() override {
    Groups::SetUp();
    p_ = test::unique_prefix("rd");
    topic_ = p_ + "-t";
    registered_topic(topic_, 3);
    for (int part = 0; part < 3; part++) {
      std::vector<std::string> values;
      // Partition 0 gets 34 messages and the other two get 33 each. In a fresh topic the offsets
      // equal i, so they run from 0 to 33 and from 0 to 32.
      for (int i = 0; i < (part == 0 ? 34 : 33); i++) {
        // Even offsets carry the AVG type and odd ones the max type, in different letter case.
        // This lets the filter test work out its expected set from the offset alone.
        const std::string type = i % 2 == 0 ? "t1_Preprocessed_AVG" : "t1_preprocessed_max";
        values.push_back(R"({"n":)" + std::to_string(i) + R"(,"Topic":")" + type + R"("})");
      }
      streams::testutil::produce(topic_, part, values);
    }
    gid_ = "GroupId-" + p_ + "-g";
    ASSERT_THAT(create_group(p_ + "-g", topic_), HasSubstr("Group created"));
    consumer_ = subscribe(topic_, "reader@p.q", gid_);
    ASSERT_FALSE(consumer_.empty());
  }
  httplib::Params read_form(const std::map<std::string, std::string>& extra = {}) {
    httplib::Params f{{"groupid", gid_},
                      {"topic", topic_},
                      {"companyname", "acme"},
                      {"consumerid", consumer_},
                      {"delay", kDelay}};
    // Replaces a default field with the given value, or removes the field when the value is empty.
    // So {"consumerid", ""} sends a request with no consumer id at all.
    for (const auto& [k, v] : extra) {
      f.erase(k);
      if (!v.empty()) f.emplace(k, v);
    }
    return f;
  }
  // The reply's entries as (partition, offset), checking BytesRead on the way.
  std::set<std::pair<int, std::int64_t>> read(const std::map<std::string, std::string>& extra,
                                              std::size_t* count = nullptr,
                                              std::string* body_out = nullptr) {
    const std::string body = post("/consumergroupconsumefromtopic", read_form(extra));
    if (body_out) *body_out = body;
    auto doc = Json::parse(body, nullptr, false);
    std::set<std::pair<int, std::int64_t>> out;
    EXPECT_TRUE(doc.is_object() && doc.contains("TopicReads")) << body.substr(0, 300);
    // EXPECT_TRUE does not leave the function, so this return is what keeps the lines below from
    // reading members that are not there.
    if (!doc.is_object() || !doc.contains("TopicReads")) return out;
    const std::int64_t b = doc["BytesRead"];
    EXPECT_EQ(static_cast<std::int64_t>(body.size() - std::to_string(b).size()), b);
    for (const auto& e : doc["TopicReads"]) {
      // The set swallows duplicates, so a message delivered twice would not show in the pairs. A
      // test that cares also asks for count, which is the length of the reply's list.
      out.insert({e["Partition"].get<int>(), e["Offset"].get<std::int64_t>()});
      EXPECT_EQ(e["Consumerid"], consumer_);
      EXPECT_EQ(e["GroupId"], gid_);
    }
    if (count) *count = doc["TopicReads"].size();
    return out;
  }
  // The pairs of the fixture's messages from the given offset upwards in each partition.
  // expected(0) holds all 100, expected(10) holds 24 + 23 + 23 = 70.
  static std::set<std::pair<int, std::int64_t>> expected(std::int64_t from_each) {
    std::set<std::pair<int, std::int64_t>> out;
    for (int part = 0; part < 3; part++)
      for (std::int64_t o = 0; o < (part == 0 ? 34 : 33); o++)
        if (o >= from_each) out.insert({part, o});
    return out;
  }
  // The last n offsets of each partition. For n = 6 these are 28 to 33 in partition 0 and 27 to 32
  // in the other two, 18 pairs in total. n must not be above 33, or the smaller partitions would
  // give negative offsets.
  static std::set<std::pair<int, std::int64_t>> newest(int n) {
    std::set<std::pair<int, std::int64_t>> out;
    for (int part = 0; part < 3; part++) {
      const int last = part == 0 ? 33 : 32;
      for (int o = last - n + 1; o <= last; o++) out.insert({part, o});
    }
    return out;
  }

  // Milliseconds a read may take, sent as text because it goes straight into the form.
  static constexpr const char* kDelay = "3000";
  std::string p_, topic_, gid_, consumer_;
};

TEST_F(GroupReads, RollbackOffsetAndDefaultsSelectTheirMessages) {
  std::size_t count = 0;
  std::string body;
  // A roll-back of 5 gives the newest message and the five before it in each partition, so six and
  // not five.
  EXPECT_EQ(read({{"rollbackoffset", "5"}}, &count, &body), newest(6));
  EXPECT_EQ(count, 18u);
  // Each entry: the message's members, then the reader's in their order.
  auto doc = Json::parse(body);
  const std::string first = doc["TopicReads"][0].dump();
  EXPECT_TRUE(std::regex_search(
      body,
      std::regex(R"re(\{"n":\d+,"Topic":"t1_(Preprocessed_AVG|preprocessed_max)","Offset":\d+,)re"
                 R"re("Partition":\d,"Consumerid":"ConsumerId-ZEK-[^"]{30}","GroupId":"[^"]+",)re"
                 R"re("CreateTimeStamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d",)re"
                 R"re("Createunixtime":\d{19}\})re")))
      << body.substr(0, 400);
  // Only the read member is left: none, the group stays on the cluster.
  EXPECT_EQ(members_on_s(gid_), 0);

  // The two fields work together and the later start wins. In partition 0 a roll-back of 100 from
  // offset 33 falls below zero, so offset 10 decides; a roll-back of 0 starts at 33, which is past
  // offset 10.
  EXPECT_EQ(read({{"offset", "10"}, {"rollbackoffset", "100"}}), expected(10));
  EXPECT_EQ(read({{"offset", "10"}, {"rollbackoffset", "0"}}), newest(1));
  // With neither field sent, the read may give nothing or a single message. If there is one, it
  // has to be the newest of its partition.
  const auto last = read({}, &count);
  EXPECT_LE(count, 1u);
  EXPECT_TRUE(last.empty() || newest(1).count(*last.begin()));
  // The largest roll-back reads from the oldest offsets.
  EXPECT_EQ(read({{"rollbackoffset", "2147483647"}}), expected(0));
}

TEST_F(GroupReads, PreprocessTypeFiltersInAnyCaseAndUsageCountsTheReply) {
  std::string body;
  const auto got = read({{"rollbackoffset", "100"}, {"preprocesstype", "aVg"}}, nullptr, &body);
  // The AVG messages sit on the even offsets, 17 in each partition, so the filter should leave 51.
  // The request spells the type "aVg", and matching must ignore case on both sides.
  std::set<std::pair<int, std::int64_t>> even;
  for (const auto& e : expected(0))
    if (e.second % 2 == 0) even.insert(e);
  EXPECT_EQ(got, even);
  // The usage file is looked for only after this wait, since the HTTP reply alone does not show
  // that the record has been written.
  persist::wait_usage_records_for_testing();
  const std::int64_t b = Json::parse(body)["BytesRead"];
  bool found = false;
  for (const auto& f : std::filesystem::directory_iterator("tarvologs")) {
    const std::string name = f.path().filename().string();
    // Picks the file of this topic's reads by the start and end of its name. The topic carries the
    // run's unique prefix, so files of other topics are passed over.
    if (!name.starts_with(topic_) || !name.ends_with("-read.txt")) continue;
    std::string line;
    // std::ws skips blank lines and spaces at the start, so line holds the first line with
    // content.
    std::getline(std::ifstream(f.path()) >> std::ws, line);
    // The byte count in the usage record must equal the BytesRead the client was given, which ties
    // the two together.
    EXPECT_THAT(line, StartsWith(consumer_ + ",0," + topic_ + "," + std::to_string(b) + ","));
    found = true;
  }
  EXPECT_TRUE(found);
  // A user token reads too.
  std::size_t count = 0;
  read({{"tarvotoken", kUser}, {"rollbackoffset", "1"}}, &count);
  EXPECT_EQ(count, 6u);
}

// Group clients get none of the producer values that the shared
// configuration carries for the start-up producers: librdkafka wrote a
// warning per value to standard error for every group read and creation.
TEST_F(GroupReads, GroupClientsAreGivenNoProducerValues) {
  // A precondition of the check: the shared configuration must really hold a producer value.
  // Without one, the silence on standard error below would prove nothing.
  auto config = kafka::kafkaconfig(0);
  ASSERT_TRUE(config && config->get("compression.codec")) << "no producer value to leave out";
  std::size_t count = 0;
  // Both a read and a group creation run inside the capture, because each of them opens a Kafka
  // client in the service.
  const std::string err = test::standard_error_of([&] {
    read({{"rollbackoffset", "1"}}, &count);
    EXPECT_THAT(create_group(p_ + "-g3", topic_), HasSubstr("Group created"));
  });
  // Six messages, two from each of three partitions, show that the read really ran. A client that
  // failed to open might also have left no warning.
  EXPECT_EQ(count, 6u);
  EXPECT_THAT(err, Not(HasSubstr("producer property"))) << err;
}

TEST_F(GroupReads, RefusedReadsAnswerTheirObjectAndReadNothing) {
  // Prepares two consumers that each miss one condition: outsider is active but belongs to another
  // group, and inactive belongs to this group but has been switched off.
  const std::string other = p_ + "-o";
  registered_topic(other, 1);
  ASSERT_THAT(create_group(p_ + "-g2", other), HasSubstr("Group created"));
  const std::string outsider = subscribe(other, "out@p.q", "GroupId-" + p_ + "-g2");
  const std::string inactive = subscribe(topic_, "idle@p.q", gid_);
  post("/unsubscribeconsumer", {{"consumerid", inactive}});
  struct Case {
    std::string label;
    std::map<std::string, std::string> form;
    std::string reply;
  };
  const std::string not_member =
      R"({"ERROR":"Consumer id is not an active member of this group."})";
  // Each case starts from the valid form and changes it in one respect, so the reply can be traced
  // to that change. The limit of 2147483647 in two of the texts is the largest signed 32-bit
  // number, the roll-back that the fixture's other test expects to work.
  const std::vector<Case> cases = {
      {"negative roll-back",
       {{"rollbackoffset", "-1"}},
       R"({"Error":"consumergroupconsumefromtopic Cannot open client"})"},
      {"unknown group",
       {{"groupid", gid_ + "-none"}},
       R"({"ERROR":"Group does not exist.  Create a group first."})"},
      {"a topic's key as group",
       {{"groupid", "TopicId-" + topic_}},
       R"({"ERROR":"Group does not exist.  Create a group first."})"},
      {"unknown consumer", {{"consumerid", "ConsumerId-ZEK-none"}}, not_member},
      {"no consumer", {{"consumerid", ""}}, not_member},
      {"inactive consumer", {{"consumerid", inactive}}, not_member},
      {"consumer of another group", {{"consumerid", outsider}}, not_member},
      {"topic the group does not read",
       {{"topic", other}},
       R"({"ERROR":"Topic is not read by this consumer group."})"},
      {"missing company",
       {{"companyname", ""}},
       R"({"ERROR":"groupid, topic, company name must be specified."})"},
      {"delay 0",
       {{"delay", "0"}},
       R"({"ERROR":"delay must be between 1 and 2147483647 milliseconds."})"},
      {"huge roll-back",
       {{"rollbackoffset", "99999999999999"}},
       R"({"ERROR":"rollbackoffset must be at most 2147483647."})"},
      {"wrong token", {{"tarvotoken", "x"}}, kWrongToken},
      {"broker down",
       {{"brokerhost", "127.0.0.1"}, {"brokerport", std::to_string(test::closed_port())}},
       R"({"Error":"consumergroupconsumefromtopic Cannot open client"})"},
  };
  const auto before = buckets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(post("/consumergroupconsumefromtopic", read_form(c.form)), c.reply);
  }
  // An inactive group gives a different text from an unknown one. The group is switched on again
  // afterwards because the final read needs it.
  EXPECT_EQ(post("/deactivategroup", {{"groupid", gid_}}), R"({"Status":"Group deactivated"})");
  EXPECT_EQ(post("/consumergroupconsumefromtopic", read_form()),
            R"({"ERROR":"Consumer group not active or does not exist."})");
  EXPECT_EQ(post("/activategroup", {{"groupid", gid_}}), "");
  EXPECT_EQ(buckets(), before);
  persist::wait_usage_records_for_testing();
  // Refused reads must leave no usage record. The check comes before the successful read below,
  // which would add one.
  EXPECT_TRUE(std::filesystem::is_empty("tarvologs"));
  // The service keeps serving.
  std::size_t count = 0;
  // A roll-back of 0 gives the newest message of each partition, hence three.
  read({{"rollbackoffset", "0"}, {"offset", "0"}}, &count);
  EXPECT_EQ(count, 3u);
}

// The broker goes away while a member reads: the read still ends at its
// deadline with what it collected, leaves no thread behind, and the service
// answers the next read (the cluster now unreachable) at once.
TEST_F(Groups, AReadWhoseBrokerGoesAwayEndsAtItsDeadline) {
  // This test stops its broker, so it starts one of its own in a temporary folder and leaves
  // cluster S running for the other tests.
  test::TempDir broker;
  const std::string bootstrap = local_kafka("up", broker.path() / "kafka");
  const std::string host = bootstrap.substr(0, bootstrap.find(':'));
  const std::string port = bootstrap.substr(bootstrap.find(':') + 1);
  const std::string p = test::unique_prefix("gd");
  const std::string t = p + "-t", gid = "GroupId-" + p + "-g";
  // The topic and its three messages live on the private broker. registered_topic is called
  // without partitions, so S gets no topic of that name.
  test::create_topic(t, 1, {}, bootstrap);
  streams::testutil::produce(t, 0, {R"({"v":1})", R"({"v":2})", R"({"v":3})"}, bootstrap);
  registered_topic(t);
  httplib::Params f = group_form(p + "-g", t);
  f.emplace("brokerhost", host);
  f.emplace("brokerport", port);
  ASSERT_THAT(post("/createconsumergroup", f), HasSubstr("Group created"));
  const std::string cid = subscribe(t, "away@p.q", gid);
  // Names the private broker in the read itself. The roll-back of 10 reaches past the three
  // messages, so the read may collect all of them, and the delay of 10,000 ms leaves time to stop
  // the broker meanwhile.
  const httplib::Params read{
      {"groupid", gid},         {"topic", t},       {"companyname", "acme"}, {"consumerid", cid},
      {"rollbackoffset", "10"}, {"delay", "10000"}, {"brokerhost", host},    {"brokerport", port}};
  // Counted before the read starts, so librdkafka threads that are already running are not blamed
  // on it.
  const int before = kafka_threads();

  const auto started = std::chrono::steady_clock::now();
  auto reading =
      std::async(std::launch::async, [&] { return post("/consumergroupconsumefromtopic", read); });
  // The broker goes once the reader is a member of the group.
  bool joined = false;
  // Asks for the member count up to 200 times with 50 ms between tries. The count can be -1 or 0
  // until the reader has joined, so the loop waits for exactly 1 before the broker is taken down.
  for (int i = 0; i < 200 && !joined; i++) {
    joined = members_on_s(gid, bootstrap) == 1;
    if (!joined) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(joined) << "the reader never joined";
  local_kafka("down", broker.path() / "kafka");
  // Blocks until the service has answered, so the time measured next includes the shutdown of the
  // read's client.
  const std::string body = reading.get();
  const auto took = std::chrono::steady_clock::now() - started;
  // The read's deadline plus the client's close, generously: it never waits for the broker.
  EXPECT_LT(took, std::chrono::seconds(10 + 60));
  auto doc = Json::parse(body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("TopicReads")) << body;
  const std::int64_t b = doc["BytesRead"];
  EXPECT_EQ(static_cast<std::int64_t>(body.size() - std::to_string(b).size()), b);
  // How much was collected before the broker stopped is left open. An empty list passes, and
  // entries that did arrive must be from partition 0 with offsets 0 to 2.
  for (const auto& e : doc["TopicReads"]) {
    EXPECT_EQ(e["Partition"], 0);
    EXPECT_LE(e["Offset"].get<std::int64_t>(), 2);
  }
  // No Kafka client of the read is left (an idle HTTP worker may linger).
  for (int i = 0; i < 100 && kafka_threads() > before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Checked after up to 100 waits of 50 ms, about five seconds, because client threads may need a
  // moment to end after the reply.
  EXPECT_LE(kafka_threads(), before);
  // Still serving: the next read finds the cluster gone and says so.
  EXPECT_EQ(post("/consumergroupconsumefromtopic", read),
            R"({"Error":"consumergroupconsumefromtopic Cannot open client"})");
}

// One partition gives the entries a fixed order, which a comparison of the whole body with a
// golden file needs.
TEST_F(Groups, OnePartitionReadReplyIsByteExact) {
  const std::string p = test::unique_prefix("gx");
  const std::string t = p + "-t";
  registered_topic(t, 1);
  // The values cover characters that an escaping step might alter (&, <, >) and an empty object,
  // where the reader's added members must follow without a leading comma. A roll-back of 3 from
  // offset 3 reaches offset 0, so all four are read.
  streams::testutil::produce(t, 0, {R"({"v":"r&d <x>"})", R"({"v":2})", R"({})", R"({"v":3})"});
  ASSERT_THAT(create_group(p + "-g", t), HasSubstr("Group created"));
  const std::string cid = subscribe(t, "gold@p.q", "GroupId-" + p + "-g");
  const std::string body =
      post("/consumergroupconsumefromtopic", {{"groupid", "GroupId-" + p + "-g"},
                                              {"topic", t},
                                              {"companyname", "acme"},
                                              {"consumerid", cid},
                                              {"rollbackoffset", "3"},
                                              {"delay", "3000"}});
  namespace n = test::normalise;
  // Times, generated keys and the run's prefix change from run to run and are masked. BytesRead is
  // masked too, because it follows the length of the unmasked body; the other read tests check
  // that number.
  EXPECT_TRUE(test::matches_golden("admin", "group_read.json", body,
                                   {n::times(), n::unix_ns(), n::zek_keys(), n::pattern(p, "<P>"),
                                    n::pattern(R"("BytesRead":\d+)", R"("BytesRead":<B>)")}));
}

}  // namespace
