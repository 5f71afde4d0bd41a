// Updates and lookups of one record (codes 6 to 39 and 999).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/registry_fixture.hpp"

namespace tarvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Gives the tests one topic and one consumer to work on. Nothing is registered until a test calls
// topic_and_consumer, so a test can also begin with an empty store.
class RegistryUpdateTest : public RegistryTest {
 protected:
  // A registered topic "temps" and one consumer of it; returns the consumer id.
  std::string topic_and_consumer() {
    producer_ = text(51, "temps", topic_args("temps"));
    // The id is cut out of the reply text: 45 characters, starting after the first 15. A change to
    // the wording of that reply breaks this helper and with it most tests here.
    return text(5, "", consumer_args("temps")).substr(15, 45);
  }
  // Empty until topic_and_consumer has run.
  std::string producer_;
};

// One row drives two calls: one against a real record and one against the name "GONE", which is
// never created.
struct StatusCase {
  int code;
  bool use_consumer;          // bkname is the consumer id (else "TopicId-temps")
  std::string present_reply;  // reply when the record exists
  std::string stored;         // Isactive afterwards (the switches start from "x")
  std::string missing_reply;
  std::vector<std::string> missing_lines;  // after the entry line
};

TEST_F(RegistryUpdateTest, StatusSwitchesSetIsactiveAndAnswerMissingRecordsWithTheirTexts) {
  // Codes 11 and 14 answer with a text; the others answer with empty text and leave the outcome to
  // the log. The row for 37 expects "x" because that code succeeds without touching Isactive. Code
  // 14 logs the same warning twice for a missing record, so both lines are expected.
  const std::vector<StatusCase> cases = {
      {11,
       false,
       "SUCCESS",
       "0",
       "ERROR: Does not exist",
       {"WARN Opendb tarvodb  no bucket", "ERROR Opendb tarvodb  topic does not exist"}},
      {14,
       false,
       "SUCCESS",
       "1",
       "ERROR: Does not exist",
       {"WARN Opendb tarvodb  no bucket", "WARN Opendb tarvodb  no bucket"}},
      {33, true, "", "0", "", {"ERROR Opendb tarvodb consumerid does not exist - GONE"}},
      {34, true, "", "1", "", {"ERROR Opendb tarvodb consumerid does not exist - GONE"}},
      {331, false, "", "0", "", {"ERROR Opendb tarvodb producerid does not exist - GONE"}},
      {35, false, "", "0", "", {"ERROR Opendb tarvodb topic does not exist - GONE"}},
      {36, false, "", "1", "", {"ERROR Opendb tarvodb topic does not exist - GONE"}},
      {37, false, "", "x", "", {"ERROR Opendb tarvodb topic does not exist - GONE"}},
  };
  // Registered once for all rows, which works because each row resets Isactive before its call.
  const std::string consumer = topic_and_consumer();
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string bucket = c.use_consumer ? consumer : "TopicId-temps";
    // Start from a value no switch writes, so every change is visible.
    put_record(bucket, {{"Isactive", "x"}});
    Call present = call(c.code, bucket);
    EXPECT_EQ(present.result.text(), c.present_reply);
    EXPECT_FALSE(present.result.error);
    EXPECT_THAT(present.lines, ElementsAre("INFO Opendb tarvodb"));
    // Read back from the store, since an empty reply says nothing about what was written.
    EXPECT_EQ(record(bucket)->at("Isactive"), c.stored);

    Call missing = call(c.code, "GONE");
    EXPECT_EQ(missing.result.text(), c.missing_reply);
    // The entry line is the same for every code, so the table leaves it out and it is put in front
    // here.
    std::vector<std::string> lines = {"INFO Opendb tarvodb"};
    lines.insert(lines.end(), c.missing_lines.begin(), c.missing_lines.end());
    EXPECT_THAT(missing.lines, ElementsAreArray(lines));
    // A switch aimed at a missing record must not create it.
    EXPECT_FALSE(record("GONE"));
  }
}

TEST_F(RegistryUpdateTest, ConsumerReinstateSwitch) {
  const std::string consumer = topic_and_consumer();
  // The left texts go into the JSON unquoted, as numbers or null. Any nonzero number switches on,
  // so -7 is stored as "1" and not as "-7"; null counts as 0.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"1", "1"}, {"-7", "1"}, {"null", "0"}};
  for (auto [reinstate, stored] : cases) {
    SCOPED_TRACE(reinstate);
    // The record is found through Consumerid in the argument, which is why bkname can be "unused".
    // The first row sends {"Consumerid":"...","Reinstate":0,"Brokerhost":"h"}.
    Call c = call(6, "unused",
                  R"({"Consumerid":")" + consumer + R"(","Reinstate":)" + reinstate +
                      R"(,"Brokerhost":"h"})");
    EXPECT_EQ(c.result.text(), "SUCCESS");
    EXPECT_EQ(record(consumer)->at("Isactive"), stored);
  }
  Call missing = call(6, "", R"({"Consumerid":"ConsumerId-none","Reinstate":1})");
  EXPECT_EQ(missing.result.text(), "ERROR: Topic does not exist");
  EXPECT_THAT(missing.lines,
              ElementsAre("INFO Opendb tarvodb",
                          "ERROR Opendb tarvodb consumerid does not exist - ConsumerId-none",
                          "ERROR Opendb tarvodb topic does not exist"));
}

TEST_F(RegistryUpdateTest, ConsumerCheck) {
  const std::string consumer = topic_and_consumer();
  // Builds {"Consumerid":"...","Topic":"..."}; the bucket name stays empty because the consumer id
  // comes from the argument.
  auto check = [&](const std::string& id, const std::string& topic) {
    return call(7, "", R"({"Consumerid":")" + id + R"(","Topic":")" + topic + "\"}");
  };
  EXPECT_EQ(check(consumer, "temps").result.text(), "OK");

  // An unknown consumer gets neither error nor bytes and no extra log line, unlike the refusals
  // below, which answer with a text.
  Call unknown = check("ConsumerId-none", "temps");
  EXPECT_EQ(unknown.result, tarvodb::OpendbResult{});
  EXPECT_THAT(unknown.lines, ElementsAre("INFO Opendb tarvodb"));

  // The reply names the topic that was asked for, not the one the consumer is registered on.
  Call other = check(consumer, "other");
  EXPECT_EQ(other.result.text(), "TOPICERROR: Not authorized for this topic:other");
  EXPECT_THAT(other.lines, ElementsAre("INFO Opendb tarvodb",
                                       "ERROR Opendb tarvodb not authorized for this topic:other"));

  // Shared by the two cases below: a consumer switched off and a deleted topic are logged with the
  // same words.
  const std::string not_active =
      "ERROR Opendb tarvodb temps with Consumerid=" + consumer + " not active";
  // Code 33 stores Isactive "0" on the consumer; its topic stays active.
  call(33, consumer);
  Call inactive = check(consumer, "temps");
  EXPECT_EQ(inactive.result.text(), "NOTOK");
  EXPECT_THAT(inactive.lines, ElementsAre("INFO Opendb tarvodb", not_active));

  // The consumer is switched on again first, so the NOTOK that follows can come from nothing but
  // the deleted topic.
  call(34, consumer);
  call(999, "TopicId-temps");
  Call deleted_topic = check(consumer, "temps");
  EXPECT_EQ(deleted_topic.result.text(), "NOTOK");
  EXPECT_THAT(deleted_topic.lines, ElementsAre("INFO Opendb tarvodb", not_active));
}

TEST_F(RegistryUpdateTest, ProducerAndGroupChecks) {
  topic_and_consumer();
  auto producer_check = [&](const std::string& bucket, const std::string& id) {
    return call(13, bucket, R"({"Producerid":")" + id + "\"}");
  };
  EXPECT_EQ(producer_check("TopicId-temps", producer_).result.text(), "OK");
  // The ids must match in full; the right id with one extra character is refused.
  Call wrong = producer_check("TopicId-temps", producer_ + "x");
  EXPECT_EQ(wrong.result.text(), "NOTOK");
  EXPECT_THAT(wrong.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  not active"));
  // A missing topic has its own answer, NOBUCKET, so a caller can tell it from a wrong id or an
  // inactive topic.
  Call none = producer_check("TopicId-none", producer_);
  EXPECT_EQ(none.result.text(), "NOBUCKET");
  EXPECT_THAT(none.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  no bucket"));
  // Code 11 switches the topic off, after which even the right producer id gets NOTOK.
  call(11, "TopicId-temps");
  EXPECT_EQ(producer_check("TopicId-temps", producer_).result.text(), "NOTOK");

  call(19, "", R"({"Groupid":"GroupId-g","Groupname":"g"})");
  for (int code : {131, 132}) {
    SCOPED_TRACE(code);
    // Each round ends with the group switched off by code 11, so it has to be switched on before
    // the next code is tried.
    call(14, "GroupId-g");
    EXPECT_EQ(text(code, "GroupId-g"), "OK");
    call(11, "GroupId-g");
    Call inactive = call(code, "GroupId-g");
    EXPECT_EQ(inactive.result.text(), "NOTOK");
    EXPECT_THAT(inactive.lines,
                ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  not active"));
    // Both codes answer NOTOK for a missing group too, so the reply alone does not tell missing
    // from inactive.
    Call missing = call(code, "GroupId-none");
    EXPECT_EQ(missing.result.text(), "NOTOK");
    EXPECT_EQ(missing.lines.size(), code == 131 ? 1u : 2u);  // only 132 logs a missing record
  }
}

TEST_F(RegistryUpdateTest, TopicEditReplacesOnlyNonEmptyFieldsAndPartitionsAboveOne) {
  topic_and_consumer();
  // One call mixes fields that must change with fields that must not. The empty Contactname leaves
  // "Ann", and a Partition of 1 leaves the stored "4". Created is written to Updated. The argument
  // key is Partition, the stored key Partitions.
  Call c = call(
      15, "TopicId-temps",
      R"({"Companyname":"NewCo","Contactname":"","Created":"t2","Brokerport":0,"Partition":1})");
  EXPECT_EQ(c.result.text(), "SUCCESS");
  auto r = record("TopicId-temps");
  EXPECT_EQ(r->at("Companyname"), "NewCo");
  EXPECT_EQ(r->at("Contactname"), "Ann");
  EXPECT_EQ(r->at("Updated"), "t2");
  // A port of 0 that is given replaces the stored one; unlike the partition count, it has no lower
  // limit.
  EXPECT_EQ(r->at("Brokerport"), "0");
  EXPECT_EQ(r->at("Partitions"), "4");

  // All texts empty and no port: only Updated changes.
  auto before = *record("TopicId-temps");
  EXPECT_EQ(text(15, "TopicId-temps", R"({"Created":"t3","Partition":6})"), "SUCCESS");
  // The expected record is the old one with two changes, since a Partition of 6 is above one and
  // replaces the "4". Comparing whole records means that any other field touched by mistake fails
  // the test.
  before["Updated"] = "t3";
  before["Partitions"] = "6";
  // Brokerport is still "0" from the first edit: a port left out of the argument is not written.
  EXPECT_EQ(record("TopicId-temps"), before);

  Call missing = call(15, "TopicId-none", R"({"Companyname":"x"})");
  EXPECT_EQ(missing.result.text(), "ERROR: Topic does not exist");
  EXPECT_THAT(missing.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  no bucket",
                                         "WARN Opendb tarvodb topic does not exist"));
}

TEST_F(RegistryUpdateTest, ConsumerEdit) {
  const std::string consumer = topic_and_consumer();
  // Follows the same rule as the topic edit: the empty Location keeps "Bergen", and Created ends
  // up in Updated.
  EXPECT_EQ(text(16, consumer,
                 R"({"Groupid":"GroupId-x","Location":"","Created":"t9","Brokerport":9093})"),
            "SUCCESS");
  auto r = record(consumer);
  EXPECT_EQ(r->at("Groupid"), "GroupId-x");
  EXPECT_EQ(r->at("Location"), "Bergen");
  EXPECT_EQ(r->at("Updated"), "t9");
  EXPECT_EQ(r->at("Brokerport"), "9093");
  // An empty object is a valid argument, so the refusal comes from the missing record and not from
  // the input.
  Call missing = call(16, "ConsumerId-none", "{}");
  EXPECT_EQ(missing.result.text(), "ERROR: Consumer does not exist");
  EXPECT_THAT(missing.lines,
              ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb consumerid does not exist",
                          "WARN Opendb tarvodb consumerid does not exist"));
}

TEST_F(RegistryUpdateTest, WriteUsageCountersFollowTheKilobyteAndDayRules) {
  topic_and_consumer();
  // Each extra text starts with a comma because it is added behind Created inside the same object.
  auto usage = [&](const std::string& extra) {
    return call(12, "TopicId-temps", R"({"Created":"2026-12-14")" + extra + "}");
  };
  // The first roll-up counts its bytes like every later one.
  EXPECT_EQ(usage(R"(,"Byteswritten":5000,"Activewritedays":1)").result, tarvodb::OpendbResult{});
  // A kilobyte is 1000 bytes here and the text keeps one decimal: 5000 bytes give "5.0".
  EXPECT_EQ(record("TopicId-temps")->at("Byteswritten(Kb)"), "5.0");
  EXPECT_EQ(record("TopicId-temps")->at("Activewritedays"), "1");  // the key existed ("0")
  usage(R"(,"Byteswritten":1500,"Activewritedays":1)");
  // Added to the stored amount: 5.0 + 1.5 = 6.5.
  EXPECT_EQ(record("TopicId-temps")->at("Byteswritten(Kb)"), "6.5");
  // Twenty bytes are 0.02 Kb, too little to show in one decimal. The day count is left out, so it
  // must stay at 1 + 1 = 2.
  usage(R"(,"Byteswritten":20)");
  auto r = record("TopicId-temps");
  EXPECT_EQ(r->at("Byteswritten(Kb)"), "6.5");  // 6.52
  EXPECT_EQ(r->at("Activewritedays"), "2");
  EXPECT_EQ(r->at("LastWriteToTopic"), "2026-12-14");
  // No algorithm server given: the stored ones stay, a missing port is not written.
  EXPECT_EQ(r->at("ZUNDAALGOSERVER"), "not accessed");
  EXPECT_EQ(r->at("ZUNDAPORT"), "");
  // Here the port is given as 0 and stored as "0", while the calls without a port left the text
  // empty. Absent and zero are two different inputs for this field.
  usage(R"(,"Zundaserver":"zs2","Zundamicroservice":"/m2","Zundaport":0)");
  r = record("TopicId-temps");
  EXPECT_EQ(r->at("ZUNDAALGOSERVER"), "zs2");
  EXPECT_EQ(r->at("ZUNDAMICROSERVICE"), "/m2");
  EXPECT_EQ(r->at("ZUNDAPORT"), "0");

  // Stored text that is not a number counts as 0.
  put_record("TopicId-temps", {{"Byteswritten(Kb)", "junk"}, {"Activewritedays", "junk"}});
  // Both sums start again from 0: 0 + 2.5 = 2.5 and 0 + 3 = 3.
  usage(R"(,"Byteswritten":2500,"Activewritedays":3)");
  EXPECT_EQ(record("TopicId-temps")->at("Byteswritten(Kb)"), "2.5");
  EXPECT_EQ(record("TopicId-temps")->at("Activewritedays"), "3");

  Call missing = call(12, "TopicId-none", R"({"Byteswritten":1})");
  EXPECT_THAT(missing.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  no bucket"));
  // Counting usage for an unknown topic must not bring a record into being.
  EXPECT_FALSE(record("TopicId-none"));
}

TEST_F(RegistryUpdateTest, ReadUsageCounters) {
  const std::string consumer = topic_and_consumer();
  auto usage = [&](const std::string& extra) {
    return call(10, consumer,
                R"({"Consumerid":")" + consumer + R"(","Created":"d1")" + extra + "}");
  };
  // Bytes and days are added up, but the offset is a position: the later call replaces 41 with 42.
  usage(R"(,"Offset":41,"Bytesread":5000,"Activereaddays":1)");
  auto r = record(consumer);
  EXPECT_EQ(r->at("Bytesread(Kb)"), "5.0");
  EXPECT_EQ(r->at("LastOffsetReadofTopic"), "41");
  EXPECT_EQ(r->at("LastReadofTopic"), "d1");
  // Sets a known day count, so the next call shows a plain addition: 3 + 1 = 4.
  put_record(consumer, {{"Activereaddays", "3"}});
  // 1500.0 is a fractional JSON number and is accepted for the bytes, giving 5.0 + 1.5 = 6.5.
  usage(R"(,"Offset":42,"Bytesread":1500.0,"Activereaddays":1)");
  r = record(consumer);
  EXPECT_EQ(r->at("Bytesread(Kb)"), "6.5");
  EXPECT_EQ(r->at("Activereaddays"), "4");
  EXPECT_EQ(r->at("LastOffsetReadofTopic"), "42");

  Call missing = call(10, "", R"({"Consumerid":"ConsumerId-none"})");
  EXPECT_THAT(missing.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb  no bucket"));
}

TEST_F(RegistryUpdateTest, ExistenceTestsAndTopicExistsWarning) {
  topic_and_consumer();
  // Silence means that the record exists; a text comes back when it is missing.
  EXPECT_EQ(call(18, "TopicId-temps").result, tarvodb::OpendbResult{});
  Call t = call(18, "TopicId-none");
  EXPECT_EQ(t.result.text(), R"({"ERROR":"Topic does not exist.  Create a topic first."})");
  EXPECT_THAT(t.lines,
              ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb topic does not exist"));

  call(19, "", R"({"Groupid":"GroupId-g","Groupname":"g"})");
  EXPECT_EQ(call(20, "GroupId-g").result, tarvodb::OpendbResult{});
  // The group test mirrors the topic test but logs at ERROR, where the topic test logs at WARN.
  Call g = call(20, "GroupId-none");
  EXPECT_EQ(g.result.text(), R"({"ERROR":"Group does not exist.  Create a group first."})");
  EXPECT_THAT(g.lines,
              ElementsAre("INFO Opendb tarvodb", "ERROR Opendb tarvodb group does not exist"));

  // Code 151 turns the sense round: it speaks up when the topic exists and is silent when it does
  // not.
  Call w = call(151, "TopicId-temps");
  // The result holds error first and bytes second, so the warning travels in error and bytes stays
  // unset.
  EXPECT_EQ(w.result, (tarvodb::OpendbResult{R"({"WARN":"Topic already exists","ProducerId":")" +
                                                 producer_ + R"(","Topic":"temps"})",
                                             std::nullopt}));
  EXPECT_THAT(w.lines,
              ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb topic already exists"));
  EXPECT_EQ(call(151, "TopicId-none").result, tarvodb::OpendbResult{});
}

TEST_F(RegistryUpdateTest, GroupCreationWritesTheTwelveKeysAndNameSearchFindsTheLastMatch) {
  // The adjacent literals join into one JSON object with eleven fields.
  const std::string group_args =
      R"({"Groupid":"GroupId-b","Groupname":"sales","Companyname":"Acme","Contactname":"Ann",)"
      R"("Contactemail":"a@x","Location":"Oslo","Description":"d","Algotopic":"temps","Created":"c",)"
      R"("Brokerhost":"h","Brokerport":9092})";
  EXPECT_EQ(call(19, "ignored", group_args).result, tarvodb::OpendbResult{});
  // Algotopic from the argument is stored as Topic, and Isactive is added as "1", which makes
  // twelve keys out of eleven fields. The comparison is on the whole record, so an extra key would
  // fail it as well.
  const Record expected = {
      {"Groupid", "GroupId-b"}, {"Companyname", "Acme"}, {"Contactname", "Ann"},
      {"Contactemail", "a@x"},  {"Location", "Oslo"},    {"Topic", "temps"},
      {"Description", "d"},     {"Created", "c"},        {"Brokerhost", "h"},
      {"Brokerport", "9092"},   {"Isactive", "1"},       {"Groupname", "sales"}};
  EXPECT_EQ(record("GroupId-b"), expected);

  // A second group with the same name but an earlier id, created later. GroupId-c has an empty
  // name, ready for the empty search below.
  call(19, "", R"({"Groupid":"GroupId-a","Groupname":"sales"})");
  call(19, "", R"({"Groupid":"GroupId-c","Groupname":""})");
  // Buckets are walked in name order, so GroupId-b is met after GroupId-a and wins, even though
  // GroupId-a was created last.
  EXPECT_EQ(text(23, "sales"),
            R"({"Status":"Group name already exists","Groupid":"GroupId-b","Groupname":"sales"})");
  // Same search as code 23, but the answer is the bare id.
  EXPECT_EQ(text(231, "sales"), "GroupId-b");
  // An empty group name never matches.
  EXPECT_EQ(call(23, "").result, tarvodb::OpendbResult{});
  EXPECT_EQ(call(231, "other").result, tarvodb::OpendbResult{});
}

TEST_F(RegistryUpdateTest, SingleValueLookupsTellAMissingKeyFromAnEmptyValue) {
  topic_and_consumer();
  // Makes sure that the key exists with an empty value, the case to be told apart from a missing
  // key.
  put_record("TopicId-temps", {{"Algotopicstojoin", ""}});
  call(19, "", R"({"Groupid":"GroupId-g","Algotopic":"temps"})");
  struct Case {
    int code;
    std::string bkname;
    std::optional<std::string> bytes;
  };
  // Code 24 gives "" for the key that is there but empty, and nullopt both for a missing record
  // and for a group record without that key. Code 242 takes the plain topic name "temps", while
  // code 31 takes the full bucket name.
  const Case cases[] = {
      {24, "TopicId-temps", ""},           {24, "TopicId-none", std::nullopt},
      {24, "GroupId-g", std::nullopt},     {241, "GroupId-g", "temps"},
      {241, "GroupId-none", std::nullopt}, {242, "temps", producer_},
      {242, "none", std::nullopt},         {31, "TopicId-temps", "4"},
      {31, "GroupId-g", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.bkname);
    Call r = call(c.code, c.bkname);
    // A miss sets no error and logs nothing, so the unset bytes are the only sign of it.
    EXPECT_EQ(r.result, (tarvodb::OpendbResult{std::nullopt, c.bytes}));
    EXPECT_THAT(r.lines, ElementsAre("INFO Opendb tarvodb"));
  }
}

TEST_F(RegistryUpdateTest, SecretsAreKeptReplacedAndAnsweredForTheMask) {
  const std::string mask = "********************";
  // Stores under a key equal to the bucket name, and returns just the result, since the log is not
  // checked here.
  auto secret = [&](const std::string& v) {
    return call(30, "MYSQLPASS", R"({"Key":"MYSQLPASS","Value":")" + v + "\"}").result;
  };
  // A missing record keeps whatever comes, the mask included.
  EXPECT_EQ(secret(mask).text(), mask);
  EXPECT_EQ(record("MYSQLPASS")->at("MYSQLPASS"), mask);
  EXPECT_EQ(secret("s3cret").text(), "s3cret");
  // Sending the mask back means "unchanged": the stored secret is answered and kept.
  EXPECT_EQ(secret(mask).text(), "s3cret");
  EXPECT_EQ(secret("ab********cd").text(), "s3cret");  // eight asterisks anywhere count as the mask
  // Checked after both masked calls, because the replies alone would not show a mask written over
  // the secret.
  EXPECT_EQ(record("MYSQLPASS")->at("MYSQLPASS"), "s3cret");
  EXPECT_EQ(secret("new").text(), "new");
  // Without an argument object the code only reads.
  EXPECT_EQ(call(30, "MYSQLPASS").result.text(), "new");
  EXPECT_EQ(call(30, "NOSUCH").result, tarvodb::OpendbResult{});
  // Reading an unknown name leaves no empty record behind.
  EXPECT_FALSE(record("NOSUCH"));
}

TEST_F(RegistryUpdateTest, ModelVariablesAreStoredWithTheTopicAndReadBackWhole) {
  topic_and_consumer();
  // Before any model variables are stored, the lookup has nothing to answer, although the topic
  // itself exists.
  EXPECT_EQ(call(39, "TopicId-temps").result, tarvodb::OpendbResult{});
  // The topic comes from Topic in the argument; the bucket name "x" plays no part.
  EXPECT_EQ(
      call(
          38, "x",
          R"({"Topic":"temps","Depvar":"y","Indepvar":"a,b","Algokey":"k","Algo":"lr","Deployed":1})")
          .result,
      tarvodb::OpendbResult{});
  auto r = record("TopicId-temps");
  EXPECT_EQ(r->at("DependentVariable"), "y");
  // The two keys differ in the case of one letter and live side by side in the record. Folding
  // them together would change what each reader finds.
  EXPECT_EQ(r->at("Dependentvariable"), "");  // the registration's key is a different one
  EXPECT_EQ(r->at("Independentvariables"), "a,b");
  EXPECT_EQ(r->at("Deployed"), "1");
  // Algo and Deployed were sent as well, but the reply carries these three fields alone.
  EXPECT_EQ(text(39, "TopicId-temps"), R"({"Depvar":"y","Indepvar":"a,b","Algokey":"k"})");
  // A missing topic changes nothing and logs nothing.
  Call none = call(38, "", R"({"Topic":"none","Depvar":"y"})");
  EXPECT_THAT(none.lines, ElementsAre("INFO Opendb tarvodb"));
  EXPECT_FALSE(record("TopicId-none"));
}

TEST_F(RegistryUpdateTest, TopicDetailsForAListOfNames) {
  topic_and_consumer();
  // The list itself is passed as the bucket name. The unknown "none" is left out, and "temps",
  // asked for as number 2, comes back with Topic 1, so the reply does not echo the caller's
  // numbers. Isactive appears as a number although it is stored as text.
  EXPECT_EQ(
      text(17, R"([{"Topic":1,"Name":"none"},{"Topic":2,"Name":"temps"}])"),
      R"([{"Topic":1,"Name":"temps","Companyname":"Acme","Contactname":"Ann","Contactemail":"ann@acme.test",)"
      R"("Description":"readings","Dependentvariable":"","Independentvariables":"","Location":"Oslo",)"
      R"("CreatedOn":"2026-12-14T09:00:00Z","Isactive":1}])");
  // When no name is found the answer is an empty object, not an empty array.
  EXPECT_EQ(text(17, R"([{"Name":"none"}])"), "{}");
  // Valid JSON of the wrong shape: a single object where a list is expected gives an empty result
  // and one warning.
  Call bad = call(17, R"({"Name":"temps"})");
  EXPECT_EQ(bad.result, tarvodb::OpendbResult{});
  EXPECT_THAT(
      bad.lines,
      ElementsAre("INFO Opendb tarvodb",
                  "WARN Opendb tarvodb - There was an error decoding the json. err = expected an "
                  "array of products, not object"));
}

TEST_F(RegistryUpdateTest, ConsumersPerPartitionWarning) {
  text(51, "t", topic_args("t"));  // 4 partitions
  // Six consumers with different addresses, all in one group, since the warning counts the
  // consumers of the group that is asked about.
  for (int i = 0; i < 6; ++i)
    call(5, "", consumer_args("t", "c" + std::to_string(i) + "@x", R"(,"Groupid":"GroupId-g")"));
  // Six consumers on four partitions leave 6 - 4 = 2 idle.
  const std::string many =
      R"({"WARNING":"Too many consumers.  You have 4 partitions in this topic, and 6 consumers - 2 consumers may sit idle"})";
  Call c = call(22, "TopicId-t", R"({"Groupid":"GroupId-g"})");
  EXPECT_EQ(c.result.text(), many);
  EXPECT_THAT(c.lines, ElementsAre("INFO Opendb tarvodb", "WARN Opendb tarvodb - " + many));
  // Same topic, but a group without consumers: the count is 0, below the four partitions.
  EXPECT_EQ(
      text(22, "TopicId-t", R"({"Groupid":"GroupId-other"})"),
      R"({"WARNING":"Too few consumers.  You have 4 partitions in this topic, and 0 consumers"})");
  // With six partitions for six consumers the numbers match and no warning is given.
  put_record("TopicId-t", {{"Partitions", "6"}});
  EXPECT_EQ(call(22, "TopicId-t", R"({"Groupid":"GroupId-g"})").result, tarvodb::OpendbResult{});
}

TEST_F(RegistryUpdateTest, DeletionRemovesOnlyThatRecord) {
  topic_and_consumer();
  // This name begins with the name of the deleted topic, so a deletion that matched by prefix
  // would take it too.
  call(51, "temps2", topic_args("temps2"));
  Call del = call(999, "TopicId-temps");
  EXPECT_EQ(del.result, tarvodb::OpendbResult{});
  EXPECT_THAT(del.lines,
              ElementsAre("INFO Opendb tarvodb", "INFO Opendb bucket deleted - TopicId-temps"));
  EXPECT_FALSE(record("TopicId-temps"));
  EXPECT_EQ(record("TopicId-temps2")->size(), 23u);
  // The second deletion gives the same empty result as the first; the failure shows in the log
  // alone.
  Call again = call(999, "TopicId-temps");
  EXPECT_EQ(again.result, tarvodb::OpendbResult{});
  EXPECT_THAT(again.lines,
              ElementsAre("INFO Opendb tarvodb",
                          "ERROR Opendb Cannot delete bucket - TopicId-temps bucket not found"));
  // Code 21 changes nothing.
  EXPECT_EQ(call(21, "TopicId-temps2").result, tarvodb::OpendbResult{});
  EXPECT_TRUE(record("TopicId-temps2"));
}

TEST_F(RegistryUpdateTest, AlertsTextIsStoredAndReadBackAsBase64) {
  // Three states are told apart here. With no alerts record there is no answer at all.
  EXPECT_EQ(call(84).result, tarvodb::OpendbResult{});
  // A record without any keys reads as the JSON word null.
  put_record("Mainalerts7", {});
  EXPECT_EQ(text(84), "null");
  // The text to store is passed as the bucket name. Its quote character would break a plain JSON
  // string, but base64 carries it without escaping.
  EXPECT_EQ(call(25, "rules: a\"b").result, tarvodb::OpendbResult{});
  // The ten bytes of the text become sixteen base64 characters, two of them padding, and the
  // quotes make the answer a JSON string.
  EXPECT_EQ(text(84), "\"cnVsZXM6IGEiYg==\"");
  EXPECT_EQ(call(25, "").result, tarvodb::OpendbResult{});
  // An empty text that was stored reads as an empty JSON string, not as null.
  EXPECT_EQ(text(84), "\"\"");
}

}  // namespace
}  // namespace tarvo::test
