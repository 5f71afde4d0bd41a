// /preprocessrtms over real HTTP on loopback against cluster S, in a working
// directory of the test's own (files go to ./rawdata/rtms).
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/endpoints.hpp"
#include "anomaly/rtms/files.hpp"
#include "common/split.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace fs = std::filesystem;
namespace n = tarvo::test::normalise;

namespace {

// SetUp writes this value to user.tok and post() sends it as tarvotoken; the two have to agree, or
// requests are answered with the wrong-token error instead of running a search.
constexpr const char* kToken = "user-token-for-rtms-tests";

// Encodes in the standard base64 alphabet with "=" padding. "error" has five bytes: the loop turns
// "err" into "ZXJy", and the two bytes left over, "or", become "b3I=".
std::string b64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap round for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  const std::size_t left = in.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    // Two leftover bytes fill three characters and take one "="; a single byte fills two
    // characters and takes two.
    out += left == 2 ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Sends each value to the partition given with it, so a test decides the order of messages within
// a partition. It returns void because the gtest ASSERT macros leave the enclosing function with a
// plain return.
void produce(const std::string& topic, const std::vector<std::pair<int, std::string>>& values) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", tarvo::test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  // librdkafka's default limit is 1,000,000 bytes, which the "1 MB" case exceeds; its topic has a
  // matching broker-side limit.
  rd_kafka_conf_set(conf, "message.max.bytes", "3000000", err, sizeof err);
  // On success rd_kafka_new takes over conf, so conf is not destroyed here.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  // RD_KAFKA_MSG_F_COPY makes librdkafka take its own copy of the payload, so the strings need not
  // outlive the call and the const_cast never leads to a write.
  for (const auto& [p, v] : values)
    ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                                RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  // rd_kafka_producev just queues. The flush waits up to 30 seconds for the queue to empty, so the
  // messages are there before the test posts its request, and destroy has nothing left to drop.
  EXPECT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
}

// Runs the real routes in a server on loopback, inside a fresh temporary directory. Settings,
// routes and startup producers are process-wide, so they are put back both before and after each
// test.
class RtmsEndpoint : public testing::Test {
 protected:
  // The server starts last, once token file, producers, setting and routes are in place, so no
  // request can meet a half-made setup.
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::http::reset_busy_for_testing();
    // The stream is a temporary, so it is closed and the token is on disk by the end of this
    // statement.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    // A fatal failure inside a helper returns from that helper alone; this macro also ends SetUp,
    // and gtest then skips the test body but still runs TearDown.
    ASSERT_NO_FATAL_FAILURE(tarvo::test::open_plain_startup_producers());
    tarvo::core::set_setting("RTMSMAXWINDOWS", "1000");
    tarvo::anomaly::register_anomaly_routes();
    http_.start();
  }
  // Goes the opposite way to SetUp: the server is stopped before the routes and producers its
  // handlers use are taken away.
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::test::close_startup_producers();
    tarvo::core::reset_settings_for_testing();
  }
  // Posts with the valid token and common window parameters, waiting up to 120 seconds. Tests add
  // their stream, terms and output topic through extra.
  httplib::Result post(const httplib::Params& extra) {
    httplib::Params p{{"tarvotoken", kToken},
                      {"maxrows", "10"},
                      {"rememberpastwindows", "5"},
                      {"patternscorethreshold", "10"}};
    // httplib::Params is a multimap, so insert adds a second entry and does not replace a default.
    // A test that needs another maxrows has to build its own parameters, as the concurrent test
    // does.
    for (const auto& kv : extra) p.insert(kv);
    return http_.client(120).Post("/preprocessrtms", p);
  }
  // The path is relative and resolves inside dir_ because cwd_ has made that the working
  // directory.
  std::string file(const std::string& name) { return tarvo::test::slurp("rawdata/rtms/" + name); }

  // Declared ahead of cwd_, whose initialiser reads dir_.path(). Members are destroyed in reverse,
  // so cwd_ is gone before the directory object is.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

TEST_F(RtmsEndpoint, PlainModeWritesFilesAndScoreMessages) {
  const std::string stream = tarvo::test::unique_prefix("rtms-app");
  const std::string out = tarvo::test::unique_prefix("rtms-out");
  tarvo::test::create_topic(stream, 2);
  tarvo::test::create_topic(out, 1);
  // Matching lines on partition 0, the rest on 1, so the found text has one order.
  produce(stream, {{0, "ERROR 42 disk full on /var"},
                   {1, "all fine"},
                   {0, "PANIC: kernel"},
                   {1, "nothing here"},
                   {0, "disk is full"}});
  // The terms travel as base64 inside b'...'. "~" separates two searches here, the regular
  // expression and "@disk,full", and each gets its own window file and score message.
  const httplib::Params params{{"rtmsstream", stream},
                               {"searchterms", "b'" + b64("rgx:ERROR \\d+|PANIC~@disk,full") + "'"},
                               {"preprocesstopic", out}};
  auto r = post(params);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  // The file name takes the search in lower case with colon, space, backslash, plus and bar
  // dropped: "rgx:ERROR \d+|PANIC" becomes "rgxerrordpanic", and "@disk,full" becomes "diskfull".
  const std::string rgx_file = stream + "_rgxerrordpanic.txt";
  const std::string and_file = stream + "_diskfull.txt";
  // Stream names are unique to each run, so they are replaced by a fixed word before anything is
  // compared with a golden file.
  const auto by_name = n::pattern(stream, "<STREAM>");
  const std::string lines = file(rgx_file) + file(and_file);
  for (const auto& l : tarvo::anomaly::rtms::file_lines(lines))
    EXPECT_EQ(tarvo::common::split(l, ',').size(), 10u) << l;
  EXPECT_NE(lines.find("UserSearch=(rgx:ERROR \\d+|PANIC)"), std::string::npos);

  auto messages = tarvo::test::read_topic(out, 2);
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> values;
  for (const auto& m : messages) values.push_back(m.value);
  // The golden file needs one fixed order whichever score message arrives first, so the diskfull
  // message is moved to the front.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
    return a.find("diskfull") != std::string::npos && b.find("diskfull") == std::string::npos;
  });
  for (const auto& v : values) {
    const auto doc = tarvo::json::parse(v);
    ASSERT_TRUE(doc) << v;
    EXPECT_EQ(doc->size(), 26u);
  }
  EXPECT_TRUE(tarvo::test::matches_golden("anomaly", "rtms_plain_messages.json",
                                          values[0] + "\n" + values[1] + "\n",
                                          {by_name, n::times(), n::unix_ns(), n::zek_keys()}));

  // The same request again: the first matches repeat, so no line is added.
  r = post(params);
  ASSERT_TRUE(r);
  // The comparison is on raw text, times included, so it also shows that the lines of the first
  // request stayed and the newer ones were dropped.
  EXPECT_EQ(file(rgx_file) + file(and_file), lines);
  // The pattern expects two spaces after the weekday: the comma of "Mon, 14 Dec" is written as a
  // space so that it does not open another column.
  const auto line_time =
      n::pattern(R"([A-Z][a-z]{2}  \d{2} [A-Z][a-z]{2} \d{4} [0-9:.]+ [A-Z]+)", "<LINETIME>");
  EXPECT_TRUE(
      tarvo::test::matches_golden("anomaly", "rtms_plain_files.txt", lines, {by_name, line_time}));
}

// A matched message holding a line feed, commas and quotes is one window
// line of ten columns and gives one score message, with the score of the
// same message without them.
TEST_F(RtmsEndpoint, AMessageWithLineBreaksIsOneWindowLine) {
  const std::string out = tarvo::test::unique_prefix("rtms-lfout");
  tarvo::test::create_topic(out, 1);
  std::vector<std::string> scores;
  // The second text is the first with each line feed, carriage return and comma already turned
  // into one space, so "\r\n" becomes two spaces. Both should therefore produce the same found
  // text and score.
  for (const char* message : {R"({"RTMSMessage":"disk error\nretry later, \"now\"\r\n"})",
                              R"({"RTMSMessage":"disk error retry later  \"now\"  "})"}) {
    // Each message gets its own stream, hence its own window file, so exactly one line is due in
    // each.
    const std::string stream = tarvo::test::unique_prefix("rtms-lf");
    tarvo::test::create_topic(stream, 1);
    produce(stream, {{0, message}});
    auto r = post({{"rtmsstream", stream},
                   {"searchterms", "b'" + b64("error") + "'"},
                   {"preprocesstopic", out}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "");
    const std::string text = file(stream + "_error.txt");
    const auto lines = tarvo::anomaly::rtms::file_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(tarvo::common::split(lines[0], ',').size(), 10u) << lines[0];
    // Keeps the line from the sixth column on. That skips the time, which may differ between the
    // two requests; the comparison at the end also cuts the tail from ";{", which names the stream
    // and file.
    scores.push_back(lines[0].substr(lines[0].find(",1.00,")));
  }
  // Asks for three messages where two are due, so a surplus one would show in the count.
  const auto messages = tarvo::test::read_topic(out, 3, std::chrono::seconds(10));
  ASSERT_EQ(messages.size(), 2u);
  std::vector<std::string> rtms;
  for (const auto& m : messages) {
    const auto doc = tarvo::json::parse(m.value);
    ASSERT_TRUE(doc) << m.value;
    // RTMSSCORE is read as a JSON string, so the scores are compared as text, without rounding.
    rtms.push_back((*doc)["RTMSSCORE"].get<std::string>());
  }
  EXPECT_EQ(rtms[0], rtms[1]);
  // Both lines hold the same columns after the found text.
  EXPECT_EQ(scores[0].substr(0, scores[0].find(";{")), scores[1].substr(0, scores[1].find(";{")));
}

// Hostile matched messages, JSON and plain: every control character, lone
// surrogates, "< > & \" \\ ,", a 1 MB text, deep nesting. Each is one window
// line of ten columns and one score message that parses, one line each.
TEST_F(RtmsEndpoint, HostileMessagesGiveOneLineAndOneValidScoreMessageEach) {
  std::string escaped_controls, raw_controls;
  for (int c = 1; c < 0x20; ++c) {
    escaped_controls += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) +
                        std::string(1, "0123456789abcdef"[c & 15]);
    raw_controls += static_cast<char>(c);
  }
  // Ends as a string inside 900 nested arrays, which is still valid JSON.
  std::string deep = R"("x")";
  for (int i = 0; i < 900; ++i) deep = "[" + deep + "]";
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"escaped controls", R"({"RTMSMessage":"disk )" + escaped_controls + R"( error"})"},
      {"raw controls", "disk " + raw_controls + " error"},
      {"lone surrogates", R"({"RTMSMessage":"\ud800 disk error \udfff"})"},
      {"markup, quotes, backslashes, commas",
       R"({"RTMSMessage":"<b> & \"disk\" error \\ , C:\\dir, \u2028"})"},
      {"plain markup", "<b> & \"disk\" error \\ , C:\\dir,"},
      {"1 MB", R"({"RTMSMessage":"disk error )" + std::string(1 << 20, 'x') + R"("})"},
      {"deep", R"({"RTMSMessage":"disk error","nest":)" + deep + "}"},
  };
  const std::string out = tarvo::test::unique_prefix("rtms-badout");
  tarvo::test::create_topic(out, 1);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = tarvo::test::unique_prefix("rtms-bad");
    // The "1 MB" value is 1,048,576 letters plus 29 bytes of JSON around them, 1,048,605 in all,
    // which is above the usual broker default, so the topic limit is raised along with the
    // producer's.
    tarvo::test::create_topic(stream, 1, {{"max.message.bytes", "3000000"}});
    produce(stream, {{0, c.message}});
    auto r = post({{"rtmsstream", stream},
                   {"searchterms", "b'" + b64("error") + "'"},
                   {"preprocesstopic", out}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "");
    const std::string text = file(stream + "_error.txt");
    const auto lines = tarvo::anomaly::rtms::file_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text.substr(0, 400);
    EXPECT_EQ(tarvo::common::split(lines[0], ',').size(), 10u) << lines[0].substr(0, 400);
    ++sent;
  }
  // sent + 1 lets an unexpected extra message be noticed; all cases share this one output topic.
  const auto messages = tarvo::test::read_topic(out, sent + 1, std::chrono::seconds(10));
  ASSERT_EQ(messages.size(), sent);
  for (const auto& m : messages) {
    // Looks for a raw line feed. One inside a JSON string would be written as an escape and is not
    // found here.
    EXPECT_EQ(m.value.find('\n'), std::string::npos) << m.value.substr(0, 400);
    const auto doc = tarvo::json::parse(m.value);
    ASSERT_TRUE(doc) << m.value.substr(0, 400);
    EXPECT_TRUE(doc->contains("RTMSSCORE")) << m.value.substr(0, 400);
  }
}

TEST_F(RtmsEndpoint, OtherTopicIdWrongTokenAndUnsafeNames) {
  const std::string stream = tarvo::test::unique_prefix("rtms-id");
  const std::string out = tarvo::test::unique_prefix("rtms-idout");
  tarvo::test::create_topic(stream, 1);
  tarvo::test::create_topic(out, 1);
  produce(stream, {{0, "disk full"}});
  const std::string search = "b'" + b64("disk~full") + "'";
  // The message holds both words, yet with topicid 7 both searches come back without a match.
  auto r = post({{"rtmsstream", stream},
                 {"searchterms", search},
                 {"preprocesstopic", out},
                 {"topicid", "7"}});
  ASSERT_TRUE(r);
  // rfind with position 0 is a starts-with test. A search without a match still writes a line,
  // with "na" as found text and -1 in both id columns, under the name of its term and not of the
  // topic id.
  EXPECT_EQ(file(stream + "_disk.txt").rfind("-1,-1," + stream + ",na,", 0), 0u);
  EXPECT_EQ(file(stream + "_full.txt").rfind("-1,-1," + stream + ",na,", 0), 0u);
  // Searches without a match send score messages too, one for each term.
  EXPECT_EQ(tarvo::test::read_topic(out, 2).size(), 2u);

  // Posts directly because post() would put the valid token beside the wrong one.
  r = http_.client(30).Post(
      "/preprocessrtms",
      httplib::Params{{"tarvotoken", "wrong"}, {"rtmsstream", stream}, {"searchterms", search}});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->body,
      R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})");

  r = post({{"rtmsstream", "../x"}, {"searchterms", search}, {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ERROR":"No RTMS stream to search in rtmsstream"})");
  // This is where "../x" would land if it were joined to rawdata/rtms; the next check looks one
  // folder higher.
  EXPECT_FALSE(fs::exists(dir_.path() / "rawdata" / "x_disk.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x_disk.txt"));

  // The position in the error counts from zero and starts after the "b'" prefix: Q is 0, U is 1
  // and "*" is 2.
  r = post({{"rtmsstream", stream}, {"searchterms", "b'QU*D'"}, {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"x({"ERROR":"error=search text is not valid base64 (at byte 2)"})x");
}

// Entity mode over HTTP: the entity topic's preprocessed records name topic
// ids 3 and 4 with their uids; each id gets its own file with "--entity--"
// replaced by its uid. An entity topic without ids is answered with the line
// that says why.
TEST_F(RtmsEndpoint, EntityModeFilesPerIdAndNoIds) {
  const std::string stream = tarvo::test::unique_prefix("rtms-ent");
  const std::string entities = tarvo::test::unique_prefix("rtms-entids");
  const std::string bare = tarvo::test::unique_prefix("rtms-bare");
  const std::string out = tarvo::test::unique_prefix("rtms-entout");
  for (const auto& t : {stream, entities, bare, out}) tarvo::test::create_topic(t, 1);
  produce(stream, {{0, "login alice"}, {0, "login bob"}, {0, "logout carol"}});
  // The Topic text carries both parts: the number after "topicid" and the uid after "mainuid=",
  // here 3 with alice and 4 with bob.
  produce(entities, {{0, R"({"Topic":"topicid3_app~mainuid=alice","v":1})"},
                     {0, R"({"Topic":"topicid4_app~mainuid=bob","v":2})"}});
  produce(bare, {{0, R"({"Topic":"app","v":1})"}});
  const std::string search = "b'" + b64("login --entity--") + "'";
  auto r = post({{"rtmsstream", stream},
                 {"searchterms", search},
                 {"topicname", entities},
                 {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  // With a topic id the file is named after the id instead of the search terms.
  const auto three = tarvo::anomaly::rtms::file_lines(file(stream + "_3.txt"));
  const auto four = tarvo::anomaly::rtms::file_lines(file(stream + "_4.txt"));
  ASSERT_EQ(three.size(), 1u) << file(stream + "_3.txt");
  ASSERT_EQ(four.size(), 1u) << file(stream + "_4.txt");
  // The line opens with id, uid and stream, and UserSearch shows the term after the uid was filled
  // in.
  EXPECT_EQ(three[0].rfind("3,alice," + stream + ",[Topic=" + stream +
                               "][MessageFound=(login alice)][UserSearch=(login alice)]",
                           0),
            0u)
      << three[0];
  EXPECT_EQ(four[0].rfind("4,bob," + stream + ",[Topic=" + stream +
                              "][MessageFound=(login bob)][UserSearch=(login bob)]",
                          0),
            0u)
      << four[0];
  EXPECT_EQ(three[0].find("carol"), std::string::npos);
  const auto messages = tarvo::test::read_topic(out, 2);
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    const auto doc = tarvo::json::parse(m.value);
    ASSERT_TRUE(doc) << m.value;
    EXPECT_EQ(doc->size(), 26u);
  }

  r = post({{"rtmsstream", stream},
            {"searchterms", search},
            {"topicname", bare},
            {"preprocesstopic", out}});
  ASSERT_TRUE(r);
  // Compares just the start of the answer; the text after "STEP 4" is left open.
  EXPECT_EQ(
      r->body.rfind(R"({"ERROR":"NO Entities found..YOU MUST PROCESS DATA FIRST USING STEP 4)", 0),
      0u)
      << r->body;
  EXPECT_FALSE(fs::exists(dir_.path() / "rawdata" / "rtms" / (stream + "_app.txt")));
}

// Two requests on the same stream and group at once, 50 times, each round
// after one new matching message: every line whole (ten columns), the twin
// line of each round removed as a duplicate, no round's line lost. A window
// of maxrows 1 holds the two newest messages, so a line's first match (its
// duplicate key) is the message before the newest: rounds 0 and 1 share one
// (event 0), every later round has its own.
TEST_F(RtmsEndpoint, TwoConcurrentRequestsFiftyRounds) {
  const std::string stream = tarvo::test::unique_prefix("rtms-twin");
  const std::string out = tarvo::test::unique_prefix("rtms-twinout");
  tarvo::test::create_topic(stream, 1);
  tarvo::test::create_topic(out, 1);
  // maxrows is 1 here, so the threads do not use post(), whose default of 10 would be sent as
  // well.
  const httplib::Params params{{"rtmsstream", stream},
                               {"searchterms", "b'" + b64("disk") + "'"},
                               {"preprocesstopic", out},
                               {"maxrows", "1"}};
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; round++) {
    produce(stream, {{0, "disk event " + std::to_string(round)}});
    std::vector<std::jthread> twins;
    // Each thread writes its own element and the vector is never resized while they run, so no
    // lock is needed.
    std::vector<int> status(2, 0);
    for (int k = 0; k < 2; k++)
      twins.emplace_back([&, k] {
        httplib::Params p{
            {"tarvotoken", kToken}, {"rememberpastwindows", "5"}, {"patternscorethreshold", "10"}};
        for (const auto& kv : params) p.insert(kv);
        auto res = http_.client(120).Post("/preprocessrtms", p);
        // A request without a response or with a text in its body counts as -1, so the check after
        // the join covers transport and job errors alike.
        status[static_cast<std::size_t>(k)] = res && res->body.empty() ? res->status : -1;
      });
    // Destroying a jthread joins it, so both requests have finished before status is read and
    // before the next round produces.
    twins.clear();
    ASSERT_EQ(status, (std::vector<int>{200, 200})) << "round " << round;
  }
  const auto lines = tarvo::anomaly::rtms::file_lines(file(stream + "_disk.txt"));
  // Round 0 finds event 0 alone, round 1 has events 0 and 1 and is keyed by 0 again, and round 49
  // is keyed by 48. That makes keys 0 to 48, or 49 lines; event 49 is never a first match.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRounds - 1));
  std::vector<int> seen(kRounds - 1, 0);
  for (const auto& l : lines) {
    EXPECT_EQ(tarvo::common::split(l, ',').size(), 10u) << l;
    const auto at = l.find("][MessageFound=(disk event ");
    ASSERT_NE(at, std::string::npos) << l;
    // 27 is the length of the text searched for above, so the number starts right there; stoi
    // stops at the first character that is not a digit.
    const int n = std::stoi(l.substr(at + 27));
    ASSERT_TRUE(n >= 0 && n < kRounds - 1) << l;
    seen[static_cast<std::size_t>(n)]++;
  }
  // Exactly one for each event: a 2 would be a twin line that stayed, a 0 a lost round.
  EXPECT_EQ(seen, std::vector<int>(kRounds - 1, 1));
}

// enabletls 1: the window is read from the cluster's TLS listener with the
// service's certificates. Only the plain producer pair is open, so the score
// message fails with its ERROR line while the job still answers empty.
TEST_F(RtmsEndpoint, ReadsOverTls) {
  const std::string stream = tarvo::test::unique_prefix("rtms-tls");
  const std::string out = tarvo::test::unique_prefix("rtms-tlsout");
  tarvo::test::create_topic(stream, 1);
  tarvo::test::create_topic(out, 1);
  produce(stream, {{0, "kernel PANIC 7"}, {0, "quiet"}});
  // The certificate settings are in place before make_startup_kafka_configs is called below.
  tarvo::core::set_setting("SSL_CLIENT_CERT_FILE",
                           tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_CERT"));
  tarvo::core::set_setting("SSL_CLIENT_KEY_FILE",
                           tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_KEY"));
  tarvo::core::set_setting("SSL_SERVER_CERT_FILE", tarvo::test::service_env("TARVO_TEST_TLS_CA"));
  tarvo::test::start_log_capture();
  tarvo::kafka::make_startup_kafka_configs();
  tarvo::test::stop_log_capture();
  const std::string ssl = tarvo::test::kafka_ssl().bootstrap;
  const auto colon = ssl.rfind(':');
  // Opened after the configs are built, so it holds the output of the request and not of that
  // setup.
  tarvo::test::LogCapture log;
  // The TLS listener is named explicitly through brokerhost and brokerport, split at the last
  // colon so that the port is what follows it.
  auto r = post({{"rtmsstream", stream},
                 {"searchterms", "b'" + b64("rgx:panic \\d") + "'"},
                 {"preprocesstopic", out},
                 {"enabletls", "1"},
                 {"brokerhost", ssl.substr(0, colon)},
                 {"brokerport", ssl.substr(colon + 1)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  const auto lines = tarvo::anomaly::rtms::file_lines(file(stream + "_rgxpanicd.txt"));
  ASSERT_EQ(lines.size(), 1u);
  // The message was "kernel PANIC 7": the line holds just the part the expression matched, in
  // lower case.
  EXPECT_NE(lines[0].find("[MessageFound=(panic 7)][UserSearch=(rgx:panic \\d)]"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(log.contains("sendrtmstokafka Cannot write to Topic=" + out)) << log.text();
}

}  // namespace
