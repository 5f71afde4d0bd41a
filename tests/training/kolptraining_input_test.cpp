// /tarvokolptraining with a logistic model end to end, and with input that
// must be refused or survived: odd folder names, odd engine bodies, and an
// engine that never answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "kolp_fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/process_threads.hpp"
#include "support/read_topic.hpp"
#include "support/tcp_sockets.hpp"

namespace tarvo::training {
namespace {

using namespace kolptest;
using Json = nlohmann::json;
using KolpTrainingInput = KolpFixture;

// The dataset a training file holds (one JSON string holding the dataset).
Json dataset_in(const std::filesystem::path& file) {
  return Json::parse(Json::parse(test::slurp(file)).get<std::string>());
}

// Sockets of this process connected to a local port (the client side of
// connections to it).
long sockets_to(int port) {
  long n = 0;
  for (const auto& socket : test::tcp_sockets_of())
    if (socket.remote_port == port) ++n;
  return n;
}

TEST_F(KolpTrainingInput, LogisticModelTrainedFromLabelledBalancedRows) {
  const std::string main = test::unique_prefix("kolp_logit");
  test::create_topic(main, 1);
  produce_window(main, 7);  // a: 10,11,14,12,12,14,11,10: two rows of class 1
  test::create_topic(produceto_, 1);
  kolp_.produce_algorithm_keys(true);
  EXPECT_EQ(post(params({{"topicid", "7"},
                         {"maintopic", main},
                         {"islogistic", "1"},
                         {"processlogic", "a=14,n:classification_name=Alarm"}})),
            "");

  const Json ds = dataset_in(dir_.path() / "models" / "trainingdata_topicid7_.json");
  const Json& td = ds.at("RowsAlignedData").at(0).at("TrainingData");
  ASSERT_GE(td.size(), 3u);
  const Json& labels = td.at(0);
  EXPECT_EQ(labels.at("Dependentvariable"), "alarm");
  const auto& values = labels.at("Values");
  std::size_t ones = 0;
  for (const auto& v : values) {
    ASSERT_TRUE(v == 0 || v == 1) << v;
    ones += v == 1;
  }
  // 2 and 6 in the window; synthetic rows were added to both classes, and
  // every variable holds one value per label.
  EXPECT_GT(ones, 2u);
  EXPECT_GT(values.size() - ones, 6u);
  for (std::size_t i = 1; i < td.size(); ++i)
    EXPECT_EQ(td.at(i).at("Values").size(), values.size());

  const auto got = kolp_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(value_in(got[0].query, "islogistic"), "1");
  EXPECT_EQ(kolp_.connections(), 1);
  EXPECT_EQ(stored("TopicId-" + produceto_, "Algokey"), "StreamConsumer_topicid7_json");

  // The engine's algorithm-key record, as the prediction readers find it.
  const auto records = test::read_topic(produceto_, 1, std::chrono::seconds(20));
  ASSERT_EQ(records.size(), 1u);
  const Json record = Json::parse(records[0].value);
  EXPECT_EQ(record.at("Islogistic"), "1");
  EXPECT_EQ(record.at("Topicid"), 7);
  EXPECT_NE(record.at("Algokey").get<std::string>().find("_topicid7_"), std::string::npos);
  EXPECT_EQ(record.at("MachineLearningAlgorithm"), "Logistic Regression");
}

// Folder names and engine bodies that must give a clear line, leave nothing
// outside the folders, and let the next run go on.
TEST_F(KolpTrainingInput, OddFoldersAndEngineBodies) {
  const std::string main = test::unique_prefix("kolp_odd");
  test::create_topic(main, 1);
  produce_window(main, 7);
  test::spit(dir_.path() / "plainfile", "a file where a folder should be");

  struct Folder {
    std::string what;
    std::string folder;
    std::string reply;  // exact
  };
  const std::string long_name(5000, 'd');
  const std::vector<Folder> folders = {
      {"NUL in the name", std::string("mod\0els", 7),
       R"({"ERROR":"Cannot create training data file here:mod\u0000els/trainingdata_topicid7_.json, Error=the folder name holds a NUL byte"})"},
      {"5,000 characters", long_name,
       R"({"ERROR":"Cannot create training data file here:)" + long_name +
           R"(/trainingdata_topicid7_.json, Error=the folder name is too long"})"},
      {"a file where the folder should be", "plainfile",
       R"({"ERROR":"Cannot create training data file here:plainfile/trainingdata_topicid7_.json, Error=Not a directory"})"},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.what);
    test::LogCapture log;
    EXPECT_EQ(
        post(params({{"topicid", "7"}, {"maintopic", main}, {"fullpathtotrainingdata", f.folder}})),
        f.reply);
    EXPECT_TRUE(log.contains("ERROR [tarvokolptraining: Cannot create training data file here:"))
        << log.text();
  }
  EXPECT_TRUE(kolp_.received().empty());
  EXPECT_EQ(test::slurp(dir_.path() / "plainfile"), "a file where a folder should be");

  // Engine bodies: 20 MB of text, 20 MB of one JSON object, bytes that are
  // not UTF-8. Text and broken bytes store nothing (the bytes would be stored
  // replaced, a model key the engine never made); the large object is a model
  // like any other. Each run ends with the reply empty.
  using Mode = test::KolpStandIn::Mode;
  const std::string big_text(20 << 20, 'x');
  const std::string big_object = R"({"Algokey":"k","Fieldnames":")" + std::string(20 << 20, 'f') +
                                 R"(","DependentVariable":"y","Algo":"linreg","Deployed":1})";
  const std::string not_utf8 =
      "{\"Algokey\":\"k\xff\xfe\",\"Fieldnames\":\"y,a\xc3\",\"DependentVariable\":\"y\","
      "\"Algo\":\"linreg\",\"Deployed\":1}";
  struct Body {
    std::string what;
    test::KolpStandIn::Behaviour engine;
    std::optional<std::string> algokey;  // stored, or nothing stored
    std::string line;                    // a line the run must print
  };
  const std::vector<Body> bodies = {
      {"20 MB of text", {Mode::status, 200, big_text}, std::nullopt, ""},
      {"20 MB object", {Mode::status, 200, big_object}, "k", ""},
      {"not UTF-8",
       {Mode::status, 200, not_utf8},
       std::nullopt,
       "ERROR [addDependentIndependentVarsinStore The engine reply is not valid UTF-8: no model "
       "stored]"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.what);
    const std::string topic = test::unique_prefix("kolp_body");
    register_topic(topic);
    kolp_.set("/tarvotraining", b.engine);
    test::LogCapture log;
    EXPECT_EQ(post(params({{"topicid", "7"}, {"maintopic", main}, {"produceto", topic}})), "");
    EXPECT_EQ(stored("TopicId-" + topic, "Algokey"), b.algokey);
    if (!b.line.empty()) {
      EXPECT_TRUE(log.contains(b.line)) << log.text().substr(0, 2000);
    }
  }
  // The runs went on: the next call with a sound engine stores its model.
  kolp_.set("/tarvotraining", {});
  EXPECT_EQ(post(params({{"topicid", "7"}, {"maintopic", main}})), "");
  EXPECT_EQ(stored("TopicId-" + produceto_, "Algokey"), "StreamConsumer_topicid7_json");
}

// 200 runs at once against an engine that never answers, under a 1 s cap:
// every run ends at the cap with its error, and no thread is left and no
// connection to the engine stays open on our side.
TEST_F(KolpTrainingInput, TwoHundredCallsToAHangingEngineLeaveNothingBehind) {
  kolp_.set("/tarvotraining", {test::KolpStandIn::Mode::hang});
  core::set_setting("KOLPTRAININGTIMEOUTSECONDS", "1");
  std::string form;
  for (const auto& [k, v] : params()) form += (form.empty() ? "" : "&") + k + "=" + v;
  const auto call = [&form] {
    http::Request req;
    req.method = "POST";
    req.path = "/tarvokolptraining";
    req.body = form;
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    http::CounterStore cs;
    http::Reply reply;
    tarvokolptraining(cs, req, reply);
    return reply.body;
  };
  // One call first: the workers the process keeps for its whole life start
  // with the first call that needs them and are not left behind by the 200.
  EXPECT_TRUE(call().starts_with(R"({"ERROR":"sending request )"));
  const long threads = test::thread_count();
  std::vector<std::string> replies(200);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 200; ++i) {
      runs.emplace_back([&, i] { replies[i] = call(); });
    }
    // While the engine hangs the connections to it are seen (the count below
    // is not empty by construction).
    long open = 0;
    for (int k = 0; k < 200 && open == 0; ++k) {
      open = sockets_to(kolp_.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(open, 0);
  }
  for (const auto& r : replies) EXPECT_TRUE(r.starts_with(R"({"ERROR":"sending request )")) << r;
  // A run's threads may take a moment to exit after its call has returned.
  EXPECT_LE(test::thread_count_down_to(threads), threads);
  EXPECT_EQ(sockets_to(kolp_.port()), 0);
}

}  // namespace
}  // namespace tarvo::training
