// /preprocesscustomjson over real HTTP on loopback, reading raw records from
// cluster S and writing to it; entity ids and marks on the test MariaDB.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "persist/qel_fixture.hpp"
#include "preprocess/driver.hpp"
#include "rawrecords/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::rawrecords {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
namespace n = test::normalise;

// SetUp writes this text to user.tok in the working directory and post() sends it as tarvotoken.
// The two must be equal or the requests made through post() are refused.
constexpr const char* kToken = "user-token-for-customjson-tests";
// Parts are separated by "~". Under these criteria the record
// {"device":"d1","temp":21.5,"id":"m1",...} counts for entity d1 with value 21.5, and shows up as
// m1(21.5) in the joined messages of a result.
const std::string kCriteria =
    "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~datetime=ts~"
    "msgid=id";

// Settings, routes, producers and TZ belong to the whole process, so SetUp clears what an earlier
// test left and TearDown takes down what this one made. Tests steer a call through source_ and
// out_, which the helpers read at the time they are called.
class CustomJsonEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    // Stays empty when TZ was not set, and TearDown then unsets the variable instead of leaving an
    // empty one.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    // The temporary writes and closes the file within this statement, so the token is on disk
    // before a request can arrive.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    // A fatal failure inside a helper ends only the helper. The wrapper ends SetUp as well, so no
    // test runs without its producers.
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    core::set_setting("TARVODEBUG", "1");
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
    // The service works on the same database as db_, which lets the tests look at its rows with
    // db_.column.
    const auto& m = db_.config();
    core::set_setting("MYSQLHOSTNAME", m.hostname);
    core::set_setting("MYSQLUSER", m.user);
    core::set_setting("MYSQLPASS", m.password);
    core::set_setting("MYSQLDB", m.database);
    core::set_setting("MYSQLDRIVERNAME", "mysql");
    // The counter is shared, so copies of the key function go on with one sequence: ZEK-TESTKEY1,
    // ZEK-TESTKEY2 and so on. It is atomic because requests are handled on other threads than the
    // test's.
    auto keys = std::make_shared<std::atomic<int>>(0);
    preprocess::set_record_env_for_testing(
        preprocess::RecordEnv{[keys] { return "ZEK-TESTKEY" + std::to_string(++*keys); },
                              [] { return std::string("2024-05-01 10:05:00"); },
                              [] { return std::int64_t{1714557900000000000}; }});
    register_rawrecords_routes();
    http_.start();
    source_ = topic("cjsrc");
    out_ = topic("cjout");
    Texts records;
    const char* temps[] = {"21.5", "22.5", "23.5"};
    // Six records, the two devices taking turns: d1 has 21.5, 22.5 and 23.5 under ids m1 to m3, d2
    // has 10, 11 and 12 under n1 to n3. The counts and averages expected below rest on these
    // values.
    for (int i = 0; i < 3; ++i) {
      records.push_back(R"({"device":"d1","temp":)" + std::string(temps[i]) +
                        R"(,"ts":"2024-05-01T10:0)" + std::to_string(i) + R"(:00","id":"m)" +
                        std::to_string(i + 1) + "\"}");
      records.push_back(R"({"device":"d2","temp":)" + std::to_string(10 + i) +
                        R"(,"ts":"2024-05-01T10:0)" + std::to_string(i) + R"(:00","id":"n)" +
                        std::to_string(i + 1) + "\"}");
    }
    streams::testutil::produce(source_, 0, records);
  }
  void TearDown() override {
    // The server goes first, so that routes, producers and settings are not taken away under a
    // running request.
    http_.stop();
    http::unbind_all_routes_for_testing();
    preprocess::set_record_env_for_testing(std::nullopt);
    test::close_startup_producers();
    core::reset_settings_for_testing();
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  httplib::Result post(httplib::Params params) {
    // Params is a multimap: emplace adds a second value beside an existing one and replaces
    // nothing. Hence the token is added only where the caller gave none, and tests erase a field
    // before giving it another value.
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(60).Post("/preprocesscustomjson", params);
  }
  // Topic names are copied into the form here, so a test that changes source_ or out_ must do so
  // before this call. The row limit of 100 is well above the six records.
  httplib::Params statistics(const std::string& types) {
    return {{"topicname", source_},
            {"jsoncriteria", kCriteria},
            {"preprocesslogic", types},
            {"preprocesstopic", out_},
            {"maxrows", "100"}};
  }
  std::string topic(const std::string& hint) {
    std::string t = test::unique_prefix(hint);
    // With one partition the records of a topic are read back in the order they were written.
    test::create_topic(t, 1);
    return t;
  }
  // May give fewer than wanted once the wait is over, so callers check the size. Asking for one
  // more than expected, as in written(3, 5s) for two records, is how a surplus record would be
  // noticed.
  Texts written(std::size_t want, std::chrono::milliseconds wait = 20s) {
    Texts values;
    for (auto& m : test::read_topic(out_, want, wait)) values.push_back(m.value);
    return values;
  }
  static std::string member(const std::string& rec, const std::string& key) {
    const auto doc = json::parse(rec);
    // A text that does not parse and a missing key both give this marker. An empty member stays
    // "", so a test can tell an empty member from an absent one.
    if (!doc || !doc->contains(key)) return "<none>";
    return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
  }

  // Must stand before cwd_, which is built from its path. Members are destroyed in reverse order,
  // so cwd_ ends while the folder still exists.
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::QelDatabase db_;
  std::optional<std::string> old_tz_;
  std::string source_, out_;
};

TEST_F(CustomJsonEndpoint, StatisticsRecordsPerEntity) {
  const auto res = post(statistics("avg,max"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  auto recs = written(4);
  ASSERT_EQ(recs.size(), 4u);
  // The order in which the four records were sent is not part of the check. Once sorted by Topic,
  // recs[0] and recs[1] are the Avg and Max records of d1.
  std::sort(recs.begin(), recs.end(), [](const std::string& a, const std::string& b) {
    return member(a, "Topic") < member(b, "Topic");
  });
  Texts topics;
  for (const auto& r : recs) {
    topics.push_back(member(r, "Topic"));
    EXPECT_EQ(member(r, "ProducerId"), "customjson");
  }
  EXPECT_EQ(topics, (Texts{"topicid1_temp_preprocessed_Avg", "topicid1_temp_preprocessed_Max",
                           "topicid2_temp_preprocessed_Avg", "topicid2_temp_preprocessed_Max"}));
  // The average of d1 names all three messages behind it, in source order, each with its value.
  EXPECT_TRUE(
      member(recs[0], "Identifier").ends_with("~Msgsjoined=m1(21.5);m2(22.5);m3(23.5)~mainuid=d1"));
  // The output topic's name differs from run to run, as do times and keys, so they are masked
  // before the comparison.
  EXPECT_TRUE(test::matches_golden("rawrecords", "customjson_endpoint_d1.jsonl",
                                   recs[0] + "\n" + recs[1] + "\n",
                                   {n::times(), n::unix_ns(), n::zek_keys(),
                                    n::pattern("cjout_[0-9]+_[0-9a-f]+_[0-9a-f]+", "<OUT>")}));
}

// Types are taken as written: " max" (with its blank) is no type and is
// named in a WARN line; geodiff (no positions here: no record) and raw are
// types of this endpoint and are not.
TEST_F(CustomJsonEndpoint, TypesAsWrittenAndRawRecordsOnThePlainProducer) {
  std::string log = test::captured([&] { ASSERT_TRUE(post(statistics("avg, max,GeoDiff"))); });
  EXPECT_NE(log.find("WARN [preprocesscustomjson Unknown preprocess type \" max\": no record is "
                     "written for it]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("GeoDiff"), std::string::npos) << log;
  // Only avg counts here: one record for each of the two devices. The third is asked for so that a
  // record written for " max" or GeoDiff would show.
  auto recs = written(3, 5s);
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) EXPECT_TRUE(member(r, "Topic").ends_with("_preprocessed_Avg")) << r;
  // A new topic keeps the raw records apart from the two averages already written. It has to be
  // set before statistics() copies the name into the form.
  const std::string raw_out = out_ = topic("cjraw");
  auto p = statistics("raw");
  p.emplace("enabletls", "0");
  test::LogCapture raw_log;
  const auto res = post(p);
  EXPECT_FALSE(raw_log.contains("Unknown preprocess type")) << raw_log.text();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  // Raw gives one record for each of the six source records, not one per device.
  recs = written(6);
  ASSERT_EQ(recs.size(), 6u);
  for (const auto& r : recs) EXPECT_EQ(member(r, "Identifier"), "") << r;
}

TEST_F(CustomJsonEndpoint, EntityIdsFromTheTableStayAcrossCalls) {
  auto p = statistics("avg");
  p.emplace("usemysql", "1");
  ASSERT_TRUE(post(p));
  auto first = written(2);
  ASSERT_EQ(first.size(), 2u);
  // The second call writes to its own topic, so second cannot contain records of the first call.
  out_ = topic("cjout2");
  p = statistics("avg");
  p.emplace("usemysql", "1");
  ASSERT_TRUE(post(p));
  auto second = written(2);
  ASSERT_EQ(second.size(), 2u);
  std::set<std::string> a, b;
  for (const auto& r : first) a.insert(member(r, "Topic"));
  for (const auto& r : second) b.insert(member(r, "Topic"));
  EXPECT_EQ(a, b);
  // Had the second call given the devices new ids, there would be more than two distinct ones.
  EXPECT_EQ(db_.column("SELECT COUNT(DISTINCT QELID) FROM QELID WHERE DSN IN ('d1','d2')"),
            Texts{"2"});
}

TEST_F(CustomJsonEndpoint, ConditionHitsOnceAcrossCalls) {
  auto p = statistics("");
  p.erase("preprocesslogic");
  p.emplace("preprocessconditions",
            "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~"
            "customarray:~chatgpt:");
  // The conditions do not use the types: none is named.
  test::LogCapture log;
  const auto res = post(p);
  EXPECT_FALSE(log.contains("Unknown preprocess type")) << log.text();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  // Only 22.5 and 23.5 of d1 are greater than 22. Its 21.5 and the 10, 11 and 12 of d2 are not,
  // which leaves two hits.
  auto hits = written(2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(member(hits[0], "SourceTopic"), source_);
  // The marks are written once the sends are done; the next call finds them.
  for (int i = 0; i < 100 && db_.column("SELECT COUNT(*) FROM QELID WHERE LOCATION='" + out_ +
                                        "'") != Texts{"2"};
       ++i)
    std::this_thread::sleep_for(50ms);
  // The same form reads the same six records again. The topic must still hold two hits, and a
  // third is waited for to prove it.
  ASSERT_TRUE(post(p));
  EXPECT_EQ(written(3, 3s).size(), 2u);
}

// A per-record hit of a record whose texts need escapes: the Payload string
// parses back to the record, texts cleaned, numbers exact.
TEST_F(CustomJsonEndpoint, PerRecordHitPayloadParsesBackToTheRecord) {
  source_ = topic("cjnote");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would come back as
  // 9007199254740992. In the JSON, path is C:, a backslash, dir, a tab and tab.
  streams::testutil::produce(
      source_, 0,
      {R"({"device":"d1","temp":25,"note":"a<b & \"q\"","path":"C:\\dir\ttab",)"
       R"("Unixtime":1797298152773999605,"id":9007199254740993,"ts":"2024-05-01T10:00:00"})"});
  auto p = statistics("");
  p.erase("preprocesslogic");
  p.emplace("preprocessconditions",
            "custom:temp~condition:greaterthan,20~toplevelarray:~returnarray:~customattrs:~"
            "customarray:~chatgpt:");
  const auto res = post(p);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  const auto hits = written(1);
  ASSERT_EQ(hits.size(), 1u);
  const auto hit = json::parse(hits[0]);
  ASSERT_TRUE(hit) << hits[0];
  ASSERT_TRUE((*hit)["Payload"].is_string()) << hits[0];
  const std::string payload = (*hit)["Payload"].get<std::string>();
  // Payload is JSON text inside a JSON string, so it is parsed a second time after the hit itself.
  const auto record = json::parse(payload, json::Numbers::exact_integers);
  ASSERT_TRUE(record) << payload;
  EXPECT_EQ((*record)["note"], "a<b & \"q\"");
  EXPECT_EQ((*record)["path"], "C:dirtab");  // backslashes and controls cleaned from texts
  // Numbers are looked up in the text of the payload, where rounding by a parser cannot hide a
  // changed digit.
  EXPECT_NE(payload.find(R"("Unixtime":1797298152773999605)"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("id":9007199254740993)"), std::string::npos) << payload;
  EXPECT_TRUE(test::matches_golden(
      "rawrecords", "customjson_hit_payload.json", hits[0] + "\n",
      {n::times(), n::zek_keys(),
       n::pattern(R"("QELUnixtimestamp":"[0-9]+")", R"("QELUnixtimestamp":"<UNIXNS>")"),
       n::pattern("cj(note|out)_[0-9]+_[0-9a-f]+_[0-9a-f]+", "<TOPIC>"),
       n::pattern(R"("kakfkacluster":"[^"]*")", R"("kakfkacluster":"<CLUSTER>")"),
       n::pattern(R"("QELServerTimezone":"[^"]*","UTCOffset":-?[0-9]+)",
                  R"("QELServerTimezone":"<ZONE>","UTCOffset":<OFFSET>)")}));
}

TEST_F(CustomJsonEndpoint, RefusalsAndStops) {
  const std::string wrong =
      R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";
  // Sent without post(), which would add the token.
  auto res = http_.client(30).Post("/preprocesscustomjson", httplib::Params{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, wrong);
  auto p = statistics("avg");
  // SetUp gives no certificate settings, so asking for TLS has to be refused.
  p.emplace("enabletls", "1");
  res = post(p);
  ASSERT_TRUE(res);
  EXPECT_EQ(
      res->body,
      R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})");
  p = statistics("avg");
  p.erase("jsoncriteria");
  // Only the uid and subtopics parts are left; the paths for values, identifiers, time and message
  // id are missing.
  p.emplace("jsoncriteria", "uid=device,filter:allrecords~subtopics=temp");
  res = post(p);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"ERROR":"Cannot parse json or filter criteria. Check if its a valid JSON."})");
  p = statistics("avg");
  p.erase("maxrows");
  p.emplace("maxrows", "x");
  res = post(p);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // MariaDB not answering with a custom condition: the open line, nothing sent.
  core::set_setting("MYSQLHOSTNAME", "127.0.0.1:1");
  p = statistics("");
  p.emplace("preprocessconditions",
            "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~"
            "customarray:~chatgpt:");
  res = post(p);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(R"({"ERROR":"Problem Opening MySQL DB: )")) << res->body;
  // Also shows that the refused calls above wrote nothing, since they were all given this topic.
  EXPECT_TRUE(written(1, 2s).empty());
  // The service still serves.
  core::set_setting("MYSQLHOSTNAME", db_.config().hostname);
  ASSERT_TRUE(post(statistics("avg")));
  EXPECT_EQ(written(2).size(), 2u);
}

}  // namespace
}  // namespace tarvo::rawrecords
