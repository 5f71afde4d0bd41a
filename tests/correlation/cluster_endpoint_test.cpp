// /streamcluster over real HTTP on loopback against cluster S and the SMTP
// receiver: /streamcorr writes per-pair messages, /streamcluster clusters
// them, produces the result record, draws the plot and mails the report
// under the alert-mail limit; and the handler's refusals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "algoutils/randomness.hpp"
#include "core/settings.hpp"
#include "correlation/endpoints.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "outbound/mainemail/mainemail.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "three_streams.hpp"

namespace tarvo::correlation {
namespace {

namespace fs = std::filesystem;
// Each test starts a loopback server with the correlation routes and posts forms to it as a client
// would. The answer comes back before the work is done, so the tests wait for the background tasks
// and then look at what they left: a record in the output topic, a plot and a report in the
// working directory, and mails in the receiver's directory. Clock, random seed and stamp are
// replaced by fixed ones, which makes the record comparable with a stored one and lets the mail
// limit be crossed without real waiting.
constexpr const char* kToken = "user-token-for-cluster-tests";
// Set as TARVOPORT, which goes into the output names: scatter_47391.png and details_47391.pdf.
constexpr const char* kPort = "47391";
const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

// Builds the whole service environment for each test and takes it down again. The replaced clock,
// seed and stamp are global to the process, so whatever SetUp installs, TearDown has to remove.
class StreamclusterEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    // The same token that post() sends by default.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", dir_.path() / "Ubuntu-L.ttf");
    // A fatal failure inside a helper only leaves the helper; this macro makes it end SetUp too.
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    // The mail sender reads its CA file from tarvo.env.
    const auto smtp = test::smtp_settings();
    std::ofstream(dir_.path() / "tarvo.env")
        << "MAILSERVER=" << smtp.host << "\nMAILPORT=" << smtp.port
        << "\nFROMADDR=tarvo@example.test\nSMTP_CAFILE=" << test::service_env("TARVO_TEST_TLS_CA")
        << "\n";
    // The settings may have been read before tarvo.env existed, and a value once read stays. This
    // second reset makes the next read see the file. It also clears values set in memory, so the
    // set_setting calls have to follow it.
    core::reset_settings_for_testing();
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
    core::set_setting("TARVOPORT", kPort);
    core::set_setting("MAILSERVER", smtp.host);
    core::set_setting("MAILPORT", std::to_string(smtp.port));
    core::set_setting("FROMADDR", "tarvo@example.test");
    outbound::set_sender_credentials({smtp.user, smtp.password, "", ""});
    outbound::reset_alert_mail_limit_for_testing();
    // The clock reads a member of this fixture, so it must not outlive the test.
    outbound::set_alert_clock_for_testing([this] { return now_.load(); });
    // A fixed seed makes the random choices in the clustering repeat from run to run.
    algoutils::set_seed_source([] { return 42; });
    // Text and nanoseconds name the same UTC moment, and the key is the one expected on the
    // produced record.
    set_stamp_source_for_testing([] {
      return Stamp{"2024-03-05 10:05:00", 1709633100000000000, "ZEK-CLUSTERKEY"};
    });
    // Goes into the mail addresses, because the receiver's directory is shared and may hold mails
    // of other runs.
    marker_ = test::unique_prefix("cl");
    register_correlation_routes();
    http_.start();
  }
  void TearDown() override {
    // Stopping the server comes first, so that no new request can start tasks after the two waits.
    // Only when the tasks are done may the clock, seed and stamp be put back, since running work
    // could still call them, and only then are the producers closed.
    http_.stop();
    wait_pair_tasks_for_testing();
    wait_cluster_tasks_for_testing();
    http::unbind_all_routes_for_testing();
    set_stamp_source_for_testing({});
    algoutils::set_seed_source(nullptr);
    outbound::set_alert_clock_for_testing({});
    outbound::reset_alert_mail_limit_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
    ::unsetenv("TZ");
    ::tzset();
  }
  httplib::Result post(const std::string& path, httplib::Params params,
                       const std::string& query = "") {
    // A test that passes its own token, such as the wrong one in Refusals, keeps it.
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(60).Post(path + query, params);
  }
  // Per-pair messages of topic id 7 (streams a, b, c: three Kendall pairs).
  std::string pair_topic() {
    // New topic names for each call, so that reads count from an empty topic.
    const std::string main = test::unique_prefix("clmain");
    const std::string pairs = test::unique_prefix("clpairs");
    const std::string corr_out = test::unique_prefix("clcorr");
    test::create_topic(main, 1);
    test::create_topic(pairs, 1);
    test::create_topic(corr_out, 1);
    testing_streams::produce_three_streams(main);
    auto r = post("/streamcorr", {{"topicname", main},
                                  {"topicid", "7"},
                                  {"streamstojoin", "a,b,c"},
                                  {"preprocesstopic", corr_out},
                                  {"writecorrstotopic", pairs}});
    EXPECT_TRUE(r && r->status == 200);
    wait_pair_tasks_for_testing();
    // Waits until twelve messages can be read, so that clustering does not start on a half-filled
    // topic.
    EXPECT_GE(test::read_topic(pairs, 12, std::chrono::seconds(20)).size(), 12u);
    return pairs;
  }
  // Two recipients and a limit of 60 seconds; the tests move the clock around that limit.
  httplib::Params cluster_params(const std::string& pairs, const std::string& out) {
    return {{"topicname", pairs},
            {"preprocesstopic", out},
            {"numclusters", "2"},
            // Every pair message names the same subject: one is enough.
            {"minimumsubjects", "1"},
            {"description", "pumps"},
            {"companyname", "Acme"},
            {"sendalertemailsto", addr("a") + "," + addr("b")},
            {"emailfrequencyinseconds", "60"}};
  }
  std::string addr(const std::string& who) const { return who + "-" + marker_ + "@example.test"; }
  // Reads every file below the receiver's directory on each call and keeps those delivered to this
  // address. The line end is part of the search text, so an address that merely starts the same
  // way does not match.
  std::vector<test::Mail> mails_to(const std::string& address) {
    std::vector<test::Mail> out;
    const fs::path dir = test::service_env("TARVO_TEST_SMTP_MAILDIR");
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string text = test::slurp(e.path().string());
      if (text.find("X-Envelope-To: " + address + "\r\n") != std::string::npos)
        out.push_back({e.path(), std::move(text)});
    }
    return out;
  }
  // Up to 200 looks with 100 ms between them, so about 20 seconds before it gives up. It returns
  // true at n or more; a test that needs an exact count has to check it separately.
  bool wait_mails(const std::string& address, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (mails_to(address).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string report() const { return std::string("details_") + kPort + ".pdf"; }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  std::string marker_;
  // Read by the request's background work while the test moves it on.
  std::atomic<std::chrono::system_clock::time_point> now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));
};

TEST_F(StreamclusterEndpoint, ResultRecordPlotReportAndMailUnderTheLimit) {
  const std::string pairs = pair_topic();
  const std::string out = test::unique_prefix("clout");
  test::create_topic(out, 1);
  auto r = post("/streamcluster", cluster_params(pairs, out));
  // True as soon as any answer arrived; the status is a separate check.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The result travels through the topic, not in the answer.
  EXPECT_EQ(r->body, "");
  // Without this wait the checks below would race with the clustering.
  wait_cluster_tasks_for_testing();
  const auto got = test::read_topic(out, 1, std::chrono::seconds(20));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "ZEK-CLUSTERKEY");
  namespace n = test::normalise;
  // Topic names differ in every run, so they are replaced by fixed marks before the comparison.
  EXPECT_TRUE(test::matches_golden("correlation", "cluster_endpoint.json", got[0].value,
                                   {n::pattern(pairs, "<PAIRS>"), n::pattern(out, "<OUT>")}));
  EXPECT_TRUE(fs::exists(std::string("scatter_") + kPort + ".png"));
  // One mail per address, the report attached, then removed.
  ASSERT_TRUE(wait_mails(addr("a"), 1));
  ASSERT_TRUE(wait_mails(addr("b"), 1));
  const std::string mail = mails_to(addr("a"))[0].text;
  EXPECT_NE(mail.find("Subject: [PELMA-QEL AUTO-Generated] Cluster Analysis Trend Found"),
            std::string::npos);
  EXPECT_NE(mail.find("attachment; filename=\"" + report() + "\""), std::string::npos);
  EXPECT_NE(mail.find("JVBERi0"), std::string::npos);  // base64 of "%PDF-"
  // The report goes away once mailed; a file still here would also spoil the check for a kept
  // report below.
  EXPECT_FALSE(fs::exists(report()));

  // Within the 60 s: produced, not mailed, the report kept.
  now_ = now_.load() + std::chrono::seconds(30);
  ASSERT_TRUE(post("/streamcluster", cluster_params(pairs, out)));
  wait_cluster_tasks_for_testing();
  // The topic is read from its start, so two means the earlier record plus this one.
  EXPECT_EQ(test::read_topic(out, 2, std::chrono::seconds(20)).size(), 2u);
  EXPECT_TRUE(fs::exists(report()));
  // Gives a wrongly sent mail time to arrive before the count is taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(mails_to(addr("a")).size(), 1u);
  // The cluster mail holds back any other alert mail too.
  EXPECT_FALSE(
      outbound::with_alert_mail_limit([](outbound::AlertMailGate& g) { return g.due(60); }));

  // Later: mailed, the report removed.
  now_ = now_.load() + std::chrono::seconds(31);
  // The clock is now 30 + 31 = 61 seconds past the first mail. The held-back run in between did
  // not restart the 60 seconds, or this one would be held back as well.
  ASSERT_TRUE(post("/streamcluster", cluster_params(pairs, out)));
  wait_cluster_tasks_for_testing();
  EXPECT_TRUE(wait_mails(addr("a"), 2));
  EXPECT_TRUE(wait_mails(addr("b"), 2));
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(StreamclusterEndpoint, AnotherAlertMailHoldsBackTheReport) {
  const std::string pairs = pair_topic();
  const std::string out = test::unique_prefix("clout");
  test::create_topic(out, 1);
  // Marks a mail as sent at the test's clock without sending one. The clock does not move
  // afterwards, so zero of the 60 seconds have passed when the report is due.
  outbound::with_alert_mail_limit([](outbound::AlertMailGate& g) { g.mark_sent(); });
  auto params = cluster_params(pairs, out);
  // The parameters are a multimap: emplace alone would add a second value beside the first instead
  // of replacing it.
  params.erase("emailfrequencyinseconds");
  params.emplace("emailfrequencyinseconds", "60");
  params.erase("pdfformat");
  // Two options joined by a bar: the title that opens the page, and a 0 that replaces the
  // recipients with [undisclosed].
  params.emplace("pdfformat", "Title=Weekly|showpdfemaillist=0");
  ASSERT_TRUE(post("/streamcluster", params));
  wait_cluster_tasks_for_testing();
  EXPECT_EQ(test::read_topic(out, 1, std::chrono::seconds(20)).size(), 1u);
  ASSERT_TRUE(fs::exists(report()));
  const std::string text = [&] {
    std::string out_text;
    // The final dash sends the extracted text to standard output, where the pipe picks it up.
    FILE* p = ::popen(("pdftotext " + report() + " -").c_str(), "r");
    char buf[4096];
    while (std::size_t k = std::fread(buf, 1, sizeof buf, p)) out_text.append(buf, k);
    ::pclose(p);
    return out_text;
  }();
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // text begins with the title.
  EXPECT_EQ(text.rfind("Weekly", 0), 0u) << text;
  EXPECT_NE(text.find("This PDF has been emailed to [undisclosed]"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(mails_to(addr("a")).empty());
}

// Three forms turned away by the handler: a wrong token, a topic id that is not a number and an
// iteration count that is not a number.
TEST_F(StreamclusterEndpoint, Refusals) {
  auto r = post("/streamcluster", {{"tarvotoken", "wrong"}, {"topicname", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kWrongToken);
  r = post("/streamcluster", {{"topicidbatch", "x"}, {"topicname", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"ERROR":"Invalid topic id: x"})");
  r = post("/streamcluster", {{"iterations", "abc"}, {"topicname", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A refused request must not leave the service marked as busy.
  EXPECT_FALSE(http::busy());
}

// Fifty records carry a prediction that is no number, and one has a good prediction but "NaN" as
// its topic id. None may be clustered, so there is neither a result record nor a plot.
TEST_F(StreamclusterEndpoint, BadRecordsClusterNothingAndTheServiceServesOn) {
  const std::string topic = test::unique_prefix("clbad");
  const std::string out = test::unique_prefix("clout");
  test::create_topic(topic, 1);
  test::create_topic(out, 1);
  std::vector<std::string> records;
  for (int i = 0; i < 50; ++i)
    records.push_back(R"({"hyperprediction":"not a number","Preprocesstype":"Kendall"})");
  records.push_back(R"({"hyperprediction":"0.9","Preprocesstype":"Kendall","Topicid":"NaN"})");
  streams::testutil::produce(topic, 0, records);
  test::LogCapture log;
  ASSERT_TRUE(post("/streamcluster", cluster_params(topic, out)));
  wait_cluster_tasks_for_testing();
  // Nothing is expected, so the full three seconds pass before the topic counts as empty.
  EXPECT_TRUE(test::read_topic(out, 1, std::chrono::seconds(3)).empty());
  EXPECT_FALSE(fs::exists(std::string("scatter_") + kPort + ".png"));
  // A further request shows that the bad records did not bring the process down.
  auto alive = http_.client(10).Get("/areyoubusy");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

}  // namespace
}  // namespace tarvo::correlation
