// /preprocessbatch and array-form windows over real HTTP on loopback,
// reading and writing cluster S. Each test writes its own topics.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "preprocess/batch.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/endpoints.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::preprocess {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "user-token-for-batch-tests";
const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

std::string member(const std::string& record, const char* key) {
  const auto doc = json::parse(record);
  if (!doc || !doc->contains(key)) return "<none>";
  const json::Value& v = (*doc)[key];
  // A number equal to its own whole part is printed without a fraction: 8.0 casts to 8, compares
  // equal and gives "8". 4.5 casts to 4, differs and falls through to dump().
  if (v.is_number() &&
      v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    return std::to_string(static_cast<long long>(v.get<double>()));
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A tagged value record as the produce endpoint writes it.
std::string value_record(const std::string& tag, const std::string& value, int second) {
  // second is appended after a literal 0, so it must be a single digit. With second = 3 the time
  // reads 10:00:03 and Unixtime is 1709632800000000000 + 3 * 1000000000 = 1709632803000000000.
  return R"({"hyperprediction":")" + value + R"(","Topic":")" + tag +
         R"(","Type":"External","TimeStamp":"2024-03-05 10:00:0)" + std::to_string(second) +
         R"(","Unixtime":)" + std::to_string(1709632800000000000LL + second * 1000000000LL) +
         R"(,"Identifier":"dev"})";
}

void produce(const std::string& topic, const std::vector<std::string>& values) {
  streams::testutil::produce(topic, 0, values);
}

class BatchEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers(
        {{"COMPRESSIONTYPE", "NONE"}, {"SASLMECHANISM", "PLAIN"}}));
    core::set_setting("TARVODEBUG", "1");
    register_preprocess_routes();
    streams::register_streams_routes();
    http_.start();
  }
  void TearDown() override {
    // The order matters: a call to /preprocessbatch stays open while its loop runs, so the loop is
    // ended first and its handler can return before the server, the producers and the settings are
    // taken away.
    INPREPROCESS.take();  // no loop outlives its test
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  // Adds the valid token unless the caller gave one, which is how a test sends a wrong token.
  // Calls that wait for a loop to end pass a larger seconds value than the default.
  httplib::Result post(const std::string& path, httplib::Params params, int seconds = 60) {
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(seconds).Post(path, params);
  }
  std::string topic(const std::string& hint) {
    std::string t = test::unique_prefix(hint);
    test::create_topic(t, 1);
    return t;
  }
  // Every record of out so far, oldest first (read until the topic is quiet).
  std::vector<std::string> all_records(const std::string& out) {
    std::vector<std::string> values;
    for (auto& m : test::read_topic(out, 1000000, 3s)) values.push_back(m.value);
    return values;
  }
  // Reads until pred holds for the records (or a minute passes).
  template <typename Pred>
  std::vector<std::string> until(const std::string& out, Pred pred) {
    // Each attempt rereads the topic from its start, so pred judges the whole list and not just
    // the new records. On timeout the last list comes back although pred does not hold; callers
    // therefore check the count again.
    std::vector<std::string> values = all_records(out);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!pred(values) && std::chrono::steady_clock::now() < deadline) values = all_records(out);
    return values;
  }
  std::size_t count_with(const std::vector<std::string>& values, const std::string& identifier) {
    std::size_t n = 0;
    for (const auto& v : values) n += member(v, "PreprocessIdentifier") == identifier;
    return n;
  }
  // Starts a loop call; its future is ready when the call returns.
  std::future<httplib::Result> start_loop(const std::string& main, const std::string& out,
                                          const std::string& identifier) {
    // Copies main, out and identifier, since the task may still use them after this function has
    // returned. The request is answered only when the loop ends, hence the 300 passed as seconds.
    // A future from std::async waits in its destructor, so a test has to end the loop before it
    // can leave.
    return std::async(std::launch::async, [=, this] {
      return post("/preprocessbatch",
                  {{"topicname", main},
                   {"topicid", "3,4"},
                   {"streamstojoin", "temp"},
                   {"preprocesslogic", "max"},
                   {"preprocesstopic", out},
                   {"identifier", identifier},
                   {"timedelay", "0"}},
                  300);
    });
  }

  // Order of declaration matters: cwd_ is built from dir_.path(), and destruction runs backwards,
  // so the server goes first, then the working directory guard, then the directory itself.
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
};

// Runs three loops in turn, each ended by the next, and a final "-999" call that ends the third.
// Refused calls made during the first loop must not end it. The futures show which loop is still
// running; the identifiers A to D in the records show which call wrote them.
TEST_F(BatchEndpoint, NewerCallsTakeOverAndRefusedCallsLeaveTheLoopAlone) {
  const std::string main = topic("pbmain");
  const std::string out = topic("pbout");
  produce(main, {value_record("topicid3_temp", "20", 1), value_record("topicid4_temp", "5", 2),
                 value_record("topicid3_temp", "25", 3), value_record("topicid4_temp", "9", 4)});
  // The identifier text holds one part per id, split at the bar. Giving both ids the same part
  // lets count_with count everything one loop wrote.
  auto first = start_loop(main, out, "A|A");
  // Records for both ids, cycle after cycle.
  const auto seen = until(out, [&](const auto& v) { return count_with(v, "A") >= 4; });
  ASSERT_GE(seen.size(), 4u);
  // The set folds the repeats of later cycles together, so the equality below holds only if each
  // cycle gave the same maxima: 25 out of 20 and 25 for id 3, 9 out of 5 and 9 for id 4.
  std::set<std::string> topics;
  for (const auto& v : seen) topics.insert(member(v, "Topic") + "=" + member(v, "hyperprediction"));
  EXPECT_EQ(topics, (std::set<std::string>{"topicid3_temp_preprocessed_Max=25.000",
                                           "topicid4_temp_preprocessed_Max=9.000"}));

  // Refused calls: the wrong token, and id lists that are not whole numbers.
  auto wrong = post("/preprocessbatch", {{"tarvotoken", "nope"},
                                         {"topicname", main},
                                         {"topicid", "3"},
                                         {"streamstojoin", "temp"},
                                         {"preprocesslogic", "max"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->body, kWrongToken);
  for (const std::string ids : {"3,x", "3,,4"}) {
    auto refused = post("/preprocessbatch", {{"topicname", main},
                                             {"topicid", ids},
                                             {"streamstojoin", "temp"},
                                             {"preprocesslogic", "max"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, ids == "3,x" ? R"({"ERROR":"Invalid topic id: x"})"
                                          : R"({"ERROR":"Invalid topic id: "})");
  }
  // Counts first and then waits for a higher count, so only a record that arrives after this
  // reading can satisfy it.
  const std::size_t before = count_with(all_records(out), "A");
  EXPECT_GT(count_with(until(out, [&](const auto& v) { return count_with(v, "A") > before; }), "A"),
            before)
      << "the loop goes on";
  ASSERT_EQ(first.wait_for(0s), std::future_status::timeout);

  // A second call ends the first within one id step; a third ends the second.
  auto second = start_loop(main, out, "B|B");
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(first.get());
  // Taken after the first call has returned, so this is the final number of A records; any later
  // growth would be a write by an ended loop.
  const std::size_t a_total = count_with(all_records(out), "A");
  const auto with_b = until(out, [&](const auto& v) { return count_with(v, "B") >= 2; });
  ASSERT_GE(count_with(with_b, "B"), 2u);
  EXPECT_EQ(count_with(with_b, "A"), a_total) << "nothing of the first loop after it returned";
  std::size_t a_after_b = 0;
  bool b_seen = false;
  // Walks the records oldest first and counts each A that follows the first B. In the order A, A,
  // B, A, B the result is 1, the highest number allowed.
  for (const auto& v : with_b) {
    b_seen = b_seen || member(v, "PreprocessIdentifier") == "B";
    if (b_seen) a_after_b += member(v, "PreprocessIdentifier") == "A";
  }
  EXPECT_LE(a_after_b, 1u) << "at most the one id step in flight";

  auto third = start_loop(main, out, "C|C");
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);

  // "-999" ends the running loop and runs one pass over the listed topic.
  const std::string whole = topic("pbwhole");
  // No preprocesstopic is given below, so the result goes back into this topic and becomes its
  // third record. The maximum of 1 and 7 gives 7.000.
  produce(whole, {R"({"Topic":")" + whole + R"(","hyperprediction":"1"})",
                  R"({"Topic":")" + whole + R"(","hyperprediction":"7"})"});
  auto once = post(
      "/preprocessbatch",
      {{"topicname", whole}, {"topicid", "-999"}, {"preprocesslogic", "max"}, {"identifier", "D"}});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->body, "");
  ASSERT_EQ(third.wait_for(60s), std::future_status::ready);
  const auto whole_records = test::read_topic(whole, 3, 20s);
  ASSERT_EQ(whole_records.size(), 3u);
  EXPECT_EQ(member(whole_records[2].value, "hyperprediction"), "7.000");
  EXPECT_EQ(member(whole_records[2].value, "PreprocessIdentifier"), "D");
}

// An unknown type is named once per call, not once per cycle; the loop goes
// on writing the records of the known types.
TEST_F(BatchEndpoint, UnknownTypeIsNamedOncePerCall) {
  const std::string main = topic("pbunk");
  const std::string out = topic("pbunkout");
  produce(main, {value_record("topicid3_temp", "20", 1), value_record("topicid3_hum", "5", 2),
                 value_record("topicid3_temp", "25", 3), value_record("topicid3_hum", "9", 4)});
  // Declared before the future: locals are destroyed in reverse order, and the future waits for
  // its call, so the capture and the strings taken by reference outlive the loop.
  test::LogCapture log;
  auto loop = std::async(std::launch::async, [&] {
    return post("/preprocessbatch",
                {{"topicname", main},
                 {"topicid", "3"},
                 {"streamstojoin", "temp,hum"},
                 {"preprocesslogic", "max,Mx"},
                 {"preprocesstopic", out},
                 {"identifier", "U"},
                 {"timedelay", "0"}},
                300);
  });
  // Three cycles' records of the known type.
  const auto seen = until(out, [&](const auto& v) { return count_with(v, "U") >= 3; });
  ASSERT_GE(count_with(seen, "U"), 3u);
  for (const auto& v : seen) EXPECT_EQ(member(v, "Topic"), "topicid3_temp_preprocessed_Max");
  // Ends the loop as a newer call would. The wait after it makes sure that the call has returned
  // before the log is searched.
  INPREPROCESS.take();
  ASSERT_EQ(loop.wait_for(60s), std::future_status::ready);
  std::vector<std::string> named;
  for (const auto& line : log.lines())
    if (line.find("Unknown preprocess type") != std::string::npos) named.push_back(line);
  ASSERT_EQ(named.size(), 1u) << log.text();
  EXPECT_TRUE(named[0].ends_with(
      "WARN [preprocessbatch Unknown preprocess type \"Mx\": no record is written for it]"))
      << named[0];
}

// The request would otherwise start an endless loop, so getting an answer at all within the
// client's wait shows that the unusual value ended the call. The empty output topic shows that
// nothing was written.
TEST_F(BatchEndpoint, UnusualKubernetesValueEndsTheCallWithoutARead) {
  const std::string main = topic("pbk8s");
  const std::string out = topic("pbk8sout");
  produce(main, {value_record("topicid3_temp", "20", 1), value_record("topicid3_temp", "21", 2)});
  core::set_setting("KUBERNETES", "yes");
  const auto started = std::chrono::steady_clock::now();
  auto r = post("/preprocessbatch", {{"topicname", main},
                                     {"topicid", "3"},
                                     {"streamstojoin", "temp"},
                                     {"preprocesslogic", "max"},
                                     {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(test::read_topic(out, 1, 3s).empty());
  // Count refusals answer with the ERROR object and start nothing.
  auto counts = post("/preprocessbatch", {{"topicname", main},
                                          {"topicid", "3"},
                                          {"streamstojoin", "temp,hum"},
                                          {"preprocesslogic", "max"}});
  // KUBERNETES is still "yes" here, which alone gives an empty body, so the ERROR text shows that
  // the counts are checked before that value is acted on. Two streams stand against one type.
  ASSERT_TRUE(counts);
  EXPECT_EQ(
      counts->body,
      R"({"ERROR":"Preprocess items must equal topics: preprocess=max, topics=)" + main + "\"}");
}

TEST_F(BatchEndpoint, ArrayWindowsEndToEnd) {
  const std::string main = topic("pbarray");
  const std::string out = topic("pbarrayout");
  // Array messages for ids 3 and 4, written by the produce endpoint.
  const char* temps3[] = {"10", "10", "10", "10", "10", "10", "10", "50"};
  const char* temps4[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  for (int i = 0; i < 8; ++i) {
    for (auto [id, temp] : {std::pair{"3", temps3[i]}, std::pair{"4", temps4[i]}}) {
      auto r = post("/producetotopic", {{"topic", main},
                                        {"producerid", "p"},
                                        {"topicid", id},
                                        {"array", "1"},
                                        {"subtopics", "temp,hum"},
                                        {"externalprediction", std::string(temp) + ",50"},
                                        {"identifier", std::string("dev") + id}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, "");
    }
  }
  const auto written = test::read_topic(main, 16, 20s);
  ASSERT_EQ(written.size(), 16u);
  EXPECT_EQ(member(written[0].value, "Topicid"), "3");
  EXPECT_EQ(member(written[1].value, "Topicid"), "4");

  auto run = [&](const std::string& id, const std::string& type) {
    auto r = post("/preprocessproducetotopicstream", {{"topicname", main},
                                                      {"topicid", id},
                                                      {"array", "1"},
                                                      {"streamstojoin", "temp"},
                                                      {"preprocesslogic", type},
                                                      {"preprocesstopic", out},
                                                      {"identifier", "arr"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "");
  };
  for (const char* type : {"anomprob", "outliers", "timediff", "median"}) run("3", type);
  run("4", "median");
  // -1 finds no id in array messages ("Topic" is "_array_"); the four types
  // the array form lacks give nothing.
  run("-1", "max");
  for (const char* type : {"trend", "entropy", "autocorr", "varied"}) run("3", type);

  const auto got = test::read_topic(out, 6, 10s);  // five, and time for a sixth to show
  ASSERT_EQ(got.size(), 5u);
  std::map<std::string, std::string> values;
  for (const auto& m : got) {
    values[member(m.value, "Topic")] = member(m.value, "hyperprediction");
    EXPECT_EQ(member(m.value, "Maintopic"), out);
    // Each window holds the eight messages of its own id, not all sixteen.
    EXPECT_EQ(member(m.value, "Numberofmessages"), "8");
    // The identifier stored with the messages is kept here, not the "arr" sent with the window
    // request.
    EXPECT_EQ(member(m.value, "Identifier"),
              m.value.find("topicid4") != std::string::npos ? "dev4" : "dev3");
  }
  EXPECT_EQ(values["topicid3_temp_preprocessed_Median"], "10.000");
  EXPECT_EQ(values["topicid4_temp_preprocessed_Median"], "4.500");
  EXPECT_EQ(values["topicid3_temp_preprocessed_Outliers"], "1");  // seven 10s, then 50
  EXPECT_TRUE(values.contains("topicid3_temp_preprocessed_AnomProb"));
  EXPECT_TRUE(values.contains("topicid3_temp_preprocessed_Timediff"));
}

}  // namespace
}  // namespace tarvo::preprocess
