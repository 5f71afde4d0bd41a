// /producetotopic with algorithm-server input: the stand-in's answer becomes
// the record, with "ProducerId" and "kafkakey", on cluster S.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/usage_records.hpp"
#include "streams/endpoints.hpp"
#include "streams/producetotopic.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "support/usage_line.hpp"

namespace {

using tarvo::test::AlgoServerStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Mode = AlgoServerStandIn::Mode;

// The same text is written to user.tok in SetUp and sent as "tarvotoken" by post_body, so the two
// sides always match.
constexpr const char* kToken = "user-token-for-zunda-produce-tests";
using namespace tarvo::test::zunda_errors;

class ProduceWithAlgorithmServers : public testing::Test {
 protected:
  void SetUp() override {
    tarvo::outbound::install_zunda_usage_recorder(tarvo::persist::record_zunda_write);
    // Settings and routes are process-wide, so they are cleared here as well as in TearDown; a
    // test then starts clean whatever ran before it.
    tarvo::core::reset_settings_for_testing();
    tarvo::http::unbind_all_routes_for_testing();
    // The unnamed stream is destroyed at the end of the statement, so the token is flushed to disk
    // before the server starts.
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    // A fatal failure inside a helper returns only from that helper; the wrapper makes SetUp stop
    // too.
    ASSERT_NO_FATAL_FAILURE(tarvo::test::open_plain_startup_producers(
        {{"COMPRESSIONTYPE", "NONE"}, {"SASLMECHANISM", "PLAIN"}}));
    tarvo::streams::register_streams_routes();
    http_.start();
  }
  // The HTTP server stops first, so no new request can reach routes or producers that are being
  // taken down.
  void TearDown() override {
    http_.stop();
    tarvo::http::unbind_all_routes_for_testing();
    tarvo::test::close_startup_producers();
    tarvo::core::reset_settings_for_testing();
  }
  // Lists the stand-ins as the algorithm servers (settings of the test's tarvo.env).
  void list_servers(const std::vector<const AlgoServerStandIn*>& servers) {
    // Truncating lets a later call replace the whole list rather than add to it.
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    out << "ZUNDA_TIMEOUT_SECONDS=2\n";
    for (std::size_t i = 0; i < servers.size(); i++) {
      const std::string k =
          i == 0 ? "ZUNDA_ALGORITHM_SERVER" : "ZUNDA_ALGORITHM_SERVER" + std::to_string(i);
      out << k << "=" << AlgoServerStandIn::kBase << "\n"
          << k << "_PORT=" << servers[i]->port() << "\n";
    }
    // Closing flushes the buffered lines, so the file is complete before the server list is
    // loaded.
    out.close();
    tarvo::outbound::getzundaservers();
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. The placeholder
  // text keeps a lost connection from passing as the empty body that means success in several
  // tests.
  std::string post_body(httplib::Params params) {
    params.emplace("tarvotoken", kToken);
    auto r = http_.client(40).Post("/producetotopic", params);
    EXPECT_TRUE(r);
    return r ? r->body : "<no reply>";
  }
  std::string topic(const std::string& hint) {
    std::string t = tarvo::test::unique_prefix(hint);
    tarvo::test::create_topic(t, 1);
    return t;
  }
  std::string usage_line(const std::string& usage_topic,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return tarvo::test::first_usage_line(dir_.path(), usage_topic, "127.0.0.1", timeout);
  }

  // Declaration order matters: cwd_ is built from dir_, and destruction runs in reverse, so cwd_
  // goes while the directory object still exists.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  tarvo::test::LoopbackServer http_;
};

TEST_F(ProduceWithAlgorithmServers, PredictionBecomesTheRecord) {
  AlgoServerStandIn down(Mode::refuse), up;
  up.set_reply("hyperpredict", R"({"Algo":"k1","Prediction":[0.5],"Note":"a \"q\""})");
  list_servers({&down, &up});
  const std::string t = topic("zprod");
  const std::string algokey = tarvo::test::unique_prefix("algo");
  const std::string reply = post_body({{"topic", t},
                                       {"producerid", "ProducerId-p"},
                                       {"topicid", "5"},
                                       {"externalprediction", "1"},
                                       {"inputdata", "1.5,2 x"},
                                       {"zundatoken", "zt"},
                                       {"zundaalgokey", algokey}});
  // The first server's error is still reported to the caller, although the second one answered and
  // the record was written.
  EXPECT_EQ(reply, kConnectError);
  // Commas separate key, input and token in the query, so the comma inside the input is escaped:
  // "1.5,2 x" becomes "1.5%2C2+x".
  EXPECT_THAT(up.targets(), ElementsAre("/?hyperpredict=" + algokey + ",1.5%2C2+x,zt"));
  auto read = tarvo::test::read_topic(t, 1);
  ASSERT_EQ(read.size(), 1u);
  // The answer is kept byte for byte, escaped quotes included, and the two fields are inserted
  // before its closing brace. The caller's own value "1" does not appear.
  EXPECT_EQ(
      read[0].value,
      R"({"Algo":"k1","Prediction":[0.5],"Note":"a \"q\"","ProducerId":"ProducerId-p","kafkakey":")" +
          read[0].key + "\"}");
  // The prefix takes 4 characters, which leaves 30 after it.
  EXPECT_TRUE(read[0].key.starts_with("ZEK-") && read[0].key.size() == 34);
  // The size counts the whole record with the added fields, not just the server's answer.
  EXPECT_THAT(usage_line(algokey),
              StartsWith(algokey + ",http://127.0.0.1," + std::to_string(up.port()) + ",," +
                         std::to_string(read[0].value.size()) + ","));
}

// One request naming two topics leads to one server call and one record per topic, with the
// producer ids paired by position. The usage line starts with the topic even though an algorithm
// key "k" was sent.
TEST_F(ProduceWithAlgorithmServers, OptimalValuesPerTopicWithTheTopicAsUsageTopic) {
  AlgoServerStandIn up;
  list_servers({&up});
  const std::string a = topic("zopta"), b = topic("zoptb");
  const std::string reply = post_body({{"topic", a + "," + b},
                                       {"producerid", "pa,pb"},
                                       {"topicid", "5"},
                                       {"externalprediction", "1,2"},
                                       {"getoptimal", "1"},
                                       {"zundatoken", "zt"},
                                       {"zundaalgokey", "k"}});
  EXPECT_EQ(reply, "");
  EXPECT_THAT(up.targets(), ElementsAre("/?getoptimal=k,zt", "/?getoptimal=k,zt"));
  for (const auto& [t, pid] : {std::pair{a, "pa"}, std::pair{b, "pb"}}) {
    auto read = tarvo::test::read_topic(t, 1);
    ASSERT_EQ(read.size(), 1u) << t;
    EXPECT_EQ(read[0].value, R"({"Algo":"standin","Optimal":[1.5,2.5],"ProducerId":")" +
                                 std::string(pid) + R"(","kafkakey":")" + read[0].key + "\"}");
    EXPECT_THAT(usage_line(t), StartsWith(t + ",http://127.0.0.1,"));
  }
}

// The server is asked, but its answer does not replace the caller's value, and no "ProducerId" or
// "kafkakey" is added.
TEST_F(ProduceWithAlgorithmServers, WithoutATopicIdTheCallersTextIsWritten) {
  AlgoServerStandIn up;
  list_servers({&up});
  const std::string t = topic("zext");
  EXPECT_EQ(post_body({{"topic", t},
                       {"producerid", "p"},
                       {"externalprediction", "7.25"},
                       {"inputdata", "1"},
                       {"zundatoken", "zt"}}),
            "");
  // With no "zundaalgokey" in the request, the topic name takes the key's place in the query.
  EXPECT_THAT(up.targets(), ElementsAre("/?hyperpredict=" + t + ",1,zt"));
  auto read = tarvo::test::read_topic(t, 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value, "7.25");
  EXPECT_FALSE(usage_line(t).empty()) << "the call is still recorded";
}

// Input data and a topic id are not enough: without "externalprediction" there is neither a server
// call nor a record.
TEST_F(ProduceWithAlgorithmServers, NoValueAsksNoServer) {
  AlgoServerStandIn up;
  list_servers({&up});
  const std::string t = topic("znoval");
  EXPECT_EQ(post_body({{"topic", t},
                       {"producerid", "p"},
                       {"topicid", "5"},
                       {"inputdata", "1"},
                       {"zundatoken", "zt"}}),
            "");
  EXPECT_TRUE(up.targets().empty());
  // Absence can only be shown by waiting, so the read is given a two-second limit.
  EXPECT_TRUE(tarvo::test::read_topic(t, 1, std::chrono::seconds(2)).empty());
}

TEST_F(ProduceWithAlgorithmServers, NoAnswerWritesNothingAndSaysWhy) {
  AlgoServerStandIn a(Mode::refuse), b(Mode::garbage);
  list_servers({&a, &b});
  const std::string t = topic("zfail");
  // Capture covers just the request and ends before the checks, so their own output cannot mix
  // with the log under test.
  tarvo::test::start_log_capture();
  const std::string reply = post_body({{"topic", t},
                                       {"producerid", "p"},
                                       {"topicid", "5"},
                                       {"externalprediction", "1"},
                                       {"inputdata", "1"},
                                       {"zundatoken", "secret-zt"}});
  const std::string log = tarvo::test::stop_log_capture();
  // The errors are joined in server order, the refused connection and then the unreadable answer,
  // followed by the closing message once both have failed.
  EXPECT_EQ(reply,
            std::string(kConnectError) +
                R"({"ERROR":"Cannot read response from ZUNDA server.  Check the ZUNDA server."})" +
                kUnreachable);
  EXPECT_TRUE(tarvo::test::read_topic(t, 1, std::chrono::seconds(2)).empty());
  EXPECT_THAT(
      log, HasSubstr("producetotopic No answer from the ZUNDA servers: nothing written to " + t));
  // The token's distinctive text makes it easy to detect if any log line repeats it.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret-zt")));
}

}  // namespace
