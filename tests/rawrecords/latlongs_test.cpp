// Position lookups in the table QELID on the test MariaDB server.
#include "rawrecords/latlongs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "persist/qel_fixture.hpp"
#include "support/closed_port.hpp"
#include "window.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;
using testing_window::window;

class PositionRows : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)db_.open().ping();
    // M7 is stored twice to show duplicate names, and the latitudes of M3 and d2 have a decimal
    // comma, which collides with the comma used to join positions.
    db_.exec(
        "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) VALUES "
        "('M7','','',1,'10.25','20.50',''),('M7','','',2,'99','99',''),"
        "('M3','','',3,'1,5','2',''),('d1','','',4,'1.5','2.5',''),"
        "('d2','','',5,'3,1','4','')");
  }
  // Puts the records into a single stream element and returns the parsed Preprocessdata part. Each
  // record must be valid JSON text, because the parse result is unwrapped unchecked.
  json::Value elements(const Texts& records) {
    std::string all;
    for (const auto& r : records) all += (all.empty() ? "" : ",") + r;
    return json::parse(window({all})).value()["Preprocessdata"];
  }
  test::QelDatabase db_;
};

TEST_F(PositionRows, MessageIdsOfTheSelectedRecordsAndTheirRows) {
  const auto el = elements({R"({"kind":"temp","id":"M7"})", R"({"kind":"temp","id":"M7"})",
                            R"({"kind":"temp","id":"M3"})", R"({"kind":"temp","id":"M9"})",
                            R"({"kind":"hum","id":"H1"})", R"({"kind":"temp"})"});
  const Texts specs{"0~kind~v~dev~ts~temp~id:site~-na-", "short~line"};
  // M7 is listed once, H1 fails the temp condition and the record without an id adds nothing. M9
  // stays, since this step does not consult the table. The spec with too few fields is passed
  // over.
  EXPECT_EQ(message_ids_of(el, specs), (Texts{"M7", "M3", "M9"}));
  const Texts rows = getlatlongsfrommysql(el, specs, db_.config());
  // The duplicate DSN gives both rows; M9 has none.
  Texts sorted = rows;
  // The rows are compared sorted, so the test does not depend on the order in which the server
  // returns them.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Texts{"M3,1,5,2", "M7,10.25,20.50", "M7,99,99"}));
  // "M3,1,5,2" splits into four pieces instead of three, and M3 keeps its plain value. M7 takes
  // 10.25 and 20.50, and its ":site=a" tail is dropped.
  EXPECT_EQ(formatLatlongs({"M7(21.5):site=a", "M3(2)", "M9(3)"}, rows, "temp").text,
            "M7(21.5,10.25,20.50,temp);M3(2);M9(3)");
  // A sub-topic whose path is its value path selects every record.
  EXPECT_EQ(message_ids_of(el, {"0~v~v~dev~ts~v~id~-na-"}), (Texts{"M7", "M3", "M9", "H1"}));
}

TEST_F(PositionRows, PerUidPositions) {
  const auto map = getlatlongsfrommysqluid({"d1", "d2", "d1", "zz"}, db_.config());
  ASSERT_TRUE(map);
  // d2 is left out because of its decimal comma and zz because it has no row; asking for d1 twice
  // gives one entry.
  EXPECT_EQ(*map, (PositionMap{{"d1", "1.5,2.5"}}));
  EXPECT_FALSE(getlatlongsfrommysqluid({"zz"}, db_.config()));
  EXPECT_FALSE(getlatlongsfrommysqluid({}, db_.config()));
}

TEST_F(PositionRows, ThousandsOfMessageIdsInOneLookup) {
  // seq_1_to_2500 is a virtual table of MariaDB's sequence engine, which fills the table in one
  // statement.
  db_.exec(
      "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) SELECT "
      "CONCAT('X',seq),'','',seq,seq,'1','' FROM seq_1_to_2500");
  Texts records;
  for (int i = 1; i <= 2500; ++i)
    records.push_back(R"({"v":1,"id":"X)" + std::to_string(i) + "\"}");
  const Texts rows = getlatlongsfrommysql(elements(records), {"0~v~v~d~t~v~id~-na-"}, db_.config());
  // The full count shows that no id is lost in a large lookup; the first and last ids are then
  // checked by content.
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "X2500,2500,1"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "X1,1,1"), rows.end());
}

TEST_F(PositionRows, AServerThatDoesNotAnswerGivesNoRows) {
  auto config = db_.config();
  config.hostname = test::closed_port_address();
  const auto el = elements({R"({"kind":"temp","id":"M7"})"});
  // M7 and d1 both have rows, so the empty results come from the failed connection.
  EXPECT_TRUE(getlatlongsfrommysql(el, {"0~kind~v~d~t~temp~id~-na-"}, config).empty());
  EXPECT_FALSE(getlatlongsfrommysqluid({"d1"}, config));
}

}  // namespace
}  // namespace tarvo::rawrecords
