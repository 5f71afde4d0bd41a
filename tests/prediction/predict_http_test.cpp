// /tarvokolppredict over loopback HTTP: value windows and algorithm-key
// records on cluster S, the engine stand-in on loopback, model-info files and
// the registry in the test's own folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/endpoints.hpp"
#include "prediction/model_details.hpp"
#include "streams/endpoints.hpp"
#include "support/endpoint_folder.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/registry_helpers.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::prediction {
namespace {

constexpr const char* kToken = "user-token-for-kolp-predict";

std::string value_in(const std::string& query, const std::string& key) {
  const std::string at = "&" + query + "&";
  const auto p = at.find("&" + key + "=");
  if (p == std::string::npos) return "<none>";
  const auto s = p + key.size() + 2;
  return at.substr(s, at.find('&', s) - s);
}

std::string key_record(std::int64_t topicid, const std::string& fields,
                       const std::string& algokey = "") {
  const std::string t = std::to_string(topicid);
  return R"({"Algokey":")" + (algokey.empty() ? "StreamConsumer_topicid" + t + "_json" : algokey) +
         R"(","Topicid":)" + t + R"(,"Fieldnames":")" + fields +
         R"(","DependentVariable":"y","Algo":"linreg","Islogistic":"0","Identifier":"id)" + t +
         R"(","Minmax":"0,9","MachineLearningAlgorithm":"OLS","ParameterEstimates":"1,2",)"
         R"("HasConstantTerm":1,"Fullpathtomodels":"m\\)" +
         t + R"("})";
}

class PredictHttp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::prepare_endpoint_folder(dir_.path(), kToken));
    streams::register_streams_routes();
    register_prediction_routes();
    http_.start();
    produceto_ = test::unique_prefix("pred_out");
    test::create_topic(produceto_, 1);
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  // Value messages of streams y, a, b for a topic id; a and b differ per message.
  void produce_values(const std::string& main, int topicid, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string v = std::to_string(i) + "," + std::to_string(10 + i) + "," +
                            std::to_string(topicid * 100 + i);
      auto r = http_.client(40).Post("/producetotopic",
                                     httplib::Params{{"tarvotoken", kToken},
                                                     {"topic", main},
                                                     {"producerid", "p"},
                                                     {"topicid", std::to_string(topicid)},
                                                     {"identifier", "line"},
                                                     {"subtopics", "y,a,b"},
                                                     {"externalprediction", v}});
      ASSERT_TRUE(r && r->status == 200 && r->body.empty());
    }
  }
  void produce_raw(const std::string& topic, const std::string& value) {
    const auto sent = kafka::Startproducerfast(kafka::request_producer(0), topic, value, "k");
    ASSERT_FALSE(sent.failed()) << sent.error;
  }

  std::map<std::string, std::string> base(const std::string& consumefrom) {
    return {{"tarvotoken", kToken},
            {"consumefrom", consumefrom},
            {"produceto", produceto_},
            {"companyname", "acme"},
            {"kolphost", test::KolpStandIn::kHost},
            {"kolpport", std::to_string(kolp_.port())},
            {"maxrows", "30"}};
  }
  std::string post(std::map<std::string, std::string> p, int want_status = 200,
                   const std::string& query = "") {
    httplib::Params params;
    for (const auto& [k, v] : p) params.emplace(k, v);
    auto r = http_.client(60).Post("/tarvokolppredict" + query, params);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, want_status);
    return r->body;
  }
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    for (const auto& got : kolp_.received()) out.push_back(value_in(got.query, "inputdata"));
    return out;
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_;
  std::string produceto_;
};

TEST_F(PredictHttp, TopicIdFromItsAlgorithmKeyRecord) {
  const std::string keys = test::unique_prefix("pred_keys");
  const std::string main = test::unique_prefix("pred_main");
  test::create_topic(keys, 1);
  test::create_topic(main, 1);
  produce_raw(keys, key_record(7, "topicid7_y,topicid7_a,topicid7_b"));
  produce_raw(keys, key_record(8, "topicid8_y,topicid8_a"));  // newer, other topic id
  produce_values(main, 7, 3);
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status,
                              .status = 200,
                              .body = "{ \"Hyperprediction\" : 12.5 }"});
  auto p = base(keys);
  p["topicid"] = "7";
  p["maintopic"] = main;
  p["streamstojoin"] = "a,b";
  p["consumerid"] = "";
  p["producerid"] = "prod-1";
  p["topicidbatch"] = " \t ";  // blanks name no batch id: topic id 7 is read, not 0
  EXPECT_EQ(post(p), "");
  EXPECT_EQ(inputs(), (std::vector<std::string>{"10%2C700", "11%2C701", "12%2C702"}));
  const auto q = kolp_.received().at(0).query;
  EXPECT_EQ(value_in(q, "algokey"), "StreamConsumer_topicid7_json");
  EXPECT_EQ(value_in(q, "fullpathtomodels"), "m%2F7");
  EXPECT_EQ(value_in(q, "hasconst"), "1");
  EXPECT_EQ(value_in(q, "topicid"), "7");

  const auto records = test::read_topic(produceto_, 3);
  ASSERT_EQ(records.size(), 3u);
  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  const std::regex key_member(R"re("kafkakey":"([^"]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(records[0].value, m, key_member));
  EXPECT_EQ(records[0].key, m[1].str());
  EXPECT_TRUE(test::matches_golden(
      "prediction", "record_topicid7.json", records[0].value,
      {test::normalise::unix_ns(), test::normalise::zek_keys(),
       test::normalise::pattern(std::to_string(kolp_.port()), "<KOLPPORT>"),
       test::normalise::pattern(cluster, "<cluster>"),
       test::normalise::pattern("pred_keys_[0-9a-z_]+", "<keys>"),
       test::normalise::pattern(R"("Brokerport":\d+)", R"("Brokerport":<PORT>)")}));
}

// A proxy named in the process environment is not used: the prediction
// query goes to the engine directly.
TEST_F(PredictHttp, TheEngineIsDialledDirectlyWhateverTheEnvironmentSays) {
  const std::string keys = test::unique_prefix("pred_pxkeys");
  const std::string main = test::unique_prefix("pred_pxmain");
  test::create_topic(keys, 1);
  test::create_topic(main, 1);
  produce_raw(keys, key_record(7, "topicid7_y,topicid7_a,topicid7_b"));
  produce_values(main, 7, 1);
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status,
                              .status = 200,
                              .body = "{ \"Hyperprediction\" : 12.5 }"});
  auto p = base(keys);
  p["topicid"] = "7";
  p["maintopic"] = main;
  p["streamstojoin"] = "a,b";
  test::ScopedEnv env(test::dead_proxy_environment());
  EXPECT_EQ(post(p), "");
  EXPECT_EQ(inputs().size(), 1u);
  EXPECT_EQ(test::read_topic(produceto_, 1).size(), 1u);
}

TEST_F(PredictHttp, AllTopicsReadsNewestRecordAndTheJoinedTopicsNamedInInputdata) {
  const std::string keys = test::unique_prefix("pred_keys");
  const std::string joined = test::unique_prefix("pred_joined");
  const std::string ta = test::unique_prefix("pred_ta");
  const std::string tb = test::unique_prefix("pred_tb");
  for (const auto& t : {keys, ta, tb}) test::create_topic(t, 1);
  tarvodb::Opendb("tarvo.db", joined, 52,
                  R"({"Companyname":"c","Algotopic":")" + joined + R"(","Algotopicstojoin":")" +
                      ta + "," + tb + R"(","Partitions":1,"Replicationfactor":1})");
  produce_raw(keys, key_record(3, "y,va,vb", "model_all"));
  produce_raw(ta, R"({"Topic":"va","hyperprediction":"4"})");
  produce_raw(tb, R"({"Topic":"vb","hyperprediction":"6"})");
  auto p = base(keys);
  p["maxrows"] = "0";
  p["inputdata"] = joined;
  EXPECT_EQ(post(p), "");
  ASSERT_EQ(kolp_.received().size(), 1u);
  EXPECT_EQ(value_in(kolp_.received()[0].query, "algokey"), "model_all");
  EXPECT_EQ(inputs(), (std::vector<std::string>{"4%2C6"}));
  EXPECT_EQ(test::read_topic(produceto_, 1).size(), 1u);

  // A topic registered without a joined list gives no rows.
  test::register_topic(ta);
  test::LogCapture log;
  p["inputdata"] = ta;
  EXPECT_EQ(post(p), R"({"ERROR":"Cannot predict"})");
  EXPECT_TRUE(
      log.contains("getpredictioninputdata Topic=TopicId-" + ta + "  not found in tarvo.db"))
      << log.text();
}

TEST_F(PredictHttp, ModelInfoFilesForEveryTopicIdOnTheMainTopic) {
  const std::string main = test::unique_prefix("pred_main");
  test::create_topic(main, 1);
  produce_values(main, 3, 2);
  produce_values(main, 5, 2);
  test::spit(dir_.path() / "algos" / model_info_file_name(5),
             R"({"Algokey":"k5","Fieldnames":"topicid5_y,topicid5_a,topicid5_b","Algo":"linreg",)"
             R"("DependentVariable":"topicid5_y","Fullpathtomodels":"","HasConstantTerm":0})");
  auto p = base("unused_keys");
  p["topicid"] = "-1";
  p["maintopic"] = main;
  p["streamstojoin"] = "a,b";
  p["pathtoalgos"] = "./algos";
  test::LogCapture log;
  EXPECT_EQ(post(p), "");
  EXPECT_EQ(inputs(), (std::vector<std::string>{"10%2C500", "11%2C501"}));
  const auto q = kolp_.received().at(0).query;
  EXPECT_EQ(value_in(q, "topicid"), "5");
  EXPECT_EQ(value_in(q, "hasconst"), "0");
  EXPECT_EQ(value_in(q, "fullpathtomodels"), ".%2Fmodels");
  EXPECT_EQ(test::read_topic(produceto_, 2).size(), 2u);

  // The folder must lie inside the allowed roots.
  p["pathtoalgos"] = "/etc";
  EXPECT_EQ(post(p), R"({"ERROR":"After tarvokolpgetalgokeytids:Cannot read directory: /etc"})");
  p["pathtoalgos"] = "./algos/../..";
  EXPECT_EQ(post(p),
            R"({"ERROR":"After tarvokolpgetalgokeytids:Cannot read directory: ./algos/../.."})");
}

// Topic ids found on the main topic are 64-bit, as preprocessing writes
// them: the rows of a model of id 5000000000 come from that id's streams,
// not from those of the ints it would narrow to (wrapped: 705032704,
// clamped: 2147483647, whose model gets its own rows).
TEST_F(PredictHttp, ModelsOf64BitTopicIdsGetTheRowsOfTheirOwnStreams) {
  const std::string main = test::unique_prefix("pred_main64");
  test::create_topic(main, 1);
  const std::vector<std::pair<std::string, int>> ids = {
      {"5000000000", 1}, {"2147483647", 2}, {"705032704", 3}};
  for (int i = 0; i < 2; ++i)
    for (const auto& [id, k] : ids)
      for (const auto& [stream, v] : std::vector<std::pair<std::string, int>>{
               {"y", i}, {"a", 10 * k + i}, {"b", 100 * k + i}})
        produce_raw(main, R"({"hyperprediction":")" + std::to_string(v) + R"(","Topic":"topicid)" +
                              id + "_" + stream + R"(","Unixtime":)" +
                              std::to_string(1709632800000000000 + i) + "}");
  for (const std::string id : {"5000000000", "2147483647"})
    test::spit(dir_.path() / "algos" / model_info_file_name(std::stoll(id)),
               R"({"Algokey":"k)" + id + R"(","Fieldnames":"topicid)" + id + "_y,topicid" + id +
                   "_a,topicid" + id + R"(_b","Algo":"linreg","DependentVariable":"topicid)" + id +
                   R"(_y","Fullpathtomodels":"","HasConstantTerm":0})");
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status,
                              .status = 200,
                              .body = "{ \"Hyperprediction\" : 12.5 }"});
  auto p = base("unused_keys");
  p["topicid"] = "-1";
  p["maintopic"] = main;
  p["streamstojoin"] = "a,b";
  p["pathtoalgos"] = "./algos";
  EXPECT_EQ(post(p), "");
  std::map<std::string, std::set<std::string>> rows;  // algorithm key -> rows sent
  for (const auto& got : kolp_.received())
    rows[value_in(got.query, "algokey")].insert(value_in(got.query, "inputdata"));
  const std::map<std::string, std::set<std::string>> want = {
      {"k5000000000", {"10%2C100", "11%2C101"}}, {"k2147483647", {"20%2C200", "21%2C201"}}};
  EXPECT_EQ(rows, want);
}

TEST_F(PredictHttp, RegistryModelWithTheCallersRow) {
  const std::string from = test::unique_prefix("pred_reg");
  test::register_topic(from);
  tarvodb::Opendb(
      "tarvo.db", from, 38,
      R"({"Topic":")" + from +
          R"(","Depvar":"y","Indepvar":"y,a,b","Algokey":"reg_key","Algo":"linreg","Deployed":1})");
  auto p = base(from);
  p["algokey"] = "anything";
  p["inputdata"] = "1.5,2";
  EXPECT_EQ(post(p), "");
  ASSERT_EQ(kolp_.received().size(), 1u);
  const auto q = kolp_.received()[0].query;
  EXPECT_EQ(value_in(q, "algokey"), "reg_key");
  EXPECT_EQ(value_in(q, "inputdata"), "1.5%2C2");
  EXPECT_EQ(value_in(q, "fieldnames"), "y%2Ca%2Cb");
  EXPECT_EQ(value_in(q, "fullpathtomodels"), ".%2Fmodels");
  EXPECT_EQ(test::read_topic(produceto_, 1).size(), 1u);

  // 100 KB of values for a model of two independents: refused, nothing sent.
  std::string big = "1";
  while (big.size() < 100 * 1024) big += ",2.5";
  p["inputdata"] = big;
  EXPECT_EQ(
      post(p),
      R"({"ERROR":"Cannot predict - user specified inputata is empty or contains less (or more) variables than the independent variables in the model"})");
  // A topic name of 100 KB is no registered joined topic: no rows, nothing sent.
  p["inputdata"] = std::string(100 * 1024, 't');
  EXPECT_EQ(post(p), R"({"ERROR":"Cannot predict"})");
  EXPECT_EQ(kolp_.received().size(), 1u);
  p["inputdata"] = "1.5";
  EXPECT_EQ(
      post(p),
      R"({"ERROR":"Cannot predict - user specified inputata is empty or contains less (or more) variables than the independent variables in the model"})");
  EXPECT_EQ(kolp_.received().size(), 1u);
}

TEST_F(PredictHttp, RefusalsAndFailedCalls) {
  const std::string keys = test::unique_prefix("pred_keys");
  const std::string main = test::unique_prefix("pred_main");
  test::create_topic(keys, 1);
  test::create_topic(main, 1);
  produce_raw(keys, key_record(7, "topicid7_y,topicid7_a,topicid7_b"));
  produce_values(main, 7, 3);
  const std::string nokey = test::unique_prefix("pred_nokey");
  test::create_topic(nokey, 1);
  produce_raw(nokey, R"({"Topic":"x","Algo":"linreg"})");
  auto p = base(keys);
  p["topicid"] = "7";
  p["maintopic"] = main;
  p["streamstojoin"] = "a,b";

  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    int status;
    std::string reply;
  };
  const std::string port_error = R"({"ERROR":"the engine port -1 is not a port"})";
  const std::vector<Case> cases = {
      {"wrong token", {{"tarvotoken", "nope"}}, 200, std::string(http::kWrongTokenReply)},
      {"required field",
       {{"companyname", ""}},
       200,
       R"({"ERROR":"Consumefrom, produceto, companyname,inputdata,consumerid,producerid,kolp host and kolp port."})"},
      {"bad batch id", {{"topicidbatch", " x "}}, 400, R"({"ERROR":"Invalid topic id: x"})"},
      {"no record of the topic id", {{"topicid", "9"}}, 200, R"({"ERROR":"No data "})"},
      {"record without a key",
       {{"topicid", "-999"}, {"consumefrom", nokey}},
       200,
       R"({"ERROR":"Key not found"})"},
      {"not a record at all",
       {{"topicid", "-999"}, {"consumefrom", main}},
       200,
       R"({"ERROR":"Key not found"})"},
      {"engine port -1: one object per row",
       {{"kolpport", "-1"}},
       200,
       port_error + port_error + port_error},
      {"inactive consumer id",
       {{"consumerid", "ConsumerId-none"}},
       200,
       R"({"ERROR":"Your consumer id is not working or you are not authorized for this topic or topic is deactivated/deleted - ConsumerId-none"})"},
  };
  for (const auto& c : cases) {
    auto q = p;
    for (const auto& [k, v] : c.changes) q[k] = v;
    const auto before = kolp_.received().size();
    EXPECT_EQ(post(q, c.status), c.reply) << c.name;
    EXPECT_EQ(kolp_.received().size(), before) << c.name;
  }
  EXPECT_TRUE(test::read_topic(produceto_, 1, std::chrono::seconds(2)).empty());

  // Three failing rows: three objects back to back, nothing produced.
  kolp_.set(
      "/hyperpredict",
      {.mode = test::KolpStandIn::Mode::status, .status = 500, .body = "{\"Hyperprediction\":1}"});
  EXPECT_EQ(post(p),
            R"({"ERROR":"KOLP status 500"}{"ERROR":"KOLP status 500"}{"ERROR":"KOLP status 500"})");
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::text});
  EXPECT_EQ(
      post(p),
      R"({"ERROR":"No prediction results"}{"ERROR":"No prediction results"}{"ERROR":"No prediction results"})");
  EXPECT_TRUE(test::read_topic(produceto_, 1, std::chrono::seconds(2)).empty());
}

TEST_F(PredictHttp, TlsRequestWithOnlyPlainProducersProducesNothing) {
  const std::string keys = test::unique_prefix("pred_keys");
  const std::string from = test::unique_prefix("pred_reg");
  test::register_topic(from);
  tarvodb::Opendb(
      "tarvo.db", from, 38,
      R"({"Topic":")" + from +
          R"(","Depvar":"y","Indepvar":"y,a","Algokey":"reg_key","Algo":"linreg","Deployed":1})");
  for (const char* s : {"SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE", "SSL_SERVER_CERT_FILE"})
    core::set_setting(s, "set.pem");
  auto p = base(from);
  p["algokey"] = "x";
  p["inputdata"] = "3";
  p["enabletls"] = "1";
  const std::string got = post(p);
  EXPECT_NE(got.find(R"({"ERROR":"Cannot write to Topic=)"), std::string::npos) << got;
  EXPECT_EQ(kolp_.received().size(), 1u);
  EXPECT_TRUE(test::read_topic(produceto_, 1, std::chrono::seconds(2)).empty());
}

}  // namespace
}  // namespace tarvo::prediction
