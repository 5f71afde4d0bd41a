// /nlpsearchanomaly and /chatgptstream over real HTTP on loopback, against
// cluster S, the SMTP receiver and the real tagger, each test in a working
// directory of its own (the result file goes there).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "anomaly/endpoints.hpp"
#include "anomaly/textsearch/searchjob.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/llm_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace fs = std::filesystem;
namespace n = tarvo::test::normalise;
namespace mm = tarvo::outbound;
namespace ts = tarvo::anomaly::textsearch;

namespace {

constexpr const char* kToken = "user-token-for-textsearch-tests";
// The port is also part of the result file's name, searchanomaly_18123.json, so the service
// setting and result_file() must both take it from here.
constexpr const char* kPort = "18123";

// Runs the service inside the test process. Settings, routes, the busy flag, the mail limiter and
// the producers outlive a single test, so SetUp clears what an earlier one may have left and
// TearDown takes down what this one added.
class SearchEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    tarvo::core::reset_settings_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::http::reset_busy_for_testing();
    // The temporary stream is closed at the end of the statement, so the token is on disk before
    // anything reads it.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    // Read by the mail sender and the tagger from the working directory.
    std::ofstream(dir_.path() / "tarvo.env")
        << "SMTP_CAFILE=" << tarvo::test::service_env("TARVO_TEST_TLS_CA") << "\n"
        << "NER_DATA_DIR=" << TARVO_SOURCE_DIR << "/data/ner\n";
    const auto smtp = tarvo::test::smtp_settings();
    ASSERT_NO_FATAL_FAILURE(tarvo::test::open_plain_startup_producers(
        {{"TARVOPORT", kPort},
         {"MAILSERVER", smtp.host},
         {"MAILPORT", std::to_string(smtp.port)},
         {"FROMADDR", "tarvo@example.test"},
         {"SMTP_CAFILE", tarvo::test::service_env("TARVO_TEST_TLS_CA")}}));
    mm::set_sender_credentials({smtp.user, smtp.password, "", ""});
    mm::reset_alert_mail_limit_for_testing();
    mm::set_alert_clock_for_testing([this] { return now_.load(); });
    // The marker goes into the mail addresses, so mail that other tests left in the receiver is
    // not counted here.
    marker_ = tarvo::test::unique_prefix("ts");
    tarvo::anomaly::register_anomaly_routes();
    http_.start();
  }
  // The server stops first, so that no new request comes in, and then the background searches are
  // waited for. They still use the mail clock, which reads this fixture, and the producers; taking
  // either away earlier would pull it from under a running task.
  void TearDown() override {
    http_.stop();
    ts::wait_search_tasks_for_testing();
    mm::set_alert_clock_for_testing({});
    mm::reset_alert_mail_limit_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::test::close_startup_producers();
    tarvo::core::reset_settings_for_testing();
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Params is a multimap, so insert adds a second value for a key instead of replacing the first.
  // A test that sends its own token must therefore pass with_token as false.
  httplib::Result post(const std::string& path, const httplib::Params& extra,
                       bool with_token = true) {
    httplib::Params p;
    if (with_token) p.insert({"tarvotoken", kToken});
    for (const auto& kv : extra) p.insert(kv);
    return http_.client(120).Post(path, p);
  }
  std::string addr(const std::string& who) const { return who + "-" + marker_ + "@example.test"; }
  // Returns up to want mails and stops early when the next does not come in time: 20 s for the
  // first, 2 s for a later one. Asking for one more than expected thus reveals an extra mail at
  // the cost of 2 s.
  std::vector<tarvo::test::Mail> mails_to(const std::string& address, std::size_t want) {
    std::vector<tarvo::test::Mail> found;
    std::set<std::string> seen;
    while (found.size() < want) {
      auto m = tarvo::test::wait_for_mail(
          [&](const tarvo::test::Mail& m) {
            // Mails already returned are passed over by their file name. The line end after the
            // address keeps a longer address from matching.
            return !seen.contains(m.file.string()) &&
                   m.text.find("X-Envelope-To: " + address + "\r\n") != std::string::npos;
          },
          std::chrono::seconds(found.empty() ? 20 : 2));
      if (!m) break;
      seen.insert(m->file.string());
      found.push_back(*m);
    }
    return found;
  }
  fs::path result_file() const { return std::string("searchanomaly_") + kPort + ".json"; }
  // Values that differ from run to run are replaced before the golden comparison. The topic
  // patterns work only for topics made with the prefixes ts-in and ts-out.
  std::vector<tarvo::test::Normaliser> volatile_fields() const {
    return {n::pattern("\"kafkakey\":\"[^\"]*\"", "\"kafkakey\":\"<KEY>\""),
            n::pattern("ts-in_[A-Za-z0-9_]*", "<IN-TOPIC>"),
            n::pattern("ts-out_[A-Za-z0-9_]*", "<OUT-TOPIC>"), n::times(), n::unix_ns()};
  }

  std::optional<std::string> saved_tz_;
  // Read by the request's background work while the test moves it on.
  std::atomic<std::chrono::system_clock::time_point> now_ =
      std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000);
  std::string marker_;
  // The order of these members matters: cwd_ is built from the path of dir_, and members are
  // destroyed in reverse, so cwd_ goes before the directory object does.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

// Three users, of whom u1 has two searches with the word refund, ids 1 and 4. The id of u3 is a
// string while the others are numbers, which lets a test see how ids are quoted. The times are one
// minute apart.
std::vector<std::string> search_records() {
  return {
      R"({"user":"u1","q":"I need a refund","ts":"2025-12-14T10:00:00Z","id":1})",
      R"({"user":"u2","q":"Mary Smith moved to Paris","ts":"2025-12-14T10:01:00Z","id":2})",
      R"({"user":"u3","q":"where is my parcel","ts":"2025-12-14T10:02:00Z","id":"m-3"})",
      R"({"user":"u1","q":"refund for order 7","ts":"2025-12-14T10:03:00Z","id":4})",
  };
}

TEST_F(SearchEndpoint, MessagesFileAndThrottledMailsEndToEnd) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  const std::string out = tarvo::test::unique_prefix("ts-out");
  tarvo::test::create_topic(in, 1);
  tarvo::test::create_topic(out, 1);
  tarvo::streams::testutil::produce(in, 0, search_records());
  const std::string to = addr("a") + "," + addr("b");
  httplib::Params params{
      {"topicname", in},          {"jsoncriteria", "uid=user~searchfields=q~datetime=ts~msgid=id"},
      {"searchterms", "refund"},  {"entitysearch", "person,location"},
      {"tagsearch", "noun,verb"}, {"anomalythreshold", "100"},
      {"emailfrequency", "60"},   {"sendanomalyalertemail", to},
      {"maxrows", "10"},          {"preprocesstopic", out}};
  auto r = post("/nlpsearchanomaly", params);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The reply has an empty body and does not carry the results. The search runs in the background,
  // so the topic, the mails and the file can be checked only after this wait.
  ts::wait_search_tasks_for_testing();

  const auto messages = tarvo::test::read_topic(out, 4);
  // Four results are due: one for each of the three users, found by term, entity or tag, and the
  // search-anomaly result, which comes last.
  ASSERT_EQ(messages.size(), 4u);
  std::string all;
  for (const auto& m : messages) {
    EXPECT_TRUE(tarvo::json::is_valid(m.value)) << m.value;
    EXPECT_NE(m.value.find("\"kafkakey\":\"" + m.key + "\""), std::string::npos);
    all += m.value + "\n";
  }
  EXPECT_TRUE(
      tarvo::test::matches_golden("anomaly", "textsearch_results.txt", all, volatile_fields()));

  // The first result was mailed to each address; the rest were held back and
  // the file holds the last one.
  for (const auto& who : {addr("a"), addr("b")}) {
    // Two mails are asked for although one is expected, so that a second one would be noticed.
    const auto got = mails_to(who, 2);
    ASSERT_EQ(got.size(), 1u) << who;
    EXPECT_NE(got[0].text.find("Subject: [QEL-PELMA SEARCH PATTERN] Search Pattern Found"),
              std::string::npos);
    EXPECT_NE(got[0].text.find("filename=\"searchanomaly_18123.json\""), std::string::npos);
  }
  ASSERT_TRUE(fs::exists(result_file()));
  EXPECT_EQ(tarvo::test::slurp(result_file()), messages[3].value);

  // 61 s later only a search-anomaly result comes: it is mailed, the file goes.
  now_ = now_.load() + std::chrono::seconds(61);
  // Params keeps duplicates, so the old searchterms must be erased before the new one is added, or
  // both would be sent. With no entity or tag search and a term that nobody typed, no user result
  // is left.
  params.erase("searchterms");
  params.erase("entitysearch");
  params.erase("tagsearch");
  params.emplace("searchterms", "zzz-no-such-term");
  r = post("/nlpsearchanomaly", params);
  ASSERT_TRUE(r);
  ts::wait_search_tasks_for_testing();
  // Reading starts at the beginning of the topic, so the four earlier messages come back too and
  // the new one is at index 4.
  const auto more = tarvo::test::read_topic(out, 5);
  ASSERT_EQ(more.size(), 5u);
  EXPECT_NE(more[4].value.find("\"hyperprediction\":\"2\""), std::string::npos);
  for (const auto& who : {addr("a"), addr("b")}) {
    // The subject is part of the condition because the earlier mail to the same address would
    // otherwise satisfy it.
    auto m = tarvo::test::wait_for_mail([&](const tarvo::test::Mail& m) {
      return m.text.find("X-Envelope-To: " + who + "\r\n") != std::string::npos &&
             m.text.find("Subject: [QEL-PELMA SEARCHANOMALY] Search Anomaly Results Found") !=
                 std::string::npos;
    });
    ASSERT_TRUE(m) << who;
  }
  EXPECT_FALSE(fs::exists(result_file()));
}

TEST_F(SearchEndpoint, RawDataOutputAddsMessageIds) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  const std::string out = tarvo::test::unique_prefix("ts-out");
  tarvo::test::create_topic(in, 1);
  tarvo::test::create_topic(out, 1);
  tarvo::streams::testutil::produce(in, 0, search_records());
  // The terms hit u1 and u3 but not u2, and checkanomaly 0 drops the search-anomaly result, so two
  // messages are due.
  auto r = post("/nlpsearchanomaly", {{"topicname", in},
                                      {"jsoncriteria", "uid=user~searchfields=q~msgid=id"},
                                      {"searchterms", "refund,parcel"},
                                      {"checkanomaly", "0"},
                                      {"rawdataoutput", "1"},
                                      {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  ts::wait_search_tasks_for_testing();
  const auto messages = tarvo::test::read_topic(out, 2);
  ASSERT_EQ(messages.size(), 2u);
  // Both of u1's records are gathered in one message, with the ids 1 and 4 as bare numbers, while
  // the string id of u3 stays quoted.
  EXPECT_TRUE(messages[0].value.ends_with("] ,\"Msgids\":[1,4]}")) << messages[0].value;
  EXPECT_TRUE(messages[1].value.ends_with("] ,\"Msgids\":[\"m-3\"]}")) << messages[1].value;
}

// KUBERNETES × topic id: what is read, analysed, and logged.
TEST_F(SearchEndpoint, KubernetesTable) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  tarvo::test::create_topic(in, 1);
  tarvo::streams::testutil::produce(in, 0, search_records());
  // With the id -999 the window is analysed when KUBERNETES is empty or "0", and read with a
  // warning when it is "1" or "2". With the id 7, "1" runs the task without a warning, "2" warns,
  // and empty or "0" does neither.
  const struct {
    const char* kube;
    const char* topicid;
    bool analysed;
    bool warn;
  } cases[] = {
      {"", "-999", true, false},  {"0", "-999", true, false}, {"1", "-999", false, true},
      {"2", "-999", false, true}, {"", "7", false, false},    {"0", "7", false, false},
      {"1", "7", false, false},   {"2", "7", false, true},
  };
  for (const auto& c : cases) {
    // A fresh topic for each row keeps a message from an earlier row from being counted for this
    // one.
    const std::string out = tarvo::test::unique_prefix("ts-out");
    tarvo::test::create_topic(out, 1);
    tarvo::core::set_setting("KUBERNETES", c.kube);
    tarvo::test::LogCapture log;
    auto r = post("/nlpsearchanomaly", {{"topicname", in},
                                        {"topicid", c.topicid},
                                        {"jsoncriteria", "uid=user~searchfields=q"},
                                        {"searchterms", "refund"},
                                        {"checkanomaly", "0"},
                                        {"preprocesstopic", out}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "") << c.kube << "/" << c.topicid;
    ts::wait_search_tasks_for_testing();
    // Topic id 7 has no streams registered here: its window is empty, so task A
    // (KUBERNETES "1") runs and finds no uid; nothing is produced either way.
    const auto got = tarvo::test::read_topic(out, 1, std::chrono::seconds(c.analysed ? 20 : 2));
    EXPECT_EQ(got.size(), c.analysed ? 1u : 0u) << c.kube << "/" << c.topicid;
    EXPECT_EQ(log.contains(std::string("WARN [nlpsearchanomaly KUBERNETES=") + c.kube +
                           ": window read but not processed]"),
              c.warn)
        << c.kube << "/" << c.topicid << "\n"
        << log.text();
    // The log line tells a task that ran and found nothing from one that was not started, which
    // the empty output topic cannot do.
    const bool task_a = std::string(c.kube) == "1" && std::string(c.topicid) == "7";
    EXPECT_EQ(log.contains("INFO [parsesearchanomaly]"), c.analysed || task_a)
        << c.kube << "/" << c.topicid;
  }
}

// The streams of a 64-bit topic id and of the ints it would narrow to
// (clamped: 2147483647, wrapped: 705032704) on one topic: each id's search
// analyses its own stream's users alone.
TEST_F(SearchEndpoint, A64BitTopicIdSearchesItsOwnStream) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  tarvo::test::create_topic(in, 1);
  // The wrapped value is 5000000000 - 4294967296 = 705032704. If the id were cut to 32 bits on the
  // way, the first search would report uwrap or u32 instead of u64.
  std::vector<std::string> records;
  for (const auto& [id, user] : {std::pair<std::string, std::string>{"5000000000", "u64"},
                                 {"2147483647", "u32"},
                                 {"705032704", "uwrap"}})
    records.push_back(R"({"Topic":"topicid)" + id + R"(_chat","user":")" + user +
                      R"(","q":"I need a refund"})");
  tarvo::streams::testutil::produce(in, 0, records);
  const struct {
    const char* topicid;
    const char* uid;
  } cases[] = {{"5000000000", "u64"}, {"2147483647", "u32"}};
  // The second row shows that the stream of the clamped id can be found, so its user's absence
  // from the first result is due to the id and not to an unreadable record.
  for (const auto& c : cases) {
    const std::string out = tarvo::test::unique_prefix("ts-out");
    tarvo::test::create_topic(out, 1);
    auto r = post("/nlpsearchanomaly", {{"topicname", in},
                                        {"topicid", c.topicid},
                                        {"streamstojoin", "chat"},
                                        {"jsoncriteria", "uid=user~searchfields=q"},
                                        {"searchterms", "refund"},
                                        {"checkanomaly", "0"},
                                        {"preprocesstopic", out}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "") << c.topicid;
    ts::wait_search_tasks_for_testing();
    // One record, of that stream's user alone (a second would show within
    // the wait, the analysis having ended).
    const auto got = tarvo::test::read_topic(out, 2, std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 1u) << c.topicid;
    const auto doc = tarvo::json::parse(got[0].value);
    ASSERT_TRUE(doc.has_value()) << got[0].value;
    EXPECT_EQ((*doc)["UID"], c.uid) << got[0].value;
  }
}

TEST_F(SearchEndpoint, RefusalsReadNothing) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  tarvo::test::create_topic(in, 1);
  tarvo::streams::testutil::produce(in, 0, search_records());
  // An empty body here means that the status alone is checked. A wrong token is answered with
  // status 200 and an error text. The 1600 commas separate 1601 empty addresses, which count
  // towards the limit of 25. The number of twenty nines does not fit in 64 bits.
  const struct {
    httplib::Params params;
    bool token;
    int status;
    std::string body;
  } cases[] = {
      {{{"tarvotoken", "wrong"}}, false, 200, std::string(tarvo::http::kWrongTokenReply)},
      {{{"maxrows", "ten"}}, true, 400, ""},
      {{{"emailfrequency", "-1"}},
       true,
       400,
       "{\"ERROR\":\"emailfrequency must be 0 or more seconds: -1\"}"},
      {{{"emailfrequency", "99999999999999999999"}}, true, 400, ""},
      {{{"sendanomalyalertemail", std::string(100 * 16, ',')}},
       true,
       400,
       "{\"ERROR\":\"sendanomalyalertemail lists more than 25 addresses\"}"},
  };
  for (const auto& c : cases) {
    tarvo::test::LogCapture log;
    httplib::Params p = c.params;
    p.insert({"topicname", in});
    p.insert({"jsoncriteria", "uid=user~searchfields=q"});
    auto r = post("/nlpsearchanomaly", p, c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    ts::wait_search_tasks_for_testing();
    EXPECT_FALSE(log.contains("ROLLBACK")) << log.text();
    EXPECT_FALSE(log.contains("parsesearchanomaly"));
    EXPECT_FALSE(tarvo::http::busy());
  }
  // The service still serves.
  auto r = post("/nlpsearchanomaly", {{"topicname", in}, {"jsoncriteria", "searchfields=q"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Criteria without a uid path, odd and huge search values: the task ends
// cleanly, no message, no file, no mail; the service serves on.
TEST_F(SearchEndpoint, BadWindowsEndTheTaskCleanly) {
  const std::string in = tarvo::test::unique_prefix("ts-in");
  const std::string out = tarvo::test::unique_prefix("ts-out");
  tarvo::test::create_topic(in, 1);
  tarvo::test::create_topic(out, 1);
  const std::string big(1 << 20, 'r');
  // u1 has refund in an array and again in a nested object, u2 has a megabyte of the letter r
  // without the word, u3 has bytes that are not valid UTF-8, and the last record is not JSON.
  // Their offsets are 0 to 3 in this order, which the log check for offset 2 relies on.
  tarvo::streams::testutil::produce(
      in, 0,
      {R"({"user":"u1","q":["refund",{"x":["refund"]}]})", R"({"user":"u2","q":")" + big + R"("})",
       "{\"user\":\"u3\",\"q\":\"caf\xc3\xa9 \xff\xfe refund\"}", "not json at all"});
  tarvo::test::LogCapture log;
  auto r = post("/nlpsearchanomaly", {{"topicname", in},
                                      {"jsoncriteria", "searchfields=q"},
                                      {"searchterms", "refund"},
                                      {"sendanomalyalertemail", addr("x")},
                                      {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  ts::wait_search_tasks_for_testing();
  // Without a uid path the searches cannot be assigned to users, so the task stops with this error
  // before it produces or writes a result, although the window does contain the term.
  EXPECT_TRUE(log.contains("ERROR [parsesearchanomaly Error=jsoncriteria names no uid path]"));
  EXPECT_TRUE(tarvo::test::read_topic(out, 1, std::chrono::seconds(2)).empty());
  EXPECT_FALSE(fs::exists(result_file()));

  // With a uid path the same window is checked: the reader skips the record
  // that is not UTF-8 (and the one that is not JSON), the 1 MB text is
  // searched, and the message is valid JSON.
  r = post("/nlpsearchanomaly", {{"topicname", in},
                                 {"jsoncriteria", "uid=user~searchfields=q"},
                                 {"searchterms", "refund"},
                                 {"checkanomaly", "0"},
                                 {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  ts::wait_search_tasks_for_testing();
  // u2's text does not contain the term, so one message is due; asking for two would show an extra
  // one.
  const auto got = tarvo::test::read_topic(out, 2, std::chrono::seconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(tarvo::json::is_valid(got[0].value)) << got[0].value;
  EXPECT_NE(got[0].value.find("\"UID\":\"u1\""), std::string::npos);
  EXPECT_TRUE(log.contains("Offset=2.  INVALID JSON={\"user\":\"u3\""));
  r = post("/nlpsearchanomaly", {{"topicname", in}, {"jsoncriteria", "uid=user"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(SearchEndpoint, ChatEndpointSendsNothingAndKeepsTheKey) {
  tarvo::test::LlmStandIn service;
  // The address points at a local server that counts its requests, so a call to the model service
  // would show in the count at the end.
  tarvo::core::set_setting("LLM_BASE_URL", service.base_url());
  ::unsetenv("OPENAI_API_KEY");
  tarvo::test::LogCapture log;
  auto r = post("/chatgptstream",
                {{"openaikey", "sk-http-secret"}, {"texttoanalyse", "The pump stopped"}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // OPENAI_API_KEY was removed above, so a key set on the machine that runs the tests cannot hide
  // the missing-key reply.
  r = post("/chatgptstream", {{"openaikey", ""}, {"texttoanalyse", "The pump stopped"}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ERROR\":\"Error=missing API key\"}");
  r = post("/chatgptstream", {{"maxrows", "x"}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The tagger's tokens (a past-tense verb after a noun is not negated) and
  // the whole negation text; the context sentence goes to the service, not
  // into this line.
  EXPECT_TRUE(log.contains("the DT\npump NN\nstopped VBD\n")) << log.text();
  EXPECT_TRUE(
      log.contains("DEBUG [nlpextract] Negation String=If the pump stopped , is this low, "
                   "medium or high priority?]\n"))
      << log.text();
  // The key sent with the first request must reach neither the log nor the process environment,
  // where it would outlive that request.
  EXPECT_EQ(log.text().find("sk-http-secret"), std::string::npos);
  EXPECT_EQ(std::getenv("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(service.requests(), 0);
}

}  // namespace
