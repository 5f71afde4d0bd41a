// Walks and reports over the whole store (codes 8, 81, 82, 83, 9, 32, 321).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/registry_fixture.hpp"

namespace tarvo::test {
namespace {

using ::testing::ElementsAre;

using RegistryWalkTest = RegistryTest;

// A complete consumer record except for two fields: it has no Isactive and no Bytesread(Kb). Tests
// copy it and set or blank single fields, so a case differs from a complete record only by what
// the test changes. The port is stored as text, and Groupid ties the copies to GroupId-g.
const Record kConsumer = {{"Companyname", "Acme"},  {"Contactname", "Bob"}, {"Contactemail", "b@x"},
                          {"Location", "Bergen"},   {"Description", "d"},   {"Algotopic", "temps"},
                          {"Brokerhost", "h"},      {"Brokerport", "9092"}, {"CreatedOn", "c1"},
                          {"Groupid", "GroupId-g"}, {"Producerid", "P1"},   {"Zookeeper", "zk"}};

TEST_F(RegistryWalkTest, EmptyStoreGivesZeroCountsAndEmptyLists) {
  // The replies come in different shapes. Codes 9 and 83 return bare members that a reader has to
  // wrap in braces before parsing, and 83 also leaves its outer array open; 32 and 321 return
  // whole objects.
  const std::pair<int, const char*> cases[] = {{8, "0,0.0"},
                                               {81, "0,0.0"},
                                               {82, "0"},
                                               {83, "\"GroupDetails\":["},
                                               {9, "\"ConsumerDetails\":[],\"ProducerDetails\":[]"},
                                               {32, "{ \"Consumers\":[]}"},
                                               {321, "{ \"Producers\":[]}"}};
  for (auto [code, reply] : cases) {
    SCOPED_TRACE(code);
    Call c = call(code);
    // Comparing the whole result also checks that its first part stays nullopt. The line check
    // below shows that walking an empty store logs nothing beyond the opening line.
    EXPECT_EQ(c.result, (tarvodb::OpendbResult{std::nullopt, reply}));
    EXPECT_THAT(c.lines, ElementsAre("INFO Opendb tarvodb"));
  }
}

TEST_F(RegistryWalkTest, CountsAndSumsTakeOnlyActiveRecordsOfTheirKind) {
  // Four consumers end up active: a, b, nobytes and junk. Only a and b hold a readable number, 1.5
  // + 2.25 = 3.75; a missing amount or the text "lots" adds zero but does not take the record out
  // of the count. The 100.0 of the inactive record would show at once if it were summed.
  Record a = kConsumer, b = kConsumer, off = kConsumer;
  a["Isactive"] = "1", a["Bytesread(Kb)"] = "1.5";
  b["Isactive"] = "1", b["Bytesread(Kb)"] = "2.25";
  off["Isactive"] = "0", off["Bytesread(Kb)"] = "100.0";
  put_record("ConsumerId-a", a);
  put_record("ConsumerId-b", b);
  put_record("ConsumerId-off", off);
  put_record("ConsumerId-nobytes", {{"Isactive", "1"}});
  put_record("ConsumerId-junk", {{"Isactive", "1"}, {"Bytesread(Kb)", "lots"}});
  // Kinds are recognised anywhere in the name.
  put_record("xTopicId-t", {{"Isactive", "1"}, {"Byteswritten(Kb)", "0.4"}});
  // The status has to be exactly "1". The trailing blank makes this topic inactive, so neither the
  // record nor its 9 reaches the reply of code 81.
  put_record("TopicId-u", {{"Isactive", "1 "}, {"Byteswritten(Kb)", "9"}});
  put_record("GroupId-g", {{"Isactive", "1"}});
  put_record("GroupId-h", {{"Isactive", "0"}});
  EXPECT_EQ(text(8), "4,3.8");  // 3.75 with one decimal
  EXPECT_EQ(text(81), "1,0.4");
  EXPECT_EQ(text(82), "1");
}

TEST_F(RegistryWalkTest, ConsumerAndTopicDetailsInTheirExactLayout) {
  const std::string producer = text(51, "temps", topic_args("temps", R"J(,"Zundatoken":"tok")J"));
  // The id sits inside a longer reply: 15 characters are skipped and the next 45 taken. substr
  // throws when the reply has fewer than 15 characters, so a very short reply ends the test here.
  const std::string consumer = text(5, "", consumer_args("temps")).substr(15, 45);
  const std::string reply = text(9);
  // The text is compared as it stands, not parsed, so key order, key spelling and even the space
  // after the producer's "Brokerhost" count. Ports, Isactive, Partitions and byte amounts are bare
  // numbers, while the day counts and Replicationfactor are quoted. The token tok passed at
  // creation comes back as asterisks.
  EXPECT_EQ(
      reply,
      R"J("ConsumerDetails":[{"AlgoTopic":"temps","Companyname":"Acme","Contactname":"Bob",)J"
      R"J("Contactemail":"bob@acme.test","Location":"Bergen","Description":"reader","LastOffsetReadofTopic":"",)J"
      R"J("LastReadofTopic":"","ActiveReadDays":"0","Brokerhost":"b1","Brokerport":9092,"Isactive":1,)J"
      R"J("Createdon":"2026-12-14T10:00:00Z","Zookeeper":"zk1:2181","Consumerid":")J" +
          consumer + R"J(","Producerid":")J" + producer +
          R"J(","Groupid":"n/a","Updated":"","BytesRead(kb)":0}],)J"
          R"J("ProducerDetails":[{"AlgoTopic":"temps","Companyname":"Acme","Contactname":"Ann",)J"
          R"J("Contactemail":"ann@acme.test","Location":"Oslo","Description":"readings","Replicationfactor":"3",)J"
          R"J("LastWriteToTopic":"","ActiveWriteDays":"0","Brokerhost" :"b1","Brokerport":9092,"Isactive":1,)J"
          R"J("Partitions":4,"Createdon":"2026-12-14T09:00:00Z","Dependentvariable":"","Independentvariables":"",)J"
          R"J("Zookeeper":"zk1:2181","Producerid":")J" +
          producer +
          R"J(","ZUNDAALGOSERVER":"not accessed","ZUNDAPORT":-1,"ZUNDAMICROSERVICE":"not accessed",)J"
          R"J("ZUNDAALGOKEY":"n/a","ZUNDATOKEN":"********************","Updated":"","BytesWritten(Kb)":0,)J"
          R"J("JoinedTopics":""}])J");
}

TEST_F(RegistryWalkTest, DetailsLeaveOutIncompleteRecordsAndRepairAConsumerWithoutStatus) {
  Record quoted = kConsumer;
  quoted["Companyname"] = "\"Quoted Co\"";
  put_record("ConsumerId-q", quoted);  // no Isactive
  Record incomplete = kConsumer;
  // The empty Description keeps this record out of the list, and its empty Isactive is treated
  // like an absent one. Together they show that the status is repaired even for a record that is
  // not listed.
  incomplete["Description"] = "";
  incomplete["Isactive"] = "";
  put_record("ConsumerId-z", incomplete);
  put_record("TopicId-nodesc", {{"Companyname", "A"},
                                {"Contactname", "B"},
                                {"Contactemail", "C"},
                                {"Location", "D"},
                                {"Description", ""}});
  // A name holding both kinds counts as a consumer only.
  Record both = kConsumer;
  // An explicit 0 is a status, so the walk leaves it alone and lists the record as inactive.
  both["Isactive"] = "0";
  put_record("TopicId-ConsumerId-x", both);

  // This has to run before code 9. A consumer without a status does not count as active, so the
  // count is still 0; code 9 then writes the status, and the same count gives 2 at the end.
  EXPECT_EQ(text(8), "0,0.0");
  const std::string reply = text(9);
  auto doc = nlohmann::json::parse("{" + reply + "}");
  ASSERT_EQ(doc["ConsumerDetails"].size(), 2u);
  // The pair of quotes stored around the name is dropped, not escaped.
  EXPECT_EQ(doc["ConsumerDetails"][0]["Companyname"], "Quoted Co");
  EXPECT_EQ(doc["ConsumerDetails"][0]["Isactive"], 1);
  EXPECT_EQ(doc["ConsumerDetails"][1]["Isactive"], 0);
  // Empty for two reasons: one topic has an empty Description, and the name holding both kinds was
  // taken as a consumer.
  EXPECT_TRUE(doc["ProducerDetails"].empty());
  // Both records without a status are active now, the incomplete one too.
  EXPECT_EQ(record("ConsumerId-q")->at("Isactive"), "1");
  EXPECT_EQ(record("ConsumerId-z")->at("Isactive"), "1");
  EXPECT_EQ(text(8), "2,0.0");
}

TEST_F(RegistryWalkTest, GroupDetailsListEveryCompleteGroupWithAllItsConsumers) {
  call(
      19, "",
      R"J({"Groupid":"GroupId-g","Groupname":"\"g\"","Companyname":"Acme","Contactname":"Ann",)J"
      R"J("Contactemail":"a@x","Location":"Oslo","Description":"d","Algotopic":"temps","Created":"c",)J"
      R"J("Brokerhost":"h","Brokerport":9092})J");
  call(
      19, "",
      R"J({"Groupid":"GroupId-empty","Groupname":"e","Companyname":"Acme","Contactname":"Ann",)J"
      R"J("Contactemail":"a@x","Location":"Oslo","Description":"d","Algotopic":"temps","Created":"c",)J"
      R"J("Brokerhost":"h","Brokerport":1})J");
  // With just an id and a name this group is missing from the reply of 83, yet it is active and so
  // is counted by 82.
  call(19, "", R"J({"Groupid":"GroupId-partial","Groupname":"p"})J");
  call(11, "GroupId-empty");  // inactive groups are still reported
  // Membership goes by Groupid: c1 and c2 have no status, c2 also has an empty contact name and c3
  // is inactive, yet all three are listed and NumberofConsumers is 3.
  Record c1 = kConsumer, c2 = kConsumer, c3 = kConsumer;
  c2["Contactname"] = "";
  c3["Isactive"] = "0";
  put_record("ConsumerId-1", c1);
  put_record("ConsumerId-2", c2);
  put_record("ConsumerId-3", c3);
  const std::string member =
      R"J({"ConsumerId":"ConsumerId-%","GroupId":"GroupId-g","Contactname":"Bob",)J"
      R"J("Contactemail":"b@x","Brokerhost":"h","Brokerport":"9092"})J";
  // Fills the template for one consumer. The % becomes the last character of its name, and with
  // no_name the five characters of "Bob", quotes included, become an empty JSON text.
  auto m = [&](char n, bool no_name = false) {
    std::string s = member;
    s.replace(s.find('%'), 1, 1, n);
    if (no_name) s.replace(s.find("\"Bob\""), 5, "\"\"");
    return s;
  };
  // GroupId-empty was created second but comes first, in name order. The text ends by closing the
  // member list, the inner GroupDetails object and the group, which leaves the outer array open.
  // Brokerport is bare for a group but quoted for its members.
  EXPECT_EQ(
      text(83),
      R"J("GroupDetails":[{"Topic":"temps","Companyname":"Acme","Contactname":"Ann","Contactemail":"a@x",)J"
      R"J("Location":"Oslo","Description":"d","Brokerhost":"h","Brokerport":1,"Isactive":0,"Createdon":"c",)J"
      R"J("Groupid":"GroupId-empty","Groupname":"e","GroupDetails":{"NumberofConsumers":0,"ConsumerDetails":[]}},)J"
      R"J({"Topic":"temps","Companyname":"Acme","Contactname":"Ann","Contactemail":"a@x","Location":"Oslo",)J"
      R"J("Description":"d","Brokerhost":"h","Brokerport":9092,"Isactive":1,"Createdon":"c","Groupid":"GroupId-g",)J"
      R"J("Groupname":"g","GroupDetails":{"NumberofConsumers":3,"ConsumerDetails":[)J" +
          m('1') + "," + m('2', true) + "," + m('3') + "]}}");
  EXPECT_EQ(text(82), "2");  // the incomplete group counts, the inactive one does not
}

TEST_F(RegistryWalkTest, ActiveListsForTheAlertChecks) {
  const std::string producer = text(51, "temps", topic_args("temps"));
  const std::string consumer = text(5, "", consumer_args("temps")).substr(15, 45);
  // A second topic that must be absent from the 321 list. Code 51 takes the plain topic name,
  // while 331 takes the full record name with its TopicId- prefix.
  call(51, "idle", topic_args("idle"));
  call(331, "TopicId-idle");
  // Unlike code 9, which gives 0, these lists give the byte amounts as quoted text, here empty.
  EXPECT_EQ(
      text(32),
      R"J({ "Consumers":[{"LastReadofTopic":"","Brokerhost":"b1","Brokerport":9092,)J"
      R"J("Companyname":"Acme","Contactname":"Bob","Contactemail":"bob@acme.test","Location":"Bergen",)J"
      R"J("Description":"reader","Consumerid":")J" +
          consumer +
          R"J(","Topic":"temps","CreatedOn":"2026-12-14T10:00:00Z","Bytesread(Kb)":"",)J"
          R"J("Producerid":")J" +
          producer + R"J("}]})J");
  EXPECT_EQ(
      text(321),
      R"J({ "Producers":[{"LastWriteToTopic":"","Brokerhost":"b1","Brokerport":9092,)J"
      R"J("Companyname":"Acme","Contactname":"Ann","Contactemail":"ann@acme.test","Location":"Oslo",)J"
      R"J("Description":"readings","Topic":"temps","CreatedOn":"2026-12-14T09:00:00Z",)J"
      R"J("Byteswritten(Kb)":"","Producerid":")J" +
          producer + R"J("}]})J");
  // Deactivating the one consumer has to bring back the same reply as an empty store.
  call(33, consumer);
  EXPECT_EQ(text(32), "{ \"Consumers\":[]}");
}

// Texts with quotes, backslashes or control characters are escaped, and a
// stored value that is no number never goes in bare: every walk stays JSON.
TEST_F(RegistryWalkTest, HostileStoredTextsCannotBreakTheReplies) {
  // Once decoded, the description holds quotes, a backslash and a line break. The company name is
  // just two quote characters, which the reply reduces to an empty text.
  call(51, "t", topic_args("t", R"J(,"Description":"say \"hi\"\\ \n","Companyname":"\"\"")J"));
  call(5, "", consumer_args("t", "x\"@y", R"J(,"Location":"\u0001")J"));
  call(19, "",
       R"J({"Groupid":"GroupId-g","Groupname":"n\"","Companyname":"a","Contactname":"b",)J"
       R"J("Contactemail":"c","Location":"d","Description":"e","Algotopic":"t","Created":"c",)J"
       R"J("Brokerhost":"h","Brokerport":1})J");
  // Written straight to the store after the creating calls, replacing one field and keeping the
  // others. Sent bare, 4,"x":1 would add a member x, and 1} would close its object early.
  put_record("TopicId-t", {{"Partitions", "4,\"x\":1"}});
  put_record("GroupId-g", {{"Brokerport", "1}"}});
  for (int code : {9, 83}) {
    SCOPED_TRACE(code);
    std::string reply = text(code);
    if (code == 83) reply += "]";
    // The last argument turns exceptions off, so bad text yields a discarded value and the
    // assertion can print the reply.
    auto doc = nlohmann::json::parse("{" + reply + "}", nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << reply;
  }
  auto nine = nlohmann::json::parse("{" + text(9) + "}");
  EXPECT_EQ(nine["ProducerDetails"][0]["Description"], "say \"hi\"\\ \n");
  EXPECT_EQ(nine["ProducerDetails"][0]["Companyname"], "");
  // Parsing alone would not catch this case, because a bare 4,"x":1 still forms valid JSON. The
  // value has to come back as one text.
  EXPECT_EQ(nine["ProducerDetails"][0]["Partitions"], "4,\"x\":1");
  for (int code : {32, 321}) {
    SCOPED_TRACE(code);
    const std::string reply = text(code);
    EXPECT_FALSE(nlohmann::json::parse(reply, nullptr, false).is_discarded()) << reply;
  }
}

}  // namespace
}  // namespace tarvo::test
