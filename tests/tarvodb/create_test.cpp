// Record creation: topics (51, 52, 511), consumers (5), and codes 1 to 4.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <expected>

#include "support/registry_fixture.hpp"

namespace tarvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Drives the registry through its numbered calls and compares the reply, the log lines and the
// stored record. A reply has two parts, an error and bytes, and a set error is not always a
// failure: for a known topic it carries the stored id. Ids returned by topic registrations are
// carried into later steps, where repeats, lookups and consumer records must show the same id.
// Some tests replace the id source with one that yields nothing, and pass null to put the normal
// one back.
constexpr const char* kIdPattern = "ZEK-[0-9A-Za-z-]{30}";

using RegistryCreateTest = RegistryTest;

TEST_F(RegistryCreateTest, TopicRegistrationStoresTheWholeRecordAndReturnsANewProducerId) {
  Call c =
      call(51, "temps",
           topic_args("temps",
                      R"(,"Zundaalgokey":"k1","Zundatoken":"secret-token","Zundaalgoserver":"zs",)"
                      R"("Zundamicroservice":"/ms","Zundaport":8081,"Dependentvariable":"y",)"
                      R"("Independentvariables":"a,b")"));
  ASSERT_FALSE(c.result.error);
  ASSERT_TRUE(c.result.bytes);
  const std::string id = *c.result.bytes;
  EXPECT_THAT(id, MatchesRegex(std::string("ProducerId-") + kIdPattern));
  EXPECT_THAT(c.lines, ElementsAre("INFO Opendb tarvodb"));

  // The whole record is compared, so an added, missing or renamed key fails here. The token of
  // twelve characters is stored as a longer run of asterisks, which gives away neither its text
  // nor its length.
  const Record expected = {
      {"Companyname", "Acme"},
      {"Brokerhost", "b1"},
      {"Brokerport", "9092"},
      {"CreatedOn", "2026-12-14T09:00:00Z"},
      {"Producerid", id},
      {"Zundaalgokey", "k1"},
      {"Zundatoken", "********************"},
      {"Contactname", "Ann"},
      {"Contactemail", "ann@acme.test"},
      {"Location", "Oslo"},
      {"Description", "readings"},
      {"LastWriteToTopic", ""},
      {"Algotopic", "temps"},
      {"ZUNDAALGOSERVER", "zs"},
      {"ZUNDAPORT", "8081"},
      {"ZUNDAMICROSERVICE", "/ms"},
      {"Zookeeper", "zk1:2181"},
      {"Replicationfactor", "3"},
      {"Partitions", "4"},
      {"Isactive", "1"},
      {"Dependentvariable", "y"},
      {"Activewritedays", "0"},
      {"Independentvariables", "a,b"},
  };
  EXPECT_EQ(record("TopicId-temps"), expected);
}

// The server decides for all three fields: without it the port and microservice that were sent are
// dropped, 8081 becoming an empty text and "/ms" becoming "not accessed". An absent token stays
// empty instead of being masked.
TEST_F(RegistryCreateTest, TopicWithoutAlgorithmServerIsMarkedNotAccessed) {
  call(51, "t", topic_args("t", R"(,"Zundaport":8081,"Zundamicroservice":"/ms")"));
  auto r = record("TopicId-t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("ZUNDAALGOSERVER"), "not accessed");
  EXPECT_EQ(r->at("ZUNDAMICROSERVICE"), "not accessed");
  EXPECT_EQ(r->at("ZUNDAPORT"), "");
  EXPECT_EQ(r->at("Zundatoken"), "");
}

TEST_F(RegistryCreateTest, EmptyArgumentStillRegistersWithEmptyTextsAndZeroNumbers) {
  Call c = call(51, "bare", "");
  ASSERT_FALSE(c.result.error);
  auto r = record("TopicId-bare");
  ASSERT_TRUE(r);
  // The same 23 keys as in a fully filled record: missing arguments change values, not the set of
  // keys.
  EXPECT_EQ(r->size(), 23u);
  EXPECT_EQ(r->at("Companyname"), "");
  EXPECT_EQ(r->at("Brokerport"), "0");
  EXPECT_EQ(r->at("Partitions"), "0");
  // These two do not come from the argument, which is empty here.
  EXPECT_EQ(r->at("Isactive"), "1");
  EXPECT_EQ(r->at("Zookeeper"), "zk1:2181");
  EXPECT_EQ(r->at("Producerid"), c.result.text());
}

TEST_F(RegistryCreateTest, RegisteringTwiceReturnsTheFirstIdAsErrorAndBytesAndChangesNothing) {
  const std::string first = text(51, "dup", topic_args("dup"));
  const auto before = record("TopicId-dup");
  Call again = call(51, "dup", topic_args("dup", R"(,"Description":"changed")"));
  // The error comes first and the bytes second. Both hold the id, so a caller that takes a set
  // error for a failure would misread a repeated registration.
  EXPECT_EQ(again.result, (tarvodb::OpendbResult{first, first}));
  EXPECT_THAT(again.lines,
              ElementsAre("INFO Opendb tarvodb",
                          "INFO Opendb Producerid - " + first + " for topic - TopicId-dup",
                          "WARN Opendb Topic already exists: " + first));
  // The second call sent another description; the record must still be the one read before it.
  EXPECT_EQ(record("TopicId-dup"), before);
}

// Registrations of one request share one open and one transaction; each
// item answers and writes as it would alone, later items seeing earlier ones.
TEST_F(RegistryCreateTest, BatchRegistrationAnswersEachItemAsAloneInOneTransaction) {
  // Registered on its own first, so that the batch meets a topic that was stored before its
  // transaction began.
  const std::string old = text(51, "old", topic_args("old"));
  // Five items in one call: a new topic, a stored one, an argument that cannot be read, a repeat
  // of the first item and another new topic. The refused third item must not undo its neighbours
  // or stop the later ones.
  const auto results = tarvodb::Opendb_batch("tarvo.db", 51,
                                             {{"a", topic_args("a")},
                                              {"old", topic_args("old")},
                                              {"bad", R"({"Brokerport":"not a number"})"},
                                              {"a", topic_args("a")},
                                              {"b", topic_args("b")}});
  ASSERT_EQ(results.size(), 5u);
  // Items 0 and 4 are the two new topics, one on each side of the refused item.
  for (std::size_t i : {0u, 4u}) {
    EXPECT_FALSE(results[i].error) << i;
    EXPECT_THAT(results[i].bytes.value_or(""),
                MatchesRegex(std::string("ProducerId-") + kIdPattern));
  }
  EXPECT_NE(results[0].bytes, results[4].bytes);
  EXPECT_EQ(results[1], (tarvodb::OpendbResult{old, old}));
  EXPECT_EQ(results[2], tarvodb::OpendbResult{});  // refused argument: no answer, nothing stored
  const std::string a_id = results[0].text();
  EXPECT_EQ(results[3], (tarvodb::OpendbResult{a_id, a_id}));  // the repeat sees the first
  // No bucket is left for "bad", and the repeated "a" has not made a second one.
  EXPECT_EQ(buckets(), (std::vector<std::string>{"TopicId-a", "TopicId-b", "TopicId-old"}));

  // The record is the one a single registration writes.
  const std::string single = text(51, "single", topic_args("a"));
  // Both were registered with the arguments of "a", so once the producer ids are taken out the two
  // records must be equal.
  auto batch_record = record("TopicId-a");
  auto single_record = record("TopicId-single");
  ASSERT_TRUE(batch_record && single_record);
  EXPECT_EQ(batch_record->at("Producerid"), a_id);
  batch_record->erase("Producerid");
  single_record->erase("Producerid");
  EXPECT_EQ(batch_record, single_record);
}

TEST_F(RegistryCreateTest, BatchWithAFailingRandomSourceStoresNothingForThoseItems) {
  tarvodb::testing::set_id_source([](int) { return std::string(); });
  const auto results = tarvodb::Opendb_batch("tarvo.db", 51, {{"x", topic_args("x")}});
  // Put back before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would skip a later reset.
  tarvodb::testing::set_id_source(nullptr);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], tarvodb::OpendbResult{});
  EXPECT_FALSE(record("TopicId-x"));
}

// A bucket alone does not count as a registration; the producer id does. The new values are
// written over the old ones key by key, so "Companyname" changes while "Updated", which
// registration does not write, survives.
TEST_F(RegistryCreateTest, TopicBucketWithoutProducerIdIsRegisteredIntoTheSameBucket) {
  put_record("TopicId-half", {{"Companyname", "Old"}, {"Updated", "kept"}});
  Call c = call(51, "half", topic_args("half"));
  ASSERT_FALSE(c.result.error);
  auto r = record("TopicId-half");
  EXPECT_EQ(r->at("Companyname"), "Acme");
  EXPECT_EQ(r->at("Updated"), "kept");
  EXPECT_EQ(r->at("Producerid"), c.result.text());
}

TEST_F(RegistryCreateTest,
       StreamTopicRecordHasItsSixteenKeysAndAReRegistrationReplacesOnlyTheJoinedTopics) {
  const std::string args =
      topic_args("joined", R"(,"Algotopicstojoin":"a,b","Zundaalgoserver":"zs")");
  Call c = call(52, "joined", args);
  ASSERT_FALSE(c.result.error);
  const std::string id = c.result.text();
  auto r = record("TopicId-joined");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 16u);
  EXPECT_EQ(r->at("Algotopicstojoin"), "a,b");
  EXPECT_EQ(r->at("Producerid"), id);
  // The server was sent but has no place in a stream topic's record, nor has the count of write
  // days.
  EXPECT_FALSE(r->contains("ZUNDAALGOSERVER"));
  EXPECT_FALSE(r->contains("Activewritedays"));

  // Sends a new list and a new company name. Unlike code 51, a repeat under code 52 does write,
  // but only the list.
  Call again =
      call(52, "joined", topic_args("joined", R"(,"Algotopicstojoin":"c","Companyname":"Other")"));
  EXPECT_EQ(again.result, (tarvodb::OpendbResult{id, id}));
  EXPECT_THAT(again.lines, ElementsAre("INFO Opendb tarvodb"));
  // The first record with its list set to "c" serves as the expected value, which proves that
  // "Other" was ignored along with everything else.
  auto after = record("TopicId-joined");
  (*r)["Algotopicstojoin"] = "c";
  EXPECT_EQ(after, r);
}

// Code 511 leaves the bytes unset for a hit and a miss alike, so only the error text tells the two
// apart.
TEST_F(RegistryCreateTest, ProducerIdLookupAnswersOnlyThroughTheError) {
  Call missing = call(511, "nope");
  EXPECT_EQ(missing.result,
            (tarvodb::OpendbResult{"Producerid not found. You can create a topic.", std::nullopt}));

  const std::string id = text(51, "have", topic_args("have"));
  Call found = call(511, "have");
  EXPECT_EQ(found.result, (tarvodb::OpendbResult{id, std::nullopt}));
  EXPECT_THAT(found.lines, ElementsAre("INFO Opendb tarvodb", "INFO Opendb Producerid - " + id +
                                                                  " for topic - TopicId-have"));

  // A record without a producer id gives an empty error text, which is not "no error".
  put_record("TopicId-noid", {{"Companyname", "x"}});
  EXPECT_EQ(call(511, "noid").result, (tarvodb::OpendbResult{"", std::nullopt}));
}

// The typed readings of those answers: a new id, the stored id of a registered
// topic, a lookup hit (also an empty id), a lookup miss, and a store that
// answered nothing.
TEST_F(RegistryCreateTest, ProducerIdReadingsOfRegistrationsAndLookups) {
  using tarvodb::ProducerIdError;
  // The order matters: the first call makes the id and the second must find it stored, giving the
  // two shapes of a registration reply.
  const auto fresh = call(51, "ids", topic_args("ids")).result;
  const auto again = call(51, "ids", topic_args("ids")).result;
  ASSERT_TRUE(fresh.bytes);
  const std::string id = *fresh.bytes;
  // Has to be stored before the table below, whose lookups run while the array is being built.
  put_record("TopicId-blank", {{"Companyname", "x"}});
  const tarvodb::OpendbResult nothing{};

  // The flag picks the reading, since a result does not say which call it came from. An id in the
  // error with no bytes is a lookup's hit, while a repeated registration carries the id in both
  // parts.
  struct Case {
    const char* name;
    tarvodb::OpendbResult result;
    bool lookup;
    std::expected<std::string, ProducerIdError> want;
  } cases[] = {
      {"new registration", fresh, false, id},
      {"registered already", again, false, id},
      {"registration the store did not take", nothing, false,
       std::unexpected(ProducerIdError::kNoAnswer)},
      {"lookup hit", call(511, "ids").result, true, id},
      {"lookup of a record without an id", call(511, "blank").result, true, std::string()},
      {"lookup miss", call(511, "absent").result, true,
       std::unexpected(ProducerIdError::kNotRegistered)},
      {"lookup the store did not take", nothing, true, std::unexpected(ProducerIdError::kNoAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.lookup ? tarvodb::looked_up_producer_id(c.result)
                              : tarvodb::registered_producer_id(c.result);
    EXPECT_EQ(got, c.want);
  }
}

// An empty text from the id source means failure. The registration must then stop before it
// writes, or a topic without a usable id would be left behind.
TEST_F(RegistryCreateTest, FailingRandomSourceFailsTheRegistrationAndStoresNothing) {
  tarvodb::testing::set_id_source([](int) { return std::string(); });
  for (int code : {51, 52}) {
    SCOPED_TRACE(code);
    Call c = call(code, "norand", topic_args("norand"));
    EXPECT_EQ(c.result, tarvodb::OpendbResult{});
    EXPECT_THAT(
        c.lines,
        ElementsAre("INFO Opendb tarvodb",
                    "ERROR Opendb tarvodb - the random source failed; no producer id was made"));
    EXPECT_FALSE(record("TopicId-norand"));
  }
  // The plain reply is empty in both parts, so it cannot say why the call failed; the checked call
  // names the cause. It runs while the failing source is still in place.
  auto checked = tarvodb::opendb_checked("tarvo.db", "norand", 51, topic_args("norand"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, tarvodb::RegistryErrorKind::kIdSourceFailed);

  // The working source is needed for one registration. With topic "t" stored, the subscription
  // that follows fails for want of its own id and not because its topic is missing.
  tarvodb::testing::set_id_source(nullptr);
  const std::string topic_id = text(51, "t", topic_args("t"));
  tarvodb::testing::set_id_source([](int) { return std::string(); });
  Call sub = call(5, "", consumer_args("t"));
  EXPECT_EQ(sub.result, tarvodb::OpendbResult{});
  // Only the topic is there: the failed subscription left no consumer bucket.
  EXPECT_EQ(buckets(), std::vector<std::string>{"TopicId-t"});
  // An existing registration needs no new id and is still answered.
  EXPECT_EQ(call(51, "t", "").result, (tarvodb::OpendbResult{topic_id, topic_id}));
}

TEST_F(RegistryCreateTest, ConsumerSubscriptionStoresTheRecordAndRepliesItsId) {
  const std::string producer = text(51, "temps", topic_args("temps"));
  Call c = call(5, "ignored", consumer_args("temps"));
  ASSERT_FALSE(c.result.error);
  const std::string reply = c.result.text();
  ASSERT_THAT(reply, MatchesRegex(std::string(R"(\{"Consumerid":"ConsumerId-)") + kIdPattern +
                                  R"(","Topic":"temps"\})"));
  // The reply starts with {"Consumerid":" which is 15 characters. The id is "ConsumerId-" with 11,
  // "ZEK-" with 4 and 30 more, 45 in all. The pattern check above must pass first for these
  // positions to hold.
  const std::string id = reply.substr(15, 45);
  EXPECT_THAT(c.lines, ElementsAre("INFO Opendb tarvodb", "TopicId-temps"));
  // The producer id is the one the topic's registration returned, so the subscription copies it
  // from the topic's record.
  const Record expected = {
      {"Companyname", "Acme"},
      {"Brokerhost", "b1"},
      {"Brokerport", "9092"},
      {"CreatedOn", "2026-12-14T10:00:00Z"},
      {"Consumerid", id},
      {"Producerid", producer},
      {"Groupid", "n/a"},
      {"Contactname", "Bob"},
      {"Contactemail", "bob@acme.test"},
      {"Location", "Bergen"},
      {"Description", "reader"},
      {"LastReadofTopic", ""},
      {"LastOffsetReadofTopic", ""},
      {"Algotopic", "temps"},
      {"Zookeeper", "zk1:2181"},
      {"Isactive", "1"},
      {"Activereaddays", "0"},
  };
  EXPECT_EQ(record(id), expected);
}

TEST_F(RegistryCreateTest, ActiveConsumerOfTheSameContactAndTopicIsReusedUntilItIsInactive) {
  call(51, "temps", topic_args("temps"));
  const std::string first = text(5, "", consumer_args("temps"));
  // Same contact and topic: the same consumer, nothing written.
  EXPECT_EQ(text(5, "", consumer_args("temps")), first);
  // One topic and one consumer; the repeated subscription added nothing.
  EXPECT_EQ(buckets().size(), 2u);
  // Another contact gets its own consumer.
  const std::string other = text(5, "", consumer_args("temps", "eve@acme.test"));
  EXPECT_NE(other, first);
  EXPECT_EQ(buckets().size(), 3u);
  // Once inactive, the contact gets a new one.
  const std::string first_id = first.substr(15, 45);
  // Code 33 makes the consumer inactive and replies with an empty text.
  EXPECT_EQ(text(33, first_id), "");
  const std::string renewed = text(5, "", consumer_args("temps"));
  EXPECT_NE(renewed, first);
  // One topic and three consumers: the inactive one keeps its record beside its successor, so a
  // renewal adds a bucket and does not reuse the old one.
  EXPECT_EQ(buckets().size(), 4u);
}

TEST_F(RegistryCreateTest, SubscriptionToAnUnregisteredTopicIsRefusedUnlessAGroupIsGiven) {
  Call c = call(5, "", consumer_args("ghost"));
  // This refusal comes in the bytes with no error set, the reverse of a lookup miss, so a caller
  // has to read the text to notice it.
  EXPECT_EQ(c.result, (tarvodb::OpendbResult{std::nullopt, "ERROR: Topic does not exist"}));
  EXPECT_THAT(c.lines,
              ElementsAre("INFO Opendb tarvodb", "TopicId-ghost", "WARN Opendb tarvodb no bucket",
                          "ERROR Opendb tarvodb topic does not exist - ERROR"));
  EXPECT_TRUE(buckets().empty());

  // With a group given, the topic is not required to exist: the log shows no topic line, and the
  // producer id is taken from the argument.
  Call g = call(5, "",
                consumer_args("ghost", "bob@acme.test",
                              R"(,"Groupid":"GroupId-g1","Producerid":"ProducerId-given")"));
  ASSERT_FALSE(g.result.error);
  EXPECT_THAT(g.lines, ElementsAre("INFO Opendb tarvodb"));
  const std::string id = g.result.text().substr(15, 45);
  auto r = record(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("Groupid"), "GroupId-g1");
  EXPECT_EQ(r->at("Producerid"), "ProducerId-given");
}

// The text "ERROR" in place of an id stands for a missing topic, so a bucket that does exist gets
// the same answer as one that does not.
TEST_F(RegistryCreateTest, ATopicWhoseStoredProducerIdIsTheTextErrorCountsAsMissing) {
  put_record("TopicId-odd", {{"Producerid", "ERROR"}});
  EXPECT_EQ(text(5, "", consumer_args("odd")), "ERROR: Topic does not exist");
}

TEST_F(RegistryCreateTest, AlgorithmRecordAndFirstUseDate) {
  call(
      1, "algo1",
      R"({"Algokey":"k","Algo":"lr","DependentVariable":"y","Filename":"f.csv","TestResultsFile":"t.csv",)"
      R"("Fieldnames":"a,b","Forecastaccuracy":0.95,"Deployed":2,"DeployedTo":"srv","Created":"c"})");
  // Code 1 uses the name as the bucket as it stands, without the "TopicId-" prefix. Numbers are
  // stored as text, the accuracy in exponent form.
  const Record algo = {{"Algokey", "k"},
                       {"Algo", "lr"},
                       {"DependentVariable", "y"},
                       {"Filename", "f.csv"},
                       {"TestResultsFile", "t.csv"},
                       {"Fieldnames", "a,b"},
                       {"Forecastaccuracy", "9.5E-01"},
                       {"Deployed", "2"},
                       {"DeployedTo", "srv"},
                       {"Created", "c"}};
  EXPECT_EQ(record("algo1"), algo);

  // Code 3 on a missing bucket: empty date and a WARN line.
  Call none = call(3, "first");
  // The reply spells its key "Firstdate", while the record below holds "FirstDate". A missing date
  // still gives a complete reply, with an empty value.
  EXPECT_EQ(none.result.text(), "{\n \"Firstdate\": \"\"\n}");
  EXPECT_THAT(none.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb no bucket"));

  EXPECT_EQ(call(2, "first").result, tarvodb::OpendbResult{});
  const std::string date = record("first")->at("FirstDate");
  // Only the form is checked, as the value depends on the day of the run.
  EXPECT_THAT(date, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
  EXPECT_EQ(text(3, "first"), "{\n \"Firstdate\": \"" + date + "\"\n}");
}

// The text has just enough digits to read back as the same float. 123456789 is held as 123456792,
// and 1.2345679E+08 is enough to find that value again. The exponent has a sign and at least two
// digits.
TEST_F(RegistryCreateTest, ForecastAccuracyUsesTheShortestSinglePrecisionExponentForm) {
  const std::pair<const char*, const char*> cases[] = {{"0.95", "9.5E-01"},
                                                       {"0", "0E+00"},
                                                       {"123456789", "1.2345679E+08"},
                                                       {"1e-7", "1E-07"},
                                                       {"-2.5", "-2.5E+00"}};
  for (auto [in, out] : cases) {
    // Each case writes the same bucket again, so code 1 must replace the earlier value.
    call(1, "a", std::string(R"({"Forecastaccuracy":)") + in + "}");
    EXPECT_EQ(record("a")->at("Forecastaccuracy"), out) << in;
  }
}

TEST_F(RegistryCreateTest, BucketListingIsInNameOrder) {
  EXPECT_EQ(text(4), "{}");
  // Created in reverse, so that a listing in order of creation would give B first and fail.
  call(2, "B");
  call(2, "A");
  Call c = call(4);
  EXPECT_EQ(c.result.text(), "{key1:A,key2:B}");
  EXPECT_THAT(c.lines, ElementsAre("INFO Opendb tarvodb", "{key1:A,key2:B}"));
}

TEST_F(RegistryCreateTest, UnknownCodeCreatesAnEmptyOwnerOnlyStore) {
  // An unknown code is no error: the store is opened, and so created, and the reply is empty in
  // both parts.
  EXPECT_EQ(call(4242, "x", "{}").result, tarvodb::OpendbResult{});
  struct stat st {};
  ASSERT_EQ(::stat("tarvo.db", &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(buckets().empty());
}

}  // namespace
}  // namespace tarvo::test
