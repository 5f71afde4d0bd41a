// /tarvozundaoptimize and /getzundaalgos over real HTTP on loopback, with
// algorithm-server stand-ins and a real producer on Kafka cluster S.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/usage_records.hpp"
#include "server/endpoints.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/usage_line.hpp"

namespace {

using tarvo::test::AlgoServerStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Mode = AlgoServerStandIn::Mode;

// The two tokens differ only in their first letter. SetUp writes them to admin.tok and user.tok,
// so a test picks a role by the token it posts.
constexpr const char* kAdmin = "A0123456789012345678901234567890123456789012345678901234567";
constexpr const char* kUser = "U0123456789012345678901234567890123456789012345678901234567";
using namespace tarvo::test::zunda_errors;

class ZundaEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo::core::reset_settings_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::http::reset_busy_for_testing();
    for (auto [file, token] : {std::pair{"admin.tok", kAdmin}, std::pair{"user.tok", kUser}}) {
      // The unnamed stream closes at the end of this statement, so the token is on disk before the
      // mode changes.
      std::ofstream(dir_.path() / file) << token;
      ::chmod((dir_.path() / file).c_str(), 0600);
    }
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    tarvo::kafka::KafkaSecuritySettings s;
    s.onprem = "1";
    config_ = tarvo::kafka::build_kafka_config(s, 0);
    auto p = tarvo::kafka::InitKafkaEventClient(
        tarvo::kafka::split_brokers(tarvo::test::kafka_plain().bootstrap), *config_, 0);
    // A failure here leaves SetUp before *p is read. GoogleTest then skips the test body but still
    // runs TearDown.
    ASSERT_TRUE(p) << p.error();
    tarvo::kafka::MainProducers mp;
    // Both slots share one producer, so a record goes to the same cluster whichever slot is used.
    mp.Mainproducersync = *p;
    mp.Mainproducerconn0 = *p;
    tarvo::kafka::set_main_producers(mp);
    tarvo::server::register_server_routes();
    http_.start();
  }
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::kafka::set_main_producers({});
  }
  void list_servers(const std::vector<const AlgoServerStandIn*>& servers) {
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    out << "ZUNDA_TIMEOUT_SECONDS=2\n";
    for (std::size_t i = 0; i < servers.size(); i++) {
      // The first server's key has no number. Two servers give ZUNDA_ALGORITHM_SERVER and
      // ZUNDA_ALGORITHM_SERVER1, each with a matching _PORT key.
      const std::string k =
          i == 0 ? "ZUNDA_ALGORITHM_SERVER" : "ZUNDA_ALGORITHM_SERVER" + std::to_string(i);
      out << k << "=" << AlgoServerStandIn::kBase << "\n"
          << k << "_PORT=" << servers[i]->port() << "\n";
    }
    // Closing flushes the file. The settings must be dropped after that and before
    // getzundaservers, or the list could come from a partial file or from old settings.
    out.close();
    tarvo::core::reset_settings_for_testing();
    tarvo::outbound::getzundaservers();
  }
  httplib::Result post(const std::string& path, const httplib::Params& form) {
    return http_.client(30).Post(path.c_str(), form);
  }
  // The values carry blanks, commas, percent, plus, equals and greater-than signs, so a missing or
  // doubled encoding shows in the forwarded query. algo3, a2cons and a3cons are left out on
  // purpose: they must be forwarded as empty.
  httplib::Params optimize_form(const std::string& topic) {
    return {{"tarvotoken", kAdmin},
            {"topic", topic},
            {"producerid", "ProducerId-7"},
            {"zundatoken", "zt secret"},
            {"ismin", "1"},
            {"algo1", "lin reg"},
            {"algo2", "a,b"},
            {"perc", "50%"},
            {"a1cons", "x>=1"},
            {"rowlen", "3"},
            {"step", "2"},
            {"objeq", "a+b=c"},
            {"blimits", "0,10"},
            {"forceupdate", "1"}};
  }
  std::string usage_line(const std::string& topic) {
    return tarvo::test::first_usage_line(dir_.path(), topic, "127.0.0.1", std::chrono::seconds(5));
  }

  // Declaration order matters: cwd_ is built from dir_, and being destroyed in reverse order it
  // goes before the directory does.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  std::shared_ptr<tarvo::kafka::KafkaConfig> config_;
  tarvo::test::LoopbackServer http_;
};

TEST_F(ZundaEndpoints, OptimizeFailsOverAndWritesTheRecordToKafka) {
  AlgoServerStandIn down(Mode::refuse), up;
  // The End member must be gone from the answer, while 3.25 and the escaped quotes must come
  // through unchanged.
  up.set_reply("hyperoptimize", R"({"Objective":3.25,"Note":"100% \"ok\"","End":1})");
  list_servers({&down, &up});
  const std::string topic = tarvo::test::unique_prefix("opt");
  tarvo::test::create_topic(topic, 1);
  tarvo::test::start_log_capture();
  auto r = post("/tarvozundaoptimize", optimize_form(topic));
  const std::string log = tarvo::test::stop_log_capture();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Exactly one request, form-encoded: "lin reg" becomes lin+reg and "50%" becomes 50%25. The
  // topic and producerid are not passed on.
  EXPECT_THAT(up.targets(),
              ElementsAre("/?hyperoptimize=1&ismin=1&algo1=lin+reg&algo2=a%2Cb&algo3=&perc=50%25&"
                          "a1cons=x%3E%3D1&a2cons=&a3cons=&rowlen=3&step=2&objeq=a%2Bb%3Dc&"
                          "forceupdate=1&blimits=0%2C10&zundatoken=zt+secret"));
  const std::string body = r->body;
  // The refused server's error text stands before the JSON. This must be fatal, since substr on
  // the next line throws if the body is shorter than the prefix.
  ASSERT_EQ(body.substr(0, std::string(kConnectError).size()), kConnectError);
  const std::string answer = body.substr(std::string(kConnectError).size());
  auto doc = tarvo::json::parse(answer);
  ASSERT_TRUE(doc) << answer;
  EXPECT_EQ((*doc)["Note"], "100% \"ok\"");
  EXPECT_EQ((*doc)["ProducerId"], "ProducerId-7");
  EXPECT_FALSE(doc->contains("End"));
  // The topic is new and has one partition, so its first record is at partition 0, offset 0.
  EXPECT_EQ((*doc)["Partition"], 0);
  EXPECT_EQ((*doc)["Offset"], 0);
  const std::string key = (*doc)["kafkakey"];
  // The four characters of "ZEK-" and 30 more.
  EXPECT_EQ(key.size(), 34u);
  EXPECT_EQ(key.substr(0, 4), "ZEK-");
  EXPECT_EQ((*doc)["Createdon"].get<std::string>().size(), 19u);
  // Compared as text, because a parsed document would not show the order of the members or how
  // they were written.
  EXPECT_THAT(
      answer,
      HasSubstr(
          R"("Objective":3.25,"Note":"100% \"ok\"","ProducerId":"ProducerId-7","Createdon":")"));

  auto msgs = tarvo::test::read_topic(topic, 1);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].key, key);
  // The record is the answer without its Partition and Offset, which are known only once the
  // record is written: the text is cut before ,"Partition": and closed with a brace.
  EXPECT_EQ(msgs[0].value + "", answer.substr(0, answer.find(",\"Partition\":")) + "}");

  // The line names the server that answered, not the one that refused, and its size counts the
  // JSON alone, without the error text before it.
  EXPECT_THAT(usage_line(topic),
              ::testing::StartsWith(topic + ",http://127.0.0.1," + std::to_string(up.port()) +
                                    ",," + std::to_string(answer.size()) + "," +
                                    tarvo::persist::usage_today() + ",1,127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("ERROR [tarvozundaoptimize Cannot connect to ZUNDA server.  TARVO "
                             "trying backup server.]"));
  // The mask is longer than the nine characters of zt+secret, so it does not give away the token's
  // length.
  EXPECT_THAT(log, HasSubstr("&zundatoken=********************]"));
  EXPECT_THAT(log, Not(HasSubstr("zt+secret")));
  EXPECT_TRUE(tarvo::http::busy());
}

TEST_F(ZundaEndpoints, OptimizeWithEveryServerFailingWritesNothing) {
  AlgoServerStandIn a(Mode::refuse), b(Mode::garbage), c(Mode::truncated);
  list_servers({&a, &b, &c});
  const std::string topic = tarvo::test::unique_prefix("optnone");
  tarvo::test::create_topic(topic, 1);
  auto r = post("/tarvozundaoptimize", optimize_form(topic));
  ASSERT_TRUE(r);
  // One message per server in list order, then the closing one: the refused connection gives the
  // connect error, the garbage and truncated replies a read error each.
  EXPECT_EQ(r->body, std::string(kConnectError) + kReadError + kReadError + kUnreachable);
  EXPECT_TRUE(tarvo::test::read_topic(topic, 1, std::chrono::seconds(2)).empty());
  EXPECT_EQ(usage_line(topic).size(), 0u);
  // The service goes on serving.
  AlgoServerStandIn good;
  list_servers({&good});
  auto again = post("/tarvozundaoptimize", optimize_form(topic));
  ASSERT_TRUE(again);
  // Offset 0 also confirms that the failed call left no record in this topic.
  EXPECT_THAT(again->body, HasSubstr("\"Partition\":0,\"Offset\":0}"));
}

TEST_F(ZundaEndpoints, OptimizeRefusalsReachNoServer) {
  AlgoServerStandIn up;
  list_servers({&up});
  const std::string topic = tarvo::test::unique_prefix("optref");
  const struct {
    // Fields to replace in a valid form. The first one's name labels failures, so no case may
    // leave this empty.
    std::vector<std::pair<std::string, std::string>> change;
    int status;
    std::string body;
  } cases[] = {
      {{{"tarvotoken", "nope"}}, 200, std::string(tarvo::http::kWrongTokenReply)},
      {{{"tarvotoken", kUser}},
       200,
       R"({"ERROR":"Only TARVO administrators can produce to topic.  Contact your ZUNDA-TARVO administrator to get a valid token."})"},
      {{{"producerid", ""}}, 200, "ERROR: Missing producerid"},
      {{{"brokerport", "x"}}, 400, ""},
      {{{"enabletls", "1"}},
       200,
       "{\"ERROR\": \"" + std::string(tarvo::http::kTlsGuardMessage) + "\"}"},
  };
  for (const auto& c : cases) {
    auto form = optimize_form(topic);
    for (const auto& [k, v] : c.change) {
      // Params is a multimap: without the erase the form would carry both the old and the new
      // value.
      form.erase(k);
      form.emplace(k, v);
    }
    auto r = post("/tarvozundaoptimize", form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.change[0].first;
    // The expected text is spelled out here for brokerport "x", so another 400 case would need its
    // own.
    if (c.status == 400)
      EXPECT_EQ(r->body, "invalid integer for brokerport: \"x\"\n");
    else
      EXPECT_EQ(r->body, c.body) << c.change[0].first;
  }
  // Checked after the loop, so one forwarded request in any case fails the test.
  EXPECT_TRUE(up.targets().empty());
  EXPECT_FALSE(tarvo::http::busy());
}

// The answer still reaches the caller when nothing can be produced, with -1 for both partition and
// offset. As the first server answers, the whole body is valid JSON.
TEST_F(ZundaEndpoints, OptimizeWithoutAProducerReportsMinusOne) {
  tarvo::kafka::set_main_producers({});
  AlgoServerStandIn up;
  list_servers({&up});
  auto r = post("/tarvozundaoptimize", optimize_form(tarvo::test::unique_prefix("optnp")));
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(R"(,"Partition":-1,"Offset":-1})"));
  EXPECT_TRUE(tarvo::json::is_valid(r->body));
}

TEST_F(ZundaEndpoints, AlgorithmListRelayedFromListedServersOnly) {
  AlgoServerStandIn listed, other;
  listed.set_reply("listalgoinfo", R"([{"Algo":"k1","Note":"50% off"}])");
  list_servers({&listed});
  auto form = [&](int port, const std::string& token) {
    return httplib::Params{{"zundaalgoserver", AlgoServerStandIn::kBase},
                           {"zundaport", std::to_string(port)},
                           {"tarvotoken", token},
                           {"zundatoken", "z t"}};
  };
  auto ok = post("/getzundaalgos", form(listed.port(), kUser));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"([{"Algo":"k1","Note":"50% off"}])");
  // The zundatoken travels as the value of listalgoinfo, with its blank encoded as a plus.
  EXPECT_THAT(listed.targets(), ElementsAre("/?listalgoinfo=z+t"));

  auto unlisted = post("/getzundaalgos", form(other.port(), kAdmin));
  ASSERT_TRUE(unlisted);
  EXPECT_THAT(unlisted->body, HasSubstr("\"ERROR\":"));
  EXPECT_TRUE(other.targets().empty());

  auto wrong = post("/getzundaalgos", form(listed.port(), "bad"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->body, tarvo::http::kWrongTokenReply);
  // Still the one request of the first call: the wrong token was refused before the server was
  // contacted.
  EXPECT_EQ(listed.targets().size(), 1u);

  auto bad_port =
      post("/getzundaalgos", httplib::Params{{"zundaport", "9x"}, {"tarvotoken", kUser}});
  ASSERT_TRUE(bad_port);
  EXPECT_EQ(bad_port->status, 400);
}

}  // namespace
