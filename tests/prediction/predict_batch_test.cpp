// /tarvokolppredictbatch: the real prediction handler re-run per topic id on
// the shared batch loop (pauses taken out), against algorithm-key records and
// value windows on cluster S and the engine stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/batch_loop.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/endpoints.hpp"
#include "support/batch_harness.hpp"
#include "support/fixtures.hpp"
#include "support/kolp_standin.hpp"
#include "support/startup_producers.hpp"
#include "training/batch.hpp"
#include "training/endpoints.hpp"

namespace tarvo::prediction {
namespace {

constexpr const char* kToken = "user-token-for-predict-batch";
// Each pass reads cluster S and calls the engine stand-in.
constexpr std::chrono::seconds kServiceWait{60};

std::string key_record(int t) {
  const std::string s = std::to_string(t);
  return R"({"Algokey":"StreamConsumer_topicid)" + s + R"(_json","Topicid":)" + s +
         R"(,"Fieldnames":"topicid)" + s + "_y,topicid" + s + "_a,topicid" + s +
         R"(_b","DependentVariable":"y","Algo":"linreg"})";
}

class PredictBatch : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    persist::clear_topic_cache_for_testing();
    training::reset_batch_stop_for_testing();
    training::set_batch_clock(&clock_);
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
    std::filesystem::create_directory(dir_.path() / "algos");
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    keys_ = test::unique_prefix("pbatch_keys");
    main_ = test::unique_prefix("pbatch_main");
    out_ = test::unique_prefix("pbatch_out");
    for (const auto& t : {keys_, main_, out_}) test::create_topic(t, 1);
    for (int t : {3, 5}) {
      ASSERT_FALSE(
          kafka::Startproducerfast(kafka::request_producer(0), keys_, key_record(t), "k").failed());
      const std::string record =
          R"({"Topic":"topicid)" + std::to_string(t) + R"(_a","hyperprediction":"1"})";
      ASSERT_FALSE(
          kafka::Startproducerfast(kafka::request_producer(0), main_, record, "k").failed());
      const std::string b =
          R"({"Topic":"topicid)" + std::to_string(t) + R"(_b","hyperprediction":"2"})";
      ASSERT_FALSE(kafka::Startproducerfast(kafka::request_producer(0), main_, b, "k").failed());
    }
  }
  void TearDown() override {
    training::stop_batches();
    training::set_batch_clock(nullptr);
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  http::Request request(const std::string& ids) const {
    http::Request r;
    r.method = "GET";
    r.path = "/tarvokolppredictbatch";
    http::Form q;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"tarvotoken", kToken},
             {"topicid", ids},
             {"timedelay", "0"},
             {"pathtoalgos", "./algos"},
             {"consumefrom", keys_},
             {"produceto", out_},
             {"companyname", "acme"},
             {"kolphost", test::KolpStandIn::kHost},
             {"kolpport", std::to_string(kolp_.port())},
             {"maxrows", "30"},
             {"maintopic", main_},
             {"streamstojoin", "a,b"}})
      q.add(k, v);
    r.query = http::encode_urlencoded(q);
    return r;
  }
  int calls_for(int t) const {
    int n = 0;
    const std::string key = "algokey=StreamConsumer_topicid" + std::to_string(t) + "_json";
    for (const auto& got : kolp_.received()) n += got.query.find(key) != std::string::npos;
    return n;
  }

  http::CounterStore store_;
  test::NoPauseClock clock_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::KolpStandIn kolp_;
  std::string keys_, main_, out_;
};

TEST_F(PredictBatch, EveryPassPredictsEachIdUntilANewerCallTakesOver) {
  // Each run binds the folder; the recording wrapper sees every run's query.
  std::mutex mu;
  std::set<std::string> folders;
  const http::Handler run = [&](http::CounterStore& cs, const http::Request& req,
                                http::Reply& reply) {
    http::Form q;
    (void)http::parse_urlencoded(req.query, q);
    {
      std::lock_guard lock(mu);
      folders.insert(std::string(q.first("pathtoalgos").value_or("<none>")));
    }
    tarvokolppredict(cs, req, reply);
  };
  test::Call first;
  training::kolp_batch(training::batch_member(training::BatchKind::predict), run, request("3,5"),
                       first.reply);
  first.start();
  ASSERT_TRUE(
      test::eventually([&] { return calls_for(3) >= 2 && calls_for(5) >= 2; }, kServiceWait));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(folders, std::set<std::string>{"./algos"});
  }

  // A refused id list neither starts a loop nor ends the running one.
  test::Call refused;
  tarvokolppredictbatch(store_, request("3,x"), refused.reply);
  EXPECT_EQ(refused.reply.status, 400);
  EXPECT_EQ(refused.reply.body, R"({"ERROR":"Invalid topic id: x"})");
  EXPECT_FALSE(refused.reply.streamer);
  const int before = calls_for(3);
  ASSERT_TRUE(test::eventually([&] { return calls_for(3) > before; }, kServiceWait));

  test::Call second;
  tarvokolppredictbatch(store_, request("5"), second.reply);
  second.start();
  ASSERT_TRUE(test::eventually([&] { return first.ended.load(); }, kServiceWait));
  const int threes = calls_for(3);
  const int fives = calls_for(5);
  ASSERT_TRUE(test::eventually([&] { return calls_for(5) >= fives + 2; }, kServiceWait));
  EXPECT_EQ(calls_for(3), threes);
  EXPECT_EQ(first.out.text(), "");  // every call succeeded
}

}  // namespace
}  // namespace tarvo::prediction
