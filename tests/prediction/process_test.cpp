// Predictions over every model: the combination of one row's records, and
// /tarvokolppredictprocess over loopback HTTP with value records on cluster S,
// model-info files in the test's folder and the engine stand-in answering a
// fixed prediction per model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/endpoints.hpp"
#include "prediction/model_details.hpp"
#include "prediction/process.hpp"
#include "support/endpoint_folder.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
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

std::vector<ModelRecord> four_models() {
  return {{1, record(1, "m1")}, {2, record(2, "m2")}, {3, record(3, "m3")}, {4, record(4, "m4")}};
}

TEST(CombinePredictions, ProcessTypesTable) {
  struct Case {
    std::string processtype;
    std::vector<ModelRecord> results;
    std::vector<std::string> want;
  };
  const std::string four = R"(,"Tids":"1,2,3,4","Tidcount":4})";
  std::vector<ModelRecord> six;
  for (int i = 1; i <= 6; ++i) six.push_back({i, record(i, "m" + std::to_string(i))});
  auto five = six;
  five.pop_back();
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
       {{3, record(5, "m3")},
        {4, prediction_record(R"({"Hyperprediction":"6"})")},
        {9, record(5, "m9")}},
       {R"({"Hyperprediction":"6","Processtype":"Max","Tids":"3,4,9","Tidcount":3})"}},
      {"min",
       {{3, record(5, "m3")},
        {4, prediction_record(R"({"Hyperprediction":"word"})")},
        {9, record(5, "m9")}},
       {R"({"Hyperprediction":"word","Processtype":"Min","Tids":"3,4,9","Tidcount":3})"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(combine_predictions(ordered_results(c.results), c.processtype), c.want)
        << c.processtype;
}

// The calls of a row report in the model list's order (file-name order, so
// "10" before "9"); combining needs them by ascending id, with a later record
// of an id replacing an earlier one. Equal values then go to the smallest id.
TEST(CombinePredictions, ResultsAreOrderedByTopicId) {
  auto got = ordered_results({{10, record(5, "m10")},
                              {9, record(5, "m9")},
                              {100, record(1, "m100")},
                              {9, record(5, "m9 again")},
                              {1, record(3, "m1")}});
  EXPECT_EQ(got.ids, (std::vector<std::int64_t>{1, 9, 10, 100}));
  EXPECT_EQ(got.values, (std::vector<double>{3, 5, 5, 1}));
  EXPECT_EQ(got.text(1), R"({"Hyperprediction":5,"DependentVariable":"m9 again"})");
  EXPECT_EQ(
      combine_predictions(got, "max"),
      std::vector<std::string>{
          R"({"Hyperprediction":5,"DependentVariable":"m9 again","Processtype":"Max","Tids":"1,9,10,100","Tidcount":4})"});
}

// "Calculated" is the mean written as "%.5f" writes it. A row of one record
// has its value as mean; the values take both roundings, exact halves at the
// sixth decimal (multiples of 1/64, which round to even), both signs, tiny and
// huge magnitudes and a seeded sweep over many scales.
TEST(CombinePredictions, CalculatedIsWrittenAsPrintfWritesIt) {
  std::vector<double> values = {0,
                                2.5,
                                0.015625,
                                0.046875,
                                -0.015625,
                                2.5e-6,
                                5e-6,
                                -4.9e-6,
                                0.1,
                                0.123455,
                                0.123465,
                                1.000005,
                                -3.999995,
                                123456.789015,
                                999999999.999995,
                                1e9 + 0.5,
                                4503599627370495.5,
                                1e15,
                                -1e20,
                                1e300,
                                4.94e-324,
                                -999};
  for (int k = 0; k < 4000; ++k) values.push_back((k % 2 == 0 ? 1 : -1) * k / 64.0);
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> scale(-24, 40);
  for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(unit(rng), scale(rng)));
  std::size_t differ = 0;
  for (const double x : values) {
    char text[400];
    std::snprintf(text, sizeof text, "%.17g", x);
    const auto row = ordered_results(
        {{1, prediction_record(std::string("{\"Hyperprediction\":") + text + "}")}});
    ASSERT_EQ(row.size(), 1u);
    std::snprintf(text, sizeof text, "%.5f", row.values[0]);
    const auto got = combine_predictions(row, "avg");
    ASSERT_EQ(got.size(), 1u);
    const std::string want = std::string(R"("Calculated":)") + text + R"(,"Tids":"1")";
    if (got[0].find(want) == std::string::npos && ++differ <= 5)
      ADD_FAILURE() << "value " << x << ": " << got[0] << " lacks " << want;
  }
  EXPECT_EQ(differ, 0u);
}

// "Tids" lists the ids in ascending order whatever their lengths.
TEST(CombinePredictions, TidsTable) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::string tids;
  };
  std::vector<std::int64_t> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  const std::vector<Case> cases = {
      {{0}, "0"},
      {{7}, "7"},
      {{42}, "42"},
      {{0, 9, 10, 99}, "0,9,10,99"},
      {twenty, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"},
      {{3, 99, 100}, "3,99,100"},
      {{100, 250, 10000, 123456789012}, "100,250,10000,123456789012"},
      {{-12, -3, 4, 15}, "-12,-3,4,15"},
      {{9223372036854775807}, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    std::vector<ModelRecord> records;
    for (auto it = c.ids.rbegin(); it != c.ids.rend(); ++it)
      records.push_back({*it, record(1, "m")});
    const auto got = combine_predictions(ordered_results(std::move(records)), "min");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("Tids":")" + c.tids + R"(","Tidcount":)" +
                          std::to_string(c.ids.size()) + "}"),
              std::string::npos)
        << got[0];
  }
  // Results built by hand in another order keep that order.
  RowResults unordered;
  const std::string text = R"({"Hyperprediction":1})";
  for (const std::int64_t id : {12, 3, 45}) {
    unordered.ids.push_back(id);
    unordered.values.push_back(1);
    unordered.store += text;
    unordered.ends.push_back(unordered.store.size());
  }
  EXPECT_EQ(combine_predictions(unordered, "max"),
            std::vector<std::string>{
                R"({"Hyperprediction":1,"Processtype":"Max","Tids":"12,3,45","Tidcount":3})"});
}

constexpr const char* kToken = "user-token-for-predict-process";

class PredictProcess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::prepare_endpoint_folder(dir_.path(), kToken));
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
    return post_with(
        {{"processtype", processtype}, {"produceto", produceto}, {"pathtoalgos", folder}});
  }
  // The request with some fields changed; the reply's body.
  std::string post_with(const std::map<std::string, std::string>& changes, int want_status = 200) {
    std::map<std::string, std::string> fields{{"tarvotoken", kToken},
                                              {"consumefrom", "c"},
                                              {"produceto", "o"},
                                              {"companyname", "acme"},
                                              {"kolphost", test::KolpStandIn::kHost},
                                              {"kolpport", std::to_string(kolp_.port())},
                                              {"pathtoalgos", "./algos"},
                                              {"processtype", "max"},
                                              {"maintopic", main_},
                                              {"streamstojoin", "temp,flow"},
                                              {"maxrows", "30"}};
    for (const auto& [k, v] : changes) fields[k] = v;
    httplib::Params p(fields.begin(), fields.end());
    auto r = http_.client(60).Post("/tarvokolppredictprocess", p);
    EXPECT_TRUE(r && r->status == want_status);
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
  // Without brokerhost the records carry the whole bootstrap text.
  {
    const std::string out = fresh_topic();
    EXPECT_EQ(post("max", out), "");
    const auto got = produced(out, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(
        got[0].find(R"("Brokerhost":")" + core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS") + "\","),
        std::string::npos)
        << got[0];
  }

  // The trend needs more than five models: -999 with five, the slope with six.
  model(5, "topicid1_y,topicid1_temp,topicid1_flow");
  for (const auto& [models, calculated] :
       std::vector<std::pair<int, std::string>>{{5, "-999.00000"}, {6, "1.00000"}}) {
    if (models == 6) model(6, "topicid1_y,topicid1_temp,topicid1_flow");
    const std::string out = fresh_topic();
    EXPECT_EQ(post("trend", out), "");
    const auto got = produced(out, 3);
    EXPECT_EQ(got.size(), 3u);
    for (const auto& g : got)
      EXPECT_NE(g.find(R"("Processtype":"Trend","Calculated":)" + calculated + R"(,"Tids":")"),
                std::string::npos)
          << g;
  }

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

  // "all" produces the records of the models that answered, none empty.
  {
    const std::string all_out = fresh_topic();
    EXPECT_EQ(post("all", all_out), status + status + status);
    const auto records = produced(all_out, 9);
    EXPECT_EQ(records.size(), 9u);
    for (const auto& g : records) {
      EXPECT_NE(g.find(R"(,"Processtype":"All"})"), std::string::npos) << g;
      EXPECT_EQ(g.find(R"("Hyperprediction":2)"), std::string::npos) << g;
    }
  }

  // No model answers: the row produces nothing and says so.
  kolp_.set("/hyperpredict", {.mode = test::KolpStandIn::Mode::status, .status = 503});
  {
    const std::string none_out = fresh_topic();
    test::LogCapture log;
    const std::string reply = post("max", none_out);
    EXPECT_NE(reply.find(R"({"ERROR":"KOLP status 503"})"), std::string::npos) << reply;
    EXPECT_TRUE(log.contains("ERROR [processpredictionsandsend: Processed JSON is empty]"))
        << log.text();
    EXPECT_TRUE(produced(none_out, 0).empty());
  }
  kolp_.set("/hyperpredict", {});

  // A model-info file that cannot be read names no model: no call for its id.
  test::spit(dir_.path() / "algos" / model_info_file_name(5), "not a model description");
  {
    const auto mark = kolp_.received().size();
    const std::string out5 = fresh_topic();
    EXPECT_EQ(post("min", out5), status + status + status);
    for (std::size_t i = mark; i < kolp_.received().size(); ++i)
      EXPECT_EQ(kolp_.received()[i].query.find("&topicid=5&"), std::string::npos);
    for (const auto& g : produced(out5, 3))
      EXPECT_NE(g.find(R"("Tids":"1,3,4","Tidcount":3})"), std::string::npos) << g;
  }
  std::filesystem::remove(dir_.path() / "algos" / model_info_file_name(5));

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
      // A body over the engine client's cap is not read on: would it count,
      // its -5 would be the row's "min".
      {R"({"Hyperprediction":-5,"Pad":")" + std::string(64u << 20, 'x') + R"("})",
       R"({"ERROR":"reply larger than 67108864 bytes"})"},
  };
  long settled = 0;
  for (const auto& c : cases) {
    kolp_.set_for_algokey("model_2",
                          {.mode = test::KolpStandIn::Mode::status, .status = 200, .body = c.body});
    const std::string out = fresh_topic();
    EXPECT_EQ(post("min", out), c.error + c.error + c.error) << c.error;
    const auto got = produced(out, 3);
    ASSERT_EQ(got.size(), 3u) << c.error;
    for (const auto& g : got) {
      EXPECT_NE(g.find(R"({"Hyperprediction":1.0,)"), std::string::npos) << g;
      EXPECT_NE(g.find(R"("Tids":"1,3,4","Tidcount":3})"), std::string::npos) << g;
    }
    // Producers and pools are made on the first request; later requests
    // leave no thread of their own behind. The edge's connection threads
    // come and go with the connections, so they are not counted.
    if (settled == 0) settled = test::thread_count_besides("tarvo-http");
  }
  EXPECT_LE(test::thread_count_besides_down_to("tarvo-http", settled), settled);
}

// Engine calls overlap when the engine is slower than the stagger, but never
// more of them than KOLPMAXPARALLEL; the results stay the same.
TEST_F(PredictProcess, EngineCallsAtOnceStayWithinTheSetting) {
  for (const auto& [setting, most] : std::vector<std::pair<std::string, int>>{{"2", 2}, {"", 4}}) {
    core::set_setting("KOLPMAXPARALLEL", setting);
    test::KolpStandIn engine;
    engine.set("/hyperpredict", {.delay = std::chrono::milliseconds(60)});
    for (int m = 1; m <= 4; ++m) engine.set_prediction("model_" + std::to_string(m), m);
    const std::string out = fresh_topic();
    EXPECT_EQ(post_with({{"produceto", out}, {"kolpport", std::to_string(engine.port())}}), "");
    EXPECT_EQ(engine.most_at_once(), most) << "KOLPMAXPARALLEL " << setting;
    const auto got = produced(out, 3);
    EXPECT_EQ(got.size(), 3u);
    for (const auto& g : got)
      EXPECT_NE(g.find(R"("Processtype":"Max","Tids":"1,2,3,4","Tidcount":4})"), std::string::npos)
          << g;
  }
}

// A thousand models in the folder and one row: every model is asked once,
// the engine calls never hold more threads than KOLPMAXPARALLEL allows, none
// stays behind, and the combined record names every model in ascending id
// (the file names put "1000" before "2").
TEST_F(PredictProcess, AThousandModelsOneRow) {
  core::set_setting("KOLPMAXPARALLEL", "4");
  // Producers and pools are made by the first request.
  EXPECT_EQ(post_with({{"maxrows", "2"}, {"produceto", fresh_topic()}}), "");
  const long settled = test::thread_count_besides("tarvo-http");
  for (int m = 5; m <= 1000; ++m) model(m, "topicid1_y,topicid1_temp,topicid1_flow");
  const std::string out = fresh_topic();
  const auto calls_before = kolp_.received().size();
  std::atomic<bool> done{false};
  long peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, test::thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(post_with({{"maxrows", "2"}, {"produceto", out}}), "");
  done = true;
  watch.join();
  EXPECT_EQ(kolp_.received().size() - calls_before, 1000u);
  // The stand-in's connection threads come and go beside the four callers.
  EXPECT_LE(peak, settled + 4 + 8) << "settled " << settled;
  const auto got = produced(out, 1);
  ASSERT_EQ(got.size(), 1u);
  std::string ids;
  for (int m = 1; m <= 1000; ++m) ids += (m == 1 ? "" : ",") + std::to_string(m);
  EXPECT_NE(got[0].find(R"("Hyperprediction":1000.0,)"), std::string::npos) << got[0].substr(0, 80);
  EXPECT_NE(got[0].find(R"("Processtype":"Max","Tids":")" + ids + R"(","Tidcount":1000})"),
            std::string::npos);
  EXPECT_LE(test::thread_count_besides_down_to("tarvo-http", settled), settled);
}

// Refusals end the request before any model is asked: their object in the
// reply, their line in the log, nothing produced.
TEST_F(PredictProcess, RefusalsAskNoModel) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    int status;
    std::string reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"wrong token",
       {{"tarvotoken", "nope"}},
       200,
       std::string(http::kWrongTokenReply),
       "ERROR [tarvokolppredictprocess Looks like you have the wrong token]"},
      {"required field empty",
       {{"consumefrom", ""}},
       200,
       R"({"ERROR":"Consumefrom, produceto, companyname,inputdata,consumerid,producerid,kolp host and kolp port."})",
       R"(ERROR [tarvokolppredictprocess Looks like data entry issue: {"ERROR":"Consumefrom, )"},
      {"TLS without certificates",
       {{"enabletls", "1"}},
       200,
       R"({"ERROR": ")" + std::string(http::kTlsGuardMessage) + "\"}",
       "ERROR [tarvokolppredictprocess - You have enabled TLS (enabletls=1)"},
      {"batch id not a number",
       {{"topicidbatch", " x "}},
       400,
       R"({"ERROR":"Invalid topic id: x"})",
       ""},
  };
  const std::string out = fresh_topic();
  for (const auto& c : cases) {
    test::LogCapture log;
    auto changes = c.changes;
    changes["produceto"] = out;
    EXPECT_EQ(post_with(changes, c.status), c.reply) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name << "\n" << log.text();
  }
  EXPECT_TRUE(kolp_.received().empty());
  EXPECT_TRUE(produced(out, 0).empty());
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
