// /streamquery and /streamquerybatch over real HTTP on loopback, reading
// and writing cluster S. Each test writes its own topics.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "preprocess/driver.hpp"
#include "rawrecords/endpoints.hpp"
#include "rawrecords/streamquery.hpp"
#include "streamquery_records.hpp"
#include "streams/produced_records.hpp"
#include "support/closed_port.hpp"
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
using testing_records::record;

// SetUp writes this to user.tok and post() sends it by default, so a test sets tarvotoken itself
// only when it wants to be refused.
constexpr const char* kToken = "user-token-for-streamquery-tests";
const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";
// No certificate settings are set in these tests.
const std::string kTlsGuard =
    R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})";

std::string member(const std::string& rec, const std::string& key) {
  const auto doc = json::parse(rec);
  if (!doc || !doc->contains(key)) return "<none>";
  return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
}

// On Linux this directory has one entry per thread of the process, the calling thread included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Used in the failure message only, to show which kind of thread has piled up. A thread that ends
// between the listing and the read is counted under an empty name.
std::string thread_names() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    ++names[n];
  }
  std::string out;
  for (const auto& [n, c] : names) out += " " + n + "=" + std::to_string(c);
  return out;
}

// The fewest threads seen over a while: a running loop's window reads open
// Kafka clients (and their threads) for a moment each, between its pauses.
std::size_t settled_thread_count() {
  // Starting from a real reading gives a usable result whatever happens in the loop. Short-lived
  // threads are missing from at least some readings and drop out of the minimum, whereas a thread
  // left behind is present in all of them and stays in it.
  std::size_t least = thread_count();
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    least = std::min(least, thread_count());
    std::this_thread::sleep_for(20ms);
  }
  return least;
}

// Runs the service inside the test process. The time zone, settings, routes, busy mark, record
// environment, producers and batch slot are process-wide, so SetUp puts each into a known state
// and two of these tests cannot run at once in one process.
class StreamQueryEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept as an optional so that TearDown can tell a variable that was unset
    // from one that was empty.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    // cwd_ is built on this same directory, so both files are found by their bare names. They have
    // to exist before the routes are registered and the server starts.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=1\n";
    // A failed ASSERT inside the helper returns from the helper only; this wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    core::set_setting("TARVODEBUG", "1");
    // The lambda shares ownership of the counter, so it stays valid for as long as the environment
    // is installed. It is atomic because keys may be asked for on server threads. Keys run
    // ZEK-TESTKEY1, ZEK-TESTKEY2 and so on, and both clocks are fixed at the same moment, which
    // keeps the golden files stable.
    auto keys = std::make_shared<std::atomic<int>>(0);
    preprocess::set_record_env_for_testing(
        preprocess::RecordEnv{[keys] { return "ZEK-TESTKEY" + std::to_string(++*keys); },
                              [] { return std::string("2024-03-05 10:00:09"); },
                              [] { return std::int64_t{1709632809000000000}; }});
    register_rawrecords_routes();
    http_.start();
  }
  // The order matters: the loop is ended first, because its open reply would keep a server thread
  // occupied while the server stops. Routes, producers and settings are cleared only after that,
  // when no request can be using them.
  void TearDown() override {
    // No loop outlives its test.
    INPREPROCESSQUERY.take();
    http_.stop();
    http::unbind_all_routes_for_testing();
    preprocess::set_record_env_for_testing(std::nullopt);
    test::close_startup_producers();
    core::reset_settings_for_testing();
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Params is a multimap, so the token is added only if the caller gave none; otherwise both would
  // be sent. `wait` is in seconds and has to be long for batch calls, whose reply lasts as long as
  // their loop.
  httplib::Result post(const std::string& path, httplib::Params params, std::time_t wait = 60) {
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(wait).Post(path, params);
  }
  // A fresh name keeps records of other tests and earlier runs out of the topic, and a single
  // partition keeps the records in the order they were written.
  std::string topic(const std::string& hint) {
    std::string t = test::unique_prefix(hint);
    test::create_topic(t, 1);
    return t;
  }
  // Id 5: temp (25, 18), hum (70, 90); ids 3 and 4: one temp value each.
  std::string main_topic() {
    // Ids 3 and 4 also serve as noise for the id 5 tests: a count over id 5 has to be 4 messages,
    // not 6.
    const std::string main = topic("sqmain");
    streams::testutil::produce(main, 0,
                               {record({"topicid5_temp", "25", 1709632801000000000, "", "t1"}),
                                record({"topicid5_hum", "70", 1709632802000000000, "", "h1"}),
                                record({"topicid5_temp", "18", 1709632803000000000, "", "t2"}),
                                record({"topicid5_hum", "90", 1709632804000000000, "", "h2"}),
                                record({"topicid3_temp", "30", 1709632805000000000, "", "a"}),
                                record({"topicid4_temp", "40", 1709632806000000000, "", "b"})});
    return main;
  }
  // Reading ends at `want` records or when the time is up. A test that asks for one more than it
  // expects therefore waits the time out, and the size then shows that nothing extra was written.
  static std::vector<std::string> results_of(const std::string& out, std::size_t want,
                                             std::chrono::milliseconds wait = 20s) {
    std::vector<std::string> values;
    for (auto& m : test::read_topic(out, want, wait)) values.push_back(m.value);
    return values;
  }
  // A /streamquery call that must succeed with an empty reply, and the
  // records then found on `out` (up to `want`).
  std::vector<std::string> query(const httplib::Params& params, const std::string& out,
                                 std::size_t want, std::chrono::milliseconds wait = 5s) {
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. The checks
    // on `r` guard against a call that got no reply at all.
    const auto r = post("/streamquery", params);
    EXPECT_TRUE(r && r->status == 200 && r->body.empty()) << (r ? r->body : "no reply");
    return results_of(out, want, wait);
  }

  // Declaration order counts here: cwd_ needs the directory to exist, and on destruction it is
  // undone before the directory goes.
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  std::optional<std::string> old_tz_;
};

// The semicolon separates two conditions, and each writes its own record. The first counts 25 and
// 70, giving 2 matches; the second accepts only 25, giving 1.
TEST_F(StreamQueryEndpoint, TwoConditionsOverId5WriteTwoRecords) {
  const std::string main = main_topic();
  const std::string out = topic("sqout");
  const auto r = post("/streamquery",
                      {{"topicname", main},
                       {"topicid", "5"},
                       {"streamstojoin", "temp,hum"},
                       {"wherecondition", "n/a,n/a"},
                       {"wheresearchkey", "Identifier"},
                       {"preprocessconditions", "temp > 20 or hum < 80;temp > 20.5 and temp < 30"},
                       {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The mark outlasts the request: the reply has arrived and the service still counts as busy.
  EXPECT_TRUE(http::busy());
  // Written before the reply came.
  auto records = results_of(out, 2, 5s);
  ASSERT_EQ(records.size(), 2u);
  // Sorting makes the check independent of the order of writing. Both texts begin with "temp >
  // 20"; the blank that follows in the first sorts before the point in "20.5", so the "or" record
  // comes first.
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    return member(a, "Conditions") < member(b, "Conditions");
  });
  EXPECT_EQ(member(records[0], "Results"), "2 matches found for topicid5_temp;");
  EXPECT_EQ(member(records[1], "Results"), "1 matches found for topicid5_temp;");
  namespace n = test::normalise;
  // Topic names are new in each run and the keys depend on a counter, so all of them are replaced
  // before the comparison with the golden files.
  const std::vector<test::Normaliser> norm = {n::pattern(main, "<main>"), n::pattern(out, "<out>"),
                                              n::zek_keys()};
  EXPECT_TRUE(test::matches_golden("rawrecords", "endpoint_id5_or.json", records[0] + "\n", norm));
  EXPECT_TRUE(test::matches_golden("rawrecords", "endpoint_id5_and.json", records[1] + "\n", norm));
}

TEST_F(StreamQueryEndpoint, RefusedCallsWriteNothing) {
  const std::string main = main_topic();
  const std::string out = topic("sqrefused");
  const httplib::Params base = {{"topicname", main},
                                {"topicid", "5"},
                                {"streamstojoin", "temp,hum"},
                                {"wherecondition", "n/a,n/a"},
                                {"preprocessconditions", "temp > 20"},
                                {"preprocesstopic", out}};
  // `change` lists the parameters that replace those of the base call, and everything else in that
  // call is valid. A refusal can then be put down to the changed parameter.
  struct Case {
    std::vector<std::pair<std::string, std::string>> change;
    int status;
    std::string body;
    bool busy = false;  // the service marked busy
  };
  // The bad ids arrive in topicidbatch while topicid holds a good 5, so the extra parameter is
  // checked too. 4294967301 is 2^32 + 5 and would turn into 5 if it were cut to 32 bits. Note that
  // some refusals come with status 200 and are visible only in the body.
  const std::vector<Case> cases = {
      {{{"topicidbatch", "x"}}, 400, R"({"ERROR":"Invalid topic id: x"})"},
      {{{"topicidbatch", "5x"}}, 400, R"({"ERROR":"Invalid topic id: 5x"})"},
      {{{"topicidbatch", "4294967301"}}, 400, R"({"ERROR":"Invalid topic id: 4294967301"})"},
      // The count mismatch still marks the service busy, as the call got that far.
      {{{"wherecondition", "n/a"}},
       200,
       R"({"ERROR":"Length of Stream topics to join must equal whereconditions - if no where conditions are needed use n/a"})",
       true},
      {{{"tarvotoken", "nope"}}, 200, kWrongToken},
      {{{"enabletls", "1"}}, 200, kTlsGuard},
      {{{"maxrows", "many"}}, 400, "invalid integer for maxrows: \"many\"\n"},
  };
  for (const Case& c : cases) {
    httplib::Params p = base;
    for (const auto& [k, v] : c.change) {
      // Without the erase, the multimap would keep the base value next to the new one.
      p.erase(k);
      p.emplace(k, v);
    }
    // The mark is process-wide, so a case that sets it would otherwise spoil the check of the next
    // one.
    http::reset_busy_for_testing();
    const auto r = post("/streamquery", p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(http::busy(), c.busy) << c.body;
  }
  // A trimmed id runs.
  httplib::Params p = base;
  p.emplace("topicidbatch", " 5 ");
  const auto r = post("/streamquery", p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  // The refused calls above used the same output topic, so finding a single record here also
  // proves that none of them wrote anything.
  const auto records = results_of(out, 2, 3s);
  ASSERT_EQ(records.size(), 1u) << "only the trimmed id's call wrote";
  EXPECT_EQ(member(records[0], "Results"), "1 matches found for topicid5_temp;");
}

// A failed read must be told apart from an empty window: the caller gets an error body, still with
// status 200, and no record is written for a window that could not be read.
TEST_F(StreamQueryEndpoint, UnreachableClusterEndsWithoutRecords) {
  const std::string out = topic("squnreach");
  const std::string address = test::closed_port_address();
  // The last colon is the one in front of the port, so the split works for a host that has colons
  // itself.
  const auto colon = address.rfind(':');
  test::LogCapture log;
  const auto r = post("/streamquery", {{"topicname", "nothing-here"},
                                       {"brokerhost", address.substr(0, colon)},
                                       {"brokerport", address.substr(colon + 1)},
                                       {"topicid", "5"},
                                       {"streamstojoin", "temp"},
                                       {"wherecondition", "n/a"},
                                       {"preprocessconditions", "temp > 1"},
                                       {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ERROR":"Not every partition could be read: no window is returned."})");
  EXPECT_TRUE(log.contains("ERROR")) << log.text();
  EXPECT_TRUE(results_of(out, 1, 2s).empty());
  // The service still serves.
  EXPECT_EQ(post("/streamquery", {{"topicidbatch", "x"}})->status, 400);
}

// The result records of one call, sorted by their conditions and results, one
// per line.
std::string sorted_lines(std::vector<std::string> records) {
  // The results are part of the sort key because with topic id -1 several records share a
  // condition and differ only in their results. The list is taken by value, so the caller's order
  // is untouched.
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    return member(a, "Conditions") + member(a, "Results") <
           member(b, "Conditions") + member(b, "Results");
  });
  std::string out;
  for (const std::string& r : records) out += r + "\n";
  return out;
}

// The records, sorted, against a golden file of this folder with the topic
// names and keys normalised.
::testing::AssertionResult matches_records(std::string_view file,
                                           const std::vector<std::string>& records,
                                           const std::string& main, const std::string& out) {
  namespace n = test::normalise;
  // The keys have to be normalised after sorting: their numbers follow the order in which the
  // records were written, which need not be the sorted order.
  return test::matches_golden(
      "rawrecords", file, sorted_lines(records),
      {n::pattern(main, "<main>"), n::pattern(out, "<out>"), n::zek_keys()});
}

// The record forms each topic-id mode writes, read back from cluster S.
TEST_F(StreamQueryEndpoint, RecordFormsOverHttp) {
  namespace n = test::normalise;
  {
    // -1: every id of the window, one record per condition and id; "Topic"
    // carries -1 and the ids show in "Results".
    const std::string main = topic("sqminus1");
    const std::string out = topic("sqminus1out");
    // Id 3 has 30 and 22, id 4 has 40. "temp > 25" matches one value of each id; "temp > 35"
    // matches none of id 3 and one of id 4. All four pairs are expected, so a pair with 0 matches
    // is written as well.
    streams::testutil::produce(main, 0,
                               {record({"topicid3_temp", "30", 1709632801000000000, "", "a1"}),
                                record({"topicid4_temp", "40", 1709632802000000000, "", "b1"}),
                                record({"topicid3_temp", "22", 1709632803000000000, "", "a2"})});
    const auto records = query({{"topicname", main},
                                {"topicid", "-1"},
                                {"streamstojoin", "temp"},
                                {"wherecondition", "n/a"},
                                {"preprocessconditions", "temp > 25;temp > 35"},
                                {"preprocesstopic", out}},
                               out, 4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(matches_records("endpoint_minus1.jsonl", records, main, out));
    EXPECT_TRUE(results_of(out, 5, 1s).size() == 4u)
        << "nothing more than one per condition and id";
  }
  {
    // -999: the first layout over the untagged streams of every listed topic.
    const std::string a = topic("sqwholea");
    const std::string b = topic("sqwholeb");
    const std::string out = topic("sqwholeout");
    // Each topic holds just one of the two streams, so a single record over both shows that the
    // windows were joined.
    streams::testutil::produce(a, 0, {record({"temp", "25", 1709632801000000000, "", "w1"})});
    streams::testutil::produce(b, 0, {record({"hum", "70", 1709632802000000000, "", "w2"})});
    // The blanks around the topic list must not end up in the topic names, or the reads would look
    // for topics that do not exist.
    const auto records = query({{"topicname", " " + a + "," + b + " "},
                                {"topicid", "-999"},
                                {"streamstojoin", "temp,hum"},
                                {"wherecondition", "n/a,n/a"},
                                {"preprocessconditions", "temp > 20 or hum > 60"},
                                {"preprocesstopic", out}},
                               out, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(test::matches_golden(
        "rawrecords", "endpoint_whole.json", records[0] + "\n",
        {n::pattern(a, "<a>"), n::pattern(b, "<b>"), n::pattern(out, "<out>"), n::zek_keys()}));
  }
  {
    // An empty preprocesstopic: the record goes back to topicname, with two
    // underscores in "Topic".
    const std::string main = main_topic();
    std::vector<std::string> written;
    // The topic already holds the six records from main_topic(), so seven are asked for and the
    // written one is picked out by its type.
    for (const std::string& v : query({{"topicname", main},
                                       {"topicid", "5"},
                                       {"streamstojoin", "temp"},
                                       {"wherecondition", "n/a"},
                                       {"preprocessconditions", "temp > 20"},
                                       {"preprocesstopic", ""}},
                                      main, 7))
      if (member(v, "Preprocesstype") == "streamquery") written.push_back(v);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(member(written[0], "Topic"), "topicid5__preprocessed_streamquery");
    EXPECT_EQ(member(written[0], "Maintopic"), main);
    EXPECT_EQ(member(written[0], "Produceto"), main);
    EXPECT_EQ(member(written[0], "Results"), "1 matches found for topicid5_temp;");
  }
}

// Values that are no single number (a confidence interval, NaN, +Inf) sit in
// the document as texts and fail every clause; the numbers beside them still
// count, and "RawData" carries every kept record with its own texts.
TEST_F(StreamQueryEndpoint, TextValuesFailTheirClausesAndRawDataKeepsThem) {
  const std::string main = topic("sqtexts");
  const std::string out = topic("sqtextsout");
  // The infinities are there because, read as numbers, +Inf would pass "temp > 20" and -Inf would
  // pass "temp < 1000000". Only 25.500 and 30 are meant to count for both conditions.
  streams::testutil::produce(
      main, 0,
      {record({"topicid5_temp", "25.500", 1709632801000000000, "dev,1", "n1"}),
       record({"topicid5_temp", "1.2,3.4,5.6", 1709632802000000000, "", "ci"}),
       record({"topicid5_temp", "NaN", 1709632803000000000, "", "nan"}),
       record({"topicid5_temp", "+Inf", 1709632804000000000, "", "inf"}),
       record({"topicid5_temp", "-Inf", 1709632805000000000, "", "minf"}),
       record({"topicid5_temp", "30", 1709632806000000000, "", "n2"})});
  const auto records = query({{"topicname", main},
                              {"topicid", "5"},
                              {"streamstojoin", "temp"},
                              {"wherecondition", "n/a"},
                              {"wheresearchkey", "Identifier"},
                              {"preprocessconditions", "temp > 20;temp < 1000000"},
                              {"rawdataoutput", "1"},
                              {"preprocesstopic", out}},
                             out, 2);
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& rec : records) {
    EXPECT_TRUE(json::is_valid(rec)) << rec;
    // The message count covers every kept record, including the four whose values are texts.
    EXPECT_NE(rec.find("\"Numberofmessages\":6,"), std::string::npos) << rec;
  }
  EXPECT_TRUE(matches_records("endpoint_texts_rawdata.jsonl", records, main, out));
}

// Two records whose nanosecond times differ only in their last digits, one
// value above 2^53, in both window forms: the window bounds and "RawData"
// carry every digit and both records.
TEST_F(StreamQueryEndpoint, NumbersKeepTheirDigitsInWindowsAndRawData) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to an even neighbour.
  // Near the size of these times doubles lie 256 apart, so 605 and 607 at the end could not both
  // survive a pass through floating point.
  const std::vector<std::string> written = {
      record({"topicid5_temp", "9007199254740993", 1797298152773999605, "", "k605"}),
      record({"topicid5_temp", "25", 1797298152773999607, "", "k607"})};
  for (const bool array : {false, true}) {
    SCOPED_TRACE(array ? "array form" : "plain form");
    // Each form gets topics of its own, so the second round cannot pick up records of the first.
    const std::string main = topic("sqexact");
    const std::string out = topic("sqexactout");
    if (array) {
      test::LogCapture log;
      // Both records travel in one message here, and the read that follows confirms that it has
      // arrived before the query looks for it.
      streams::formatjsonforpreprocessproducer(main, written, "dev1", 5, 0);
      ASSERT_EQ(test::read_topic(main, 1, 5s).size(), 1u) << log.text();
    } else {
      streams::testutil::produce(main, 0, written);
    }
    const auto records = query({{"topicname", main},
                                {"topicid", "5"},
                                {"array", array ? "1" : "0"},
                                {"streamstojoin", "temp"},
                                {"wherecondition", "n/a"},
                                {"wheresearchkey", "Identifier"},
                                {"preprocessconditions", "temp > 20"},
                                {"rawdataoutput", "1"},
                                {"preprocesstopic", out}},
                               out, 1);
    ASSERT_EQ(records.size(), 1u);
    const std::string& rec = records[0];
    ASSERT_TRUE(json::is_valid(rec)) << rec;
    EXPECT_EQ(member(rec, "WindowStartUnixTime"), "1797298152773999605") << rec;
    EXPECT_EQ(member(rec, "WindowEndUnixTime"), "1797298152773999607") << rec;
    // The readable times are in UTC because SetUp sets the zone, and they keep all nine decimals
    // of the second.
    EXPECT_EQ(member(rec, "WindowStartTime"), "2026-12-15 01:29:12.773999605 +0000 UTC") << rec;
    EXPECT_EQ(member(rec, "WindowEndTime"), "2026-12-15 01:29:12.773999607 +0000 UTC") << rec;
    const std::string raw = member(rec, "RawData");
    for (const char* digits : {"1797298152773999605", "1797298152773999607", "9007199254740993"})
      EXPECT_NE(raw.find(digits), std::string::npos) << digits << " in " << raw;
  }
}

// Array-form windows: the preprocessing engine's array messages (records in
// "Row"); each stream's element is the mean of its kept numbers.
TEST_F(StreamQueryEndpoint, ArrayFormOverHttp) {
  // The temp values 1 and 2 have the mean 1.5, which lies between 1.4 and 1.6, while neither value
  // alone would pass both clauses. The condition thus matches only if the mean is compared. The
  // hum values "x" and "nan" leave no number to average.
  const std::string main = topic("sqarray");
  const std::string out = topic("sqarrayout");
  test::LogCapture log;
  streams::formatjsonforpreprocessproducer(
      main,
      {record({"topicid5_temp", "1", 1709632801000000000, "a,b", "r1"}),
       record({"topicid5_hum", "x", 1709632802000000000, "", "r2"})},
      "dev1", 5, 0);
  streams::formatjsonforpreprocessproducer(
      main,
      {record({"topicid5_temp", "2", 1709632803000000000, "", "r3"}),
       record({"topicid5_hum", "nan", 1709632804000000000, "", "r4"})},
      "dev1", 5, 0);
  // Two messages, one for each call above, must be in the topic before the query runs. The
  // captured log explains a send that failed.
  ASSERT_EQ(test::read_topic(main, 2, 5s).size(), 2u) << log.text();
  const auto records = query({{"topicname", main},
                              {"topicid", "5"},
                              {"array", "1"},
                              {"streamstojoin", "temp,hum"},
                              {"wherecondition", "n/a,n/a"},
                              {"wheresearchkey", "Identifier"},
                              {"preprocessconditions", "temp > 1.4 and temp < 1.6;hum > 0"},
                              {"rawdataoutput", "1"},
                              {"preprocesstopic", out}},
                             out, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(matches_records("endpoint_array.jsonl", records, main, out));
}

// enabletls 1 end to end: the service started against the cluster's TLS
// listener with its certificates; the window is read over TLS and the record
// written on the TLS producer.
TEST_F(StreamQueryEndpoint, TlsReadAndWriteEndToEnd) {
  const std::string main = main_topic();
  const std::string out = topic("sqtlsout");
  // SetUp opened the plain producer. It has to be closed first so that the start below runs afresh
  // with the TLS settings.
  test::close_startup_producers();
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_ssl().bootstrap);
  // An empty ONPREM starts the TLS producer; no cloud credentials: TLS only.
  core::set_setting("ONPREM", "");
  // The certificate settings must be in place before make_startup_kafka_configs(), because the
  // configurations used by the producers are built there.
  core::set_setting("SSL_CLIENT_CERT_FILE", test::service_env("TARVO_TEST_TLS_CLIENT_CERT"));
  core::set_setting("SSL_CLIENT_KEY_FILE", test::service_env("TARVO_TEST_TLS_CLIENT_KEY"));
  core::set_setting("SSL_SERVER_CERT_FILE", test::service_env("TARVO_TEST_TLS_CA"));
  // The log of the start is captured separately, so that a failed assertion below can show why no
  // producer opened.
  test::start_log_capture();
  kafka::make_startup_kafka_configs();
  const bool opened = kafka::open_startup_producers();
  const std::string startup = test::stop_log_capture();
  ASSERT_TRUE(opened) << startup;
  ASSERT_EQ(kafka::kafkaconfig(1)->get("security.protocol"), "SSL");
  // Only the TLS producer may be open. With the plain one absent, a record that reaches the output
  // topic must have been sent over TLS.
  ASSERT_TRUE(kafka::main_producers().Mainproducerconn1) << startup;
  ASSERT_FALSE(kafka::main_producers().Mainproducerconn0);
  const httplib::Params params = {{"topicname", main},
                                  {"topicid", "5"},
                                  {"streamstojoin", "temp,hum"},
                                  {"wherecondition", "n/a,n/a"},
                                  {"preprocessconditions", "temp > 20 or hum < 80"},
                                  {"preprocesstopic", out},
                                  {"enabletls", "1"}};
  test::LogCapture log;
  const auto records = query(params, out, 1, 10s);
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(member(records[0], "Results"), "2 matches found for topicid5_temp;");
  // Four messages are the id 5 records alone; those of ids 3 and 4 were read over TLS too but left
  // out.
  EXPECT_NE(records[0].find("\"Numberofmessages\":4,"), std::string::npos) << records[0];
  EXPECT_FALSE(log.contains("ERROR")) << log.text();
  // enabletls 0 on the same service, read from the plain listener: the plain
  // producer is not open, so the send fails with its line and nothing more
  // arrives.
  const std::string address = test::kafka_plain().bootstrap;
  // The plain listener has to be named in the call, since the service's own bootstrap setting now
  // points at the TLS one.
  const auto colon = address.rfind(':');
  httplib::Params plain = params;
  plain.erase("enabletls");
  plain.emplace("enabletls", "0");
  plain.emplace("brokerhost", address.substr(0, colon));
  plain.emplace("brokerport", address.substr(colon + 1));
  test::LogCapture plain_log;
  ASSERT_TRUE(post("/streamquery", plain));
  EXPECT_TRUE(
      plain_log.contains("ERROR [streamqueryprocessing Cannot write stream query results "
                         "to Topic=" +
                         out))
      << plain_log.text();
  // The one record is from the TLS call. Asking for two makes the read wait long enough for a
  // second to show up.
  EXPECT_EQ(results_of(out, 2, 2s).size(), 1u);
}

// A batch call run on its own thread; its streamed reply ends when its loop does.
struct RunningBatch {
  // The caller's thread writes to `ended` and `body` through a reference, so the object must
  // outlive it. The destructor joins for that reason, and because destroying a std::thread that is
  // still joinable terminates the process. `body` is filled before `ended` is set, so it may be
  // read once `ended` is true.
  std::thread thread;
  std::atomic<bool> ended{false};
  std::string body;
  ~RunningBatch() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(StreamQueryEndpoint, BatchLoopTakeOverAndRefusedCalls) {
  const std::string main = main_topic();
  const std::string out = topic("sqbatch");
  // A delay of 0 makes the passes follow each other closely, so the counts below grow within their
  // deadlines.
  const httplib::Params params = {{"topicname", main},       {"topicid", "3,4"},
                                  {"timedelay", "0"},        {"streamstojoin", "temp"},
                                  {"wherecondition", "n/a"}, {"preprocessconditions", "temp > 1"},
                                  {"preprocesstopic", out}};
  // The parameters are copied into the thread because `p` is gone once start() returns; `b` is
  // held by reference and stays with the test. `ended` is set even if no reply came, so waiting
  // for it does not depend on success.
  auto start = [&](httplib::Params p, RunningBatch& b) {
    b.thread = std::thread([this, p, &b] {
      const auto r = post("/streamquerybatch", p, 120);
      if (r) b.body = r->body;
      b.ended = true;
    });
  };
  // Counts of id 3's and id 4's records for the conditions, once at least
  // `want` records are there (or the deadline passed).
  auto count = [&](const std::string& conditions, const std::string& r3, const std::string& r4,
                   std::size_t want) {
    std::size_t id3 = 0, id4 = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      // Each round reads the topic again from its beginning, so the counts restart at zero to
      // avoid counting a record twice.
      id3 = id4 = 0;
      // The wanted number is set far above what is expected, so the read takes whatever arrives
      // within its second.
      for (const auto& v : results_of(out, 100000, 1s)) {
        // Both loops write to the same topic, and the condition text is what tells their records
        // apart.
        if (member(v, "Conditions") != conditions) continue;
        id3 += member(v, "Results") == r3;
        id4 += member(v, "Results") == r4;
      }
    } while (id3 + id4 < want && std::chrono::steady_clock::now() < deadline);
    return std::pair{id3, id4};
  };
  // The values of ids 3 and 4 are 30 and 40, so "temp > 1" matches once for each in every pass.
  auto count_ids = [&](std::size_t want) {
    return count("temp > 1", "1 matches found for topicid3_temp;",
                 "1 matches found for topicid4_temp;", want);
  };
  RunningBatch first;
  start(params, first);
  // Records come every pass: two passes give two of each id.
  const auto [a3, a4] = count_ids(4);
  EXPECT_GE(a3, 2u);
  EXPECT_GE(a4, 2u);

  // Refused calls leave the loop running. Two floods of 50 unauthenticated
  // calls: the edge keeps a finished connection's thread idle for a while and
  // reuses it, so the count stays within one flood's connections of where it
  // was, however many calls were refused.
  const std::size_t threads_before = settled_thread_count();
  // Atomic because up to fifty caller threads increment it at the same time.
  std::atomic<int> wrong_token_replies{0};
  auto flood = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 50; ++i) {
      callers.emplace_back([&] {
        // `params` has no token of its own, so adding the bad one is enough, and post() then
        // leaves it alone.
        httplib::Params p = params;
        p.emplace("tarvotoken", "not-a-token");
        const auto r = post("/streamquerybatch", p, 30);
        if (r && r->status == 200 && r->body == kWrongToken) ++wrong_token_replies;
      });
    }
    for (auto& t : callers) t.join();
  };
  flood();
  flood();
  EXPECT_EQ(wrong_token_replies.load(), 100);
  // The 50 allows for the idle connection threads of one flood and the 4 for small variations. If
  // each of the 100 refused calls left a thread behind, the count would be well past this limit.
  EXPECT_LE(settled_thread_count(), threads_before + 50 + 4)
      << "no thread is left behind by refused calls" << thread_names();
  // Both lists begin with a valid id. Since the reply is 400 and the running loop goes on, the
  // whole list is checked before the call takes over. The gap in "3,,4" counts as an empty id and
  // is not skipped.
  for (const std::string& ids : {std::string("3,x"), std::string("3,,4")}) {
    httplib::Params p = params;
    p.erase("topicid");
    p.emplace("topicid", ids);
    const auto r = post("/streamquerybatch", p, 30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, ids == "3,x" ? R"({"ERROR":"Invalid topic id: x"})"
                                    : R"({"ERROR":"Invalid topic id: "})");
  }
  {
    // The TLS guard refuses before the call takes over.
    httplib::Params p = params;
    p.emplace("enabletls", "1");
    const auto r = post("/streamquerybatch", p, 30);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kTlsGuard);
  }
  EXPECT_FALSE(first.ended.load()) << "refused calls never end the running loop";
  // Two records beyond the earlier total amount to one more pass over both ids.
  const auto [b3, b4] = count_ids(a3 + a4 + 2);
  EXPECT_GT(b3 + b4, a3 + a4) << "the loop kept writing";

  // A newer call ends the first within one id step; its blank-separated ids both run.
  RunningBatch second;
  // The new condition marks the records of the second loop: id 3's 30 is not above 35 and gives 0
  // matches, while id 4's 40 gives 1.
  httplib::Params p = params;
  p.erase("topicid");
  p.emplace("topicid", "3, 4");
  p.erase("preprocessconditions");
  p.emplace("preprocessconditions", "temp > 35");
  start(p, second);
  // The first call ends on its own thread some time after the second begins, so the test polls for
  // it and gives up after 15 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!first.ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(first.ended.load());
  const auto [newer3, newer4] = count("temp > 35", "0 matches found for topicid3_temp;",
                                      "1 matches found for topicid4_temp;", 2);
  EXPECT_GE(newer3, 1u);
  EXPECT_GE(newer4, 1u);
  // Nothing else ends the second loop, so the slot has to be taken before the join; otherwise the
  // join would wait for as long as the call's reply stays open.
  INPREPROCESSQUERY.take();
  second.thread.join();
  EXPECT_TRUE(second.ended.load());
}

}  // namespace
}  // namespace tarvo::rawrecords
