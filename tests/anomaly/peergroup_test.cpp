// /tarvoanomalytrain and /tarvoanomalypredict over loopback HTTP: windows on
// cluster S, the engine stand-in on loopback, files in the test's own folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "anomaly/endpoints.hpp"
#include "anomaly/peergroup/peergroup.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/handle_source.hpp"
#include "outbound/kolp/kolp.hpp"
#include "support/closed_port.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "support/vanishing_relay.hpp"

namespace tarvo::anomaly {
namespace {

using Json = nlohmann::json;
using Mode = test::KolpStandIn::Mode;
namespace fs = std::filesystem;

constexpr const char* kToken = "user-token-for-anomaly-engine";
// An engine body holding format-like text, passed through byte for byte.
constexpr const char* kEngineBody = R"({"Peergroups":[[1,2],[3]],"Note":"100% of %s kept"})";

using test::keys_of;
using test::value_in;

std::string decoded(const std::string& v) {
  return httplib::detail::decode_url(v, true);
}

// A record the raw path collects under its "Topic".
std::string value_record(const std::string& topic, double v) {
  return Json{{"hyperprediction", v}, {"Topic", topic}, {"Identifier", "plant"}}.dump();
}

// A message of joined streams (an array of window elements, as
// /producetotopicstream writes them): the raw path reads the newest message
// of every partition and collects the records inside.
std::string element(const std::vector<std::pair<std::string, double>>& records) {
  Json reads = Json::array();
  for (const auto& [topic, v] : records) reads.push_back(Json::parse(value_record(topic, v)));
  return Json::array(
             {Json{{"StreamTopicDetails",
                    {{"StreamTopic", "joined"}, {"LastOffset", 0}, {"TopicReads", reads}}}}})
      .dump();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class AnomalyEngine : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    http::reset_busy_for_testing();
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    register_peergroup_routes();
    http_.start();
    core::set_setting("WRITETOTARVODB", "0");
    kolp_.set("/tarvoanomalytrainkolp", {.body = kEngineBody});
    kolp_.set("/tarvoanomalypredictkolp", {.body = kEngineBody});
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  // A main topic holding streams a and b of topic id 7.
  std::string topic_id_window() {
    const std::string main = test::unique_prefix("anomaly_main");
    test::create_topic(main, 1);
    std::vector<std::string> values;
    for (int i = 0; i < 6; ++i) {
      values.push_back(value_record("topicid7_a", 10 + i));
      values.push_back(value_record("topicid7_b", i % 2 ? 0.5 * i : -i));
    }
    values.push_back(value_record("topicid8_a", 99));
    streams::testutil::produce(main, 0, values);
    return main;
  }

  httplib::Params params(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> p = {{"tarvotoken", kToken},
                                            {"companyname", "acme"},
                                            {"kolphost", test::KolpStandIn::kHost},
                                            {"kolpport", std::to_string(kolp_.port())},
                                            {"timeout", "20"},
                                            {"rollbackoffsets", "40"}};
    for (const auto& [k, v] : changes) p[k] = v;
    httplib::Params out;
    for (const auto& [k, v] : p) out.emplace(k, v);
    return out;
  }
  std::string post(const std::string& target, const httplib::Params& p, int want_status = 200) {
    auto r = http_.client(60).Post(target, p);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, want_status);
    return r->body;
  }
  std::vector<test::KolpStandIn::Received> calls_to(const std::string& path) const {
    std::vector<test::KolpStandIn::Received> out;
    for (auto& r : kolp_.received())
      if (r.path == path) out.push_back(r);
    return out;
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_;
};

TEST_F(AnomalyEngine, RawPathProducesTheDatasetAndPassesTheEngineAnswerThrough) {
  const std::string from = test::unique_prefix("anomaly_raw");
  test::create_topic(from, 4);
  // The raw read takes the newest message of every partition.
  for (int p = 0; p < 4; ++p) {
    streams::testutil::produce(
        from, p,
        {element({{"temp", 1}}), element({{"temp", 20 + p}, {"temp", 30 + p}, {"pressure", p}})});
  }
  const std::string to = test::unique_prefix("anomaly_sets");
  test::create_topic(to, 3);
  const std::string body =
      post("/tarvoanomalytrain", params({{"consumefrom", from},
                                         {"produceto", to},
                                         {"consumerid", "ConsumerId-raw"},
                                         {"producerid", "ProducerId-raw"},
                                         {"streamstoanalyse", "temp,pressure"},
                                         {"consumeridproduceto", "engine-consumer"},
                                         {"produceridpeergroup", "engine-producer"},
                                         {"producepeergroupto", "peergroups"},
                                         {"flags", "FLAGS=a b,c"},
                                         {"zthresh", "2.5"}}));
  EXPECT_EQ(body, kEngineBody);

  const auto messages = test::read_topic(to, 1);
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.key.size(), 34u);
  EXPECT_EQ(m.key.rfind("ZEK-", 0), 0u);
  const Json dataset = Json::parse(m.value);
  const Json& block = dataset.at("RowsAlignedData").at(0);
  EXPECT_EQ(block.at("Kafkakey"), m.key);

  EXPECT_EQ(block.at("Consumerid"), "ConsumerId-raw");
  EXPECT_EQ(block.at("Producerid"), "ProducerId-raw");
  ASSERT_EQ(block.at("TrainingData").size(), 2u);
  EXPECT_EQ(block.at("TrainingData").at(0).at("Independentvariable"), "temp");
  EXPECT_EQ(block.at("TrainingData").at(0).at("rows"), 8);  // every partition was read
  EXPECT_EQ(block.at("TrainingData").at(1).at("rows"), 4);

  const auto got = calls_to("/tarvoanomalytrainkolp");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(got[0].headers.at("Connection"), "close");
  const std::vector<std::string> want_keys = {
      "brokerhost",   "brokerport",   "companyname",
      "consumefrom",  "consumerid",   "delay",
      "enabletls",    "flags",        "fullpathtotrainingdata",
      "influence",    "lag",          "maintrainingfile",
      "numpartition", "offset",       "partition",
      "producerid",   "produceto",    "tarvoconfigfile",
      "threshnumber", "threshstring", "topicid",
      "zthresh"};
  const std::string& q = got[0].query;
  EXPECT_EQ(keys_of(q), want_keys);
  EXPECT_EQ(value_in(q, "consumefrom"), to);
  EXPECT_EQ(value_in(q, "consumerid"), "engine-consumer");
  EXPECT_EQ(value_in(q, "producerid"), "engine-producer");
  EXPECT_EQ(value_in(q, "produceto"), "peergroups");
  EXPECT_EQ(value_in(q, "maintrainingfile"), "");
  EXPECT_EQ(value_in(q, "numpartition"), "3");
  EXPECT_EQ(value_in(q, "partition"), std::to_string(m.partition));
  EXPECT_EQ(value_in(q, "offset"), std::to_string(m.offset));
  EXPECT_EQ(value_in(q, "flags"), "a+b%2Cc");  // prefix cut, form-encoded
  EXPECT_EQ(value_in(q, "fullpathtotrainingdata"), ".%2Fmodels");
  EXPECT_EQ(value_in(q, "topicid"), "-999");
  EXPECT_EQ(value_in(q, "lag"), "5");
  EXPECT_EQ(value_in(q, "zthresh"), "2.5");
  EXPECT_EQ(value_in(q, "influence"), "0.5");
  EXPECT_FALSE(fs::exists(dir_.path() / "models" / "anomaly_peergroup_topicid-999_.json"));
  EXPECT_TRUE(http::busy());
}

// The broker goes away in the middle of the raw read, on both endpoints: the
// partition that arrived is only part of the window (though it holds values
// enough for a dataset), so no dataset is made of it. One clear error, nothing
// on the dataset topic, no usage counted, the engine not called, no client or
// thread left behind by the cut read; the next sound call is served.
TEST_F(AnomalyEngine, RawReadCutShortByTheBrokerIsAnErrorAndNothingIsSent) {
  struct Row {
    std::string path;      // the endpoint
    std::string from_key;  // where the raw window is read from
    std::string to_key;    // where the dataset goes
  };
  const std::vector<Row> rows = {
      {"/tarvoanomalytrain", "consumefrom", "produceto"},
      {"/tarvoanomalypredict", "consumeinputstream", "produceinputstreamtest"},
  };
  core::set_setting("WRITETOTARVODB", "1");
  // The usage files of reads and writes.
  auto usage_files = [&](const std::string& suffix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "tarvologs")) {
      if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  };
  // A first sound call starts what lasts for the life of the service.
  const std::string warm = test::unique_prefix("anomaly_warm");
  test::create_topic(warm, 1);
  streams::testutil::produce(warm, 0, {element({{"temp", 1}, {"temp", 2}})});
  ASSERT_EQ(
      post("/tarvoanomalytrain",
           params({{"consumefrom", warm}, {"produceto", warm}, {"streamstoanalyse", "temp"}})),
      kEngineBody);
  std::mt19937 gen(34);
  const std::string brokers = test::kafka_plain().bootstrap;
  const int broker_port = std::stoi(brokers.substr(brokers.rfind(':') + 1));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // Partition 0 holds a small sound message; partition 1's newest message
    // carries ~600 KB that does not compress, ending in the text at which the
    // relay vanishes.
    const std::string from = test::unique_prefix("anomaly_cut");
    test::create_topic(from, 2);
    const std::string cut_at = "CUT-" + from;
    std::string pad(600000, 'x');
    for (auto& c : pad) c = static_cast<char>('a' + gen() % 26);
    Json padded = Json::parse(element({{"temp", 5}, {"temp", 6}}));
    padded[0]["StreamTopicDetails"]["TopicReads"].push_back(
        Json{{"Topic", "pad"}, {"hyperprediction", pad + cut_at}});
    streams::testutil::produce(from, 0, {element({{"temp", 1}, {"temp", 2}, {"temp", 3}})});
    streams::testutil::produce(from, 1, {padded.dump()});
    const std::string to = test::unique_prefix("anomaly_cutto");
    test::create_topic(to, 1);
    const auto form =
        params({{row.from_key, from}, {row.to_key, to}, {"streamstoanalyse", "temp"}});

    fs::remove_all(dir_.path() / "tarvologs");
    fs::create_directory(dir_.path() / "tarvologs");
    const std::size_t engine_calls = kolp_.received().size();
    const long threads_before = test::thread_count();
    const auto handles_before = kafka::kafka_handles().handles_lent();
    {
      test::VanishingRelay relay(broker_port, cut_at);
      relay.install();
      test::LogCapture log;
      const std::string reply = post(row.path, form);
      relay.uninstall();
      EXPECT_TRUE(relay.cut());
      const std::string head = R"({"ERROR":"Cannot read Streams from Kafka Topic=)" + from +
                               ". Error=kafka: error while consuming " + from + "/";
      EXPECT_EQ(reply.rfind(head, 0), 0u) << reply.substr(0, 300);
      EXPECT_TRUE(reply.ends_with("\"}")) << reply.substr(0, 300);
      EXPECT_TRUE(log.contains("ERROR [" + row.path.substr(1) +
                               " Cannot read Streams from Kafka Topic=" + from + ". Error="))
          << log.text().substr(0, 3000);
    }
    EXPECT_EQ(kolp_.received().size(), engine_calls);
    EXPECT_TRUE(test::read_topic(to, 1, std::chrono::milliseconds(1500)).empty());
    EXPECT_TRUE(usage_files("-read.txt").empty());
    EXPECT_TRUE(usage_files("-write.txt").empty());
    EXPECT_EQ(kafka::kafka_handles().handles_lent(), handles_before);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (test::thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(test::thread_count(), threads_before);

    // The same window read whole: the dataset of both partitions, sent and
    // counted, and the engine called.
    EXPECT_EQ(post(row.path, form), kEngineBody);
    const auto sent = test::read_topic(to, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        Json::parse(sent[0].value).at("RowsAlignedData").at(0).at("TrainingData").at(0).at("rows"),
        5);
    EXPECT_EQ(kolp_.received().size(), engine_calls + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (usage_files("-read.txt").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(usage_files("-read.txt").size(), 1u);
  }
}

TEST_F(AnomalyEngine, TopicIdPathWritesBothFilesAndProducesNothing) {
  const std::string main = topic_id_window();
  const std::string to = test::unique_prefix("anomaly_none");
  test::create_topic(to, 1);
  core::set_tarvodebug("1");
  test::LogCapture log;
  const std::string body = post(
      "/tarvoanomalytrain",
      params(
          {{"topicid", "7"}, {"maintopic", main}, {"produceto", to}, {"streamstoanalyse", "a"}}));
  core::set_tarvodebug("");
  EXPECT_EQ(body, kEngineBody);

  // The window wrapper the builder got.
  const std::string marker = "tarvoanomalytrain: Here is the MAIN JSON to build training dataset=";
  const std::string text = log.text();
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string wrapper =
      text.substr(at + marker.size(), text.find('\n', at) - at - marker.size() - 1);  // "]"
  namespace n = test::normalise;
  EXPECT_TRUE(test::matches_golden("anomaly", "topicid7_window_wrapper.json", wrapper,
                                   {n::times(), n::unix_ns(), n::pattern(main, "<maintopic>"),
                                    n::pattern(R"("LastOffset":\d+)", R"("LastOffset":<n>)")}));

  const fs::path models = dir_.path() / "models";
  const fs::path training = models / "anomaly_trainingdata_topicid7_.json";
  const fs::path peers = models / "anomaly_peergroup_topicid7_.json";
  ASSERT_TRUE(fs::exists(training));
  ASSERT_TRUE(fs::exists(peers));
  EXPECT_EQ(mode_of(training), 0644u);
  EXPECT_EQ(mode_of(peers), 0644u);
  // The file holds the dataset as one JSON string, byte for byte.
  EXPECT_TRUE(test::matches_golden(
      "anomaly", "topicid7_trainingdata_file.json", test::slurp(training),
      {n::zek_keys(), n::pattern(core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS"), "<cluster>")}));
  const Json dataset = Json::parse(Json::parse(test::slurp(training)).get<std::string>());
  const Json& block = dataset.at("RowsAlignedData").at(0);
  EXPECT_EQ(block.at("Consumerid"), "StreamAnomalyConsumer");
  EXPECT_EQ(block.at("Producerid"), "StreamAnomalyProducer");
  ASSERT_EQ(block.at("TrainingData").size(), 1u);
  EXPECT_EQ(block.at("TrainingData").at(0).at("Independentvariable"), "topicid7_a");
  EXPECT_EQ(block.at("TrainingData").at(0).at("Values"), Json::parse("[10,11,12,13,14,15]"));
  EXPECT_EQ(Json::parse(test::slurp(peers)).get<std::string>(), kEngineBody);

  const auto got = calls_to("/tarvoanomalytrainkolp");
  ASSERT_EQ(got.size(), 1u);
  const std::string& q = got[0].query;
  EXPECT_EQ(value_in(q, "partition"), "");
  EXPECT_EQ(value_in(q, "offset"), "");
  EXPECT_EQ(value_in(q, "topicid"), "7");
  EXPECT_EQ(decoded(value_in(q, "fullpathtotrainingdata")), "./models");
  EXPECT_EQ(decoded(value_in(q, "maintrainingfile")),
            "./models/anomaly_trainingdata_topicid7_.json");
  EXPECT_TRUE(test::read_topic(to, 1, std::chrono::seconds(2)).empty());
}

TEST_F(AnomalyEngine, TopicIdRules) {
  const std::string main = topic_id_window();
  const std::string models = (dir_.path() / "sets").string();
  auto base = [&](std::map<std::string, std::string> extra) {
    extra["maintopic"] = main;
    extra["streamstoanalyse"] = "a,b";
    extra["fullpathtotrainingdata"] = models;
    return params(extra);
  };
  // A topicid list fails binding at its last field: without a topicidbatch
  // in the URL query that is the binding error.
  {
    auto r = http_.client(60).Post("/tarvoanomalytrain", base({{"topicid", "3,4"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "invalid integer for topicid: \"3,4\"\n");
  }
  // With one in the URL query, that id runs with every other field bound.
  {
    auto r = http_.client(60).Post("/tarvoanomalytrain?topicidbatch=7", base({{"topicid", "3,4"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kEngineBody);
    const auto got = calls_to("/tarvoanomalytrainkolp");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(value_in(got[0].query, "topicid"), "7");
    EXPECT_EQ(value_in(got[0].query, "companyname"), "acme");
    EXPECT_TRUE(fs::exists(fs::path(models) / "anomaly_peergroup_topicid7_.json"));
  }
  // topicidbatch beats topicid; one that is no integer runs nothing.
  EXPECT_EQ(post("/tarvoanomalytrain", base({{"topicid", "4"}, {"topicidbatch", " 7 "}})),
            kEngineBody);
  EXPECT_EQ(value_in(calls_to("/tarvoanomalytrainkolp").back().query, "topicid"), "7");
  // Blanks alone name no batch id (as for training and prediction): topicid runs.
  EXPECT_EQ(post("/tarvoanomalytrain", base({{"topicid", "7"}, {"topicidbatch", " \t "}})),
            kEngineBody);
  EXPECT_EQ(value_in(calls_to("/tarvoanomalytrainkolp").back().query, "topicid"), "7");
  EXPECT_EQ(post("/tarvoanomalytrain", base({{"topicidbatch", "abc"}}), 400),
            R"({"ERROR":"Invalid topic id: abc"})");
  EXPECT_EQ(post("/tarvoanomalypredict",
                 base({{"topicidbatch", "7x"}, {"fullpathtopeergroupdata", models}}), 400),
            R"({"ERROR":"Invalid topic id: 7x"})");
  EXPECT_EQ(calls_to("/tarvoanomalytrainkolp").size(), 3u);
  EXPECT_TRUE(calls_to("/tarvoanomalypredictkolp").empty());

  // An empty streamstoanalyse: one empty stream name, no variable found.
  auto empty = base({{"topicid", "7"}});
  empty.erase("streamstoanalyse");
  EXPECT_EQ(post("/tarvoanomalytrain", empty), kEngineBody);
  const Json dataset =
      Json::parse(Json::parse(test::slurp(fs::path(models) / "anomaly_trainingdata_topicid7_.json"))
                      .get<std::string>());
  EXPECT_TRUE(dataset.at("RowsAlignedData").at(0).at("TrainingData").empty());
}

// Usage counted when recording is on: the read of the window under the
// input-stream consumer, the write of the test dataset under produceto.
TEST_F(AnomalyEngine, PredictionCountsItsReadAndWrite) {
  const std::string main = topic_id_window();
  fs::create_directory(dir_.path() / "tarvologs");
  const fs::path folder = dir_.path() / "peers";
  fs::create_directory(folder);
  core::set_setting("WRITETOTARVODB", "1");
  ASSERT_EQ(post("/tarvoanomalypredict", params({{"topicid", "7"},
                                                 {"maintopic", main},
                                                 {"streamstoanalyse", "a"},
                                                 {"produceinputstreamtest", "tests-in"},
                                                 {"produceto", "scores-out"},
                                                 {"fullpathtopeergroupdata", folder.string()}})),
            kEngineBody);
  const std::string dataset =
      Json::parse(test::slurp(folder / "anomaly_predict_testdata_topicid7_.json"))
          .get<std::string>();
  auto first_line_of = [&](const std::string& suffix) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "tarvologs")) {
        if (!e.path().filename().string().ends_with(suffix)) continue;
        std::ifstream in(e.path());
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::string();
  };
  const std::string read = first_line_of("-read.txt");
  EXPECT_EQ(read.rfind("StreamAnomalyConsumer,-1,tests-in,", 0), 0u) << read;
  const std::string write = first_line_of("-write.txt");
  EXPECT_EQ(write.rfind("scores-out,na,-1,na," + std::to_string(dataset.size()) + ",", 0), 0u)
      << write;
}

TEST(AnomalyFlags, OnlyALeadingFlagsPrefixIsCut) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"flags=a", "a"},
                                                                  {"FLAGS=a", "a"},
                                                                  {"fLaGs=x=1", "x=1"},
                                                                  {"flags=", "flags="},
                                                                  {"flag=a", "flag=a"},
                                                                  {"xflags=a", "xflags=a"},
                                                                  {"", ""},
                                                                  {"a flags=b", "a flags=b"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(cut_flags(in), want) << in;
}

TEST_F(AnomalyEngine, EngineFailuresWriteNothing) {
  const std::string main = topic_id_window();
  const fs::path models = dir_.path() / "sets";
  const fs::path peers = models / "anomaly_peergroup_topicid7_.json";
  auto call = [&](std::map<std::string, std::string> extra = {}) {
    extra.emplace("maintopic", main);
    extra.emplace("topicid", "7");
    extra.emplace("streamstoanalyse", "a");
    extra.emplace("fullpathtotrainingdata", models.string());
    return post("/tarvoanomalytrain", params(extra));
  };
  ASSERT_EQ(call(), kEngineBody);
  const std::string stored = test::slurp(peers);

  struct Row {
    const char* name;
    test::KolpStandIn::Behaviour behaviour;
    std::map<std::string, std::string> extra;
    std::string reply_prefix;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"status 500",
       {Mode::status, 500, R"({"error":"boom"})"},
       {},
       R"({"ERROR":"KOLP status 500"})",
       "ERROR [tarvoanomalytrain KOLP status 500]"},
      {"delay beyond the time-out",
       {.delay = std::chrono::milliseconds(2500)},
       {{"timeout", "1"}},
       R"({"ERROR":"sending request )",
       "ERROR [tarvoanomalytrain sending request "},
      {"body cut mid-way", {Mode::cut}, {}, R"({"ERROR":")", "ERROR [tarvoanomalytrain: "},
      {"body over the size cap",
       {.body = std::string((64u << 20) + 10, 'x')},
       {},
       R"({"ERROR":"reply larger than )",
       "ERROR [tarvoanomalytrain: reply larger than "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::KolpStandIn::Behaviour b = row.behaviour;
    if (b.body.empty() && b.mode != Mode::status) b.body = kEngineBody;
    kolp_.set("/tarvoanomalytrainkolp", b);
    test::LogCapture log;
    const std::string reply = call(row.extra);
    EXPECT_EQ(reply.rfind(row.reply_prefix, 0), 0u) << reply;
    EXPECT_TRUE(log.contains(row.line)) << log.text();
    EXPECT_EQ(test::slurp(peers), stored);  // the stored peer groups stay
  }
  kolp_.set("/tarvoanomalytrainkolp", {.body = kEngineBody});

  // Addresses the client may not call, and a folder outside the roots:
  // refused, the engine never reached.
  const std::size_t before = kolp_.received().size();
  const std::string port = std::to_string(kolp_.port());
  core::set_setting("KOLPALLOWEDHOSTS", "127.0.0.1:1");
  EXPECT_EQ(call(), R"({"ERROR":"Cannot create GET request"})");
  core::set_setting("KOLPALLOWEDHOSTS", "");
  {
    test::LogCapture log;
    EXPECT_EQ(call({{"kolphost", "ftp://127.0.0.1"}}), R"({"ERROR":"Cannot create GET request"})");
    EXPECT_EQ(call({{"kolphost", "http://user:s3cret@127.0.0.1"}}),
              R"({"ERROR":"Cannot create GET request"})");
    EXPECT_EQ(call({{"kolpport", "0"}}), R"({"ERROR":"Cannot create GET request"})");
    EXPECT_EQ(call({{"kolpport", "70000"}}), R"({"ERROR":"Cannot create GET request"})");
    EXPECT_TRUE(log.contains("ERROR [tarvoanomalytrain Cannot create GET request]"));
    EXPECT_FALSE(log.contains("s3cret"));
  }
  for (const std::string outside : {"/", "../x", "/etc"}) {
    SCOPED_TRACE(outside);
    test::LogCapture log;
    EXPECT_EQ(call({{"fullpathtotrainingdata", outside}}),
              R"({"ERROR":"Cannot create anomaly training data file here:)" + outside +
                  R"(/anomaly_trainingdata_topicid7_.json, Error=outside the allowed folders"})");
    EXPECT_TRUE(
        log.contains("ERROR [tarvoanomalytrain: Cannot create anomaly training data file "
                     "here:" +
                     outside))
        << log.text();
    EXPECT_FALSE(log.contains("Here is the Anomaly Training Dataset"));  // nothing read
  }
  EXPECT_EQ(kolp_.received().size(), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  EXPECT_EQ(test::slurp(peers), stored);
}

TEST_F(AnomalyEngine, TlsGuardAndTokenOnBothEndpoints) {
  for (const std::string target : {"/tarvoanomalytrain", "/tarvoanomalypredict"}) {
    SCOPED_TRACE(target);
    http::reset_busy_for_testing();
    test::LogCapture log;
    EXPECT_EQ(post(target, params({{"enabletls", "1"}, {"consumefrom", "x"}})),
              std::string(R"({"ERROR": ")") + std::string(http::kTlsGuardMessage) + "\"}");
    EXPECT_FALSE(http::busy());
    EXPECT_EQ(post(target, params({{"tarvotoken", "wrong"}})), http::kWrongTokenReply);
    EXPECT_TRUE(log.contains(target.substr(1) + " Token Error"));
    EXPECT_FALSE(http::busy());
  }
  EXPECT_TRUE(kolp_.received().empty());
}

TEST_F(AnomalyEngine, PredictionRawPathSendsTheSendResult) {
  const std::string from = test::unique_prefix("anomaly_in");
  test::create_topic(from, 2);
  for (int p = 0; p < 2; ++p) {
    streams::testutil::produce(from, p, {element({{"temp", 20.0 + p}, {"temp", 7.0 + p}})});
  }
  const std::string test_topic = test::unique_prefix("anomaly_test");
  test::create_topic(test_topic, 1);
  const std::string counted = test::unique_prefix("anomaly_count");
  test::create_topic(counted, 5);
  const std::string body =
      post("/tarvoanomalypredict", params({{"consumeinputstream", from},
                                           {"produceinputstreamtest", test_topic},
                                           {"consumeridinputstream", "ConsumerId-in"},
                                           {"produceridinputstreamtest", "ProducerId-test"},
                                           {"streamstoanalyse", "temp"},
                                           {"consumefrom", counted},
                                           {"produceto", "scores"},
                                           {"consumerid", "c"},
                                           {"producerid", "p"},
                                           {"partition", "3"}}));
  EXPECT_EQ(body, kEngineBody);
  const auto messages = test::read_topic(test_topic, 1);
  ASSERT_EQ(messages.size(), 1u);
  const Json block = Json::parse(messages[0].value).at("RowsAlignedData").at(0);
  EXPECT_EQ(block.at("Producerid"), "ProducerId-test");
  EXPECT_EQ(block.at("TrainingData").at(0).at("rows"), 4);  // both partitions, not partition 3

  const auto got = calls_to("/tarvoanomalypredictkolp");
  ASSERT_EQ(got.size(), 1u);
  const std::string& q = got[0].query;
  const std::vector<std::string> want_keys = {"brokerhost",
                                              "brokerport",
                                              "companyname",
                                              "consumefrom",
                                              "consumerid",
                                              "consumeridinputstream",
                                              "delay",
                                              "enabletls",
                                              "flags",
                                              "fullpathtopeergroupdata",
                                              "fullpathtotestdata",
                                              "inputstream",
                                              "inputstreampartition",
                                              "numpartition",
                                              "offset",
                                              "peergrouppartition",
                                              "producerid",
                                              "produceto",
                                              "tarvoconfigfile",
                                              "topicid"};
  EXPECT_EQ(keys_of(q), want_keys);
  EXPECT_EQ(value_in(q, "inputstreampartition"), std::to_string(messages[0].partition));
  EXPECT_EQ(value_in(q, "offset"), std::to_string(messages[0].offset));
  EXPECT_EQ(value_in(q, "peergrouppartition"), "3");
  EXPECT_EQ(value_in(q, "numpartition"), "5");
  EXPECT_EQ(value_in(q, "fullpathtopeergroupdata"), "");
  EXPECT_EQ(value_in(q, "fullpathtotestdata"), "");
  EXPECT_EQ(value_in(q, "inputstream"), test_topic);
  EXPECT_EQ(value_in(q, "consumeridinputstream"), "ConsumerId-in");

  // A send the cluster refuses: the ERROR line, and the engine still gets
  // "-1" for both.
  test::LogCapture log;
  EXPECT_EQ(post("/tarvoanomalypredict", params({{"consumeinputstream", from},
                                                 {"produceinputstreamtest", "no such/topic"},
                                                 {"streamstoanalyse", "temp"}})),
            kEngineBody);
  EXPECT_TRUE(log.contains("ERROR [tarvoanomalypredict: ")) << log.text();
  const auto again = calls_to("/tarvoanomalypredictkolp");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(value_in(again[1].query, "inputstreampartition"), "-1");
  EXPECT_EQ(value_in(again[1].query, "offset"), "-1");
}

TEST_F(AnomalyEngine, PredictionTopicIdPathWritesTheTestFileAndNamesThePeerGroups) {
  const std::string main = topic_id_window();
  const fs::path folder = dir_.path() / "peers";
  fs::create_directory(folder);
  const std::string body =
      post("/tarvoanomalypredict", params({{"topicid", "7"},
                                           {"maintopic", main},
                                           {"streamstoanalyse", "a,b"},
                                           {"fullpathtopeergroupdata", folder.string()}}));
  EXPECT_EQ(body, kEngineBody);
  const fs::path testfile = folder / "anomaly_predict_testdata_topicid7_.json";
  ASSERT_TRUE(fs::exists(testfile));
  EXPECT_EQ(mode_of(testfile), 0644u);
  const Json block = Json::parse(Json::parse(test::slurp(testfile)).get<std::string>())
                         .at("RowsAlignedData")
                         .at(0);
  EXPECT_EQ(block.at("Consumerid"), "StreamAnomalyConsumer");
  EXPECT_EQ(block.at("TrainingData").size(), 2u);
  const auto got = calls_to("/tarvoanomalypredictkolp");
  ASSERT_EQ(got.size(), 1u);
  const std::string& q = got[0].query;
  EXPECT_EQ(decoded(value_in(q, "fullpathtopeergroupdata")),
            folder.string() + "/anomaly_peergroup_topicid7_.json");  // named, not opened
  EXPECT_EQ(decoded(value_in(q, "fullpathtotestdata")), testfile.string());
  EXPECT_EQ(value_in(q, "consumeridinputstream"), "StreamAnomalyConsumer");
  EXPECT_EQ(value_in(q, "producerid"), "StreamAnomalyProducer");
  EXPECT_EQ(value_in(q, "inputstreampartition"), "");

  // Without the folder: the line and the object, nothing read or sent.
  test::LogCapture log;
  EXPECT_EQ(
      post("/tarvoanomalypredict", params({{"topicid", "7"}, {"maintopic", main}})),
      R"({"ERROR":"fullpathtopeergroupdata is empty.  Please specify full path to anomaly data."})");
  EXPECT_TRUE(log.contains("ERROR [tarvoanomalypredict: fullpathtopeergroupdata is empty."));
  EXPECT_FALSE(log.contains("MAIN JSON"));
  EXPECT_EQ(calls_to("/tarvoanomalypredictkolp").size(), 1u);
}

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST_F(AnomalyEngine, BadInputGetsClearErrorsAndLosesNothing) {
  // A raw window whose newest records are not JSON or carry no value.
  const std::string from = test::unique_prefix("anomaly_bad");
  test::create_topic(from, 3);
  streams::testutil::produce(from, 0, {"not json {"});
  streams::testutil::produce(from, 1, {R"({"Topic":"temp","Identifier":"no value"})"});
  streams::testutil::produce(from, 2, {element({{"temp", 4}})});
  const std::string to = test::unique_prefix("anomaly_badto");
  test::create_topic(to, 1);
  const std::string reply =
      post("/tarvoanomalytrain",
           params({{"consumefrom", from}, {"produceto", to}, {"streamstoanalyse", "temp"}}));
  // The unreadable and valueless records add nothing; the good one is kept.
  EXPECT_EQ(reply, kEngineBody);
  const auto sent = test::read_topic(to, 1);
  ASSERT_EQ(sent.size(), 1u);
  const Json block = Json::parse(sent[0].value).at("RowsAlignedData").at(0);
  ASSERT_EQ(block.at("TrainingData").size(), 1u);
  EXPECT_EQ(block.at("TrainingData").at(0).at("Values"), Json::parse("[4]"));

  // A topic that cannot be read: nothing read, the object, no engine call.
  {
    test::LogCapture log;
    const std::size_t before = kolp_.received().size();
    EXPECT_EQ(post("/tarvoanomalytrain", params({{"consumefrom", "no such/topic"},
                                                 {"produceto", to},
                                                 {"streamstoanalyse", "temp"}})),
              R"({"ERROR":"Cannot parse JSON.  It does not seem to be a valid JSON."})");
    EXPECT_TRUE(log.contains(
        "ERROR [tarvoanomalytrain Cannot parse JSON.  It does not seem to be a valid JSON.]"));
    EXPECT_EQ(kolp_.received().size(), before);
  }

  // A megabyte of stream names: the topic-id path refuses before reading;
  // the raw path finds none of them.
  std::string names;
  while (names.size() < (1u << 20)) names += "s" + std::to_string(names.size()) + ",";
  const std::string main = topic_id_window();
  {
    test::LogCapture log;
    const std::string refused =
        post("/tarvoanomalytrain",
             params({{"topicid", "7"}, {"maintopic", main}, {"streamstoanalyse", names}}));
    EXPECT_EQ(refused.rfind(R"({"ERROR":"streamstoanalyse names )", 0), 0u)
        << refused.substr(0, 200);
    EXPECT_FALSE(log.contains("MAIN JSON"));
    EXPECT_FALSE(fs::exists(dir_.path() / "models" / "anomaly_trainingdata_topicid7_.json"));
  }
  EXPECT_EQ(post("/tarvoanomalytrain",
                 params({{"consumefrom", from}, {"produceto", to}, {"streamstoanalyse", names}})),
            kEngineBody);

  // Calls in a loop against an engine that refuses connections: each answers
  // the error, and no thread or descriptor is left behind.
  const std::string single = test::unique_prefix("anomaly_loop");
  test::create_topic(single, 1);
  streams::testutil::produce(single, 0, {element({{"temp", 1}})});
  const std::string closed = std::to_string(test::closed_port());
  auto loop_call = [&] {
    return post("/tarvoanomalypredict", params({{"consumeinputstream", single},
                                                {"produceinputstreamtest", to},
                                                {"streamstoanalyse", "temp"},
                                                {"kolpport", closed}}));
  };
  ASSERT_EQ(loop_call().rfind(R"({"ERROR":"sending request )", 0), 0u);
  const std::size_t threads = entries_in("/proc/self/task");
  const std::size_t fds = entries_in("/proc/self/fd");
  for (int i = 0; i < 200; ++i) {
    const std::string r = loop_call();
    if (r.rfind(R"({"ERROR":"sending request )", 0) != 0) {
      ADD_FAILURE() << "call " << i << ": " << r;
      break;
    }
  }
  EXPECT_LE(entries_in("/proc/self/task"), threads + 8);
  EXPECT_LE(entries_in("/proc/self/fd"), fds + 8);
  EXPECT_EQ(post("/tarvoanomalytrain",
                 params({{"consumefrom", from}, {"produceto", to}, {"streamstoanalyse", "temp"}}))
                .empty(),
            false);
}

// Every engine path counts `timeout` in seconds, capped by its setting.
TEST(EngineTimeouts, SecondsOnEveryPathCappedByItsSetting) {
  core::reset_settings_for_testing();
  core::set_setting("KOLPTIMEOUTSECONDS", "30");
  core::set_setting("KOLPTRAININGTIMEOUTSECONDS", "600");
  using outbound::kolp::KolpPath;
  using outbound::kolp::total_timeout;
  using std::chrono::milliseconds;
  struct Row {
    std::int64_t timeout;
    KolpPath path;
    milliseconds want;
  };
  const std::vector<Row> rows = {
      {5, KolpPath::anomaly_predict, milliseconds(5000)},
      {30, KolpPath::anomaly_predict, milliseconds(30000)},
      {31, KolpPath::anomaly_predict, milliseconds(30000)},
      {0, KolpPath::anomaly_predict, milliseconds(30000)},
      {-4, KolpPath::anomaly_predict, milliseconds(30000)},
      {INT64_MAX, KolpPath::anomaly_predict, milliseconds(30000)},
      {120, KolpPath::anomaly_train, milliseconds(120000)},
      {0, KolpPath::anomaly_train, milliseconds(600000)},
      {601, KolpPath::anomaly_train, milliseconds(600000)},
      {1, KolpPath::training, milliseconds(1000)},
      {10, KolpPath::training, milliseconds(10000)},
      {0, KolpPath::training, milliseconds(600000)},
      {-1, KolpPath::training, milliseconds(600000)},
      {601, KolpPath::training, milliseconds(600000)},
      {120, KolpPath::hyperpredict, milliseconds(30000)},
      {7, KolpPath::hyperpredict, milliseconds(7000)},
      {0, KolpPath::optimize, milliseconds(30000)},
      {29, KolpPath::optimize, milliseconds(29000)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(total_timeout(row.timeout, row.path), row.want)
        << row.timeout << " on " << outbound::kolp::path_text(row.path);
  }
  core::reset_settings_for_testing();
}

}  // namespace
}  // namespace tarvo::anomaly
