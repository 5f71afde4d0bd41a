// /tarvokolptraining over loopback HTTP: windows on cluster S, the engine
// stand-in on loopback, the registry in the test's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/logline.hpp"
#include "kolp_fixture.hpp"
#include "support/files.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/log_capture.hpp"

namespace tarvo::training {
namespace {

using namespace kolptest;
using KolpTraining = KolpFixture;

TEST_F(KolpTraining, TopicId7TrainedFromItsWindow) {
  const std::string main = test::unique_prefix("kolp_main");
  test::create_topic(main, 1);
  produce_window(main, 7);
  // consumefrom is only counted ("numpartition") and passed on.
  const std::string from = test::unique_prefix("kolp_from");
  test::create_topic(from, 3);
  EXPECT_EQ(post(params({{"topicid", "7"}, {"maintopic", main}, {"consumefrom", from}})), "");

  const auto file = dir_.path() / "models" / "trainingdata_topicid7_.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string content = test::slurp(file);
  EXPECT_NE(content.back(), '\n');
  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  EXPECT_TRUE(test::matches_golden("training", "kolp_trainingdata_topicid7.json", content,
                                   {test::normalise::pattern(cluster, "<cluster>")}));

  const auto got = kolp_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/tarvotraining");
  EXPECT_EQ(got[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.at("Connection"), "close");
  EXPECT_EQ(got[0].file, content);  // the engine read the file it was sent
  const std::vector<std::string> want_keys = {"brokerhost",
                                              "brokerport",
                                              "coefsubtopicnames",
                                              "coeftoprocess",
                                              "companyname",
                                              "consumefrom",
                                              "consumerid",
                                              "delay",
                                              "deploy",
                                              "enabletls",
                                              "identifier",
                                              "islogistic",
                                              "maintopic",
                                              "minforecast",
                                              "modelruns",
                                              "modelsearchtuner",
                                              "numpartition",
                                              "offset",
                                              "partition",
                                              "producerid",
                                              "produceto",
                                              "sendcoefto",
                                              "streamstojoin",
                                              "tarvoconfigfile",
                                              "topicid",
                                              "trainingdatafilepath",
                                              "trainingdatafilepathonly",
                                              "trainingidentifier",
                                              "transformtype"};
  EXPECT_EQ(keys_of(got[0].query), want_keys);
  const std::string& q = got[0].query;
  EXPECT_EQ(value_in(q, "consumerid"), "StreamConsumer");
  EXPECT_EQ(value_in(q, "producerid"), "StreamProducer");
  EXPECT_EQ(value_in(q, "numpartition"), "3");
  EXPECT_EQ(value_in(q, "minforecast"), "0.85");
  EXPECT_EQ(value_in(q, "identifier"), "line-7");
  EXPECT_EQ(value_in(q, "brokerhost"), "");
  EXPECT_EQ(value_in(q, "trainingdatafilepath"), ".%2Fmodels%2Ftrainingdata_topicid7_.json");
  EXPECT_EQ(value_in(q, "topicid"), "7");

  const std::string bucket = "TopicId-" + produceto_;
  EXPECT_EQ(stored(bucket, "DependentVariable"), "topicid7_y");
  EXPECT_EQ(stored(bucket, "Independentvariables"), "topicid7_y,topicid7_a,topicid7_b");
  EXPECT_EQ(stored(bucket, "Algokey"), "StreamConsumer_topicid7_json");
  EXPECT_EQ(stored(bucket, "Algo"), "linreg");
  EXPECT_EQ(stored(bucket, "Deployed"), "1");
  EXPECT_TRUE(
      std::filesystem::exists(dir_.path() / "algos" / "StreamConsumer_topicid7_json_.info"));

  // No engine address: the file is still written, nothing is called.
  std::filesystem::remove(file);
  test::LogCapture log;
  EXPECT_EQ(post(params({{"topicid", "7"}, {"maintopic", main}, {"kolphost", ""}})),
            R"({"ERROR":"the engine address must start with http:// or https://"})");
  // The printed line quotes the same error object the reply carries.
  EXPECT_TRUE(log.contains(
      R"(ERROR [tarvokolptraining: {"ERROR":"the engine address must start with http:// or https://"}])"))
      << log.text();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(kolp_.received().size(), 1u);
}

// A proxy named in the process environment is not used: the query goes to
// the engine directly.
TEST_F(KolpTraining, TheEngineIsDialledDirectlyWhateverTheEnvironmentSays) {
  const std::string main = test::unique_prefix("kolp_proxy");
  test::create_topic(main, 1);
  produce_window(main, 7);
  test::ScopedEnv env(test::dead_proxy_environment());
  EXPECT_EQ(post(params({{"topicid", "7"}, {"maintopic", main}, {"consumefrom", main}})), "");
  ASSERT_EQ(kolp_.received().size(), 1u);
  EXPECT_EQ(kolp_.received()[0].path, "/tarvotraining");
}

// Topic id -1 with nothing to train answers the failure, and names no
// folder that it then made.
TEST_F(KolpTraining, NoTopicIdsFoundIsAnErrorAndLeavesNoFolder) {
  const std::string empty = test::unique_prefix("kolp_noids");
  test::create_topic(empty, 1);
  for (const std::string& main : {empty, std::string("no-such-topic-") + empty}) {
    SCOPED_TRACE(main);
    const auto p = params({{"topicid", "-1"},
                           {"maintopic", main},
                           {"consumefrom", empty},
                           {"fullpathtotrainingdata", "./made/by/request"}});
    EXPECT_EQ(post(p), R"({"ERROR":"- TIDS (Topic Ids) not found:  [ ]"})");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));
  }
  EXPECT_TRUE(kolp_.received().empty());
}

// A run whose dataset cannot be built makes no folder for it.
TEST_F(KolpTraining, AFailedBuildLeavesNoFolder) {
  const std::string main = test::unique_prefix("kolp_nofolder");
  test::create_topic(main, 1);
  const auto p = params({{"topicid", "7"},
                         {"maintopic", main},
                         {"consumefrom", main},
                         {"fullpathtotrainingdata", "./made/by/request"}});
  const std::string reply = post(p);
  EXPECT_TRUE(reply.starts_with(R"({"ERROR":"ERROR:)")) << reply;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "made"));
  EXPECT_TRUE(kolp_.received().empty());
}

TEST_F(KolpTraining, AllIdsOfTheMainTopicInOrder) {
  const std::string main = test::unique_prefix("kolp_ids");
  test::create_topic(main, 1);
  produce_window(main, 3);
  produce_window(main, 5);
  EXPECT_EQ(post(params({{"topicid", "-1"}, {"maintopic", main}, {"consumefrom", main}})), "");
  const auto got = kolp_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(value_in(got[0].query, "topicid"), "3");
  EXPECT_EQ(value_in(got[1].query, "topicid"), "5");
  for (const auto& g : got) {
    EXPECT_EQ(value_in(g.query, "consumerid"), "StreamConsumer");
    EXPECT_EQ(value_in(g.query, "producerid"), "StreamProducer");
  }
}

// Ids found on the main topic are 64-bit, as preprocessing writes them: an
// id past an int is trained from its own streams, beside 2147483647 (the id
// it would be clamped to), each into its own file.
TEST_F(KolpTraining, IdsPastAnIntAreTrainedFromTheirOwnStreams) {
  const std::string main = test::unique_prefix("kolp_ids64");
  test::create_topic(main, 1);
  std::vector<std::string> records;
  for (const auto& [id, base] :
       {std::pair<std::string, int>{"5000000000", 100}, {"2147483647", 200}})
    for (int i = 0; i < 8; ++i)
      for (const auto& [stream, v] : {std::pair<std::string, int>{"y", base + i},
                                      {"a", base + i * i % 7},
                                      {"b", base - 2 * i}})
        records.push_back(R"({"hyperprediction":")" + std::to_string(v) + R"(","Topic":"topicid)" +
                          id + "_" + stream + R"(","Unixtime":)" +
                          std::to_string(1709632800000000000 + i) + "}");
  streams::testutil::produce(main, 0, records);
  EXPECT_EQ(post(params({{"topicid", "-1"}, {"maintopic", main}, {"consumefrom", main}})), "");
  std::vector<std::string> trained;
  for (const auto& g : kolp_.received()) trained.push_back(value_in(g.query, "topicid"));
  EXPECT_EQ(trained, (std::vector<std::string>{"5000000000", "2147483647"}));
  for (const auto& [id, ys] : {std::pair<std::string, std::string>{"5000000000", "100.000000,101"},
                               {"2147483647", "200.000000,201"}}) {
    const auto file = dir_.path() / "models" / ("trainingdata_topicid" + id + "_.json");
    ASSERT_TRUE(std::filesystem::exists(file)) << id;
    const std::string content = test::slurp(file);
    EXPECT_NE(content.find(R"(\"Topicid\":)" + id + ","), std::string::npos) << content;
    EXPECT_NE(content.find(R"(\"Dependentvariable\":\"topicid)" + id +
                           R"(_y\",\"rows\":8,\"Values\":[)" + ys),
              std::string::npos)
        << content;
    EXPECT_EQ(content.find(id == "5000000000" ? "2147483647" : "5000000000"), std::string::npos)
        << content;
  }
}

// An engine that never answers: a caller's `timeout` (seconds) shorter than
// KOLPTRAININGTIMEOUTSECONDS ends the call once it has passed, with the send
// error, rather than after the setting's bound; without one (0, the
// default) the setting's bound holds.
TEST_F(KolpTraining, ACallersShorterTimeoutEndsTheEngineCall) {
  using std::chrono::steady_clock;
  kolp_.set("/tarvotraining", {.mode = test::KolpStandIn::Mode::hang});
  const std::string topic = test::unique_prefix("kolp_to");
  register_topic(topic);
  struct Row {
    std::string cap;      // KOLPTRAININGTIMEOUTSECONDS
    std::string timeout;  // "" = not sent
    std::chrono::seconds at_least;
  };
  // With the cap at 600 s, only the caller's 1 s can end the call before the
  // client's own 40 s give up.
  const Row rows[] = {{"600", "1", std::chrono::seconds(1)}, {"2", "", std::chrono::seconds(2)}};
  for (const Row& row : rows) {
    SCOPED_TRACE("cap " + row.cap + ", timeout " + row.timeout);
    core::set_setting("KOLPTRAININGTIMEOUTSECONDS", row.cap);
    auto p = params({{"produceto", topic}});
    if (!row.timeout.empty()) p.emplace("timeout", row.timeout);
    test::LogCapture log;
    const auto start = steady_clock::now();
    const std::string body = post(p);
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(body.starts_with(R"({"ERROR":"sending request )")) << body;
    EXPECT_GE(took, row.at_least) << "ended before the bound";
    EXPECT_TRUE(log.contains("ERROR [tarvokolptraining sending request ")) << log.text();
  }
  EXPECT_EQ(kolp_.received().size(), 2u);
}

// Topic id -999 (the default): no read, no file; the caller's ids go to the
// engine. Each row sets the engine's behaviour and a fresh record to store in.
TEST_F(KolpTraining, EngineOutcomes) {
  using Mode = test::KolpStandIn::Mode;
  const std::string model =
      R"({"DependentVariable":"y","Fieldnames":"y,a","Algokey":"k1","Algo":"linreg","Deployed":1})";
  struct Row {
    std::string what;
    test::KolpStandIn::Behaviour engine;
    std::string writetotarvodb;
    std::string reply;     // exact, or a prefix when ending in "*"
    std::string deployed;  // stored "Deployed", "" when nothing is stored
    std::string line;      // a log line the row must print
  };
  const std::vector<Row> rows = {
      {"answer", {Mode::status, 200, model}, "1", "", "1", ""},
      {"no Deployed",
       {Mode::status, 200, R"({"Fieldnames":"y,a","Algokey":"k1"})"},
       "1",
       "",
       "0",
       ""},
      {"status 500",
       {Mode::status, 500, model},
       "1",
       R"({"ERROR":"KOLP status 500"})",
       "",
       "ERROR [tarvokolptraining KOLP status 500]"},
      {"plain text", {Mode::text}, "1", "", "", ""},
      {"empty body", {Mode::empty}, "1", "", "", ""},
      {"a JSON array", {Mode::array}, "1", "", "", ""},
      {"cut body", {Mode::cut}, "1", "", "", "ERROR [tarvokolptraining: "},
      {"recording off", {Mode::status, 200, model}, "", "", "", ""},
      {"hang past the cap",
       {Mode::hang},
       "1",
       R"({"ERROR":"sending request *)",
       "",
       "ERROR [tarvokolptraining sending request "},
  };
  core::set_setting("KOLPTRAININGTIMEOUTSECONDS", "2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string topic = test::unique_prefix("kolp_out");
    register_topic(topic);
    kolp_.set("/tarvotraining", row.engine);
    core::set_setting("WRITETOTARVODB", row.writetotarvodb);
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // timeout 10 s is above the cap of 2 s: the cap holds.
    const std::string body = post(params(
        {{"produceto", topic}, {"consumerid", "c1"}, {"producerid", "p1"}, {"timeout", "10"}}));
    if (row.reply.ends_with('*')) {
      EXPECT_EQ(body.rfind(row.reply.substr(0, row.reply.size() - 1), 0), 0u) << body;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    } else {
      EXPECT_EQ(body, row.reply);
    }
    const auto deployed = stored("TopicId-" + topic, "Deployed");
    EXPECT_EQ(deployed.value_or(""), row.deployed);
    if (!row.line.empty()) {
      EXPECT_TRUE(log.contains(row.line)) << log.text();
    }
    const auto last = kolp_.received().back();
    EXPECT_EQ(value_in(last.query, "topicid"), "-999");
    EXPECT_EQ(value_in(last.query, "consumerid"), "c1");
    EXPECT_EQ(value_in(last.query, "identifier"), "");
    EXPECT_EQ(value_in(last.query, "trainingdatafilepath"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "models" / "trainingdata_topicid-999_.json"));

  // Nothing listens: the send fails, the shipped line names no detail.
  test::LogCapture log;
  EXPECT_EQ(post(params({{"kolpport", std::to_string(test::refused_port())}}))
                .rfind(R"({"ERROR":"sending request )", 0),
            0u);
  EXPECT_TRUE(log.contains("ERROR [tarvokolptraining sending request ")) << log.text();
}

TEST_F(KolpTraining, RefusalsAndFolderRules) {
  std::filesystem::create_directory(dir_.path() / "inside");
  std::filesystem::create_directory_symlink("/tmp", dir_.path() / "inside" / "out");
  const std::string wrong_token =
      R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})";
  struct Refusal {
    std::string what;
    httplib::Params form;
    int status;
    std::string body;
  };
  const std::vector<Refusal> cases = {
      {"wrong token", params({{"tarvotoken", "nope"}}), 200, wrong_token},
      {"no produceto", params({{"produceto", ""}}), 200, R"({"ERROR":"Produceto, companyname."})"},
      {"no company", params({{"companyname", ""}}), 200, R"({"ERROR":"Produceto, companyname."})"},
      {"TLS without certificates", params({{"enabletls", "1"}}), 200,
       R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})"},
      {"root folder", params({{"topicid", "7"}, {"fullpathtotrainingdata", "/"}}), 200,
       R"({"ERROR":"Cannot create training data file here://trainingdata_topicid7_.json, Error=outside the allowed folders"})"},
      {"parent folder", params({{"topicid", "7"}, {"fullpathtotrainingdata", "../x"}}), 200,
       R"({"ERROR":"Cannot create training data file here:../x/trainingdata_topicid7_.json, Error=outside the allowed folders"})"},
      {"link leaving the folder",
       params({{"topicid", "7"}, {"fullpathtotrainingdata", "inside/out/tarvo"}}), 200,
       R"({"ERROR":"Cannot create training data file here:inside/out/tarvo/trainingdata_topicid7_.json, Error=outside the allowed folders"})"},
      {"file scheme", params({{"kolphost", "file:///etc"}}), 200,
       R"({"ERROR":"the engine address must start with http:// or https://"})"},
      {"ftp scheme", params({{"kolphost", "ftp://h"}}), 200,
       R"({"ERROR":"the engine address must start with http:// or https://"})"},
      {"user and password", params({{"kolphost", "http://u:secret@127.0.0.1"}}), 200,
       R"({"ERROR":"the engine address holds more than a host"})"},
      {"line break", params({{"kolphost", "http://127.0.0.1\r\nX: y"}}), 200,
       R"({"ERROR":"the engine address holds more than a host"})"},
      {"port 0", params({{"kolpport", "0"}}), 200,
       R"({"ERROR":"the engine port 0 is not a port"})"},
      {"port 70000", params({{"kolpport", "70000"}}), 200,
       R"({"ERROR":"the engine port 70000 is not a port"})"},
      {"batch id not a number", params({{"topicidbatch", " x "}, {"topicid", "5"}}), 400,
       R"({"ERROR":"Invalid topic id: x"})"},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.form, c.status), c.body);
  }
  EXPECT_TRUE(kolp_.received().empty());
  EXPECT_FALSE(std::filesystem::exists("/trainingdata_topicid7_.json"));
  // The parent folder is the shared temporary folder, where another program may
  // own an "x" of its own: look for the file this call would have written.
  EXPECT_FALSE(
      std::filesystem::exists(dir_.path().parent_path() / "x" / "trainingdata_topicid7_.json"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/tarvo/trainingdata_topicid7_.json"));
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_TRUE(
      log.contains("ERROR [tarvokolptraining: Cannot create training data file here:/"
                   "/trainingdata_topicid7_.json, Error=outside the allowed folders]"));

  // A listed host set: any other address is refused before connecting.
  core::set_setting("KOLPALLOWEDHOSTS", "127.0.0.1:1");
  EXPECT_EQ(post(params()), R"({"ERROR":"the engine address 127.0.0.1:)" +
                                std::to_string(kolp_.port()) + R"( is not in KOLPALLOWEDHOSTS"})");
  EXPECT_TRUE(kolp_.received().empty());
  core::set_setting("KOLPALLOWEDHOSTS", "");

  // topicidbatch wins over topicid.
  EXPECT_EQ(
      post(params({{"topicidbatch", "12"}, {"topicid", "5"}, {"maintopic", "none"}})),
      R"({"ERROR":"ERROR:Dependent variable not found, or independent variables are missing. Training Dataset="})");
  // A binding failure with topicidbatch in the URL query goes on with the
  // fields bound so far (rollbackoffsets comes after the engine address).
  EXPECT_EQ(post(params({{"rollbackoffsets", "many"}, {"topicid", "-999"}}), 200,
                 "/tarvokolptraining?topicidbatch=-999"),
            "");
  ASSERT_EQ(kolp_.received().size(), 1u);
  EXPECT_EQ(value_in(kolp_.received()[0].query, "topicid"), "-999");
  EXPECT_EQ(post(params({{"rollbackoffsets", "many"}}), 400),
            "invalid integer for rollbackoffsets: \"many\"\n");
}

// A form that cannot be parsed is answered 400 with the parser's text, and
// its ERROR line is printed and shipped; nothing reaches the engine.
TEST_F(KolpTraining, UnparsableFormIsLoggedAndShipped) {
  std::mutex m;
  std::vector<std::string> shipped;
  core::install_log_shipper([&](const std::string& topic, const std::string& record) {
    std::lock_guard lock(m);
    shipped.push_back(topic + " " + record);
  });
  core::set_setting("LOGSTREAMTOPIC", "training-logs");
  test::LogCapture log;
  EXPECT_EQ(post(params(), 400, "/tarvokolptraining?topicid=%zz"), "invalid URL escape \"%zz\"\n");
  core::wait_log_tasks_for_testing();
  core::set_setting("LOGSTREAMTOPIC", "");
  core::install_log_shipper(nullptr);
  EXPECT_TRUE(log.contains("ERROR [tarvokolptraining Parse form Error]")) << log.text();
  EXPECT_TRUE(kolp_.received().empty());
  std::lock_guard lock(m);
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].rfind("training-logs ", 0), 0u);
  EXPECT_NE(shipped[0].find("tarvokolptraining Parse form Error"), std::string::npos) << shipped[0];
}

}  // namespace
}  // namespace tarvo::training
