// Raw records written to cluster S and read back through the window reader,
// as the custom-JSON driver reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "persist/qel_fixture.hpp"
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

}  // namespace
}  // namespace tarvo::rawrecords
