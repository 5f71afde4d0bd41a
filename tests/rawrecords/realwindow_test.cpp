// Raw records written to cluster S and read back through the window reader,
// as the custom-JSON driver reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "persist/qel_fixture.hpp"
#include "rawrecords/assign_run.hpp"
#include "rawrecords/entityids.hpp"
#include "rawrecords/subtopics.hpp"
#include "streams/window_reader.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;

const char* const kFilter = "uid=subject.reference,filter:resourceType=Observation";

class RawWindowOnS : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_setting("TARVODEBUG", "0");
    kafka::make_startup_kafka_configs();
    topic_ = test::unique_prefix("rawwin");
    test::create_topic(topic_, 2);
    // Partition 0: two entities, one record of another kind, one record whose
    // entity and kind sit in a payload of JSON text. Partition 1: p2 again.
    streams::testutil::produce(
        topic_, 0,
        {R"({"resourceType":"Observation","subject":{"reference":"Patient/p1"},"code":{"text":"pulse"},"value":70,"device":"d1","pos":{"lat":"45.1","lon":"-75.2"},"city":"Old Town"})",
         R"({"resourceType":"Patient","subject":{"reference":"Patient/nobody"}})",
         R"({"resourceType":"Observation","subject":{"reference":"Patient/p2"},"code":{"text":"temp"},"value":37.5,"device":"d2"})",
         R"({"kind":"wrapped","body":"{\"resourceType\":\"Observation\",\"subject\":{\"reference\":\"Patient/p3\"},\"note\":\"a & b <c>\"}"})"});
    streams::testutil::produce(
        topic_, 1,
        {R"({"resourceType":"Observation","subject":{"reference":"Patient/p2"},"code":{"text":"pulse"},"value":80,"device":"d2b"})"});
  }

  // The window wrapper of the newest window, as the custom-JSON driver builds it.
  std::string read_window() const {
    const auto details = streams::consumetopicstream(-1, {topic_}, test::kafka_plain().bootstrap, 0,
                                                     100, 50, 4, -999, {}, {""}, "");
    return streams::Preprocessdata(details.text);
  }

  std::string topic_;
};

TEST_F(RawWindowOnS, IdsAttributesSubtopicsAndPayloadsOfARealWindow) {
  const std::string win = read_window();
  ASSERT_TRUE(json::is_valid(win)) << win;

  const auto r = getqelid({.myjson = win,
                           .filter = kFilter,
                           .pathtoqelattrs = "oem=device,lat=pos.lat,long=pos.lon,location=city"});
  ASSERT_TRUE(r.ids) << win;
  // Partitions finish in any order: the ids are 1..n in the order found.
  Texts sorted = r.uniquedsns;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Texts{"Patient/p1", "Patient/p2"}));
  ASSERT_EQ(r.ids->size(), 2u);
  for (std::size_t i = 0; i < r.uniquedsns.size(); ++i)
    EXPECT_EQ(r.ids->at(r.uniquedsns[i]), static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(r.qelattrmap.at("Patient/p1"), (AttrList{"d1", "45.1", "-75.2", "Old_Town", "n/a"}));
  const std::string p2_device = r.qelattrmap.at("Patient/p2")[0];
  EXPECT_TRUE(p2_device == "d2" || p2_device == "d2b") << p2_device;

  // Sub-topic lines of the same window.
  SubtopicsCall sc;
  sc.myjson = win;
  sc.filterarr = {kFilter, "subtopics=code.text", "values=value", "identifiers=device", "a=1",
                  "b=2"};
  sc.jkey = json::Path::of("resourceType");
  sc.jvalue = "Observation";
  const auto lines = parsesubtopics(sc);
  ASSERT_TRUE(lines);
  Texts got = *lines;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Texts{"0~code.text~value~device~-na-~pulse~-na-~-na-",
                        "0~code.text~value~device~-na-~temp~-na-~-na-"}));

  // The payload form finds the entity inside the JSON text, decoded as written.
  const auto p =
      getqelid({.myjson = win, .filter = "uid=subject.reference,filter:kind=wrapped,x=body"});
  ASSERT_TRUE(p.ids);
  EXPECT_EQ(p.uniquedsns, (Texts{"Patient/p3"}));
  const auto payload = json::parse(p.payloadjson);
  ASSERT_TRUE(payload) << p.payloadjson;
  EXPECT_NE(p.payloadjson.find(R"("note":"a & b <c>")"), std::string::npos) << p.payloadjson;
}

TEST_F(RawWindowOnS, StoredIdsAreTheSameForEveryCallOnTheWindow) {
  test::QelDatabase db;
  const std::string win = read_window();
  const auto first =
      getqelid({.myjson = win, .filter = kFilter, .usemysql = 1, .mysql = &db.config()});
  const auto second =
      getqelid({.myjson = read_window(), .filter = kFilter, .usemysql = 1, .mysql = &db.config()});
  ASSERT_TRUE(first.ids && second.ids);
  EXPECT_EQ(*first.ids, *second.ids);
  EXPECT_EQ(first.ids->size(), 2u);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID WHERE QELID > 0"), Texts{"2"});
}

// Records of the entities c<first>..c<last>, spread over two partitions.
void produce_entities(const std::string& topic, int first, int last) {
  std::vector<std::string> even, odd;
  for (int i = first; i <= last; ++i)
    (i % 2 == 0 ? even : odd)
        .push_back(R"({"resourceType":"Observation","subject":{"reference":"c)" +
                   std::to_string(i) + R"("},"value":)" + std::to_string(i) + "}");
  if (!even.empty()) streams::testutil::produce(topic, 0, even);
  if (!odd.empty()) streams::testutil::produce(topic, 1, odd);
}

TEST(RawWindowProcesses, ServicesReadingSWindowsKeepOneIdPerEntityAcrossRestarts) {
  using testing_assign::finish_assign;
  using testing_assign::start_assign;
  test::QelDatabase db;
  const std::string bootstrap = test::kafka_plain().bootstrap;
  const std::string a = test::unique_prefix("rawprocA"), b = test::unique_prefix("rawprocB");
  test::create_topic(a, 2);
  test::create_topic(b, 2);
  produce_entities(a, 0, 149);
  produce_entities(b, 50, 199);  // c50..c149 in both windows

  // Two services, each reading its own topic's window, ask at one moment.
  const auto two = testing_assign::assign_at_one_moment(
      db.config(), {0, 149, bootstrap, a}, {50, 199, bootstrap, b}, std::chrono::seconds(3));
  ASSERT_TRUE(testing_assign::one_id_per_uid(two, 150, 150, 200));
  EXPECT_EQ(db.column("SELECT MAX(QELID) FROM QELID"), Texts{"200"});

  // A restarted service reads the same window and finds the same ids.
  const auto again = finish_assign(
      start_assign(db.config(), {0, 149, bootstrap, a}, std::chrono::system_clock::now()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *two.a);

  // New entities in the window get ids above the largest; the others keep theirs.
  produce_entities(a, 200, 209);
  const auto grown = finish_assign(
      start_assign(db.config(), {0, 159, bootstrap, a}, std::chrono::system_clock::now()));
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->size(), 160u);
  for (const auto& [uid, id] : *two.a) EXPECT_EQ(grown->at(uid), id) << uid;
  std::set<std::int64_t> fresh_ids;
  for (int i = 200; i <= 209; ++i) {
    const auto id = grown->at("c" + std::to_string(i));
    EXPECT_GT(id, 200);
    fresh_ids.insert(id);
  }
  EXPECT_EQ(fresh_ids.size(), 10u);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID WHERE QELID > 0"), Texts{"210"});
}

}  // namespace
}  // namespace tarvo::rawrecords
