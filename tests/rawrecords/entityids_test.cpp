/*
 * Runs windows of JSON records through getqelid and compares the ids, names, attributes and log
 * lines that come back. The first tests use no database: ids are handed out from 1 in order of
 * first appearance, and nothing outlasts the call. The fixture tests pass a MySQL configuration,
 * so ids come from the table QELID and must stay the same across calls, threads and processes.
 * Failures are checked through captured log text as well as the result, because a missing id map
 * alone does not tell a refused filter from an unreachable database.
 */
#include "rawrecords/entityids.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "rawrecords/assign_run.hpp"
#include "rawrecords/window.hpp"
#include "support/log_capture.hpp"
#include "support/qel_fixture.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;

using testing_assign::finish_assign;
using testing_assign::start_assign;
using testing_window::window;

// The uid is pasted in unescaped, so it must not hold quotes or backslashes. The extra text lands
// after the closed subject object and has to bring its own leading comma, or the record is not
// valid JSON.
std::string obs(const std::string& uid, const std::string& extra = "") {
  return R"({"resourceType":"Observation","subject":{"reference":")" + uid + "\"}" + extra + "}";
}

const char* const kFilter = "uid=subject.reference,filter:resourceType=Observation";
// Attribute lists come back in this order. A path pair such as city:street fills one slot, its two
// values joined by a comma, with "n/a" for a path the record does not have.
const char* const kAttrs = "oem=device,lat=pos.lat,long=pos.lon,location=city:street,identifier=id";

TEST(Getqelid, IdsAttributesAndUniqueUids) {
  // Each string passed to window becomes one stream element, so p1 appears in both elements and
  // the Patient record sits beside it in the first.
  const std::string win = window({
      obs("p1", R"(,"device":"d,1","pos":{"lat":"1,5"},"city":"Old Town")") + "," +
          R"({"resourceType":"Patient","subject":{"reference":"nobody"}})",
      obs("p2") + "," + obs("p1", R"(,"device":"third","city":"X")"),
  });
  const auto r = getqelid({.myjson = win, .filter = kFilter, .pathtoqelattrs = kAttrs});
  ASSERT_TRUE(r.ids);
  // Ids follow first appearance: p1 is 1 and p2 is 2. The second p1 record takes no new number,
  // and the Patient record is filtered out before numbering.
  EXPECT_EQ(*r.ids, (persist::QelidMap{{"p1", 1}, {"p2", 2}}));
  EXPECT_EQ(r.uniquedsns, (Texts{"p1", "p2"}));
  EXPECT_EQ(r.jkey, "resourceType");
  EXPECT_EQ(r.jvalue, "Observation");
  EXPECT_EQ(r.uidkey, "subject.reference");
  // The last record of a uid gives its attributes.
  EXPECT_EQ(r.qelattrmap.at("p1"), (AttrList{"third", "n/a", "n/a", "X,n/a", "n/a"}));
  EXPECT_EQ(r.qelattrmap.at("p2"), (AttrList{"n/a", "n/a", "n/a", "n/a,n/a", "n/a"}));
  EXPECT_FALSE(r.qelattrmapbackup);  // the first p1 record gave a latitude
  EXPECT_EQ(r.payloadjson, "");

  // A plain filter value compares as one text: "Observation|Patient" selects nothing.
  auto none = getqelid(
      {.myjson = win, .filter = "uid=subject.reference,filter:resourceType=Observation|Patient"});
  EXPECT_FALSE(none.ids);
  EXPECT_TRUE(none.uniquedsns.empty());
  // A well-formed filter that selects nothing still sets the backup map, only empty. A refused
  // filter leaves it unset, so the two outcomes can be told apart.
  ASSERT_TRUE(none.qelattrmapbackup);
  EXPECT_TRUE(none.qelattrmapbackup->empty());

  // "allrecords" as the selector and as a plain value in any letter case.
  for (const char* f : {"uid=subject.reference,filter:allrecords",
                        "uid=subject.reference,filter:resourceType=AllRecords"}) {
    const auto all = getqelid({.myjson = win, .filter = f});
    // The Patient record now counts too, and "nobody" stands between p1 and p2 because it comes
    // before p2 in the window.
    EXPECT_EQ(all.uniquedsns, (Texts{"p1", "nobody", "p2"})) << f;
  }
  // Alternative uid paths, each giving the record's attributes.
  const auto alt = getqelid(
      {.myjson = window({R"({"k":"A","a":"x","b":"y"})"}), .filter = "uid=a|b,filter:k=A"});
  // One record can name several entities: path a gives x and path b gives y, in the order of the
  // paths. The reported uidkey keeps the text unsplit.
  EXPECT_EQ(alt.uniquedsns, (Texts{"x", "y"}));
  EXPECT_EQ(alt.uidkey, "a|b");
}

TEST(Getqelid, StreamsToJoin) {
  const std::string win = window({obs("x") + "," + obs("y") + "," + obs("x")});
  // Found x, y, x with z to join: the join list restricts and is appended.
  auto r = getqelid({.myjson = win, .filter = kFilter, .streamstojointopics = {"z"}});
  // Written to accept either no map at all or a map without x, so the test does not fix which of
  // the two getqelid returns here.
  EXPECT_FALSE(r.ids.has_value() && r.ids->contains("x"));
  EXPECT_EQ(r.uniquedsns, (Texts{"z"}));
  // Called directly, the assignment step does not restrict the found names to the join list. It
  // drops the second x, keeps y and appends z, which gives ids 1, 2 and 3.
  auto [ids, unique] = checkqelidassignment({"x", "y", "x"}, 0, {}, {"z"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (persist::QelidMap{{"x", 1}, {"y", 2}, {"z", 3}}));
  EXPECT_EQ(unique, (Texts{"x", "y", "z"}));

  r = getqelid({.myjson = win, .filter = kFilter, .streamstojointopics = {"x"}});
  // x is both found and asked for, yet it is listed once and numbered 1; y is left out because the
  // join list does not name it.
  EXPECT_EQ(*r.ids, (persist::QelidMap{{"x", 1}}));
  r = getqelid({.myjson = win, .filter = kFilter, .streamstojointopics = {"", "q"}});
  EXPECT_EQ(r.uniquedsns, (Texts{"x", "y"}));  // not in force

  // Declared outside the lambda because captured returns the log text; the result of the call has
  // to leave through the reference. The other log checks use the same pattern.
  std::pair<std::optional<persist::QelidMap>, Texts> empty;
  const auto log = test::captured([&] { empty = checkqelidassignment({}, 0, {}, {}); });
  EXPECT_FALSE(empty.first);
  EXPECT_TRUE(empty.second.empty());
  EXPECT_NE(log.find("WARN [checkqelidassignment No QELIDs found]"), std::string::npos) << log;
}

TEST(Getqelid, PayloadFilter) {
  const std::string win = window({
      R"({"uid":"a","body":"{\"who\":\"e1\",\"t\":\"x & y\"}"},{"uid":"b","who":"e2"})",
  });
  // Without a "filter:" part the first piece does double duty: its right side is the uid path, and
  // the whole of uid=a is also the condition, hence jkey "uid" and jvalue "a".
  const auto r = getqelid({.myjson = win, .filter = "uid=a,b=body"});
  EXPECT_EQ(r.jkey, "uid");
  EXPECT_EQ(r.jvalue, "a");
  EXPECT_EQ(r.uidkey, "a");
  // The payload carries no "a"; with the filter "uid=who,..." it names e1.
  const auto p = getqelid({.myjson = win, .filter = "uid=who,filter:uid=a,x=body"});
  // The condition uid=a is tested on the outer record, while the path "who" is looked up inside
  // the JSON text held by its body field.
  EXPECT_EQ(p.uniquedsns, (Texts{"e1"}));
  ASSERT_TRUE(json::is_valid(p.payloadjson)) << p.payloadjson;
  // The ampersand and the blanks must come through as they were, not turned into escapes or
  // underscores.
  EXPECT_NE(p.payloadjson.find(R"("t":"x & y")"), std::string::npos) << p.payloadjson;
  // Records of "b" carry no payload and join the payloads.
  auto q = getqelid({.myjson = win, .filter = "uid=who,filter:uid=b,x=body"});
  EXPECT_EQ(q.uniquedsns, (Texts{"e1", "e2"}));
  q = getqelid({.myjson = win, .filter = "uid=who,filter:uid=b | a,x=body"});
  EXPECT_EQ(q.uniquedsns, (Texts{"e1", "e2"}));

  // Payloads of every stream element name entities; each keeps the attributes
  // of the last payload naming it, whichever element that was, while
  // "payloadjson" holds the last element's payloads.
  const std::string two = window({
      R"({"uid":"a","body":"{\"who\":\"e1\",\"dev\":\"first\"}"},{"uid":"a","body":"{\"who\":\"e3\",\"dev\":\"only\"}"})",
      R"({"uid":"a","body":"{\"who\":\"e2\",\"dev\":\"d2\"}"},{"uid":"a","body":"{\"who\":\"e1\",\"dev\":\"last\"}"})",
  });
  const auto both = getqelid(
      {.myjson = two, .filter = "uid=who,filter:uid=a,x=body", .pathtoqelattrs = "oem=dev"});
  ASSERT_TRUE(both.ids);
  // Order of first appearance runs across elements: e1 and e3 from the first, then e2 from the
  // second. The second e1 adds no entry.
  EXPECT_EQ(both.uniquedsns, (Texts{"e1", "e3", "e2"}));
  EXPECT_EQ(*both.ids, (persist::QelidMap{{"e1", 1}, {"e3", 2}, {"e2", 3}}));
  // Slot 0 holds the oem value. e1 is named in both elements and ends with the later text, while
  // e3 keeps "only" although the last element does not mention it.
  EXPECT_EQ(both.qelattrmap.at("e1")[0], "last");
  EXPECT_EQ(both.qelattrmap.at("e3")[0], "only");
  EXPECT_EQ(both.qelattrmap.at("e2")[0], "d2");
  // e3 occurs in the first element alone, so its absence shows that the payloads of a later
  // element replace the earlier ones instead of being appended.
  EXPECT_EQ(both.payloadjson.find("e3"), std::string::npos) << both.payloadjson;
  EXPECT_NE(both.payloadjson.find(R"("dev":"last")"), std::string::npos) << both.payloadjson;
}

TEST(Getqelid, RefusedCriteriaAndWindows) {
  const std::string win = window({obs("p1")});
  // Whole log texts, closing bracket included: callers and operators match them.
  const std::string zero =
      "getqelid filter cannot be zero length: i.e. "
      "uid=subject.reference,filter:resourceType=Observation]";
  const std::string comma =
      "getqelid Invalid format - should contain comma to separate uid and filter: i.e. "
      "uid=subject.reference,filter:resourceType=Observation]";
  const std::string equals =
      "getqelid Invalid format - should contain equal sign to separate uid: i.e. "
      "uid=subject.reference,filter:resourceType=Observation]";
  const std::string filter =
      "getqelid Invalid format for filter should be like: i.e. "
      "uid=subject.reference,filter:resourceType=Observation]";
  // The part is the filter text under test. Bare ALLRECORDS is refused, although as a value after
  // "resourceType=" any letter case is accepted. The window [1] is valid JSON but not an object,
  // and it gets the same parse error as a lone brace.
  struct Case {
    std::string part;
    std::string window;
    std::string error;
  } cases[] = {
      {"", win, zero},
      {"uid=subject.reference", win, comma},
      {"uid subject.reference,filter:a=b", win, equals},
      {"uid=subject.reference,filter:", win, zero},
      {"uid=subject.reference,filter:ALLRECORDS", win, filter},
      {"uid=subject.reference,filter:resourceType", win, filter},
      {"uid=subject.reference,filter:a=b,payload", win, filter},
      {"uid=subject.reference,filter:a=b=c,x=p", win, filter},
      {"uid=a.#(,filter:a=b", win, filter},
      {kFilter, "[1]", "getqelid Cannot parse JSON=]"},
      {kFilter, "{", "getqelid Cannot parse JSON=]"},
  };
  for (const auto& c : cases) {
    QelidResult r;
    // A marker that getqelid has to replace: the check for an empty jkey would otherwise also pass
    // on a result that was not assigned.
    r.jkey = "unset";
    const auto log = test::captured([&] { r = getqelid({.myjson = c.window, .filter = c.part}); });
    EXPECT_FALSE(r.ids) << c.part;
    EXPECT_EQ(r.jkey, "") << c.part;
    EXPECT_TRUE(r.uniquedsns.empty() && r.qelattrmap.empty() && !r.qelattrmapbackup) << c.part;
    EXPECT_NE(log.find("ERROR [" + c.error), std::string::npos) << c.part << "\n" << log;
  }
}

// A payload that is not JSON costs that payload only: its ERROR line, and
// every other entity of the window keeps its id.
TEST(Getqelid, PayloadsThatAreNotJsonAreSkippedOneByOne) {
  // quote_text turns the body into a JSON string, so the outer record stays valid whatever the
  // payload holds, and only the inner parse can fail.
  auto rec = [](const std::string& body) {
    return R"({"k":"A","body":)" + json::quote_text(body) + "}";
  };
  std::string thousand;
  // Record 500 is the bad one, with good neighbours on both sides, so stopping at the first error
  // would lose e501 to e999.
  for (int i = 0; i < 1000; ++i) {
    if (i) thousand += ',';
    thousand += rec(i == 500 ? "not json" : R"({"who":"e)" + std::to_string(i) + R"("})");
  }
  // Slightly over 1 MiB of valid JSON, to show that size alone does not get a payload skipped. The
  // text below is just as large but is not JSON.
  const std::string big_json = R"({"who":"big","pad":")" + std::string(1 << 20, 'p') + R"("})";
  const std::string big_text(1 << 20, 'x');
  // The expected errors pin how much of a bad payload is logged: for the large text, its first 100
  // characters and then the bracket. A payload that is a JSON array names no entity, so "arr" is
  // not among the uids.
  struct Case {
    const char* name;
    std::string window;
    Texts uids;  // in order of first appearance
    std::vector<std::string> errors;
  } cases[] = {
      {"1,000 records, one not JSON", window({thousand}), {}, {"not json]"}},
      {"text, blanks, empty, 1 MB each way",
       window({rec("plain text") + "," + rec("   ") + "," + rec("") + "," + rec(big_json) + "," +
               rec(big_text) + "," + rec(R"({"who":"ok"})") + "," + rec("[{\"who\":\"arr\"}]")}),
       {"big", "ok"},
       {"plain text]", "   ]", std::string(100, 'x') + "]"}},
      {"nothing but text", window({rec("not json")}), {}, {"not json]"}},
  };
  // Too many names to write in the table, so they are added here. This relies on the
  // thousand-record case staying first in the array.
  for (int i = 0; i < 1000; ++i)
    if (i != 500) cases[0].uids.push_back("e" + std::to_string(i));
  for (const auto& c : cases) {
    QelidResult r;
    const auto log = test::captured(
        [&] { r = getqelid({.myjson = c.window, .filter = "uid=who,filter:k=A,x=body"}); });
    EXPECT_EQ(r.uniquedsns, c.uids) << c.name;
    EXPECT_EQ(r.ids.has_value(), !c.uids.empty()) << c.name;
    if (r.ids) {
      EXPECT_EQ(r.ids->size(), c.uids.size()) << c.name;
      // Numbering has no gap where a payload was skipped: e499 is 500, e501 is 501 and e999 is
      // 999, equal to the number of uids.
      EXPECT_EQ(r.ids->at(c.uids.back()), static_cast<std::int64_t>(c.uids.size())) << c.name;
    }
    // Skipped payloads do not refuse the filter, so its parsed key is still reported, unlike in
    // the refused cases where jkey is empty.
    EXPECT_EQ(r.jkey, "k") << c.name;
    EXPECT_TRUE(json::is_valid(r.payloadjson)) << c.name;
    for (const auto& e : c.errors)
      EXPECT_NE(log.find("ERROR [getqelid Cannot parse JSON=" + e), std::string::npos)
          << c.name << ": " << e;
  }
}

TEST(Getqelid, RecordsThatNameNoEntityGiveNoIdMap) {
  const std::string none = "WARN [checkqelidassignment No QELIDs found]";
  // In each of these cases the filter and the window are accepted, so the outcome is the WARN line
  // from the assignment step and not an ERROR from getqelid.
  struct Case {
    const char* name;
    std::string window;
    std::string filter;
    std::string line;
  } cases[] = {
      {"records without the uid path", window({R"({"resourceType":"Observation"})"}), kFilter,
       none},
      // A payload string holding a JSON string is not a list of records.
      {"nested payload string",
       window({R"({"k":"A","body":"\"{\\\"subject\\\":{\\\"reference\\\":\\\"p9\\\"}}\""})"}),
       "uid=subject.reference,filter:k=A,x=body", none},
      {"records that are not objects", window({R"("p1",7,null,[1])"}), kFilter, none},
  };
  for (const auto& c : cases) {
    QelidResult r;
    const auto log =
        test::captured([&] { r = getqelid({.myjson = c.window, .filter = c.filter}); });
    EXPECT_FALSE(r.ids) << c.name;
    EXPECT_TRUE(r.uniquedsns.empty()) << c.name;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
  }
}

TEST(Getqelid, AHundredCommaPiecesAreOnePlainFilterSelectingNothing) {
  // One uid piece and 99 more make a hundred. None begins with "filter:", so the first piece also
  // serves as the condition, which is why jkey is "uid" and the record, having no such field, is
  // not selected.
  std::string hundred = "uid=subject.reference";
  for (int i = 0; i < 99; ++i) hundred += ",p" + std::to_string(i);
  const auto r = getqelid({.myjson = window({obs("p1")}), .filter = hundred});
  EXPECT_FALSE(r.ids);
  EXPECT_EQ(r.jkey, "uid");
  EXPECT_TRUE(r.uniquedsns.empty());
}

TEST(Getqelid, LongUidsAreSkippedAndMissingUidsGiveTheFallbackMap) {
  // 600 characters is past the limit of 500 named in the warning. Only that record is dropped; p1
  // in the same element is still served.
  const std::string long_uid(600, 'u');
  QelidResult r;
  const auto log = test::captured([&] {
    r = getqelid({.myjson = window({obs(long_uid) + "," + obs("p1")}),
                  .filter = kFilter,
                  .pathtoqelattrs = "uid=name,oem=device"});
  });
  EXPECT_EQ(r.uniquedsns, (Texts{"p1"}));
  EXPECT_NE(log.find("WARN [getqelid Skipping a uid longer than 500 characters"),
            std::string::npos);

  // The record lacks subject.reference, so the uid path given among the attributes supplies the
  // name for the backup map. Its blank becomes an underscore, "n 1" to "n_1", and the piece
  // without an equal sign does no harm.
  r = getqelid({.myjson = window({R"({"resourceType":"Observation","name":"n 1","device":"d"})"}),
                .filter = kFilter,
                .pathtoqelattrs = "uid=name,oem=device,nokey"});
  EXPECT_FALSE(r.ids);
  EXPECT_TRUE(r.qelattrmap.empty());
  ASSERT_TRUE(r.qelattrmapbackup);
  EXPECT_EQ(r.qelattrmapbackup->at("n_1")[0], "d");
}

TEST(Parseqelattrs, PairsByKey) {
  const auto t =
      parseqelattrs("OEM=a,lat=b=c,long=d,location=e:f,identifier=g,uid=h:i,x=y,nokey,oem=z");
  // The key is given twice, as OEM=a at the start and oem=z at the end, and the later value
  // stands.
  EXPECT_EQ(t.oem, "z");
  // Only the text between the first and second equal sign is kept, so lat=b=c gives b. Colons are
  // left in place, as location shows.
  EXPECT_EQ(t.lat, "b");
  EXPECT_EQ(t.lon, "d");
  EXPECT_EQ(t.location, "e:f");
  EXPECT_EQ(t.identifier, "g");
  EXPECT_EQ(t.uid, "h:i");
}

// GoogleTest builds a new fixture object for each test, so db_ is constructed and destroyed around
// each one. The exact row counts and ids expected below depend on starting without rows from
// another test.
class GetqelidMysql : public ::testing::Test {
 protected:
  test::QelDatabase db_;
};

TEST_F(GetqelidMysql, StableIdsNewIdsAboveTheLargestAndConcurrentCallers) {
  const std::string first = window({obs("p1") + "," + obs("p2")});
  const auto a =
      getqelid({.myjson = first, .filter = kFilter, .usemysql = 1, .mysql = &db_.config()});
  ASSERT_TRUE(a.ids);
  const auto b =
      getqelid({.myjson = first, .filter = kFilter, .usemysql = 1, .mysql = &db_.config()});
  ASSERT_TRUE(b.ids);
  EXPECT_EQ(*a.ids, *b.ids);
  // p3 comes first in this window and would be numbered 1 without the database. With it, p1 keeps
  // its stored id and p3 goes above the largest.
  const auto c = getqelid({.myjson = window({obs("p3") + "," + obs("p1")}),
                           .filter = kFilter,
                           .usemysql = 1,
                           .mysql = &db_.config()});
  ASSERT_TRUE(c.ids);
  EXPECT_EQ(c.ids->at("p1"), a.ids->at("p1"));
  EXPECT_GT(c.ids->at("p3"), std::max(a.ids->at("p1"), a.ids->at("p2")));

  // Callers at the same moment: every uid gets one id, no id two uids.
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own slot without a lock, which holds
  // only while the vector does not grow.
  std::vector<QelidResult> results(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::string recs;
      // Each thread asks for the same twenty uids rotated by its index, so thread 1 runs c1 to c19
      // and then c0. The callers therefore meet the new uids in different orders.
      for (int i = 0; i < 20; ++i) recs += (i ? "," : "") + obs("c" + std::to_string((i + t) % 20));
      results[t] = getqelid(
          {.myjson = window({recs}), .filter = kFilter, .usemysql = 1, .mysql = &db_.config()});
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ids);
    EXPECT_EQ(*r.ids, *results[0].ids);
  }
  const auto ids = db_.column("SELECT COUNT(DISTINCT QELID) FROM QELID WHERE QELID > 0");
  const auto rows = db_.column("SELECT COUNT(*) FROM QELID WHERE QELID > 0");
  EXPECT_EQ(ids, rows);
  // p1, p2 and p3 plus c0 to c19 make 23 rows; a uid inserted twice by competing threads would
  // raise the count.
  EXPECT_EQ(rows, Texts{"23"});

  // A database that cannot be reached: the ERROR line and no id map.
  persist::MysqlConfig down = db_.config();
  down.hostname = "127.0.0.1:1";
  down.timeouts.connect = std::chrono::seconds(2);
  QelidResult d;
  const auto log = test::captured(
      [&] { d = getqelid({.myjson = first, .filter = kFilter, .usemysql = 1, .mysql = &down}); });
  EXPECT_FALSE(d.ids);
  // The names come from the window, so they are returned even when the database fails. The ids are
  // withheld and do not fall back to counting from 1, which could clash with stored ones.
  EXPECT_EQ(d.uniquedsns, (Texts{"p1", "p2"}));
  EXPECT_NE(log.find("ERROR [getmysqlconnection Problem Opening MySQL DB: "), std::string::npos)
      << log;
}

TEST_F(GetqelidMysql, TwoProcessesAtOneMomentAndARestartKeepOneIdPerUid) {
  // Two services on one database, asking at the same moment for overlapping
  // uid sets (c50..c149 in both).
  const auto two = testing_assign::assign_at_one_moment(db_.config(), {.first = 0, .last = 149},
                                                        {.first = 50, .last = 199},
                                                        std::chrono::milliseconds(800));
  // Both ranges include their ends, so each process asks for 150 uids. They share c50 to c149,
  // which leaves 150 + 150 - 100 = 200 different ones.
  ASSERT_TRUE(testing_assign::one_id_per_uid(two, 150, 150, 200));
  const auto& all = two.all;
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE QELID > 0"), Texts{"200"});
  EXPECT_EQ(db_.column("SELECT COUNT(DISTINCT DSN) FROM QELID WHERE QELID > 0"), Texts{"200"});
  // With 200 rows and distinct ids, a maximum of 200 means the numbers 1 to 200 are used without
  // gaps, even though two processes were assigning.
  EXPECT_EQ(db_.column("SELECT MAX(QELID) FROM QELID"), Texts{"200"});

  // A new process (a restart) finds the same ids; new uids come above the largest.
  auto again = finish_assign(
      start_assign(db_.config(), {.first = 0, .last = 209}, std::chrono::system_clock::now()));
  ASSERT_TRUE(again);
  for (const auto& [uid, id] : all) EXPECT_EQ(again->at(uid), id) << uid;
  for (int i = 200; i <= 209; ++i) EXPECT_GT(again->at("c" + std::to_string(i)), 200);
}

TEST_F(GetqelidMysql, ASlowDatabaseGivesTheErrorLineNoIdsAndStoresNothing) {
  const std::string win = window({obs("s1") + "," + obs("s2")});
  // The table exists before the slow cases.
  ASSERT_TRUE(
      getqelid(
          {.myjson = window({obs("s0")}), .filter = kFilter, .usemysql = 1, .mysql = &db_.config()})
          .ids);
  // A copy with one-second limits, so a blocked call gives up while the lock is still held. The
  // fixture's own configuration keeps its limits for the last call.
  persist::MysqlConfig slow = db_.config();
  slow.timeouts.read = std::chrono::seconds(1);
  slow.timeouts.write = std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string hold;  // run on another connection for the whole call
  } cases[] = {
      {"another process assigning", "SELECT GET_LOCK('tarvo_qelid_" + db_.name() + "', 0)"},
      {"a table locked for writing", "LOCK TABLES QELID WRITE"},
  };
  for (const auto& c : cases) {
    // Both kinds of lock belong to the session that took them, so the holder needs a connection of
    // its own that stays open during the call.
    test::MysqlConnection holder(db_.name());
    holder.exec(c.hold);
    QelidResult r;
    const auto log = test::captured(
        [&] { r = getqelid({.myjson = win, .filter = kFilter, .usemysql = 1, .mysql = &slow}); });
    EXPECT_FALSE(r.ids) << c.name;
    EXPECT_NE(log.find("ERROR [getmysqlconnection Error querying QELID table"), std::string::npos)
        << c.name << "\n"
        << log;
    // Both releases run for either case. Unlocking with no locked table does nothing, and
    // releasing a named lock that is not held raises no error.
    holder.exec("UNLOCK TABLES");
    holder.exec("DO RELEASE_LOCK('tarvo_qelid_" + db_.name() + "')");
  }
  // Counted after the locks are gone, since a write lock on QELID would block this query as well.
  EXPECT_EQ(db_.column("SELECT COUNT(*) FROM QELID WHERE DSN IN ('s1','s2')"), Texts{"0"});
  {
    // Entities stored already need no assignment: they are served while
    // another process holds the assignment lock.
    test::MysqlConnection holder(db_.name());
    holder.exec("SELECT GET_LOCK('tarvo_qelid_" + db_.name() + "', 0)");
    // Uses the short limits on purpose: if this lookup waited for the assignment lock, it would
    // time out and return no ids.
    const auto stored =
        getqelid({.myjson = window({obs("s0")}), .filter = kFilter, .usemysql = 1, .mysql = &slow});
    ASSERT_TRUE(stored.ids);
    EXPECT_EQ(*stored.ids, (persist::QelidMap{{"s0", 1}}));
    holder.exec("DO RELEASE_LOCK('tarvo_qelid_" + db_.name() + "')");
  }
  // Once the database answers again the same call is served.
  const auto served =
      getqelid({.myjson = win, .filter = kFilter, .usemysql = 1, .mysql = &db_.config()});
  ASSERT_TRUE(served.ids);
  // s0 holds 1, so the new uids get 2 and 3: the failed attempts above used up no numbers.
  EXPECT_EQ(*served.ids, (persist::QelidMap{{"s1", 2}, {"s2", 3}}));
}

}  // namespace
}  // namespace tarvo::rawrecords
