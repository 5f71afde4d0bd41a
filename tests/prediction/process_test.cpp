// Predictions over every model: the combination of one row's records, and
// /tarvokolppredictprocess over loopback HTTP with value records on cluster S,
// model-info files in the test's folder and the engine stand-in answering a
// fixed prediction per model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/endpoints.hpp"
#include "prediction/model_details.hpp"
#include "prediction/process.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"

namespace tarvo::prediction {
namespace {

PredictionRecord record(double value, const std::string& model) {
  std::ostringstream v;
  v << value;
  return prediction_record(R"({"Hyperprediction":)" + v.str() + R"(,"DependentVariable":")" +
                           model + "\"}");
}

std::map<std::int64_t, PredictionRecord> four_models() {
  return {{1, record(1, "m1")}, {2, record(2, "m2")}, {3, record(3, "m3")}, {4, record(4, "m4")}};
}

TEST(CombinePredictions, ProcessTypesTable) {
  struct Case {
    std::string processtype;
    std::map<std::int64_t, PredictionRecord> results;
    std::vector<std::string> want;
  };
  const std::string four = R"(,"Tids":"1,2,3,4","Tidcount":4})";
  std::map<std::int64_t, PredictionRecord> six;
  for (int i = 1; i <= 6; ++i) six[i] = record(i, "m" + std::to_string(i));
  auto five = six;
  five.erase(6);
  const std::vector<Case> cases = {
      {"max",
       four_models(),
       {R"({"Hyperprediction":4,"DependentVariable":"m4","Processtype":"Max")" + four}},
      {"min",
       four_models(),
       {R"({"Hyperprediction":1,"DependentVariable":"m1","Processtype":"Min")" + four}},
      {"median",
       four_models(),
       {R"({"Hyperprediction":3,"DependentVariable":"m3","Processtype":"Median")" + four}},
      {"avg",
       four_models(),
       {R"({"Hyperprediction":1,"DependentVariable":"m1","Processtype":"Avg","Calculated":2.50000)" +
        four}},
      {"trend",
       five,
       {R"({"Hyperprediction":1,"DependentVariable":"m1","Processtype":"Trend","Calculated":-999.00000,"Tids":"1,2,3,4,5","Tidcount":5})"}},
      {"trend",
       six,
       {R"({"Hyperprediction":1,"DependentVariable":"m1","Processtype":"Trend","Calculated":1.00000,"Tids":"1,2,3,4,5,6","Tidcount":6})"}},
      {"all",
       {{2, record(2, "m2")}, {7, record(7, "m7")}},
       {R"({"Hyperprediction":2,"DependentVariable":"m2","Processtype":"All"})",
        R"({"Hyperprediction":7,"DependentVariable":"m7","Processtype":"All"})"}},
      {"mean", four_models(), {}},
      {"max", {}, {}},
      // equal values: the smallest topic id; a string holding a number counts
      {"max",
       {{9, record(5, "m9")},
        {3, record(5, "m3")},
        {4, prediction_record(R"({"Hyperprediction":"6"})")}},
       {R"({"Hyperprediction":"6","Processtype":"Max","Tids":"3,4,9","Tidcount":3})"}},
      {"min",
       {{9, record(5, "m9")},
        {3, record(5, "m3")},
        {4, prediction_record(R"({"Hyperprediction":"word"})")}},
       {R"({"Hyperprediction":"word","Processtype":"Min","Tids":"3,4,9","Tidcount":3})"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(combine_predictions(c.results, c.processtype), c.want) << c.processtype;
}

constexpr const char* kToken = "user-token-for-predict-process";

class PredictProcess : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    persist::clear_topic_cache_for_testing();
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    std::filesystem::create_directory(dir_.path() / "algos");
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    register_prediction_routes();
    http_.start();
    main_ = test::unique_prefix("proc_main");
    test::create_topic(main_, 1);
    // Three rows of the variables under topic id 9; the models are of other ids.
    for (int i = 0; i < 3; ++i) {
      for (const char* v : {"temp", "flow"}) {
        const std::string value = R"({"Topic":"topicid9_)" + std::string(v) +
                                  R"(","hyperprediction":")" + std::to_string(10 + i) + "\"}";
        ASSERT_FALSE(
            kafka::Startproducerfast(kafka::request_producer(0), main_, value, "k").failed());
      }
    }
    for (int m = 1; m <= 4; ++m) model(m, "topicid1_y,topicid1_temp,topicid1_flow");
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  void model(int id, const std::string& fields) {
    const std::string key = "model_" + std::to_string(id);
    test::spit(dir_.path() / "algos" / model_info_file_name(id),
               R"({"Algokey":")" + key + R"(","Fieldnames":")" + fields +
                   R"(","DependentVariable":"y","Algo":"linreg","HasConstantTerm":1})");
    kolp_.set_prediction(key, id);
  }
  std::string post(const std::string& processtype, const std::string& produceto,
                   const std::string& folder = "./algos") {
    httplib::Params p{{"tarvotoken", kToken},
                      {"consumefrom", "c"},
                      {"produceto", produceto},
                      {"companyname", "acme"},
                      {"kolphost", test::KolpStandIn::kHost},
                      {"kolpport", std::to_string(kolp_.port())},
                      {"pathtoalgos", folder},
                      {"processtype", processtype},
                      {"maintopic", main_},
                      {"streamstojoin", "temp,flow"},
                      {"maxrows", "30"}};
    auto r = http_.client(60).Post("/tarvokolppredictprocess", p);
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "<no reply>";
  }
  std::vector<std::string> produced(const std::string& topic, std::size_t want) {
    std::vector<std::string> out;
    for (const auto& m : test::read_topic(topic, want, std::chrono::seconds(want ? 20 : 2)))
      out.push_back(std::regex_replace(
          m.value, std::regex(R"(("Unixtime":\d+|"kafkakey":"[^"]+"|"KOLPPORT":\d+))"), "~"));
    return out;
  }
  std::string fresh_topic() {
    const std::string t = test::unique_prefix("proc_out");
    test::create_topic(t, 1);
    return t;
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_;
  std::string main_;
};

TEST_F(PredictProcess, EveryProcessTypePerRow) {
  struct Case {
    std::string processtype;
    std::size_t records;
    std::string must_hold;  // in every record
  };
  const std::vector<Case> cases = {
      {"MAX", 3, R"("Hyperprediction":4)"},
      {"min", 3, R"("Hyperprediction":1)"},
      {"median", 3, R"("Hyperprediction":3)"},
      {"avg", 3, R"("Processtype":"Avg","Calculated":2.50000,"Tids":"1,2,3,4","Tidcount":4})"},
      {"all", 12, R"(,"Processtype":"All"})"},
  };
  for (const auto& c : cases) {
    const std::string out = fresh_topic();
    EXPECT_EQ(post(c.processtype, out), "") << c.processtype;
    const auto got = produced(out, c.records);
    EXPECT_EQ(got.size(), c.records) << c.processtype;
    for (const auto& g : got) EXPECT_NE(g.find(c.must_hold), std::string::npos) << g;
  }
  // Rows reach every model once each: 3 rows x 4 models per request above.
  EXPECT_EQ(kolp_.received().size(), 5u * 12u);

  const std::string out = fresh_topic();
  test::LogCapture log;
  EXPECT_EQ(post("mean", out), "");
  EXPECT_TRUE(log.contains("processpredictionsandsend: Processed JSON is empty")) << log.text();
  EXPECT_TRUE(produced(out, 0).empty());
}

TEST_F(PredictProcess, FailedModelIsLeftOutAndGroupsKeepTheirRows) {
  kolp_.set_for_algokey("model_2", {.mode = test::KolpStandIn::Mode::status,
                                    .status = 500,
                                    .body = R"({"Hyperprediction":100})"});
  const std::string out = fresh_topic();
  const std::string status = R"({"ERROR":"KOLP status 500"})";
  EXPECT_EQ(post("min", out), status + status + status);
  const auto got = produced(out, 3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) {
    EXPECT_NE(g.find(R"("Hyperprediction":1)"), std::string::npos) << g;
    EXPECT_NE(g.find(R"("Tids":"1,3,4","Tidcount":3})"), std::string::npos) << g;
  }

  // Two field-names groups: each group's rows only at its own models.
  kolp_.set_for_algokey("model_2", {});
  model(3, "topicid1_y,topicid1_temp");
  model(4, "topicid1_y,topicid1_temp");
  const auto before = kolp_.received().size();
  EXPECT_EQ(post("max", fresh_topic()), "");
  const auto calls = kolp_.received();
  for (std::size_t i = before; i < calls.size(); ++i) {
    const bool pair = calls[i].query.find("algokey=model_3") != std::string::npos ||
                      calls[i].query.find("algokey=model_4") != std::string::npos;
    const auto at = calls[i].query.find("inputdata=") + 10;
    const std::string row = calls[i].query.substr(at, calls[i].query.find('&', at) - at);
    // The pair's rows hold one value; the others' two.
    EXPECT_EQ(row.find("%2C") == std::string::npos, pair) << calls[i].query;
  }
  EXPECT_EQ(calls.size() - before, 12u);

  // An identifier over the limit: no call for that model, nothing in the reply.
  test::spit(dir_.path() / "algos" / model_info_file_name(1),
             R"({"Algokey":"model_1","Fieldnames":"topicid1_y,topicid1_temp,topicid1_flow",)"
             R"("Algo":"linreg","Identifier":")" +
                 std::string(20001, 'i') + "\"}");
  const auto mark = kolp_.received().size();
  EXPECT_EQ(post("max", fresh_topic()), "");
  for (std::size_t i = mark; i < kolp_.received().size(); ++i)
    EXPECT_EQ(kolp_.received()[i].query.find("algokey=model_1&"), std::string::npos);
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator{}));
}

// A model answering a value that is no finite number is left out like a
// failed call, with its error in the reply: read as 0 it would win "min".
TEST_F(PredictProcess, BrokenEngineValuesAreLeftOutAndNoThreadStays) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string not_finite = R"({"ERROR":"Hyperprediction is not a finite number"})";
  const std::vector<Case> cases = {
      {R"({"Hyperprediction":1e400})", not_finite},
      {R"({"Hyperprediction":-1e400})", not_finite},
      {R"({"Hyperprediction":"NaN"})", not_finite},
      {R"({"Hyperprediction":"Infinity"})", not_finite},
      {R"({"Hyperprediction":NaN})", R"({"ERROR":"No prediction results"})"},
      {R"({"Hyperprediction":0.5,"Other":1e400})", not_finite},
  };
  std::size_t settled = 0;
  for (const auto& c : cases) {
    kolp_.set_for_algokey("model_2",
                          {.mode = test::KolpStandIn::Mode::status, .status = 200, .body = c.body});
    const std::string out = fresh_topic();
    EXPECT_EQ(post("min", out), c.error + c.error + c.error) << c.body;
    const auto got = produced(out, 3);
    ASSERT_EQ(got.size(), 3u) << c.body;
    for (const auto& g : got) {
      EXPECT_NE(g.find(R"({"Hyperprediction":1.0,)"), std::string::npos) << g;
      EXPECT_NE(g.find(R"("Tids":"1,3,4","Tidcount":3})"), std::string::npos) << g;
    }
    // Producers and pools are made on the first request; later requests
    // leave no thread of their own behind.
    if (settled == 0) settled = thread_count();
  }
  auto now = thread_count();
  for (int i = 0; i < 100 && now > settled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = thread_count();
  }
  EXPECT_LE(now, settled);
}

TEST_F(PredictProcess, FolderRefusals) {
  std::filesystem::create_directory(dir_.path() / "empty");
  EXPECT_EQ(post("max", "o", "./empty"),
            R"({"ERROR":"After tarvokolpgetalgokeytids:No files found: ./empty"})");
  EXPECT_EQ(post("max", "o", "./missing"),
            R"({"ERROR":"After tarvokolpgetalgokeytids:Cannot read directory: ./missing"})");
  EXPECT_EQ(post("max", "o", "/etc"),
            R"({"ERROR":"After tarvokolpgetalgokeytids:Cannot read directory: /etc"})");
  EXPECT_TRUE(kolp_.received().empty());
}

}  // namespace
}  // namespace tarvo::prediction
