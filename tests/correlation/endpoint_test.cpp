// /streamcorr over real HTTP on loopback against cluster S: preprocessed
// records in, one result record and the per-pair messages out, the disk
// fallback, and the handler's refusals. Each test writes its own topics.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "correlation/endpoints.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
#include "support/qel_fixture.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "three_streams.hpp"

namespace tarvo::correlation {
namespace {

constexpr const char* kToken = "user-token-for-correlation-tests";
// The reply to a refused token; it is sent with status 200, so a client has to look at the body.
const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

void produce(const std::string& topic, const std::vector<std::string>& values) {
  streams::testutil::produce(topic, 0, values);
}

// Starts the route on a loopback server with real producers and a fixed stamp. Tests post form
// parameters and read the answer from Kafka topics or from the temporary working folder.
class StreamcorrEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    // The time zone of the process is kept aside, so that TearDown can restore it or, if none was
    // set, unset it again.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    // The token file is looked up in the working folder, which is the temporary one here. The
    // unnamed stream closes at the end of the statement, so the token is on disk before a request
    // arrives.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    // A failed ASSERT inside the helper returns from the helper alone; this wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
    set_stamp_source_for_testing([] {
      return Stamp{"2024-03-05 10:05:00", 1709633100000000000, "ZEK-STREAMCORRKEY"};
    });
    // Routes are registered before the server starts, so no request can arrive ahead of them.
    register_correlation_routes();
    http_.start();
  }
  void TearDown() override {
    // The order matters: stopping the server first means no request can add pair tasks, then the
    // running ones are waited for, and only afterwards are the producers they send with closed.
    http_.stop();
    wait_pair_tasks_for_testing();
    http::unbind_all_routes_for_testing();
    set_stamp_source_for_testing({});
    test::close_startup_producers();
    core::reset_settings_for_testing();
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  httplib::Result post(httplib::Params params, const std::string& query = "") {
    // The valid token is added unless the test brings one of its own, which is how the
    // refused-token case gets its wrong token through.
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(60).Post("/streamcorr" + query, params);
  }
  // Main topic with streams a, b, c of topic id 7, five records each.
  std::string main_topic() {
    // A fresh topic name per call keeps records of earlier tests and runs out of the window.
    const std::string t = test::unique_prefix("corrmain");
    test::create_topic(t, 1);
    testing_streams::produce_three_streams(t);
    return t;
  }

  std::optional<std::string> old_tz_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
};

TEST_F(StreamcorrEndpoint, ResultRecordAndPerPairMessages) {
  const std::string main = main_topic();
  const std::string out = test::unique_prefix("corrout");
  const std::string pairs = test::unique_prefix("corrpairs");
  test::create_topic(out, 1);
  test::create_topic(pairs, 1);
  auto r = post({{"topicname", main},
                 {"topicid", "7"},
                 {"streamstojoin", "a,b,c"},
                 {"preprocesstopic", out},
                 {"writecorrstotopic", pairs},
                 {"description", "pumps"},
                 // Excludes "{zzz": every stream takes part.
                 {"wherecondition", "{zzz"},
                 {"wheresearchkey", "Identifier"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // Shows that the request got past the refusals; the cases in Refusals leave the flag unset.
  EXPECT_TRUE(http::busy());
  const auto got = test::read_topic(out, 1, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "ZEK-STREAMCORRKEY");
  namespace n = test::normalise;
  // The topic names differ from run to run, so both are replaced by fixed marks before the
  // comparison with the golden file.
  EXPECT_TRUE(test::matches_golden("correlation", "endpoint_topicid7.json", got[0].value,
                                   {n::pattern(main, "<MAIN>"), n::pattern(out, "<OUT>")}));
  const auto doc = json::parse(got[0].value);
  ASSERT_TRUE(doc.has_value());
  // The result record counts the correlations per method. Their sum is the number of per-pair
  // messages expected on the pairs topic, so the two outputs are checked against each other.
  const auto totals = (*doc)["TotalKendallCorrelations"].get<std::size_t>() +
                      (*doc)["TotalSpearmanCorrelations"].get<std::size_t>() +
                      (*doc)["TotalPearsonCorrelations"].get<std::size_t>() +
                      (*doc)["TotalKolmogorov-SmirnovTests"].get<std::size_t>();
  // The reply does not wait for the per-pair messages, so the queue has to be drained before the
  // topic is read.
  wait_pair_tasks_for_testing();
  // The per-pair messages are sent by the four workers of their queue, named
  // for that work rather than after the connection thread that started them
  // (all four start on the first message; one that took none may still be on
  // its way to naming itself).
  auto corr_workers = [] {
    return test::thread_count_where([](const std::string& comm) { return comm == "tarvo-corr"; });
  };
  // Polls for up to 10 seconds instead of checking once, as a worker may not have named itself
  // yet. The exact count afterwards also fails if there are more than four.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (corr_workers() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(corr_workers(), 4);
  const auto messages = test::read_topic(pairs, totals, std::chrono::seconds(20));
  EXPECT_EQ(messages.size(), totals);
  for (const auto& m : messages) {
    const auto md = json::parse(m.value);
    ASSERT_TRUE(md.has_value()) << m.value;
    EXPECT_EQ((*md)["kafkakey"], m.key);
    // In a per-pair message Maintopic is the topic it was written to, not the one the streams were
    // read from.
    EXPECT_EQ((*md)["Maintopic"], pairs);
  }
}

TEST_F(StreamcorrEndpoint, TooBigForKafkaGoesToDisk) {
  const std::string main = main_topic();
  const std::string out = test::unique_prefix("corrsmall");
  const std::string pairs = test::unique_prefix("corrpairs");
  // A limit of 200 bytes makes the broker refuse the result record. The pairs topic keeps its
  // default limit, so the per-pair messages still go through.
  test::create_topic(out, 1, {{"max.message.bytes", "200"}});
  test::create_topic(pairs, 1);
  test::LogCapture log;
  auto r = post({{"topicname", main},
                 {"topicid", "7"},
                 {"streamstojoin", "a,b,c"},
                 {"preprocesstopic", out},
                 {"correlationtype", "kendall"},
                 {"writecorrstotopic", pairs}});
  ASSERT_TRUE(r);
  // The client gets the same empty reply as after a successful send; the failure shows in the log
  // and in the file.
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(test::read_topic(out, 1, std::chrono::seconds(3)).empty());
  const auto file = dir_.path() / ("topicid7_" + out + "_preprocessed_streamcorrelation.json");
  ASSERT_TRUE(std::filesystem::exists(file)) << log.text();
  // The file holds the record as one JSON string, so it is parsed twice: once to get the text back
  // and once to read the record.
  const auto decoded = json::parse(test::slurp(file.string()));
  ASSERT_TRUE(decoded.has_value() && decoded->is_string());
  const auto record = json::parse(decoded->get<std::string>());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["Produceto"], out);
  EXPECT_TRUE(
      log.contains("WARN [streamcorr Your message is likely too big for Kafka - Tarvo will "
                   "try to write to local disk.]"));
  EXPECT_TRUE(
      log.contains("ERROR [streamcorr Potentional JSON Integrity issue: JSON maybe too large]"));
  wait_pair_tasks_for_testing();
  // Three streams give the pairs a:b, a:c and b:c, and with kendall as the one method that makes
  // three messages.
  EXPECT_EQ(test::read_topic(pairs, 3, std::chrono::seconds(20)).size(), 3u);
}

TEST_F(StreamcorrEndpoint, Refusals) {
  const std::string tls =
      R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})";
  const std::string empty_topic = test::unique_prefix("corrempty");
  test::create_topic(empty_topic, 1);
  // params go into the form body and query is appended to the URL, since one case depends on a
  // parameter standing in the query.
  struct Case {
    const char* what;
    httplib::Params params;
    std::string query;
    int status;
    std::string body;
  };
  // Status 400 is expected for parameters that cannot be read. The refused token and the TLS
  // refusal answer 200 with an error text, while an empty window and a missing topic answer 200
  // with an empty body. The bad maxrows is tolerated once topicidbatch is given in the query.
  const std::vector<Case> cases{
      {"binding error",
       {{"maxrows", "abc"}, {"topicname", empty_topic}},
       "",
       400,
       "invalid integer for maxrows: \"abc\"\n"},
      {"binding error forgiven by the query",
       {{"maxrows", "abc"}, {"topicname", empty_topic}},
       "?topicidbatch=7",
       200,
       ""},
      {"topicidbatch not a number",
       {{"topicidbatch", "x"}},
       "",
       400,
       R"({"ERROR":"Invalid topic id: x"})"},
      {"refused token", {{"tarvotoken", "nope"}, {"topicname", empty_topic}}, "", 200, kWrongToken},
      {"tls without certificates", {{"enabletls", "1"}, {"topicname", empty_topic}}, "", 200, tls},
      {"empty window", {{"topicname", empty_topic}, {"topicid", "7"}}, "", 200, ""},
      {"topic that does not exist",
       {{"topicname", test::unique_prefix("corrnone")},
        {"topicid", "7"},
        {"nlp", "2"},
        {"correlationtype", "junk"}},
       "",
       200,
       ""},
  };
  for (const auto& k : cases) {
    // The flag is cleared for each case, so the check below speaks for this request and not for
    // one before it.
    http::reset_busy_for_testing();
    test::LogCapture log;
    auto r = post(k.params, k.query);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what;
    EXPECT_EQ(r->body, k.body) << k.what;
    EXPECT_FALSE(http::busy()) << k.what;
    if (std::string(k.what) == "binding error") {
      EXPECT_TRUE(log.contains("ERROR [streamcorr Error=invalid integer for maxrows: \"abc\"]"))
          << log.text();
    }
    if (std::string(k.what) == "refused token") {
      EXPECT_TRUE(log.contains("ERROR [streamcorr Token refused")) << log.text();
    }
  }
}

// Streams a and b of a 64-bit topic id and of the ints it would narrow to,
// on one main topic, each pair correlated differently: the result of each id
// names that id and holds the correlation of its own streams.
TEST_F(StreamcorrEndpoint, A64BitTopicIdCorrelatesItsOwnStreams) {
  const std::string main = test::unique_prefix("corr64");
  test::create_topic(main, 1);
  // i is written as the last digit of the seconds, so it has to stay below 10. Unixtime is put
  // together as text, seconds followed by nine zeros, and names the same moment as TimeStamp:
  // 1709632800 is 10:00:00.
  const auto record = [](const std::string& id, const std::string& s, int v, int i) {
    return R"({"hyperprediction":")" + std::to_string(v) + R"(","Topic":"topicid)" + id + "_" + s +
           R"(","Type":"External","TimeStamp":"2024-03-05 10:00:0)" + std::to_string(i) +
           R"(","Unixtime":)" + std::to_string(1709632800 + i) +
           R"(000000000,"kafkakey":"ZEK-in","Identifier":")" + s +
           R"(","Preprocesstype":"avg","Numberofmessages":5})";
  };
  // b rises with a for 5000000000, falls for 2147483647, and is unrelated for
  // 705032704 (5000000000 wrapped to 32 bits).
  const std::vector<std::pair<std::string, std::vector<int>>> b_of = {
      {"5000000000", {1, 2, 3, 4, 5}},
      {"2147483647", {5, 4, 3, 2, 1}},
      {"705032704", {2, 5, 1, 4, 3}}};
  std::vector<std::string> records;
  for (const auto& [id, b] : b_of)
    for (int i = 0; i < 5; ++i) {
      records.push_back(record(id, "a", i + 1, i));
      records.push_back(record(id, "b", b[i], i));
    }
  produce(main, records);
  // 705032704 is not asked for itself. It lies in wait: a topic id cut to 32 bits would pick up
  // its streams and report 0.100 instead of 1.000.
  const struct {
    std::string topicid;
    std::string pearson;
  } cases[] = {{"5000000000", "a:b:r=1.000"}, {"2147483647", "a:b:r=-1.000"}};
  for (const auto& c : cases) {
    const std::string out = test::unique_prefix("corr64out");
    test::create_topic(out, 1);
    auto r = post({{"topicname", main},
                   {"topicid", c.topicid},
                   {"streamstojoin", "a,b"},
                   {"preprocesstopic", out},
                   {"wherecondition", "{zzz"},
                   {"wheresearchkey", "Identifier"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "") << c.topicid;
    const auto got = test::read_topic(out, 1, std::chrono::seconds(20));
    ASSERT_EQ(got.size(), 1u) << c.topicid;
    const auto doc = json::parse(got[0].value);
    ASSERT_TRUE(doc.has_value()) << got[0].value;
    // Compared as text, so the digits are checked as written; the comma ends the number and keeps
    // a longer id from matching.
    EXPECT_NE(got[0].value.find(R"("Topicid":)" + c.topicid + ","), std::string::npos)
        << got[0].value;
    EXPECT_EQ((*doc)["PearsonCorrelation"], json::Value::array({c.pearson})) << got[0].value;
  }
}

TEST_F(StreamcorrEndpoint, SeriesErrorAnswersItsText) {
  // Raw records that the criteria cannot read: the builder's error as the reply.
  const std::string raw = test::unique_prefix("corrraw");
  test::create_topic(raw, 1);
  // The record has no kind of value, date or sub-topic named by the criteria, which give the uid
  // field alone.
  produce(raw, {R"({"u":"p1","c":"pulse","v":1})"});
  auto r = post({{"topicname", raw}, {"jsoncriteria", "uid=u"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->body,
      R"({"ERROR":"Cannot get all topics: ERROR:Cannot parse json or filter criteria. Check if its a valid JSON."})");
  // Busy is set although the reply is an error: the request was accepted and failed while its
  // series were being built.
  EXPECT_TRUE(http::busy());
}

TEST_F(StreamcorrEndpoint, RawRecordsWithEntityIdsFromTheTable) {
  // Raw records of one subject: two sub-topics whose values are the lengths
  // of "vals" ("vals.?" in the criteria reads as "vals.#"), a date-time and a
  // site to join; the sub-topic names the series (pairs of equal names are
  // dropped). The filter picks the subjects; the note's value is cut off
  // with the longer series.
  test::QelDatabase db;
  core::set_setting("MYSQLHOSTNAME", db.config().hostname);
  core::set_setting("MYSQLUSER", db.config().user);
  core::set_setting("MYSQLPASS", db.config().password);
  core::set_setting("MYSQLDB", db.config().database);
  core::set_setting("MYSQLDRIVERNAME", "mysql");
  // The subject already has an entity id: the result must carry that one.
  (void)db.open().ping();
  // Entity id 42 is planted for subject p7, so a Topicid of 42 in the result can only have come
  // from the table.
  db.exec(
      "INSERT INTO QELID (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) VALUES "
      "('p7','','',42,'','','')");
  const std::string raw = test::unique_prefix("corrrawin");
  const std::string out = test::unique_prefix("corrrawout");
  test::create_topic(raw, 1);
  test::create_topic(out, 1);
  // Pulse counts 1 to 6 and temp has neighbours swapped. Both have mean 3.5 and a squared
  // deviation of 17.5, their products sum to 14.5, and 14.5 / 17.5 gives the 0.829 expected below.
  const std::vector<std::vector<int>> lengths{{1, 2, 3, 4, 5, 6}, {2, 1, 4, 3, 6, 5}};
  const char* codes[] = {"pulse", "temp"};
  std::vector<std::string> records;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 6; ++i) {
      std::string vals = "[";
      // Writes as many zeros as the wanted length, 3 giving [0,0,0]. The contents are equal on
      // purpose: a result based on the elements instead of their number would show no correlation.
      for (int k = 0; k < lengths[c][i]; ++k) vals += (k ? ",0" : "0");
      records.push_back(R"({"kind":"obs","subject":"p7","code":")" + std::string(codes[c]) +
                        R"(","vals":)" + vals + R"(],"device":"dev","when":")" + "2024-03-01T10:0" +
                        std::to_string(i) + R"(:00Z","site":"north"})");
    }
  records.push_back(R"({"kind":"note","subject":"p7","code":"pulse","vals":[0],"when":"x"})");
  produce(raw, records);
  auto r = post({{"topicname", raw},
                 {"usemysql", "1"},
                 {"correlationtype", "pearson"},
                 {"preprocesstopic", out},
                 {"jsoncriteria",
                  "uid=subject,filter:kind=obs~subtopics=code~values=vals.?~identifiers=code~"
                  "datetime=when~joinidentifiers=site"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  const auto got = test::read_topic(out, 1, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 1u);
  const auto doc = json::parse(got[0].value);
  ASSERT_TRUE(doc.has_value()) << got[0].value;
  EXPECT_NE(got[0].value.find(R"("Topicid":42,)"), std::string::npos) << got[0].value;
  // Still one row: the known subject was looked up and not inserted a second time.
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"1"});
  EXPECT_EQ((*doc)["PearsonCorrelation"], json::Value::array({"pulse:temp:r=0.829"}));
  // The window runs from the first reading at 10:00:00 to the last at 10:05:00, in nanoseconds and
  // written as text.
  EXPECT_EQ((*doc)["WindowStartUnixTime"], "1709287200000000000");
  EXPECT_EQ((*doc)["WindowEndUnixTime"], "1709287500000000000");
  const auto identifier = (*doc)["Identifier"].get<std::string>();
  // Only the two ends are checked: the subject in front and the joined site at the back.
  EXPECT_TRUE(identifier.starts_with("p7~subtopic=")) << identifier;
  EXPECT_TRUE(identifier.ends_with("~Joinedidentifiers=north")) << identifier;
}

}  // namespace
}  // namespace tarvo::correlation
