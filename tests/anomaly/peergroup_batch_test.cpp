// /tarvoanomalytrainbatch and /tarvoanomalypredictbatch: in process with a
// recording handler on a clock without pauses (schedule, take-over, refusals),
// and once end to end over loopback HTTP with windows on cluster S and the
// engine stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "anomaly/endpoints.hpp"
#include "anomaly/peergroup/batch.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "support/batch_harness.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/kolp_standin.hpp"
#include "support/loopback_server.hpp"
#include "support/startup_producers.hpp"
#include "training/endpoints.hpp"

namespace tarvo::anomaly {
namespace {

using test::Call;
using test::eventually;
using test::Recorder;

constexpr const char* kToken = "user-token-for-anomaly-batch";

std::string q(const std::string& rest) {
  return std::string("tarvotoken=") + kToken + rest;
}

class AnomalyBatchLoop : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    training::reset_batch_stop_for_testing();
    training::set_batch_clock(&clock_);
    std::ofstream(dir_.path() / "user.tok") << kToken;
    threads("2");
  }
  void TearDown() override {
    training::stop_batches();
    training::set_batch_clock(nullptr);
    core::reset_settings_for_testing();
  }
  // BATCHTHREADS as the next batch call reads it (empty: unset).
  void threads(const std::string& n) {
    std::ofstream env(dir_.path() / "tarvo.env", std::ios::trunc);
    if (!n.empty()) env << "BATCHTHREADS=" << n << "\n";
    core::reset_settings_for_testing();
  }
  void batch(Call& c, const std::string& query, AnomalyBatch kind, const http::Handler& run) {
    training::kolp_batch(anomaly_batch_member(kind), run,
                         test::batch_request("/tarvoanomalytrainbatch", query), c.reply);
    c.start();
  }

  test::NoPauseClock clock_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
};

TEST_F(AnomalyBatchLoop, BatchThreadsBoundsTheRunsAtOnce) {
  struct Row {
    std::string threads;
    std::string ids;
    int peak;
  };
  const std::vector<Row> rows = {
      {"2", "5,6,7", 2},     // up to 2 at once, then a wait
      {"8", "5,6", 1},       // a list shorter than the bound waits after each
      {"", "5,6,7", 1},      // unset: one at a time
      {"abc", "5,6,7", 1},   // not a number: one at a time
      {"3", " 5, 6,7 ", 3},  // ids trimmed one by one
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.threads + " / " + row.ids);
    training::reset_batch_stop_for_testing();
    threads(row.threads);
    Recorder rec;
    rec.run_time = std::chrono::milliseconds(30);
    Call c;
    batch(c, q("&topicid=" + row.ids), AnomalyBatch::train, rec.handler());
    ASSERT_TRUE(eventually([&] { return rec.runs_of("7") + rec.runs_of("6") >= 4; }));
    training::stop_batches();
    ASSERT_TRUE(c.ends_within(std::chrono::seconds(10)));
    EXPECT_EQ(rec.peak(), row.peak);
    EXPECT_EQ(rec.runs_of("<none>") + rec.runs_of(" 5"), 0);
  }
}

TEST_F(AnomalyBatchLoop, NewerCallTakesOverTrainAndPredictApart) {
  Recorder predict, first, second, third;
  Call p, a, b, c;
  batch(p, q("&topicid=9"), AnomalyBatch::predict, predict.handler());
  batch(a, q("&topicid=5,6"), AnomalyBatch::train, first.handler());
  ASSERT_TRUE(eventually([&] { return first.runs_of("6") >= 2; }));
  // A second call ends the first within one id; of three quick calls only
  // the newest keeps running.
  batch(b, q("&topicid=7"), AnomalyBatch::train, second.handler());
  batch(c, q("&topicid=8"), AnomalyBatch::train, third.handler());
  EXPECT_TRUE(a.ends_within(std::chrono::seconds(10)));
  EXPECT_TRUE(b.ends_within(std::chrono::seconds(10)));
  const int after = first.total();
  const int eights = third.runs_of("8");
  ASSERT_TRUE(eventually([&] { return third.runs_of("8") > eights + 3; }));
  EXPECT_EQ(first.total(), after);
  EXPECT_FALSE(c.ended);
  // The train take-overs left the predict loop running, and a training batch
  // of the engine does not end an anomaly loop either.
  Recorder engine;
  Call e;
  training::kolp_batch(training::batch_member(training::BatchKind::training), engine.handler(),
                       test::batch_request("/tarvokolptrainingbatch", q("&topicid=4")), e.reply);
  e.start();
  const int nines = predict.runs_of("9");
  ASSERT_TRUE(eventually([&] { return predict.runs_of("9") > nines + 3; }));
  EXPECT_FALSE(p.ended);
  EXPECT_FALSE(c.ended);
  training::stop_batches();
  EXPECT_TRUE(p.ends_within(std::chrono::seconds(10)));
  EXPECT_TRUE(c.ends_within(std::chrono::seconds(10)));
}

TEST_F(AnomalyBatchLoop, RefusedCallsTouchNoState) {
  Recorder running, refused;
  Call a;
  batch(a, q("&topicid=5"), AnomalyBatch::predict, running.handler());
  ASSERT_TRUE(eventually([&] { return running.total() > 0; }));
  struct Case {
    std::string query;
    int status;
    std::string body;  // exact, or the prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {q("&topicid=7,x"), 400, R"({"ERROR":"Invalid topic id: x"})"},
      {q("&topicid=7,,8"), 400, R"({"ERROR":"Invalid topic id: "})"},
      {"tarvotoken=nope&topicid=7", 200, std::string(http::kWrongTokenReply)},
      {q("&topicid=7&enabletls=1"), 200, "{\"ERROR\": \"You have enabled TLS*"},
      {q("&topicid=7&timedelay=2s"), 400, "invalid integer for timedelay: \"2s\"*"},
  };
  for (const auto kind : {AnomalyBatch::train, AnomalyBatch::predict}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      const auto generation = anomaly_batch_member(kind).takeover->newest();
      http::Reply reply;
      training::kolp_batch(anomaly_batch_member(kind), refused.handler(),
                           test::batch_request("/tarvoanomalypredictbatch", c.query), reply);
      EXPECT_EQ(reply.status, c.status);
      if (c.body.ends_with('*'))
        EXPECT_TRUE(reply.body.starts_with(c.body.substr(0, c.body.size() - 1))) << reply.body;
      else
        EXPECT_EQ(reply.body, c.body);
      EXPECT_FALSE(reply.streamer);
      EXPECT_EQ(anomaly_batch_member(kind).takeover->newest(), generation);
    }
  }
  EXPECT_EQ(refused.total(), 0);
  const int runs = running.total();
  ASSERT_TRUE(eventually([&] { return running.total() > runs + 2; }));
  EXPECT_FALSE(a.ended);
}

// One batch over HTTP: every pass trains ids 7 and 8 through the real
// handler with the batch's other parameters; a newer call for 8 alone stops
// the runs of 7.
class AnomalyBatchEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    training::reset_batch_stop_for_testing();
    training::set_batch_clock(&clock_);
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    register_anomaly_routes();
    http_.start();
    core::set_setting("WRITETOTARVODB", "0");
  }
  void TearDown() override {
    training::stop_batches();
    http_.stop();
    training::set_batch_clock(nullptr);
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  test::NoPauseClock clock_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_;
};

TEST_F(AnomalyBatchEndToEnd, PassesTrainEveryIdUntilANewerCall) {
  const std::string main = test::unique_prefix("anomaly_batch");
  test::create_topic(main, 1);
  std::vector<std::string> values;
  for (int id : {7, 8})
    for (int i = 0; i < 4; ++i)
      values.push_back(nlohmann::json{{"hyperprediction", id * 10 + i},
                                      {"Topic", "topicid" + std::to_string(id) + "_a"}}
                           .dump());
  streams::testutil::produce(main, 0, values);
  auto topic_calls = [&](const std::string& id) {
    int n = 0;
    for (const auto& r : kolp_.received())
      if (r.path == "/tarvoanomalytrainkolp" &&
          r.query.find("&topicid=" + id + "&") != std::string::npos)
        ++n;
    return n;
  };
  const std::string form =
      q("&companyname=acme&maintopic=" + main + "&streamstoanalyse=a&rollbackoffsets=20&kolphost=" +
        std::string(test::KolpStandIn::kHost) + "&kolpport=" + std::to_string(kolp_.port()));
  std::thread first([&] {
    httplib::Client c("127.0.0.1", http_.port());
    c.set_read_timeout(120, 0);
    (void)c.Post("/tarvoanomalytrainbatch", form + "&topicid=7,%208",
                 "application/x-www-form-urlencoded");
  });
  ASSERT_TRUE(eventually([&] { return topic_calls("7") >= 2 && topic_calls("8") >= 2; }));
  for (const auto& r : kolp_.received())
    EXPECT_NE(r.query.find("companyname=acme"), std::string::npos) << r.query;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "models" / "anomaly_peergroup_topicid8_.json"));

  std::thread second([&] {
    httplib::Client c("127.0.0.1", http_.port());
    c.set_read_timeout(120, 0);
    (void)c.Post("/tarvoanomalytrainbatch", form + "&topicid=8",
                 "application/x-www-form-urlencoded");
  });
  first.join();  // the older loop ended and its reply closed
  const int sevens = topic_calls("7");
  const int eights = topic_calls("8");
  ASSERT_TRUE(eventually([&] { return topic_calls("8") > eights + 2; }));
  EXPECT_EQ(topic_calls("7"), sevens);  // the older loop waited for its runs
  training::stop_batches();
  second.join();
}

}  // namespace
}  // namespace tarvo::anomaly
