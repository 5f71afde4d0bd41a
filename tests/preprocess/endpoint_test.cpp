// /preprocessproducetotopicstream over real HTTP on loopback, reading and
// writing cluster S. Each test writes its own input topics.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "golden.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::preprocess {
namespace {

using core::reset_settings_for_testing;
using core::set_setting;
using http::busy;
using http::reset_busy_for_testing;
using http::unbind_all_routes_for_testing;

// SetUp writes this to user.tok, and post() sends it unless a test supplies its own token.
constexpr const char* kToken = "user-token-for-preprocess-tests";
const std::string kWrongToken =
    R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";

// A value record as the produce endpoint writes it for a sub-topic.
std::string value_record(const std::string& main, const std::string& tag, const std::string& value,
                         std::int64_t unixtime, const std::string& identifier) {
  // Texts are pasted in without escaping, so a quote or backslash in value or identifier would
  // break the record. The value is quoted, as the inputs are strings, while Unixtime is a bare
  // number in nanoseconds.
  return R"({"hyperprediction":")" + value + R"(","Maintopic":")" + main + R"(","Topic":")" + tag +
         R"(","Type":"External","ProducerId":"ProducerId-x","TimeStamp":"2024-03-05 10:00:00","Unixtime":)" +
         std::to_string(unixtime) + R"(,"kafkakey":"ZEK-in","Identifier":")" + identifier +
         R"(","COMPRESSIONTYPE":"NONE","SASLMECHANISM":"PLAIN"})";
}

// Writes the values to partition 0 of the topic, in order.
void produce(const std::string& topic, const std::vector<std::string>& values) {
  // Input order matters to the tests, because min, for one, starts from the first value. Kafka
  // keeps order within a partition, so everything goes to partition 0.
  streams::testutil::produce(topic, 0, values);
}

// The records of a topic that are preprocessed records (input records have
// no "Preprocesstype").
std::vector<test::ReadMessage> preprocessed(
    const std::string& topic, std::size_t inputs, std::size_t want,
    std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  // The topic is read from its start, so inputs must count all messages already there that are not
  // wanted, earlier results included. The filter then returns every result among those read, which
  // can be more than want. It searches the text instead of parsing it, since some inputs are not
  // JSON. Array messages are recognised by their "_array_" topic.
  std::vector<test::ReadMessage> out;
  for (auto& m : test::read_topic(topic, inputs + want, wait)) {
    if (m.value.find("\"Preprocesstype\"") != std::string::npos ||
        m.value.find("\"_array_\"") != std::string::npos) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::string member(const std::string& record, const char* key) {
  const auto doc = json::parse(record);
  if (!doc || !doc->contains(key)) return "<none>";
  return (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : (*doc)[key].dump();
}

// Starts the real HTTP server for each test with clean settings, routes and busy flag, plus fixed
// keys and times. Those are held outside the fixture object, so whatever SetUp changes must be put
// back by TearDown or it reaches the next test.
class PreprocessEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv call below may invalidate the pointer
    // that getenv returned. An unset TZ leaves old_tz_ empty, so TearDown can tell "unset" from
    // "set to nothing".
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    reset_settings_for_testing();
    unbind_all_routes_for_testing();
    reset_busy_for_testing();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server can answer a request. The relative location works because cwd_ has already moved
    // into the temporary directory.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    set_setting("TARVODEBUG", "1");
    // The counter lives behind a shared pointer because the lambda outlives SetUp and may be
    // copied; copies then share one sequence. It is atomic since requests run on server threads.
    // The first key is ZEK-TESTKEY1.
    auto keys = std::make_shared<std::atomic<int>>(0);
    // The two clocks describe the same moment: 1709632809 seconds is 10:00:09 UTC on 2024-03-05,
    // nine seconds after the first input of tagged_main(). Change them together, and the golden
    // files with them.
    set_record_env_for_testing(RecordEnv{[keys] { return "ZEK-TESTKEY" + std::to_string(++*keys); },
                                         [] { return std::string("2024-03-05 10:00:09"); },
                                         [] { return std::int64_t{1709632809000000000}; }});
    register_preprocess_routes();
    http_.start();
  }
  // The server stops first, so that no request is still using the routes, the record environment
  // or the producers when they are taken away.
  void TearDown() override {
    http_.stop();
    unbind_all_routes_for_testing();
    set_record_env_for_testing(std::nullopt);
    test::close_startup_producers();
    reset_settings_for_testing();
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Takes the parameters by value because it may add the token. A token given by the test wins,
  // which is how the wrong-token case gets through.
  httplib::Result post(httplib::Params params) {
    if (!params.count("tarvotoken")) params.emplace("tarvotoken", kToken);
    return http_.client(60).Post("/preprocessproducetotopicstream", params);
  }
  // ASSERT macros need a function returning void, so this one uses EXPECT and returns a marker on
  // failure. The marker is not empty, because many tests expect an empty body and would otherwise
  // pass without a reply.
  std::string post_body(const httplib::Params& params) {
    auto r = post(params);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  // A fresh name for each call keeps tests from seeing each other's records, and the single
  // partition preserves the order in which values were written.
  std::string topic(const std::string& hint) {
    std::string t = test::unique_prefix(hint);
    test::create_topic(t, 1);
    return t;
  }
  // The main topic of the tagged example: id 7 temp 20, 25.5, 22 (the
  // first with identifier dev7) and id 3 temp 5, 9.
  std::string tagged_main() {
    // Callers pass 5 as the input count to preprocessed(), so adding a record here means changing
    // those numbers too. The two ids are interleaved, which makes the service sort the values by
    // id itself.
    const std::string main = topic("ppmain");
    produce(main, {value_record(main, "topicid7_temp", "20", 1709632800000000000, "dev7"),
                   value_record(main, "topicid3_temp", "5", 1709632801000000000, "dev3"),
                   value_record(main, "topicid7_temp", "25.5", 1709632802000000000, ""),
                   value_record(main, "topicid7_temp", "22", 1709632803000000000, ""),
                   value_record(main, "topicid3_temp", "9", 1709632804000000000, "")});
    return main;
  }

  // Declaration order matters: cwd_ is initialised from dir_, and as members are destroyed in
  // reverse, cwd_ goes before the directory it points into.
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  std::optional<std::string> old_tz_;
};

// The golden text of a record with its topic names and key normalised.
std::string normalised(std::string record, const std::string& main, const std::string& key) {
  // Both names are used as regular expressions, so a character with a special meaning in a topic
  // name or key would change what is replaced.
  record = std::regex_replace(record, std::regex(main), "<main>");
  return std::regex_replace(record, std::regex(key), "<key>");
}

TEST_F(PreprocessEndpoint, EveryIdOfTheMainTopicIsWrittenBeforeTheReply) {
  const std::string main = tagged_main();
  // Topic id -1 asks for all ids found in the main topic. Here that means one record for id 7 (20,
  // 25.5, 22) and one for id 3 (5, 9).
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "-1"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"},
                       {"producerid", "p1"},
                       {"identifier", "run-1"}}),
            "");
  // Already there when the reply came: a short read finds both.
  const auto records = preprocessed(main, 5, 2, std::chrono::seconds(5));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& m : records) {
    // The golden file is chosen by the record's own Topic, so the test does not depend on which id
    // is written first. The key does depend on that order, which is why it is normalised away.
    const std::string topic_member = member(m.value, "Topic");
    EXPECT_EQ(m.key, member(m.value, "kafkakey")) << "the message key is the record's key";
    const std::string name = topic_member == "topicid7_temp_preprocessed_Max"
                                 ? "endpoint_id7_max.json"
                                 : "endpoint_id3_max.json";
    test::expect_golden(name, normalised(m.value, main, m.key));
  }
  // The flag is still set after the reply has arrived, so the next test relies on the reset in
  // SetUp.
  EXPECT_TRUE(busy());
}

TEST_F(PreprocessEndpoint, OutputTopicAndAGivenId) {
  const std::string main = tagged_main();
  const std::string out = topic("ppout");
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "7"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "min"},
                       {"preprocessconditions", "temp=21,30"},
                       {"preprocesstopic", out}}),
            "");
  // The output topic is new and holds no inputs, so a single message is awaited.
  const auto records = preprocessed(out, 0, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(member(records[0].value, "Maintopic"), out);
  EXPECT_EQ(member(records[0].value, "Topic"), "topicid7_temp_preprocessed_Min");
  // The range 21 to 30 excludes 20, and the smallest value inside it is 22. The result is still
  // 20, because the minimum begins with the first value before the condition is applied to the
  // others.
  EXPECT_EQ(member(records[0].value, "hyperprediction"), "20.000") << "starts from the first value";
  EXPECT_EQ(member(records[0].value, "Conditions"), "topicid7_temp=21,30");
}

TEST_F(PreprocessEndpoint, WholeTopicsWithProducerIds) {
  const std::string a = topic("ppa");
  const std::string b = topic("ppb");
  // These inputs have no topicid prefix and the request below sends no topicid, so each topic is
  // treated as one whole stream.
  produce(a, {R"({"Topic":")" + a + R"(","hyperprediction":"1"})",
              R"({"Topic":")" + a + R"(","hyperprediction":"3"})"});
  produce(b, {R"({"Topic":")" + b + R"(","hyperprediction":"10"})",
              R"({"Topic":")" + b + R"(","hyperprediction":"30"})"});
  EXPECT_EQ(
      post_body(
          {{"topicname", a + "," + b}, {"preprocesslogic", "max,min"}, {"producerid", "p1,p2"}}),
      "");
  const auto in_a = preprocessed(a, 2, 1);
  const auto in_b = preprocessed(b, 2, 1);
  ASSERT_EQ(in_a.size(), 1u);
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(member(in_a[0].value, "ProducerId"), "p1");
  EXPECT_EQ(member(in_a[0].value, "hyperprediction"), "3.000");
  EXPECT_EQ(member(in_b[0].value, "ProducerId"), "p2");
  EXPECT_EQ(member(in_b[0].value, "hyperprediction"), "10.000");

  // One producer id for two topics: both records carry "".
  EXPECT_EQ(
      post_body({{"topicname", a + "," + b}, {"preprocesslogic", "max,min"}, {"producerid", "p1"}}),
      "");
  // Three messages are already in the topic: two inputs and the record from the first request. The
  // filter lets both results through, so the size is 2 and the new record is the second.
  const auto again = preprocessed(a, 3, 1);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(member(again[1].value, "ProducerId"), "");
}

// Topic lists as callers write them: blanks after the commas, and a name no
// topic can carry among good ones. Each good topic is read and written; the
// bad name is said once and nothing is read for it.
TEST_F(PreprocessEndpoint, TopicListsAreReadNameByName) {
  const std::string a = topic("ppla");
  const std::string b = topic("pplb");
  produce(a, {R"({"Topic":")" + a + R"(","hyperprediction":"1"})",
              R"({"Topic":")" + a + R"(","hyperprediction":"4"})"});
  produce(b, {R"({"Topic":")" + b + R"(","hyperprediction":"8"})",
              R"({"Topic":")" + b + R"(","hyperprediction":"2"})"});
  struct Case {
    const char* name;
    std::string topics;
    std::string logic;   // one type per listed name
    std::size_t before;  // preprocessed records each topic holds already
    std::size_t error_lines;
  };
  // The cases share the same two topics, so the second starts with one result in each, as its
  // "before" says. The bad name still uses up a position: three names need three types.
  const Case cases[] = {
      {"blank after the comma", a + ", " + b, "max,max", 0, 0},
      {"a bad name between", a + ",bad name," + b, "max,max,max", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(post_body({{"topicname", c.topics}, {"preprocesslogic", c.logic}}), "");
    // The maxima are 4 of (1, 4) and 8 of (8, 2). A result left in the topic by the first case
    // could not change them, since it equals the maximum.
    for (const auto& [t, value] : {std::pair{a, "4.000"}, std::pair{b, "8.000"}}) {
      const auto written = preprocessed(t, 2, c.before + 1);
      ASSERT_EQ(written.size(), c.before + 1) << t << "\n" << log.text();
      EXPECT_EQ(member(written.back().value, "hyperprediction"), value);
    }
    std::size_t bad_lines = 0;
    // Every ERROR line must be about the bad name, so an unrelated error fails the test even if
    // the count happens to fit.
    for (const auto& line : log.lines())
      if (line.find("ERROR [") != std::string::npos) {
        EXPECT_NE(line.find("Invalid topic name: bad name"), std::string::npos) << line;
        ++bad_lines;
      }
    EXPECT_EQ(bad_lines, c.error_lines) << log.text();
  }
}

TEST_F(PreprocessEndpoint, ArrayMessages) {
  const std::string main = topic("pparr");
  produce(main, {value_record(main, "topicid7_temp", "20", 1709632800000000000, "d"),
                 value_record(main, "topicid7_temp", "22", 1709632801000000000, "d"),
                 value_record(main, "topicid7_hum", "40", 1709632800000000000, "d"),
                 value_record(main, "topicid7_hum", "45", 1709632801000000000, "d"),
                 value_record(main, "topicid7_wind", "3", 1709632800000000000, "d")});
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "7"},
                       {"streamstojoin", "temp,wind,hum"},
                       {"preprocesslogic", "max,max,max"},
                       {"saveasarray", "1"},
                       {"identifier", "arr"}}),
            "");
  // The whole request gives one message, however many streams it covers: five inputs plus one
  // array.
  const auto arrays = preprocessed(main, 5, 1);
  ASSERT_EQ(arrays.size(), 1u);
  const std::string& text = arrays[0].value;
  EXPECT_TRUE(text.ends_with(" ] }")) << text;
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ((*doc)["Topic"], "_array_");
  EXPECT_EQ((*doc)["Topicid"], 7);
  ASSERT_EQ((*doc)["Row"].size(), 2u) << "wind has one value and yields nothing";
  EXPECT_EQ((*doc)["Row"][1]["Topic"], "topicid7_hum_preprocessed_Max");

  const std::string a = topic("pparra");
  const std::string b = topic("pparrb");
  produce(a, {R"({"Topic":")" + a + R"(","hyperprediction":"1"})",
              R"({"Topic":")" + a + R"(","hyperprediction":"3"})"});
  produce(b, {R"({"Topic":")" + b + R"(","hyperprediction":"10"})",
              R"({"Topic":")" + b + R"(","hyperprediction":"30"})"});
  EXPECT_EQ(
      post_body({{"topicname", a + "," + b}, {"preprocesslogic", "max,max"}, {"saveasarray", "1"}}),
      "");
  const auto in_a = preprocessed(a, 2, 1);
  const auto in_b = preprocessed(b, 2, 1);
  ASSERT_EQ(in_a.size(), 1u);
  ASSERT_EQ(in_b.size(), 1u);
  // Without an output topic each input topic receives its own array, naming that topic as
  // Maintopic and not the comma list.
  EXPECT_EQ(member(in_a[0].value, "Maintopic"), a);
  EXPECT_EQ(member(in_b[0].value, "Maintopic"), b);
}

TEST_F(PreprocessEndpoint, RefusalsAndChecks) {
  struct Case {
    const char* what;
    httplib::Params params;
    int status;
    std::string body;
  };
  // Bodies are compared byte for byte, including the line feed after the integer error and the
  // space after "ERROR": in the TLS text. A malformed integer is the one case here answered with
  // 400; the other refusals come back as 200 with an ERROR object.
  const Case cases[] = {
      {"wrong token",
       {{"tarvotoken", "nope"}, {"topicname", "x"}, {"preprocesslogic", "max"}},
       200,
       kWrongToken},
      {"topic id not a number",
       {{"topicname", "x"}, {"topicid", "x"}, {"preprocesslogic", "max"}},
       400,
       "invalid integer for topicid: \"x\"\n"},
      {"no type", {{"topicname", "x"}}, 200, R"({"ERROR":"Preprocess is empty"})"},
      {"type count",
       {{"topicname", "a,b,c"}, {"preprocesslogic", "max,min"}},
       200,
       R"({"ERROR":"Preprocess items must equal topics: preprocess=max,min, topics=a,b,c"})"},
      {"condition count",
       {{"topicname", "a,b"}, {"preprocesslogic", "max,min"}, {"preprocessconditions", "a=1,2"}},
       200,
       R"({"ERROR":"Preprocess conditions must equal topics: preprocessconditions=a=1,2, topics=a,b"})"},
      {"TLS without certificates",
       {{"topicname", "x"}, {"preprocesslogic", "max"}, {"enabletls", "1"}},
       200,
       R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})"},
  };
  for (const Case& c : cases) {
    auto r = post(c.params);
    // Checked with ASSERT because the lines below dereference the reply.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
  }
  // SetUp cleared the flag, and none of the refused requests has left it set.
  auto busy_reply = http_.client(10).Get("/areyoubusy");
  ASSERT_TRUE(busy_reply);
  EXPECT_TRUE(busy_reply->body.starts_with("tarvo,no,")) << busy_reply->body;
}

// A type in no row of the type table writes nothing for its topic; the
// request answers as ever (nothing) and one WARN line names the type as
// written. Known types, in any case, write their records and name nothing.
// The unknown type stands first: a pass writes its records in topic order,
// so once the second topic's record is read, a record of the first would
// have been read before it.
TEST_F(PreprocessEndpoint, UnknownTypesAreNamedAndWriteNothing) {
  const std::string a = topic("ppunka");
  const std::string b = topic("ppunkb");
  const std::string out = topic("ppunkout");
  produce(a, {R"({"Topic":")" + a + R"(","hyperprediction":"1"})",
              R"({"Topic":")" + a + R"(","hyperprediction":"3"})"});
  produce(b, {R"({"Topic":")" + b + R"(","hyperprediction":"10"})",
              R"({"Topic":")" + b + R"(","hyperprediction":"30"})"});
  // One request with the types it should warn about and the records it should write.
  struct Row {
    std::string logic;
    std::vector<std::string> named;    // as the WARN lines quote them
    std::vector<std::string> written;  // "Topic=value" of the records, in order
  };
  // Types match in any case but are not trimmed, so " max" is unknown although a topic name may
  // have blanks around it. "nosuch" is listed twice and named once. The average of 1 and 3 is 2.
  const Row rows[] = {
      {"maxx,MAX", {"maxx"}, {b + "=30.000"}},
      {" max,min", {" max"}, {b + "=10.000"}},
      {"nosuch,nosuch", {"nosuch"}, {}},
      {"AVG,Min", {}, {a + "=2.000", b + "=10.000"}},
  };
  // All rows write to the same output topic, so this marks where the current row's records begin.
  // The input topics receive no results, and each row therefore works on the same values.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.logic);
    test::LogCapture log;
    EXPECT_EQ(post_body({{"topicname", a + "," + b},
                         {"preprocesslogic", row.logic},
                         {"preprocesstopic", out},
                         {"identifier", std::to_string(i)}}),
              "");
    std::vector<std::string> unknown;
    for (const auto& line : log.lines())
      if (line.find("Unknown preprocess type") != std::string::npos) unknown.push_back(line);
    std::vector<std::string> want;
    for (const auto& n : row.named)
      want.push_back("WARN [preprocessproducetotopicstream Unknown preprocess type \"" + n +
                     "\": no record is written for it]");
    ASSERT_EQ(unknown.size(), want.size()) << log.text();
    // Only the end of the line is compared, because the logger puts text of its own in front.
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_TRUE(unknown[k].ends_with(want[k]));
    if (row.written.empty()) continue;  // nothing to wait for
    const auto records = preprocessed(out, 0, seen + row.written.size());
    ASSERT_EQ(records.size(), seen + row.written.size());
    std::vector<std::string> got;
    for (std::size_t k = seen; k < records.size(); ++k) {
      // The identifier is the row number. This also covers the row that expects no records: had it
      // written any, they would turn up here, at the start of the next row's records, with the
      // wrong number.
      EXPECT_EQ(member(records[k].value, "PreprocessIdentifier"), std::to_string(i));
      got.push_back(member(records[k].value, "Topic") + "=" +
                    member(records[k].value, "hyperprediction"));
    }
    EXPECT_EQ(got, row.written);
    seen = records.size();
  }
}

TEST_F(PreprocessEndpoint, EscapedTextsAndOddValuesKeepTheRecordWhole) {
  const std::string main = topic("ppesc");
  // Seven messages, of which two carry no value at all: the text that is not JSON and the empty
  // one. The test needs these to be skipped without losing the good values around them.
  produce(main, {value_record(main, "topicid7_temp", "21", 1709632800000000000, "dev<7>&x"),
                 value_record(main, "topicid7_temp", "0x10", 1709632801000000000, ""),
                 value_record(main, "topicid7_temp", "+1", 1709632802000000000, ""),
                 "not json at all", "", R"({"Topic":"topicid7_temp","hyperprediction":"1e999"})",
                 value_record(main, "topicid7_temp", "25", 1709632803000000000, "")});
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "7"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"},
                       {"preprocessconditions", "temp > 20"},
                       {"rawdataoutput", "1"},
                       {"identifier", "a\"b\\c<d"}}),
            "");
  const auto records = preprocessed(main, 7, 1);
  ASSERT_EQ(records.size(), 1u);
  const auto doc = json::parse(records[0].value);
  ASSERT_TRUE(doc) << records[0].value;
  EXPECT_EQ((*doc)["PreprocessIdentifier"], "a\"bc<d") << "cleaned: backslashes go, the rest stays";
  EXPECT_EQ((*doc)["Identifier"], "dev<7>&x");
  EXPECT_NE(records[0].value.find(R"("Identifier":"dev<7>&x")"), std::string::npos);
  EXPECT_EQ((*doc)["Conditions"], "topicid7_temp > 20");
  EXPECT_NE(records[0].value.find(R"("Conditions":"topicid7_temp > 20")"), std::string::npos);
  EXPECT_EQ((*doc)["hyperprediction"], "25.000") << "1e999 and 0x10 are no numbers, +1 is";
  // Distinct texts in window order (the reader's order); numbers bare only
  // when they read back as the same finite number (whole numbers read back
  // as exact integers).
  std::vector<std::string> raw;
  // dump() keeps the quotes of strings, so the comparison tells the number 21 from the text "21".
  for (const auto& v : (*doc)["RawData"]) raw.push_back(v.dump());
  std::sort(raw.begin(), raw.end());
  EXPECT_EQ(raw, (std::vector<std::string>{"\"+1\"", "\"0x10\"", "\"1e999\"", "21", "25"}));
}

TEST_F(PreprocessEndpoint, UnusualKubernetesValueReadsAndWritesNothing) {
  set_setting("KUBERNETES", "yes");
  const std::string main = tagged_main();
  tarvo::test::start_log_capture();
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "-1"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"}}),
            "");
  const std::string out = tarvo::test::stop_log_capture();
  // The reply is empty, just as for a request that worked, so the WARN line is the caller's only
  // sign that the setting was not accepted.
  EXPECT_NE(out.find("WARN [preprocessproducetotopicstream KUBERNETES=yes"), std::string::npos)
      << out;
  // Topic id -1 works inside the request: nothing was written when it returned.
  EXPECT_EQ(test::read_topic(main, 6, std::chrono::seconds(3)).size(), 5u);
}

TEST_F(PreprocessEndpoint, UnreachableClusterAndMissingOutputTopic) {
  const std::string main = tagged_main();
  tarvo::test::start_log_capture();
  // The request names a broker address where nothing is expected to listen. The answer is an error
  // and not a result built from the partitions that could be read.
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "-1"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"},
                       {"brokerhost", "127.0.0.1"},
                       {"brokerport", "1"},
                       {"delay", "500"}}),
            R"({"ERROR":"Not every partition could be read: no window is returned."})");
  // The name is made but the topic is not created. Unlike a failed read, a failed write leaves the
  // reply empty and is reported in the log alone.
  const std::string missing = test::unique_prefix("ppmissing");
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "-1"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"},
                       {"preprocesstopic", missing}}),
            "");
  const std::string out = tarvo::test::stop_log_capture();
  EXPECT_NE(out.find("startpreprocessing Cannot write to Kafka topic=" + missing),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Success writing preprocess to maintopic=" + missing), std::string::npos);
  // The service keeps serving.
  EXPECT_EQ(post_body({{"topicname", main},
                       {"topicid", "-1"},
                       {"streamstojoin", "temp"},
                       {"preprocesslogic", "max"}}),
            "");
  EXPECT_EQ(preprocessed(main, 5, 2, std::chrono::seconds(5)).size(), 2u);
}

TEST_F(PreprocessEndpoint, RawRecordsOneForEachNumber) {
  const std::string a = topic("ppraw");
  // Of the three inputs "n/a" is not a number, which leaves two raw records.
  produce(a, {R"({"Topic":")" + a + R"(","hyperprediction":"1.25","Unixtime":1709632800000000000})",
              R"({"Topic":")" + a + R"(","hyperprediction":"n/a"})",
              R"({"Topic":")" + a + R"(","hyperprediction":"-7"})"});
  EXPECT_EQ(post_body({{"topicname", a}, {"preprocesslogic", "raw"}, {"producerid", "p9"}}), "");
  const auto raw = preprocessed(a, 3, 2);
  ASSERT_EQ(raw.size(), 2u);
  std::vector<std::string> values;
  for (const auto& m : raw) {
    EXPECT_EQ(member(m.value, "Preprocesstype"), "Raw");
    EXPECT_EQ(member(m.value, "ProducerId"), "p9");
    // The closing brace in the searched text pins Numberofmessages as the last member. Its value 2
    // counts the numbers and not the three messages.
    EXPECT_NE(m.value.find("\"Numberofmessages\":2}"), std::string::npos) << m.value;
    EXPECT_EQ(m.key, member(m.value, "kafkakey"));
    values.push_back(member(m.value, "hyperprediction"));
  }
  // Sorted so that the test does not depend on the order of the raw records; "-" sorts before
  // digits.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"-7.000", "1.250"}));
  EXPECT_NE(raw[0].key, raw[1].key) << "each raw record has its own key";
}

}  // namespace
}  // namespace tarvo::preprocess
