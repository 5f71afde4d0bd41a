#include "persist/topicactive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "support/registry_helpers.hpp"

using namespace tarvo;
using namespace tarvo::test;

namespace {

class TopicActive : public WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    persist::clear_topic_cache_for_testing();
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "k1:9092");
  }
};

const std::regex kProducerId("ProducerId-ZEK-[0-9A-Za-z-]{30}");

}  // namespace

TEST_F(TopicActive, AnswersForRegisteredInactiveAndUnknownTopics) {
  const std::string id = register_topic("t1");
  ASSERT_TRUE(std::regex_match(id, kProducerId)) << id;
  EXPECT_EQ(persist::checktopicactive("t1", id, "k1:9092", 0), 1);
  EXPECT_EQ(persist::checktopicactive("t1", "ProducerId-wrong", "k1:9092", 0), 0);

  const std::string inactive_id = register_topic("t2");
  reg("TopicId-t2", 11);  // deactivate
  EXPECT_EQ(persist::checktopicactive("t2", inactive_id, "", 0), 0);

  // An unknown topic is registered with default details and a producer id of
  // its own; the call that registered it counts as active.
  EXPECT_EQ(persist::checktopicactive("t3", "ProducerId-mine", "", 0), 1);
  EXPECT_EQ(stored("TopicId-t3", "Partitions"), "1");
  EXPECT_EQ(stored("TopicId-t3", "Replicationfactor"), "3");
  EXPECT_EQ(stored("TopicId-t3", "Companyname"), "Not Specified");
  EXPECT_EQ(stored("TopicId-t3", "Description"), "Not Specified");
  EXPECT_EQ(stored("TopicId-t3", "Brokerhost"), "k1");
  EXPECT_EQ(stored("TopicId-t3", "Brokerport"), "9092");
  const auto generated = stored("TopicId-t3", "Producerid");
  ASSERT_TRUE(generated && std::regex_match(*generated, kProducerId)) << generated.value_or("");
  // From then on the record answers: the caller's own id is refused.
  EXPECT_EQ(persist::checktopicactive("t3", "ProducerId-mine", "", 0), 0);
  EXPECT_EQ(persist::checktopicactive("t3", *generated, "", 0), 1);
}

// After the call that registered it, a topic first met in a check answers
// as the registry does: the caller's made-up id refused and the registry's
// own id taken, from the cache, once the cache's answers have aged out, and
// in a new process (an empty cache over the same registry).
TEST_F(TopicActive, AnAutoRegisteredTopicTakesOnlyTheRegistrysIdAfterTheRegisteringCall) {
  ASSERT_EQ(persist::checktopicactive("auto", "ProducerId-madeup", "", 0), 1);
  const auto generated = stored("TopicId-auto", "Producerid");
  ASSERT_TRUE(generated && std::regex_match(*generated, kProducerId)) << generated.value_or("");
  const auto answers = [&] {
    return std::pair{persist::checktopicactive("auto", "ProducerId-madeup", "", 0),
                     persist::checktopicactive("auto", *generated, "", 0)};
  };
  const std::pair registry{0, 1};
  struct Round {
    const char* name;
    std::function<void()> before;
  };
  const Round rounds[] = {
      {"next call", [] {}},
      {"cached", [] {}},
      {"aged",
       [] {
         persist::age_topic_cache_for_testing(persist::kTopicActiveCacheAge +
                                              std::chrono::seconds(1));
       }},
      {"restart", [] { persist::clear_topic_cache_for_testing(); }},
  };
  for (const auto& round : rounds) {
    round.before();
    EXPECT_EQ(answers(), registry) << round.name;
  }
  EXPECT_EQ(reg("TopicId-auto", 13, R"({"Producerid":"ProducerId-madeup"})"), "NOTOK");
}

// Answers once given cost no registry call: they hold with the store gone,
// while new questions get "not active".
TEST_F(TopicActive, CachedAnswersNeedNoStoreAndFailuresAreNotCached) {
  const std::string id = register_topic("t");
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 1);
  EXPECT_EQ(persist::checktopicactive("t", "bad", "", 0), 0);
  break_store();
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 1);
  EXPECT_EQ(persist::checktopicactive("t", "bad", "", 0), 0);
  EXPECT_EQ(persist::checktopicactive("u", "any", "", 0),
            0);  // store unusable: no, and nothing kept
  mend_store();
  EXPECT_EQ(persist::checktopicactive("u", "any", "", 0), 1);  // now asked again and registered
  EXPECT_EQ(persist::checktopicactive("u", "any", "", 0), 0);  // the record answers from then on
}

TEST_F(TopicActive, InvalidationEndsCachedAnswersOfThatTopicOnly) {
  const std::string id = register_topic("t");
  const std::string other = register_topic("t-other");
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 1);
  EXPECT_EQ(persist::checktopicactive("t-other", other, "", 0), 1);
  reg("TopicId-t", 11);
  reg("TopicId-t-other", 11);
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 1);  // cached until told otherwise
  persist::invalidatetopicactive("t");
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 0);
  EXPECT_EQ(persist::checktopicactive("t-other", other, "", 0), 1);  // not invalidated
  reg("TopicId-t", 14);  // reactivate: "notok" stays until invalidated
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 0);
  persist::invalidatetopicactive("t");
  EXPECT_EQ(persist::checktopicactive("t", id, "", 0), 1);
}

// Checks racing with deactivations: once a deactivation and its invalidation
// are done, no check answers "active" for the topic.
TEST_F(TopicActive, NoCachedAnswerOutlivesADeactivation) {
  for (int round = 0; round < 5; ++round) {
    const std::string topic = "race" + std::to_string(round);
    const std::string id = register_topic(topic);
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
      checkers.emplace_back([&] {
        while (!stop) persist::checktopicactive(topic, id, "", 0);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reg("TopicId-" + topic, 11);
    persist::invalidatetopicactive(topic);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& c : checkers) c.join();
    EXPECT_EQ(persist::checktopicactive(topic, id, "", 0), 0) << topic;
  }
}

// First checks of one new topic at once, with one made-up id or with two:
// the topic is registered once, under an id of the registry's, and only the
// call whose registration made the record is taken; the others find the
// record and answer as it does. The registry's id is then the only one taken.
TEST_F(TopicActive, ConcurrentFirstChecksTakeOnlyTheRegisteringCall) {
  struct Case {
    std::string topic;
    std::vector<std::string> ids;  // one caller each
  };
  const Case cases[] = {
      {"fresh", std::vector<std::string>(6, "ProducerId-caller")},
      {"two",
       {"ProducerId-a", "ProducerId-b", "ProducerId-a", "ProducerId-b", "ProducerId-a",
        "ProducerId-b", "ProducerId-a", "ProducerId-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    std::latch start(static_cast<std::ptrdiff_t>(c.ids.size()));
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (const auto& id : c.ids) {
      threads.emplace_back([&, id] {
        start.arrive_and_wait();
        taken += persist::checktopicactive(c.topic, id, "", 0);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1);
    const auto id = stored("TopicId-" + c.topic, "Producerid");
    ASSERT_TRUE(id && std::regex_match(*id, kProducerId)) << id.value_or("<none>");
    for (const auto& made_up : c.ids)
      EXPECT_EQ(persist::checktopicactive(c.topic, made_up, "", 0), 0);
    EXPECT_EQ(persist::checktopicactive(c.topic, *id, "", 0), 1);
    // Registering again, as /createtopics does, answers the first id.
    persist::KafkaCreateTopic again;
    again.companyname = again.contactname = again.location = again.description = "x";
    const auto result = persist::addtopicinstore(&again, c.topic, "", 0, "");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, *id);
    EXPECT_EQ(result->bytes, *id);
  }
}

TEST_F(TopicActive, RegistrationStripsQuotesAndFillsTheDefaultBroker) {
  struct Case {
    std::string servers;
    std::string company;
    std::string stored_company;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"k1:9092", "\"Acme\"", "Acme", "k1", "9092"},
      {"k1:9092", "\"Acme", "Acm", "k1", "9092"},  // first quote: last character goes too
      {"k1:9092,k2:9093", "Acme\"", "Acme\"", "k1", "0"},
      {"k1", "Acme", "Acme", "k1", "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", c.servers);
    const std::string topic = "reg" + std::to_string(n++);
    persist::KafkaCreateTopic rec;
    rec.companyname = c.company;
    rec.contactname = "\"Ann\"";
    rec.contactemail = "\"ann@x\"";
    rec.location = "Oslo";
    rec.description = "d";
    rec.numpartitions = 4;
    rec.replicationfactor = 2;
    const auto result =
        persist::addtopicinstore(&rec, "\"" + topic + "\"", "zunda", 8443, "predict");
    ASSERT_TRUE(result.has_value()) << persist::registration_error_text(result.error());
    EXPECT_FALSE(result->error.has_value());
    ASSERT_TRUE(result->bytes && std::regex_match(*result->bytes, kProducerId));
    // Written back into the caller's record.
    EXPECT_EQ(rec.companyname, c.stored_company);
    EXPECT_EQ(rec.contactname, "Ann");
    EXPECT_EQ(rec.brokerhost, c.host);
    const std::string bucket = "TopicId-" + topic;
    EXPECT_EQ(stored(bucket, "Companyname"), c.stored_company) << c.company;
    EXPECT_EQ(stored(bucket, "Contactemail"), "\"ann@x\"");  // not stripped
    EXPECT_EQ(stored(bucket, "Brokerhost"), c.host);
    EXPECT_EQ(stored(bucket, "Brokerport"), c.port) << c.servers;
    EXPECT_EQ(stored(bucket, "Partitions"), "4");
    EXPECT_EQ(stored(bucket, "ZUNDAALGOSERVER"), "zunda");
    EXPECT_EQ(stored(bucket, "ZUNDAPORT"), "8443");
    EXPECT_EQ(stored(bucket, "Producerid"), *result->bytes);
  }
}

TEST_F(TopicActive, RegistrationRefusesWhatCannotBeRegistered) {
  struct Case {
    std::string topic;
    std::string company;
    persist::RegistrationError refused;
  };
  using E = persist::RegistrationError;
  const Case cases[] = {{"", "Acme", E::EmptyTopic},
                        {"\"", "Acme", E::EmptyTopic},
                        {"t", "", E::MissingDetails},
                        {"t", "\"", E::MissingDetails}};
  for (const auto& c : cases) {
    persist::KafkaCreateTopic rec;
    rec.companyname = c.company;
    rec.contactname = rec.location = rec.description = "x";
    const auto result = persist::addtopicinstore(&rec, c.topic, "", 0, "");
    ASSERT_FALSE(result.has_value()) << c.topic << "/" << c.company;
    EXPECT_EQ(result.error(), c.refused) << c.topic << "/" << c.company;
  }
  EXPECT_EQ(stored("TopicId-t", "Producerid"), std::nullopt);
  EXPECT_EQ(stored("TopicId-", "Producerid"), std::nullopt);
}

// Several names of one request: each checked and registered as alone, the
// store touched once for all that pass.
TEST_F(TopicActive, RegisteringSeveralTopicsAnswersEachInOrder) {
  persist::KafkaCreateTopic ok;
  ok.companyname = "\"Acme\"";
  ok.contactname = ok.location = ok.description = "x";
  persist::KafkaCreateTopic missing = ok;
  missing.description = "";
  const auto results =
      persist::addtopicsinstore({ok, missing, ok, ok}, {"\"one\"", "two", "", "one"});
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0].has_value());
  ASSERT_TRUE(results[0]->bytes && std::regex_match(*results[0]->bytes, kProducerId));
  EXPECT_EQ(results[1].error(), persist::RegistrationError::MissingDetails);
  EXPECT_EQ(results[2].error(), persist::RegistrationError::EmptyTopic);
  ASSERT_TRUE(results[3].has_value());
  EXPECT_EQ(results[3]->error, *results[0]->bytes);  // the repeat finds the first
  EXPECT_EQ(stored("TopicId-one", "Producerid"), *results[0]->bytes);
  EXPECT_EQ(stored("TopicId-one", "Companyname"), "Acme");
  EXPECT_EQ(stored("TopicId-two", "Producerid"), std::nullopt);
}

TEST_F(TopicActive, JoinedStreamRegistrationTrimsNames) {
  persist::KafkaCreateJoinStream rec;
  rec.companyname = "\"Acme\"";
  rec.contactname = rec.location = rec.description = "x";
  rec.topicsjoin = "  a,b  ";
  const auto first = persist::addstreamtopicinstore(&rec, "joined", rec.topicsjoin, 0, "");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->bytes && std::regex_match(*first->bytes, kProducerId));
  EXPECT_EQ(stored("TopicId-joined", "Algotopicstojoin"), "a,b");
  EXPECT_EQ(stored("TopicId-joined", "Companyname"), "\"Acme\"");  // no stripping here
  rec.topicsjoin = "a,b,c";
  const auto again = addstreamtopicinstore(&rec, "joined", rec.topicsjoin, 0, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->error, *first->bytes);
  EXPECT_EQ(stored("TopicId-joined", "Algotopicstojoin"), "a,b,c");
}

TEST_F(TopicActive, ConsumerAndGroupChecks) {
  register_topic("t");
  register_topic("other");
  const std::string consumer = subscribe("t");
  ASSERT_FALSE(consumer.empty());
  EXPECT_EQ(persist::checkconsumeractive(consumer, "t"), 1);
  EXPECT_EQ(persist::checkconsumeractive(consumer, "other"), 0);  // registered for another topic
  EXPECT_EQ(persist::checkconsumeractive("ConsumerId-unknown", "t"), 0);
  reg("", 6, R"({"Consumerid":")" + consumer + R"(","Reinstate":0})");
  EXPECT_EQ(persist::checkconsumeractive(consumer, "t"), 0);

  reg("", 19,
      R"({"Groupid":"GroupId-g1","Companyname":"c","Contactname":"n","Contactemail":"e",)"
      R"("Location":"l","Algotopic":"t","Description":"d","Created":"x","Brokerhost":"h",)"
      R"("Brokerport":1,"Groupname":"g1"})");
  EXPECT_EQ(persist::checkgroupactive("GroupId-g1"), 1);
  EXPECT_EQ(persist::checkgroupactive("GroupId-none"), 0);
  reg("GroupId-g1", 11);
  EXPECT_EQ(persist::checkgroupactive("GroupId-g1"), 0);
}

TEST(TopicActiveHelpers, Rfc3339TimeAndDefaultBroker) {
  const std::string now = persist::rfc3339_now();
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << now;
}
