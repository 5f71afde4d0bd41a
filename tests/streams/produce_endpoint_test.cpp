// /producetotopic over real HTTP on loopback, writing to cluster S, records
// read back with a plain consumer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/reply.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "kafka/topic_name.hpp"
#include "streams/endpoints.hpp"
#include "streams/producetotopic.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace {

using Ordered = nlohmann::ordered_json;

constexpr const char* kToken = "user-token-for-produce-tests";

// Each test gets its own directory, plain producers, routes and server. Requests go through the
// real HTTP binding, and results are checked on the topic itself, so a reply that claims success
// without a write is caught.
class ProduceEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    // The service compares tarvotoken with user.tok in the working directory, which cwd_ has
    // already moved to dir_; the file must exist before the first request.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    // Both settings turn up as members of the records, so expected texts below can name NONE and
    // PLAIN. The macro ends SetUp if the helper fails, as no test could write without producers.
    ASSERT_NO_FATAL_FAILURE(tarvo::test::open_plain_startup_producers(
        {{"COMPRESSIONTYPE", "NONE"}, {"SASLMECHANISM", "PLAIN"}}));
    tarvo::streams::register_streams_routes();
    http_.start();
  }
  // The server stops first, so no request is still running when its routes and producers are taken
  // away.
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::test::close_startup_producers();
    tarvo::core::reset_settings_for_testing();
  }

  // POSTs the parameters (the token added unless given) and returns the reply.
  httplib::Result post(httplib::Params params) {
    // A token given by the test is kept even when it is empty, which lets the refusal cases send a
    // wrong one or none.
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(40).Post("/producetotopic", params);
  }
  std::string post_body(const httplib::Params& params) {
    auto r = post(params);
    EXPECT_TRUE(r);
    // ASSERT cannot be used in a function that returns a value, so a lost reply is recorded and
    // answered with a text that no expected reply matches.
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  // Topics are made beforehand, because a send to an unknown topic fails instead of creating it.
  std::string topic(const std::string& hint, int partitions = 1) {
    std::string t = tarvo::test::unique_prefix(hint);
    tarvo::test::create_topic(t, partitions);
    return t;
  }

  tarvo::test::TempDir dir_;
  // cwd_ is built from the path of dir_, so dir_ has to be declared before it and is destroyed
  // after it.
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

// The exact text a value record must have, rebuilt from its parsed members.
std::string expected_subtopic_record(const Ordered& j) {
  // Comparing the whole text catches what parsing hides: blanks, the order of members, and whether
  // Unixtime is a bare number. The members are put back unescaped, so this holds only for values
  // without quotes or backslashes.
  return "{\"hyperprediction\":\"" + j["hyperprediction"].get<std::string>() +
         "\",\"Maintopic\":\"" + j["Maintopic"].get<std::string>() + "\",\"Topic\":\"" +
         j["Topic"].get<std::string>() + "\",\"Type\":\"External\",\"ProducerId\":\"" +
         j["ProducerId"].get<std::string>() + "\",\"TimeStamp\":\"" +
         j["TimeStamp"].get<std::string>() +
         "\",\"Unixtime\":" + std::to_string(j["Unixtime"].get<long long>()) + ",\"kafkakey\":\"" +
         j["kafkakey"].get<std::string>() + "\",\"Identifier\":\"" +
         j["Identifier"].get<std::string>() +
         "\",\"COMPRESSIONTYPE\":\"NONE\",\"SASLMECHANISM\":\"PLAIN\"}";
}

TEST_F(ProduceEndpoint, SubTopicRecordsWithExactMemberOrder) {
  std::string main = topic("sub");
  std::string reply = post_body({{"topic", main},
                                 {"producerid", "ProducerId-abc"},
                                 {"topicid", "5"},
                                 {"subtopics", "x,y"},
                                 {"externalprediction", "1,2"},
                                 {"identifier", "id-7"}});
  EXPECT_EQ(reply, "");
  auto read = tarvo::test::read_topic(main, 2);
  ASSERT_EQ(read.size(), 2u);
  std::set<std::string> tags;
  std::set<std::string> stamps;
  std::set<long long> unixtimes;
  for (const auto& m : read) {
    Ordered j = Ordered::parse(m.value);
    std::vector<std::string> keys;
    // ordered_json keeps members as they stood in the text; the plain json type would sort them
    // and hide a changed order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"hyperprediction", "Maintopic", "Topic", "Type",
                                              "ProducerId", "TimeStamp", "Unixtime", "kafkakey",
                                              "Identifier", "COMPRESSIONTYPE", "SASLMECHANISM"}));
    EXPECT_EQ(m.value, expected_subtopic_record(j));
    EXPECT_EQ(j["Maintopic"], main);
    EXPECT_EQ(j["ProducerId"], "ProducerId-abc");
    EXPECT_EQ(j["Identifier"], "id-7");
    EXPECT_EQ(j["kafkakey"], m.key);
    // The key is "ZEK-" and 30 further characters, 34 in all, and the record repeats it as
    // kafkakey.
    EXPECT_TRUE(m.key.starts_with("ZEK-") && m.key.size() == 34) << m.key;
    // The tag is "topicid", the topic id, "_" and the sub-topic, so 5 and x give topicid5_x.
    // Values pair with sub-topics by position: 1 with x, 2 with y. The records may arrive in
    // either order, hence the choice by tag.
    EXPECT_EQ(j["hyperprediction"], j["Topic"] == "topicid5_x" ? "1" : "2");
    tags.insert(j["Topic"].get<std::string>());
    stamps.insert(j["TimeStamp"].get<std::string>());
    unixtimes.insert(j["Unixtime"].get<long long>());
  }
  EXPECT_EQ(tags, (std::set<std::string>{"topicid5_x", "topicid5_y"}));
  EXPECT_EQ(stamps.size(), 1u) << "one TimeStamp per request";
  // Two different values are required for two records of one request, so a time taken once per
  // request or in a unit too coarse to tell them apart would fail.
  EXPECT_EQ(unixtimes.size(), 2u) << "Unixtime taken per record";
}

TEST_F(ProduceEndpoint, CoreRecordsOnePerTopic) {
  std::string a = topic("a"), b = topic("b");
  EXPECT_EQ(post_body({{"topic", a + "," + b},
                       {"producerid", "p,q"},
                       {"topicid", "5"},
                       {"externalprediction", "1.5,2"}}),
            "");
  // Topic, value and producer id are matched by position, so the first topic gets 1.5 from p and
  // the second 2 from q. Swapped positions would fail in at least one of the two.
  for (auto [t, value, pid] : {std::tuple{a, "1.5", "p"}, std::tuple{b, "2", "q"}}) {
    auto read = tarvo::test::read_topic(t, 1);
    ASSERT_EQ(read.size(), 1u);
    Ordered j = Ordered::parse(read[0].value);
    EXPECT_EQ(j.begin().key(), "hyperprediction");
    EXPECT_EQ(j["hyperprediction"], value);
    EXPECT_EQ(j["Topic"], t);
    EXPECT_EQ(j["ProducerId"], pid);
    // Maintopic belongs to the sub-topic form; without sub-topics the Topic member is the real
    // topic name.
    EXPECT_FALSE(j.contains("Maintopic"));
    EXPECT_EQ(j["Type"], "External");
    EXPECT_EQ(j["SASLMECHANISM"], "PLAIN");
  }
}

// Without a topic id the text is written as received; a JSON object passes
// through unchanged whatever topicid and array say.
TEST_F(ProduceEndpoint, TextAsReceivedAndJsonPassThrough) {
  std::string a = topic("raw-a"), b = topic("raw-b"), j = topic("json");
  EXPECT_EQ(post_body({{"topic", a}, {"producerid", "p"}, {"externalprediction", "1.5"}}), "");
  EXPECT_EQ(post_body({{"topic", b}, {"producerid", "p,q"}, {"externalprediction", "1,2"}}), "");
  // The uneven blanks and the escaped quote are there on purpose: parsing the object and writing
  // it out again would change the blanks, so an equal text shows that it was passed on untouched.
  const std::string object = "{\"k\": [1, {\"n\":\"a\\\"b\"}]}";
  EXPECT_EQ(post_body({{"topic", j},
                       {"producerid", "p"},
                       {"topicid", "5"},
                       {"array", "1"},
                       {"externalprediction", object}}),
            "");
  auto ra = tarvo::test::read_topic(a, 1);
  ASSERT_EQ(ra.size(), 1u);
  EXPECT_EQ(ra[0].value, "1.5");
  // topic b is the second position: its value "2" starts a worker, which writes the whole text.
  auto rb = tarvo::test::read_topic(b, 1);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].value, "1,2");
  auto rj = tarvo::test::read_topic(j, 1);
  ASSERT_EQ(rj.size(), 1u);
  EXPECT_EQ(rj[0].value, object);
  // A passed-through object has no kafkakey member, but its message still carries a generated key.
  EXPECT_TRUE(rj[0].key.starts_with("ZEK-"));
}

TEST_F(ProduceEndpoint, ArrayForm) {
  std::string main = topic("array");
  EXPECT_EQ(post_body({{"topic", main},
                       {"producerid", "p"},
                       {"topicid", "5"},
                       {"array", "1"},
                       {"subtopics", "x,y"},
                       {"externalprediction", "1,2"},
                       {"identifier", "i"}}),
            "");
  // Two messages are asked for although one is expected, so a record per sub-topic would be seen;
  // the five seconds bound the wait for the second.
  auto read = tarvo::test::read_topic(main, 2, std::chrono::seconds(5));
  ASSERT_EQ(read.size(), 1u) << "exactly one message for the request";
  const std::string& v = read[0].value;
  // The end is compared as text, because the blanks in " ] }" are part of the format and parsing
  // would not show them.
  EXPECT_TRUE(
      v.ends_with("\"Row\":[{\"hyperprediction\":\"1\",\"Topic\":\"topicid5_x\"},"
                  "{\"hyperprediction\":\"2\",\"Topic\":\"topicid5_y\"} ] }"))
      << v;
  Ordered j = Ordered::parse(v);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The rows carry the values and tags, so hyperprediction is not at the top level, and Type,
  // ProducerId and SASLMECHANISM are absent in this form.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Maintopic", "Topic", "Topicid", "TimeStamp", "Unixtime",
                                      "kafkakey", "Identifier", "COMPRESSIONTYPE", "Row"}));
  EXPECT_EQ(j["Topic"], "_array_");
  // Topicid is written as a number although the request carries it as text; with quotes around it
  // this comparison would fail.
  EXPECT_EQ(j["Topicid"], 5);
  EXPECT_EQ(j["kafkakey"], read[0].key);
  EXPECT_TRUE(
      v.starts_with("{\"Maintopic\":\"" + main + "\",\"Topic\":\"_array_\",\"Topicid\":5,"));
}

// Refusals with their exact replies; nothing is written for any of them.
TEST_F(ProduceEndpoint, RefusalsAndTheirReplies) {
  std::string a = topic("ref-a"), b = topic("ref-b");
  struct Case {
    const char* name;
    httplib::Params params;
    std::string reply;
  };
  // Apart from the first three cases, each request has a valid token and asks for no TLS, so it
  // reaches the check it is named after. "1,,3" counts as three values, the empty one included,
  // against two topics. The last case is answered with an empty text, as a success would be, so
  // the reads at the end are what show that it wrote nothing.
  std::vector<Case> cases = {
      {"wrong token",
       {{"tarvotoken", "nope"}, {"topic", a}, {"producerid", "p"}, {"externalprediction", "1"}},
       std::string(tarvo::http::kWrongTokenReply)},
      {"no token",
       {{"tarvotoken", ""}, {"topic", a}, {"producerid", "p"}, {"externalprediction", "1"}},
       std::string(tarvo::http::kWrongTokenReply)},
      {"tls guard",
       {{"topic", a}, {"producerid", "p"}, {"externalprediction", "1"}, {"enabletls", "1"}},
       "{\"ERROR\": \"" + std::string(tarvo::http::kTlsGuardMessage) + "\"}"},
      {"empty topic",
       {{"producerid", "p"}, {"externalprediction", "1"}},
       "{\"ERROR\":\"Topic and producer id cannot be empty.\"}"},
      {"empty producer id",
       {{"topic", a}, {"externalprediction", "1"}},
       "{\"ERROR\":\"Topic and producer id cannot be empty.\"}"},
      {"no value",
       {{"topic", a}, {"producerid", "p"}},
       "{\"ERROR\":\"If inputdata is empty, external prediction must not be empty.\"}"},
      {"inputdata without token",
       {{"topic", a}, {"producerid", "p"}, {"inputdata", "1,2"}},
       "{\"ERROR\":\"If inputdata is not empty, ZUUNDATOKEN must not be empty.\"}"},
      {"three values for two topics",
       {{"topic", a + "," + b},
        {"producerid", "p,q"},
        {"topicid", "5"},
        {"externalprediction", "1,,3"}},
       "{\"ERROR\":\"The lengths of topic, external prediction and producer ids must be equal. "
       "They are not.\"}"},
      {"sub-topic count",
       {{"topic", a},
        {"producerid", "p"},
        {"topicid", "5"},
        {"subtopics", "x,y,z"},
        {"externalprediction", "1,2"}},
       "{\"ERROR\":\"The lengths of subtopic, and external prediction. They are not.\"}"},
      {"sub-topics with two topics",
       {{"topic", a + "," + b},
        {"producerid", "p"},
        {"subtopics", "x"},
        {"externalprediction", "1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals are logged as well; capturing keeps those lines out of the test output.
    tarvo::test::start_log_capture();
    std::string reply = post_body(c.params);
    tarvo::test::stop_log_capture();
    // These refusals come with status 200, which post_body checks, so callers have to look at the
    // body to notice them.
    EXPECT_EQ(reply, c.reply);
  }
  // A bad integer stops the binding with 400 and a text naming the key.
  auto r =
      post({{"topic", a}, {"producerid", "p"}, {"externalprediction", "1"}, {"topicid", "5x"}});
  // This reply is plain text with a line end, not an error object, because the parameters are
  // refused before the endpoint's own checks.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "invalid integer for topicid: \"5x\"\n");
  // One read at the end covers every case above: any record that slipped through would still be on
  // the topic. The second wait can be shorter, since the first has already given late sends time
  // to arrive.
  EXPECT_TRUE(tarvo::test::read_topic(a, 1, std::chrono::seconds(3)).empty());
  EXPECT_TRUE(tarvo::test::read_topic(b, 1, std::chrono::seconds(1)).empty());
}

// "1," is two values, the second empty: one record to a, nothing to b.
TEST_F(ProduceEndpoint, EmptyValueStartsNothing) {
  std::string a = topic("ev-a"), b = topic("ev-b");
  EXPECT_EQ(post_body({{"topic", a + "," + b},
                       {"producerid", "p,q"},
                       {"topicid", "5"},
                       {"externalprediction", "1,"}}),
            "");
  // Reading the first topic's record before looking at the second shows that the request was
  // carried out, so the empty second topic is not just a failed call.
  EXPECT_EQ(tarvo::test::read_topic(a, 1).size(), 1u);
  EXPECT_TRUE(tarvo::test::read_topic(b, 1, std::chrono::seconds(2)).empty());
}

// Quotes, backslashes, control characters and invalid UTF-8 in caller texts:
// the record stays one valid JSON object whose members hold the cleaned text,
// and no member can be forged.
TEST_F(ProduceEndpoint, HostileValuesStayInsideTheirMembers) {
  std::string main = topic("hostile");
  // Cleaning drops a backslash, and with \U and \x the letter behind it too, so \U0001F600 leaves
  // 0001F600. Control characters vanish, and a byte that is not valid UTF-8 becomes U+FFFD, the
  // bytes EF BF BD. Quotes and colons are kept as text, since escaping them when the record is
  // written is enough.
  struct {
    std::string value;
    std::string hyperprediction;  // after cleaning
  } cases[] = {
      {"1\"}{\"Type\":\"Forged", "1\"}{\"Type\":\"Forged"},
      {"1\":\"Type\":\"Forged", "1\":\"Type\":\"Forged"},
      {"a\\\"b", "a\"b"},
      {"tab\there\nline\x01", "tabhereline"},
      {std::string("bad\xff utf8"), "bad\xEF\xBF\xBD utf8"},
      {"\\U0001F600 \\x41 <&>", "0001F600 41 <&>"},
  };
  std::string values, subtopics;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Values cannot hold commas (they separate values); each goes to its own sub-topic.
    values += (i ? "," : "") + cases[i].value;
    // The sub-topic carries the index of its case, s0, s1 and so on, so that a record can be
    // traced back to its input.
    subtopics += (i ? "," : "") + std::string("s") + std::to_string(i);
  }
  EXPECT_EQ(post_body({{"topic", main},
                       {"producerid", "p\"q"},
                       {"topicid", "9"},
                       {"subtopics", subtopics},
                       {"externalprediction", values},
                       {"identifier", "id\\\"x"}}),
            "");
  auto read = tarvo::test::read_topic(main, std::size(cases));
  ASSERT_EQ(read.size(), std::size(cases));
  for (const auto& m : read) {
    Ordered j;
    // A failed parse ends the test at once, since the checks below would have nothing to look at.
    ASSERT_NO_THROW(j = Ordered::parse(m.value)) << m.value;
    // Eleven is the number of members of an ordinary sub-topic record; a forged member with a new
    // name would raise it. One that repeats an existing name would not, which is why Type is
    // checked as well.
    EXPECT_EQ(j.size(), 11u) << m.value;
    EXPECT_EQ(j["Type"], "External");
    EXPECT_EQ(j["ProducerId"], "p\"q");
    EXPECT_EQ(j["Identifier"], "id\"x");
    // Records may arrive in any order, so the case is found from the tag: topicid9_s3 without its
    // first ten characters is 3.
    size_t i = std::stoul(j["Topic"].get<std::string>().substr(std::string("topicid9_s").size()));
    EXPECT_EQ(j["hyperprediction"], cases[i].hyperprediction) << m.value;
  }
}

// Stream names holding "&", "<", ">" or a quote are written as JSON requires
// (only the quote escaped) and each stream reads back on its own.
TEST_F(ProduceEndpoint, StreamsWithSpecialNamesReadBackPerStream) {
  std::string main = topic("names");
  const std::vector<std::string> names = {"r&d", "a\"b", "x<y>"};
  EXPECT_EQ(post_body({{"topic", main},
                       {"producerid", "p"},
                       {"topicid", "7"},
                       {"subtopics", "r&d,a\"b,x<y>"},
                       {"externalprediction", "1,2,3"}}),
            "");
  auto read = tarvo::test::read_topic(main, 3);
  ASSERT_EQ(read.size(), 3u);
  std::set<std::string> raw_tags;
  for (const auto& m : read) {
    // The tag is cut from the raw text, since parsing would undo the escapes this test is about.
    // The search cannot stop at Maintopic, because the quote has to stand right before Topic.
    const auto at = m.value.find("\"Topic\":\"");
    ASSERT_NE(at, std::string::npos) << m.value;
    raw_tags.insert(m.value.substr(at, m.value.find(",\"Type\"") - at));
  }
  EXPECT_EQ(raw_tags,
            (std::set<std::string>{R"("Topic":"topicid7_r&d")", R"("Topic":"topicid7_a\"b")",
                                   R"("Topic":"topicid7_x<y>")"}));
  for (std::size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(names[i]);
    // Here the reader is called directly with one stream name, and it has to build the same tag as
    // the writer did, or the stream would come back empty.
    const auto details = tarvo::streams::consumetopicstream(
        0, {main}, tarvo::core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), 0, 1000, 10, 4, 7,
        {names[i]}, {""}, "");
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(details.text)) << details.text;
    const auto& d = doc["StreamTopicDetails"];
    EXPECT_EQ(d["StreamTopic"], "topicid7_" + names[i]);
    // Exactly one read shows that the records of the other two streams on the same topic were
    // filtered out.
    ASSERT_EQ(d["TopicReads"].size(), 1u) << details.text;
    // Values 1, 2 and 3 were sent in the order of names, so the stream at index 0 holds "1".
    EXPECT_EQ(d["TopicReads"][0]["hyperprediction"], std::to_string(i + 1));
  }
  // Through /consumefromtopic: the first name is the topic read, the others
  // are stream names, which need not be names a topic could carry.
  const std::string other = topic("other");
  auto r =
      http_.client(40).Post("/consumefromtopic", httplib::Params{{"topic", main + ",r&d," + other},
                                                                 {"companyname", "acme"},
                                                                 {"topicid", "7"},
                                                                 {"rollbackoffsets", "10"},
                                                                 {"tarvotoken", kToken}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(r->body)) << r->body;
  // The stream details carry the second name of the list, r&d, which could not be a topic name
  // because of the "&".
  EXPECT_EQ(doc["StreamTopicDetails"]["StreamTopic"], "topicid7_r&d") << r->body;
  ASSERT_EQ(doc["StreamTopicDetails"]["TopicReads"].size(), 1u) << r->body;
  EXPECT_EQ(doc["StreamTopicDetails"]["TopicReads"][0]["hyperprediction"], "1");
}

// Names no broker accepts are refused at once by every endpoint that
// addresses a topic by name; nothing is written anywhere, not even to the
// name a NUL would cut them to. A valid name with dots and dashes is served.
TEST_F(ProduceEndpoint, TopicNamesOutsideKafkasRuleAreRefusedEverywhere) {
  const std::string cut = topic("cut");  // what "cut\0zzz" would become
  const std::string valid = topic("dots.and-dashes_1");
  struct Name {
    const char* label;
    std::string name;
  } names[] = {
      {"NUL", cut + std::string("\0zzz", 4)},
      {"CR", cut + "\rzzz"},
      {"slash", cut + "/zzz"},
      {"dot dot", ".."},
      {"250 characters", std::string(250, 'a')},
      {"invalid UTF-8", cut + "\xff\xfe"},
  };
  auto client = http_.client(40);
  for (const auto& n : names) {
    SCOPED_TRACE(n.label);
    // The expected reply comes from the service's own helpers, so this test checks that the
    // endpoints agree on one refusal, not its wording.
    const std::string refusal = tarvo::http::error_object(tarvo::kafka::invalid_topic_text(n.name));
    // /producetotopic appears twice because a JSON object takes the pass-through way, which must
    // check the name as well.
    struct {
      const char* path;
      httplib::Params params;
    } calls[] = {
        {"/producetotopic", {{"topic", n.name}, {"producerid", "p"}, {"externalprediction", "1"}}},
        {"/producetotopic",
         {{"topic", n.name}, {"producerid", "p"}, {"externalprediction", "{\"a\":1}"}}},
        {"/producetotopicbulk",
         {{"topic", n.name}, {"producerid", "p"}, {"externalprediction", "1,2"}}},
        {"/consumefromtopic", {{"topic", n.name}, {"companyname", "acme"}}},
    };
    for (auto& c : calls) {
      SCOPED_TRACE(c.path);
      // The token is valid here, so the refusal comes from the name and not from the token check.
      c.params.emplace("tarvotoken", kToken);
      auto r = client.Post(c.path, c.params);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, refusal);
    }
  }
  // If the NUL had ended the name on its way to the client library, the values sent above would be
  // found on this topic.
  EXPECT_TRUE(tarvo::test::read_topic(cut, 1, std::chrono::seconds(2)).empty());
  // The same client code with a permitted name succeeds, so the refusals above are not caused by
  // the requests themselves.
  EXPECT_EQ(post_body({{"topic", valid}, {"producerid", "p"}, {"externalprediction", "7"}}), "");
  auto got = tarvo::test::read_topic(valid, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "7");
  auto read = client.Post(
      "/consumefromtopic",
      httplib::Params{{"topic", valid}, {"companyname", "acme"}, {"tarvotoken", kToken}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  // An empty result would also have status 200; the member shows that a real read took place.
  EXPECT_NE(read->body.find("TotalPartitions"), std::string::npos) << read->body;
}

// A value over the producers' 1,000,000-byte limit is refused with the
// send-failure text and nothing is written; the service keeps serving.
TEST_F(ProduceEndpoint, LargeValueRefused) {
  std::string a = topic("big");
  tarvo::test::start_log_capture();
  // 1,500,000 digits contain no comma, so this is a single value, half as large again as the
  // limit.
  std::string reply = post_body(
      {{"topic", a}, {"producerid", "p"}, {"externalprediction", std::string(1'500'000, '7')}});
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(reply, tarvo::streams::kProduceSendFailed);
  // The log line speaks of a time-out for any failed send, so it also appears here, where size is
  // the reason.
  EXPECT_NE(out.find("ERROR [producetotopic Timeout reached message may not be written - "),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(post_body({{"topic", a}, {"producerid", "p"}, {"externalprediction", "small"}}), "");
  // Asking for two messages and getting one shows that the large value did not arrive late. The
  // remaining one has to be the small value sent after it.
  auto read = tarvo::test::read_topic(a, 2, std::chrono::seconds(5));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value, "small");
}

// A topic the cluster does not know: the send fails at once with the
// cluster's reason, nothing is created, and the service keeps serving.
TEST_F(ProduceEndpoint, UnknownTopicIsRefused) {
  // The name is made but the topic is not, unlike in topic().
  std::string missing = tarvo::test::unique_prefix("missing");
  std::string a = topic("after");
  tarvo::test::start_log_capture();
  std::string reply = post_body(
      {{"topic", missing}, {"producerid", "p"}, {"topicid", "1"}, {"externalprediction", "1"}});
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(reply, tarvo::streams::kProduceSendFailed);
  // The reply has the same text for any failed send; the cluster's reason appears in the log
  // alone.
  EXPECT_NE(out.find("Unknown topic or partition"), std::string::npos) << out;
  // A broker may create topics on first use, so the absence is checked and not taken from the
  // failed send.
  EXPECT_FALSE(tarvo::test::topic_exists(missing));
  EXPECT_EQ(post_body({{"topic", a}, {"producerid", "p"}, {"externalprediction", "2"}}), "");
  EXPECT_EQ(tarvo::test::read_topic(a, 1).size(), 1u);
}

// A request for the pair start-up did not open finds no producer: partition
// and offset "-1" are a failure and answered like one.
TEST_F(ProduceEndpoint, NoProducerIsAFailure) {
  std::string a = topic("nopair");
  // With the certificate settings in place the TLS guard lets the request through, and it gets as
  // far as looking for a producer. They are set after SetUp opened the plain producers, so no TLS
  // producer exists.
  const std::string cert = tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_CERT");
  tarvo::core::set_setting("SSL_CLIENT_CERT_FILE", cert);
  tarvo::core::set_setting("SSL_CLIENT_KEY_FILE",
                           tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_KEY"));
  tarvo::core::set_setting("SSL_SERVER_CERT_FILE", tarvo::test::service_env("TARVO_TEST_TLS_CA"));
  tarvo::test::start_log_capture();
  // enabletls asks for the TLS pair, and the plain pair must not be used in its place: that would
  // send data unencrypted which the caller wanted protected.
  std::string reply = post_body({{"topic", a},
                                 {"producerid", "p"},
                                 {"topicid", "3"},
                                 {"externalprediction", "1"},
                                 {"enabletls", "1"}});
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(reply, tarvo::streams::kProduceSendFailed);
  // The missing producer is logged first with its own text, and the failed write is logged as for
  // any other send, so both lines are expected.
  EXPECT_NE(out.find("Producer not initialized"), std::string::npos);
  EXPECT_NE(out.find("ERROR [producetotopic Cannot write to - "), std::string::npos) << out;
}

}  // namespace
