// /tarvokolpoptimize over loopback HTTP and its batch: algorithm-key records
// on cluster S, the engine stand-in on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/batch_loop.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/endpoints.hpp"
#include "prediction/optimize.hpp"
#include "prediction/predict.hpp"
#include "support/batch_harness.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/kafka_util.hpp"
#include "support/kolp_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "training/batch.hpp"
#include "training/endpoints.hpp"

namespace tarvo::prediction {
namespace {

constexpr const char* kToken = "user-token-for-kolp-optimize";

// The id goes into the key, the topic id, the identifier and the path, so an engine query shows
// which record it was built from. For id 4 the path parses as C:\m4.
std::string key_record(int t, const std::string& islogistic = "0") {
  const std::string s = std::to_string(t);
  return R"({"Algokey":"StreamConsumer_topicid)" + s + R"(_json","Topicid":)" + s +
         R"(,"Algo":"linreg","Islogistic":")" + islogistic + R"(","Identifier":"plant )" + s +
         R"(","Fullpathtomodels":"C:\\m)" + s + "\"}";
}

// Requests go through a real HTTP server on loopback to the prediction routes, which read and
// write topics on the cluster and call kolp_, which keeps the queries it receives. Topic names are
// unique to each test, so records left by one cannot be read by another.
class OptimizeHttp : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    persist::clear_topic_cache_for_testing();
    training::reset_batch_stop_for_testing();
    // The batch code keeps a pointer to a member of this fixture, so TearDown has to clear it
    // before the fixture is destroyed.
    training::set_batch_clock(&clock_);
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "tarvo.env") << "BATCHTHREADS=2\n";
    // A fatal failure inside a helper only returns from that helper; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    register_prediction_routes();
    http_.start();
    keys_ = test::unique_prefix("opt_keys");
    out_ = test::unique_prefix("opt_out");
    // With a single partition, the default read of partition 0 sees every record a test produces.
    test::create_topic(keys_, 1);
    test::create_topic(out_, 1);
  }
  void TearDown() override {
    // Batches are stopped first, while the clock and the producers they may be using still exist.
    training::stop_batches();
    training::set_batch_clock(nullptr);
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }
  void produce(const std::string& topic, const std::string& value) {
    const auto sent = kafka::Startproducerfast(kafka::request_producer(0), topic, value, "k");
    ASSERT_FALSE(sent.failed()) << sent.error;
  }
  // A set of fields that succeeds as it stands; the failure cases change single entries. There is
  // no brokerhost, so the cluster comes from the bootstrap setting.
  std::map<std::string, std::string> base() {
    return {{"tarvotoken", kToken},
            {"consumefrom", keys_},
            {"produceto", out_},
            {"companyname", "acme"},
            {"kolphost", test::KolpStandIn::kHost},
            {"kolpport", std::to_string(kolp_.port())},
            {"consumerid", ""},
            {"producerid", "p\t1"}};
  }
  // Fatal assertions need a void function, so a missing reply is recorded and then guarded by
  // hand. Most failures also answer with status 200, so callers have to compare the body.
  std::string post(const std::map<std::string, std::string>& p, int want_status = 200) {
    httplib::Params params;
    for (const auto& [k, v] : p) params.emplace(k, v);
    auto r = http_.client(60).Post("/tarvokolpoptimize", params);
    EXPECT_TRUE(r);
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, want_status);
    return r->body;
  }

  test::NoPauseClock clock_;
  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  test::KolpStandIn kolp_;
  std::string keys_, out_;
};

// Without brokerhost both endpoints take the cluster from the bootstrap
// setting: the prediction records carry all of it as "Brokerhost", the
// optimisation record its host. A setting without a port gives port 0 and
// the request goes on.
TEST(ClusterText, FromTheBootstrapSettingOrTheRequest) {
  struct Case {
    std::string bootstrap, brokerhost;
    std::int64_t brokerport;
    std::string cluster, predict_host, optimize_host;
    std::int64_t port;
  };
  // The port is the text between the first and second colon. "a:9092:1" gives 9092, while
  // "a:1,b:2" gives "1,b", which is not a number and so becomes 0. The cluster text used for
  // connecting stays whole in both cases.
  const std::vector<Case> cases = {
      {"host:9092", "", 0, "host:9092", "host:9092", "host", 9092},
      {"host", "", 0, "host", "host", "host", 0},
      {"host:x", "", 0, "host:x", "host:x", "host", 0},
      {"a:1,b:2", "", 0, "a:1,b:2", "a:1,b:2", "a", 0},
      {"a:9092:1", "", 0, "a:9092:1", "a:9092:1", "a", 9092},
      {"host:9092", "own", 5, "own:5", "own", "own", 5},
  };
  for (const auto& c : cases) {
    core::reset_settings_for_testing();
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", c.bootstrap);
    KafkaCreateTrainingData p;
    p.brokerhost = c.brokerhost;
    p.brokerport = c.brokerport;
    // The copy is taken before either call, because both functions fill in brokerhost and
    // brokerport. Sharing one object would make the second call see a host as if the request had
    // given it.
    KafkaCreateTrainingData o = p;
    EXPECT_EQ(prediction_cluster(p), c.cluster) << c.bootstrap;
    EXPECT_EQ(p.brokerhost, c.predict_host) << c.bootstrap;
    EXPECT_EQ(p.brokerport, c.port) << c.bootstrap;
    EXPECT_EQ(optimization_cluster(o), c.cluster) << c.bootstrap;
    EXPECT_EQ(o.brokerhost, c.optimize_host) << c.bootstrap;
    EXPECT_EQ(o.brokerport, c.port) << c.bootstrap;
  }
  // This test has no fixture to restore the settings for the tests after it.
  core::reset_settings_for_testing();
}

TEST_F(OptimizeHttp, DefaultsGiveTheQueryAndTheRecordWithItsDetails) {
  produce(keys_, key_record(4));
  // Success answers with an empty body; the result itself goes to the produceto topic.
  EXPECT_EQ(post(base()), "");
  const auto got = kolp_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/kolpoptimize");
  // The path is sent with slashes and percent-encoded, and the space in the identifier becomes a
  // plus. The topicid is the default -999, not the 4 held in the record, because the request names
  // no batch id.
  EXPECT_EQ(got[0].query,
            "a1constype=1&algokey=StreamConsumer_topicid4_json&constraints=best&epsilon=20"
            "&fullpathtomodels=C%3A%2Fm4&identifier=plant+4&ismin=0&stretchbounds=10"
            "&topicid=-999&usedeploy=0");
  const auto records = test::read_topic(out_, 1);
  ASSERT_EQ(records.size(), 1u);
  const std::string& v = records[0].value;
  const std::regex key_member(R"re("kafkakey":"([^"]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(v, m, key_member));
  // The Kafka message key has to equal the "kafkakey" member inside the value.
  EXPECT_EQ(records[0].key, m[1].str());
  // "BytesWritten" counts the text up to and including the "Brokerport" value.
  const auto written_at = v.find(",\"BytesWritten\":");
  ASSERT_NE(written_at, std::string::npos);
  // 16 is the length of ,"BytesWritten": and the number runs to the next comma. It has to equal
  // the offset where that member starts: if it starts at offset 420, the value is 420.
  EXPECT_EQ(v.substr(written_at + 16, v.find(',', written_at + 1) - written_at - 16),
            std::to_string(written_at));
  const std::string bootstrap = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  const std::string host = bootstrap.substr(0, bootstrap.find(':'));
  const std::string port = bootstrap.substr(bootstrap.find(':') + 1);
  EXPECT_NE(v.find("\"Brokerhost\":\"" + host + "\",\"Brokerport\":" + port + ","),
            std::string::npos)
      << v;
  // The key, the topic names and the port differ between runs, and the byte count changes with
  // their lengths, so all are replaced before the comparison.
  EXPECT_TRUE(test::matches_golden(
      "prediction", "optimization_record.json", v,
      {test::normalise::zek_keys(), test::normalise::pattern("opt_(keys|out)_[0-9a-z_]+", "<$1>"),
       test::normalise::pattern(R"("Brokerport":\d+,"BytesWritten":\d+)",
                                R"("Brokerport":<PORT>,"BytesWritten":<N>)")}));
}

TEST_F(OptimizeHttp, FailuresTable) {
  const std::string logistic = test::unique_prefix("opt_logistic");
  test::create_topic(logistic, 1);
  produce(logistic, key_record(4, "1"));
  // A record on partition 1 of two: the default read of partition 0 finds
  // nothing, partition -1 reads both.
  const std::string split = test::unique_prefix("opt_split");
  test::create_topic(split, 2);
  ASSERT_EQ(streams::testutil::produce(split, 1, {key_record(6)}).size(), 1u);
  const std::string missing = test::unique_prefix("opt_missing");
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    int status;
    std::string reply;
    int calls;  // engine calls the case makes
  };
  // The engine port case reads partition -1 so that a record is found and the port check is
  // reached. A missing partition, a missing topic and an empty partition all give the same reply.
  // No case here may reach the engine.
  const std::vector<Case> cases = {
      {"partition 0 by default",
       {{"consumefrom", split}},
       200,
       R"({"Topic":")" + split + R"(","ERROR":"Topic is empty"})",
       0},
      {"partition the topic does not have",
       {{"partition", "99"}},
       200,
       R"({"Topic":")" + keys_ + R"(","ERROR":"Topic is empty"})",
       0},
      {"logistic model",
       {{"consumefrom", logistic}},
       200,
       R"({"ERROR":"Optimization not permitted or applicable for logistic models"})",
       0},
      {"engine port -1",
       {{"consumefrom", split}, {"partition", "-1"}, {"kolpport", "-1"}},
       200,
       R"({"ERROR":"the engine port -1 is not a port"})",
       0},
      {"inactive consumer id",
       {{"consumerid", "ConsumerId-none"}},
       200,
       R"({"ERROR":"Your consumer id is not working or you are not authorized for this topic or topic is deactivated/deleted - ConsumerId-none"})",
       0},
      {"topic the cluster lacks",
       {{"consumefrom", missing}},
       200,
       R"({"Topic":")" + missing + R"(","ERROR":"Topic is empty"})",
       0},
      {"bad batch id", {{"topicidbatch", "x"}}, 400, R"({"ERROR":"Invalid topic id: x"})", 0},
      {"required field", {{"kolphost", ""}}, 200, R"({"ERROR":"Data entry"})", 0},
      {"wrong token", {{"tarvotoken", "nope"}}, 200, std::string(http::kWrongTokenReply), 0},
  };
  for (const auto& c : cases) {
    auto p = base();
    for (const auto& [k, v] : c.changes) p[k] = v;
    const auto before = kolp_.received().size();
    EXPECT_EQ(post(p, c.status), c.reply) << c.name;
    EXPECT_EQ(kolp_.received().size(), before + c.calls) << c.name;
  }
  auto all = base();
  all["consumefrom"] = split;
  all["partition"] = "-1";
  using Mode = test::KolpStandIn::Mode;
  kolp_.set("/kolpoptimize", {.mode = Mode::text});
  EXPECT_EQ(post(all), R"({"ERROR":"Buffer empty"})");
  kolp_.set("/kolpoptimize", {.mode = Mode::empty});
  EXPECT_EQ(post(all), R"({"ERROR":"Buffer empty"})");
  kolp_.set("/kolpoptimize", {.mode = Mode::array});
  EXPECT_EQ(post(all), R"({"ERROR":"Buffer empty"})");
  // A body over the engine client's cap is not read on.
  kolp_.set("/kolpoptimize", {.mode = Mode::status,
                              .status = 200,
                              .body = R"({"Optimalvalues":")" + std::string(64u << 20, '1') +
                                      R"(","Algokey":"k"})"});
  // The ones alone fill 64 << 20 = 67108864 bytes, exactly the cap, and the JSON around them takes
  // the body over it.
  EXPECT_EQ(post(all), R"({"ERROR":"reply larger than 67108864 bytes"})");
  kolp_.set("/kolpoptimize", {.mode = Mode::status, .status = 500, .body = "{\"a\":1}"});
  test::LogCapture log;
  EXPECT_EQ(post(all), R"({"ERROR":"KOLP status 500"})");
  EXPECT_TRUE(log.contains("ERROR [tarvokolpoptimize KOLP status 500]")) << log.text();
  // None of the failures above may have written a record. This has to be read before the request
  // that succeeds, and the wait is bounded because an empty topic never delivers anything.
  EXPECT_TRUE(test::read_topic(out_, 1, std::chrono::seconds(2)).empty());
  // The same request with a working engine finds the record on partition 1.
  kolp_.set("/kolpoptimize", {});
  EXPECT_EQ(post(all), "");
  EXPECT_EQ(test::read_topic(out_, 1).size(), 1u);
  // A record that cannot be written is a failure, not a success.
  {
    auto bad = all;
    // Kafka does not allow a space or a slash in a topic name, so the engine call works and the
    // write fails.
    bad["produceto"] = "no topic/name";
    test::LogCapture sent;
    const std::string reply = post(bad);
    // Only the start of the reply is compared, since the rest is the producer's own message.
    EXPECT_EQ(reply.rfind(R"({"ERROR":")", 0), 0u) << reply;
    EXPECT_FALSE(sent.contains("tarvokolpoptimize Results written to Topic=")) << sent.text();
  }
}

// The handler is called directly, without HTTP. It checks the request and fills the reply; the
// runs happen only while the reply's streamer is called, and that call lasts until another batch
// of the same kind takes over or batches are stopped.
TEST_F(OptimizeHttp, BatchOptimisesEachIdWithItsOwnFilterUntilANewerCall) {
  produce(keys_, key_record(5));
  produce(keys_, key_record(6));
  const auto request = [&](const std::string& ids, const std::string& timedelay = "0") {
    http::Request r;
    r.method = "GET";
    r.path = "/tarvokolpoptimizebatch";
    http::Form q;
    for (const auto& [k, v] : base()) q.add(k, v);
    q.add("topicid", ids);
    q.add("timedelay", timedelay);
    r.query = http::encode_urlencoded(q);
    return r;
  };
  // Calls are never cleared, so these counts only grow, and later checks compare them with earlier
  // snapshots.
  const auto calls_for = [&](int t) {
    int n = 0;
    const std::string key = "algokey=StreamConsumer_topicid" + std::to_string(t) + "_json";
    for (const auto& got : kolp_.received()) n += got.query.find(key) != std::string::npos;
    return n;
  };
  // Polls every 20 ms and gives up after 60 seconds, so a condition that never holds fails the
  // test and does not hang here.
  const auto eventually = [](const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  http::CounterStore store;
  http::Reply first;
  tarvokolpoptimizebatch(store, request("5,6"), first);
  ASSERT_TRUE(first.streamer);
  // Every write is reported as successful, so the sink never gives the loop a reason to end.
  struct Null : http::ReplyStream {
    bool write(std::string_view) override { return true; }
  } sink1, sink2;
  // Written by the loop thread and read by the test. It is declared before the thread, so it
  // outlives it.
  std::atomic<bool> first_ended{false};
  std::jthread loop1([&] {
    first.streamer(sink1);
    first_ended = true;
  });
  // Two calls for each id show that the batch repeats its whole list, not just one pass.
  ASSERT_TRUE(eventually([&] { return calls_for(5) >= 2 && calls_for(6) >= 2; }));
  // Each run read its own id's record (format 3): the engine saw that id.
  for (const auto& got : kolp_.received()) {
    const bool five = got.query.find("topicid5_json") != std::string::npos;
    EXPECT_NE(got.query.find(five ? "&topicid=5&" : "&topicid=6&"), std::string::npos) << got.query;
  }
  EXPECT_GE(test::read_topic(out_, 4).size(), 4u);

  http::Reply refused;
  // One bad id refuses the whole list, although 5 is valid.
  tarvokolpoptimizebatch(store, request("5,x"), refused);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"ERROR":"Invalid topic id: x"})");
  http::Reply bad_delay;
  tarvokolpoptimizebatch(store, request("6", "x"), bad_delay);
  EXPECT_EQ(bad_delay.status, 400);
  EXPECT_FALSE(bad_delay.streamer);
  // Unlike the bad topic id, a bad delay is answered in plain text, not JSON.
  EXPECT_EQ(bad_delay.body, "invalid integer for timedelay: \"x\"\n");
  // Neither refusal took the running batch's place.
  EXPECT_FALSE(first_ended.load());

  // A training batch beside them: the optimisation take-over leaves it running.
  test::Recorder training_runs;
  test::Call training;
  training::kolp_batch(training::batch_member(training::BatchKind::training),
                       training_runs.handler(),
                       test::batch_request("/tarvokolptrainingbatch",
                                           std::string("tarvotoken=") + kToken + "&topicid=9"),
                       training.reply);
  training.start();
  // The training batch has to be seen running before the take-over, or its survival would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return training_runs.runs_of("9") >= 2; }));

  http::Reply second;
  tarvokolpoptimizebatch(store, request("6"), second);
  ASSERT_TRUE(second.streamer);
  std::jthread loop2([&] { second.streamer(sink2); });
  ASSERT_TRUE(eventually([&] { return first_ended.load(); }));
  // Taken after the first batch has ended, so the count for id 5 must stay fixed from here on.
  // Waiting for two more runs of id 6 gives a stray run of 5 time to show up.
  const int fives = calls_for(5);
  const int sixes = calls_for(6);
  ASSERT_TRUE(eventually([&] { return calls_for(6) >= sixes + 2; }));
  EXPECT_EQ(calls_for(5), fives);
  const int trainings = training_runs.runs_of("9");
  // The comparison is strict, so the training batch must complete at least three more runs after
  // the take-over.
  ASSERT_TRUE(eventually([&] { return training_runs.runs_of("9") > trainings + 2; }));
  EXPECT_FALSE(training.ended.load());
  // The second loop does not end by itself, and the thread's destructor waits for it, so the
  // batches must be stopped before the scope closes.
  training::stop_batches();
}

}  // namespace
}  // namespace tarvo::prediction
