// The engine prediction call against the engine stand-in on loopback: the
// query, the record, and the failures. In-process calls produce nothing, so
// these need no cluster.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/settings.hpp"
#include "json/json.hpp"
#include "prediction/predictsend.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"

namespace tarvo::prediction {
namespace {

class PredictSendCall : public testing::Test {
 protected:
  void SetUp() override { core::reset_settings_for_testing(); }
  void TearDown() override { core::reset_settings_for_testing(); }

  PredictSend call(int inprocess = 1) {
    PredictSend c;
    c.algokey = "StreamConsumer_topicid7_json";
    c.inputdata = "1.5,2";
    c.kolphost = test::KolpStandIn::kHost;
    c.kolpport = kolp_.port();
    c.consumerid = "cons\tumer\"x";
    c.producerid = "prod\\id";
    c.kafkacluster = "h:9092";
    c.produceto = "out";
    c.consumefrom = "keys";
    c.brokerhost = "h";
    c.brokerport = 9092;
    c.fieldnames = "y,a b,c";
    c.depvar = "y";
    c.topicid = 7;
    c.identifier = "plant 7";
    c.inprocess = inprocess;
    return c;
  }

  test::KolpStandIn kolp_;
};

TEST_F(PredictSendCall, RecordKeepsTheReplyThenTheRequestMembersInOrder) {
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status,
                              .status = 200,
                              .body = "{ \"Hyperprediction\" : 12.5, \"Note\" : \"a\\\"b\\nc\" }"});
  const auto out = tarvohyperpredictsend(call());
  ASSERT_FALSE(out.error) << *out.error;
  const std::regex shape(
      R"(\{"Hyperprediction":12\.5,"Note":"a\\"b\\nc","Unixtime":\d{19},)"
      R"("ConsumeridKOLP":"consumer\\"x","Producerid":"prodid","KOLPHOST":"http://127\.0\.0\.1",)"
      R"("KOLPPORT":\d+,"Consumefrom":"keys","Brokerhost":"h","Brokerport":9092,)"
      R"("kafkakey":"ZEK-[A-Za-z0-9_-]{30}","DependentVariable":"y"\})");
  EXPECT_TRUE(std::regex_match(out.result, shape)) << out.result;
}

TEST_F(PredictSendCall, QueryHasTheSixteenKeysInByteOrderOnOneClosedConnection) {
  (void)tarvohyperpredictsend(call());
  const auto got = kolp_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/hyperpredict");
  EXPECT_EQ(got[0].headers.at("Connection"), "close");
  EXPECT_EQ(got[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(got[0].query,
            "algokey=StreamConsumer_topicid7_json&fieldnames=y%2Ca+b%2Cc&fullpathtomodels="
            "&hasconst=&identifier=plant+7&inputdata=1.5%2C2&islogistic=&kafkacluster=h%3A9092"
            "&mainalgo=&minmax=&mlname=&pest=&produceto=out&topicid=7&transformtype="
            "&usedeploy=0");
}

// A query value as the engine decodes it ("+" a blank, %XX a byte).
std::string decoded(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Hostile texts in every request field that reaches the engine's query or
// the record: the engine receives each byte for byte, and the record is one
// line of valid JSON. (Long texts meet the in-process size guard above.)
TEST_F(PredictSendCall, HostileTextsReachTheEngineWholeAndTheRecordStaysValid) {
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status,
                              .status = 200,
                              .body = R"({"Hyperprediction":1.5})"});
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"controls", "a" + controls + "b"},
      {"markup, quotes, backslashes, commas", "<b> & \"q\" \\ , C:\\dir %41"},
      {"what a lone surrogate is read as", "\xEF\xBF\xBD x \xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = kolp_.received().size();
    auto p = call();
    p.identifier = c.text;
    p.inputdata = c.text;
    p.fieldnames = c.text;
    p.consumerid = c.text;
    p.depvar = c.text;
    const auto out = tarvohyperpredictsend(p);
    const auto got = kolp_.received();
    ASSERT_EQ(got.size(), before + 1);
    for (const char* key : {"identifier", "inputdata", "fieldnames"})
      EXPECT_EQ(decoded(test::value_in(got.back().query, key)), c.text) << key;
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.result.find('\n'), std::string::npos);
    const auto record = json::parse(out.result);
    ASSERT_TRUE(record) << out.result;
    EXPECT_EQ((*record)["Hyperprediction"], 1.5);
  }
}

TEST_F(PredictSendCall, FailuresTable) {
  using Mode = test::KolpStandIn::Mode;
  struct Case {
    std::string name;
    test::KolpStandIn::Behaviour behaviour;
    std::string error;  // the reply's error text
    std::string line;   // a printed line
  };
  const std::vector<Case> cases = {
      {"500 with a JSON object",
       {.mode = Mode::status, .status = 500, .body = "{\"a\":1}"},
       "KOLP status 500",
       "ERROR [tarvohyperpredictsend KOLP status 500]"},
      {"empty body",
       {.mode = Mode::empty},
       "No prediction results",
       "tarvohyperpredictsend: No prediction results"},
      {"plain text",
       {.mode = Mode::text},
       "No prediction results",
       "WARN [tarvohyperpredictsend Cannot compact buffer]"},
      {"a JSON array", {.mode = Mode::array}, "No prediction results", ""},
      {"a JSON number",
       {.mode = Mode::status, .status = 200, .body = "12.5"},
       "No prediction results",
       ""},
      {"cut body", {.mode = Mode::cut}, "", "tarvohyperpredictsend Error="},
  };
  for (const auto& c : cases) {
    kolp_.set("/hyperpredict", c.behaviour);
    test::LogCapture log;
    const auto out = tarvohyperpredictsend(call());
    EXPECT_EQ(out.result, "") << c.name;
    ASSERT_TRUE(out.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(*out.error, c.error) << c.name;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
    }
  }
}

TEST_F(PredictSendCall, BadPortHangAndRefusedEngine) {
  auto c = call();
  c.kolpport = -1;
  auto out = tarvohyperpredictsend(c);
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("-1"), std::string::npos) << *out.error;
  EXPECT_TRUE(kolp_.received().empty());

  core::set_setting("KOLPTIMEOUTSECONDS", "1");
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::hang});
  const auto started = std::chrono::steady_clock::now();
  out = tarvohyperpredictsend(call());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.result, "");

  c = call();
  c.kolphost = "http://user:secret@127.0.0.1";
  test::LogCapture log;
  out = tarvohyperpredictsend(c);
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(log.contains("secret")) << log.text();
}

TEST_F(PredictSendCall, InProcessSizeGuardSkipsTheCallOnly) {
  auto c = call(1);
  c.identifier = std::string(20001, 'i');
  test::LogCapture log;
  const auto out = tarvohyperpredictsend(c);
  EXPECT_EQ(out.result, "");
  EXPECT_FALSE(out.error);  // nothing for the reply
  EXPECT_TRUE(kolp_.received().empty());
  EXPECT_TRUE(
      log.contains("tarvohyperpredictsend Query string too big Length=20001.  Max is "
                   "20000 bytes"))
      << log.text();
  // Not in-process: the guard does not apply and the engine is called.
  c.inprocess = 0;
  test::LogCapture sent;
  (void)tarvohyperpredictsend(c);
  EXPECT_TRUE(sent.contains("tarvohyperpredictsend CALLING KOLP - ")) << sent.text();
  EXPECT_FALSE(sent.contains("Query string too big")) << sent.text();
}

TEST_F(PredictSendCall, NoProducerOpenIsAFailureNotASuccess) {
  const auto out = tarvohyperpredictsend(call(0));
  EXPECT_EQ(out.result, "");
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->find("Cannot write to Topic=out"), std::string::npos) << *out.error;
}

}  // namespace
}  // namespace tarvo::prediction
