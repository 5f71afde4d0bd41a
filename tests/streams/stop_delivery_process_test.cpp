// A stop of the started binary while its broker is down: the JSON objects
// /producetotopic acknowledged before it are delivered when the broker comes
// back within STOPDELIVERYSECONDS, and otherwise each one is named in exactly
// one ERROR line before the process ends, within the documented bound, which
// runs from the signal whatever replies are still open. A second signal ends
// the wait at once, and still names each value it drops.
//
// These tests stop and restart a broker, so they run one of their own
// (tests/support/local_kafka.sh), never cluster S.
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/local_kafka.hpp"
#include "support/read_topic.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::local_kafka;

constexpr const char* kToken = "user-token-for-stop-delivery";
constexpr const char* kAdminToken = "admin-token-for-stop-delivery";
constexpr int kValues = 20;
constexpr int kBulkValues = 40;
// The time docs/operations.md gives the ERROR lines beyond STOPDELIVERYSECONDS.
constexpr auto kLinesTime = 5s;

std::string value_text(int i) {
  return "{\"stop\":" + std::to_string(i) + "}";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StopDelivery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = std::make_unique<tarvo::test::OwnBroker>();
    bootstrap_ = broker_->bootstrap();
  }
  static void TearDownTestSuite() { broker_.reset(); }
  void SetUp() override {
    ASSERT_FALSE(bootstrap_.empty());
    // A test before may have left it frozen or down.
    broker_->thaw();
    start_broker();
  }

  static void stop_broker() { broker_->stop(); }
  static void crash_broker() { broker_->crash(); }
  static void start_broker() { broker_->start(); }

  // The binary on the local broker with the given STOPDELIVERYSECONDS, serving.
  // The first line of a key counts: more_settings may set one of those below.
  void start_service(int stop_delivery_seconds, const std::string& more_settings = "") {
    std::ofstream(dir_.path() / "tarvo.env")
        << more_settings << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << bootstrap_
        << "\nONPREM=1\nTARVODEBUG=0\nSTOPDELIVERYSECONDS=" << stop_delivery_seconds << "\n";
    std::ofstream(dir_.path() / "user.tok") << kToken;
    std::ofstream(dir_.path() / "admin.tok") << kAdminToken;
    port_ = tarvo::test::free_port();
    // TARVO_LOAD_BINARY names another build, as for the load programs: a
    // test is shown to tell a fault by running it against the build before
    // the fix.
    const char* other = std::getenv("TARVO_LOAD_BINARY");
    service_ = std::make_unique<tarvo::test::TarvoProcess>(
        other != nullptr && *other != '\0' ? other : TARVO_BINARY, dir_.path(),
        std::vector<std::string>{"127.0.0.1", std::to_string(port_)});
    ASSERT_TRUE(service_->areyoubusy("127.0.0.1", port_)) << log();
  }
  std::string log() const { return service_ ? service_->out() + service_->err() : ""; }

  // One SIGTERM, then the supervisor's SIGKILL once `bound` has passed: the
  // exit status (none if even the kill did not end it) and whether the
  // process ended by itself within the bound.
  struct Stopped {
    std::optional<int> status;
    bool by_itself = false;
  };
  Stopped stop_within(std::chrono::steady_clock::duration bound) {
    service_->send(SIGTERM);
    Stopped s{service_->wait(bound)};
    s.by_itself = s.status.has_value();
    if (!s.by_itself) {
      service_->send(SIGKILL);
      s.status = service_->wait(30s);
    }
    return s;
  }

  // A pass-through call: the object goes to the async producer and the reply
  // is an empty 200 at once.
  void pass(const std::string& topic, const std::string& object) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    auto r = c.Post("/producetotopic", httplib::Params{{"topic", topic},
                                                       {"producerid", "p"},
                                                       {"externalprediction", object},
                                                       {"tarvotoken", kToken}});
    ASSERT_TRUE(r) << object;
    EXPECT_EQ(r->status, 200) << object;
    EXPECT_EQ(r->body, "") << object;
  }

  // A topic on the local broker that the service has written to once, so its
  // producer knows the topic and the broker before the broker goes.
  std::string ready_topic(const std::string& hint) {
    const std::string topic = tarvo::test::unique_prefix(hint);
    tarvo::test::create_topic(topic, 1, {}, bootstrap_);
    pass(topic, "{\"ready\":1}");
    EXPECT_EQ(tarvo::test::read_topic(topic, 1, 60s, bootstrap_).size(), 1u) << log();
    return topic;
  }

  // A POST to the service; its status and body, or -1 and the client's
  // error when no reply came (the process ended under it).
  std::pair<int, std::string> post(const std::string& path, const httplib::Params& params) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto r = c.Post(path, params);
    if (!r) return {-1, httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // A topic made and registered through /createtopics, and its producer id.
  std::string registered_topic(const std::string& topic) {
    const auto [status, body] = post("/createtopics", {{"topic", topic},
                                                       {"location", "lab"},
                                                       {"companyname", "acme"},
                                                       {"contactname", "ann"},
                                                       {"contactemail", "a@b.c"},
                                                       {"description", "stop"},
                                                       {"replicationfactor", "1"},
                                                       {"numpartitions", "1"},
                                                       {"tarvotoken", kAdminToken}});
    EXPECT_EQ(status, 200) << body;
    const std::string key = "\"ProducerId\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) {
      ADD_FAILURE() << body << "\n" << log();
      return {};
    }
    const auto from = at + key.size();
    return body.substr(from, body.find('"', from) - from);
  }

  // A topic registered for bulk calls and sent one bulk call while the broker
  // is there, so the sync producer knows it; its producer id ("" on failure).
  std::string primed_bulk_topic(const std::string& topic) {
    const std::string producerid = registered_topic(topic);
    if (producerid.empty()) return {};
    const auto first = bulk(topic, producerid, "0");
    EXPECT_EQ(first, std::make_pair(200, std::string())) << log();
    return first.first == 200 && first.second.empty() ? producerid : std::string();
  }

  // A /producetotopicbulk call of kBulkValues values, the first one `first`;
  // its status and body.
  std::pair<int, std::string> bulk(const std::string& topic, const std::string& producerid,
                                   const std::string& first) {
    std::string values = first;
    for (int i = 1; i < kBulkValues; ++i) values += "," + std::to_string(i);
    return post("/producetotopicbulk", {{"topic", topic},
                                        {"producerid", producerid},
                                        {"externalprediction", values},
                                        {"tarvotoken", kToken}});
  }
  // The reply of a bulk call whose values the stop dropped.
  static std::string dropped_bulk_reply(const std::string& topic, int values = kBulkValues) {
    return "{\"ERROR\":\"Topic=" + topic + " - " + std::to_string(values) +
           " value(s) could not be written to Kafka: not delivered before the producer closed\"}";
  }
  // A /producetotopicbulk call of `values` values (v0, v1, ...); its status,
  // body and how long it took.
  struct Timed {
    int status = -1;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  Timed timed_bulk(const std::string& topic, const std::string& producerid, int values) {
    std::string text;
    for (int i = 0; i < values; ++i) text += (i > 0 ? ",v" : "v") + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    const auto [status, body] = post("/producetotopicbulk", {{"topic", topic},
                                                             {"producerid", producerid},
                                                             {"externalprediction", text},
                                                             {"tarvotoken", kToken}});
    return {status, body, std::chrono::steady_clock::now() - start};
  }

  // Every value the topic holds (the process that wrote it has ended, so
  // nothing more comes).
  std::map<std::string, int> topic_values(const std::string& topic) {
    rd_kafka_t* rk = tarvo::test::client_on_s(bootstrap_);
    std::int64_t low = 0, high = 0;
    // A broker just restarted answers "not leader" until it leads the
    // partition again.
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
      err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &low, &high, 10000);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    rd_kafka_destroy(rk);
    EXPECT_EQ(err, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(err);
    std::map<std::string, int> values;
    const auto read =
        tarvo::test::read_topic(topic, static_cast<std::size_t>(high - low), 60s, bootstrap_);
    EXPECT_EQ(read.size(), static_cast<std::size_t>(high - low));
    for (const auto& m : read) ++values[m.value];
    return values;
  }

  // The ERROR lines that name a value of the topic as not written: for each
  // value, what each of its lines says after the value.
  static std::map<std::string, std::vector<std::string>> lost_lines(const std::string& log,
                                                                    const std::string& topic) {
    std::map<std::string, std::vector<std::string>> named;
    const std::string value_key = "Value_Written=";
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      const auto at = line.find(value_key);
      if (line.find("ERROR [producetotopic Cannot write to - ") != std::string_view::npos &&
          line.find(" Topic: " + topic + ",") != std::string_view::npos &&
          at != std::string_view::npos && line.ends_with("]")) {
        // The values here hold no " - ".
        const std::string_view rest = line.substr(at + value_key.size());
        const auto dash = rest.find(" - ");
        if (dash != std::string_view::npos)
          named[std::string(rest.substr(0, dash))].emplace_back(
              rest.substr(dash + 3, rest.size() - dash - 4));
      }
      start = end + 1;
    }
    return named;
  }

  // What the stop made of the acknowledged values of a topic.
  struct Settled {
    std::size_t named = 0;            // in an ERROR line
    std::size_t maybe_written = 0;    // ... saying it may be in the topic
    std::size_t maybe_and_there = 0;  // ... and it is
  };
  // Each acknowledged value (value_text of each of `values`) is settled: in
  // the topic at most once, or named in one ERROR line, and never lost. A
  // value in the topic is named only as one that may be there (the broker
  // wrote it and its answer never came), never as not delivered.
  Settled expect_each_value_settled(const std::string& topic, const std::vector<int>& values) {
    const auto in_topic = topic_values(topic);
    const std::string out = log();
    const auto named = lost_lines(out, topic);
    Settled settled;
    for (int i : values) {
      const std::string v = value_text(i);
      const auto it = in_topic.find(v);
      const int copies = it == in_topic.end() ? 0 : it->second;
      const auto lines_of = named.find(v);
      const std::size_t lines = lines_of == named.end() ? 0 : lines_of->second.size();
      const std::size_t maybe =
          lines_of == named.end() ? 0 : std::ranges::count(lines_of->second, kMaybeWritten);
      EXPECT_LE(copies, 1) << v << " is in the topic " << copies << " times";
      EXPECT_LE(lines, 1u) << v << " is named in " << lines << " ERROR lines\n" << out;
      EXPECT_GE(copies + lines, 1u) << v << " is lost without a line\n" << out;
      if (copies > 0) {
        EXPECT_EQ(lines, maybe) << v << " is in the topic but named as not written\n" << out;
      }
      settled.named += lines;
      settled.maybe_written += maybe;
      if (copies > 0) settled.maybe_and_there += maybe;
    }
    return settled;
  }
  static std::vector<int> first_values(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
    return v;
  }
  static constexpr const char* kNotDelivered = "not delivered before the producer closed";
  static constexpr const char* kMaybeWritten =
      "sent, but not acknowledged before the producer closed: it may be in the topic";

  static inline std::unique_ptr<tarvo::test::OwnBroker> broker_;
  static inline std::string bootstrap_;
  tarvo::test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<tarvo::test::TarvoProcess> service_;
};

// The broker stays down: the process waits STOPDELIVERYSECONDS, no longer
// than the documented bound, and each acknowledged value is either in the
// topic once the broker is back or named in exactly one ERROR line (with the
// broker down throughout, all of them are named).
TEST_F(StopDelivery, ValuesStillUndeliveredAtTheEndAreEachNamedInOneErrorLine) {
  constexpr auto kStopSeconds = 3s;
  start_service(static_cast<int>(kStopSeconds.count()));
  ASSERT_FALSE(HasFailure());
  const std::string topic = ready_topic("stoplost");
  ASSERT_FALSE(HasFailure());

  stop_broker();
  for (int i = 0; i < kValues; ++i) pass(topic, value_text(i));
  ASSERT_FALSE(HasFailure());

  const auto signalled = std::chrono::steady_clock::now();
  service_->send(SIGTERM);
  const auto status = service_->wait(120s);
  ASSERT_TRUE(status) << "still running after the signal\n" << log();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(*status, 128 + SIGTERM) << log();
  EXPECT_GE(took, kStopSeconds) << "the producers were not given their time";
  EXPECT_LT(took, kStopSeconds + kLinesTime) << "beyond the documented bound";

  start_broker();
  const Settled settled = expect_each_value_settled(topic, first_values(kValues));
  EXPECT_EQ(settled.named, static_cast<std::size_t>(kValues)) << "the broker was down throughout";
  EXPECT_EQ(settled.maybe_written, 0u) << "none was sent";
  const std::string out = log();
  EXPECT_EQ(occurrences(out, "- not delivered before the producer closed]"),
            static_cast<std::size_t>(kValues))
      << out;
  EXPECT_NE(out.find("WARN [TARVO Stopping: 20 Kafka message(s) not delivered in time were "
                     "dropped]"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Successful Attempt"), std::string::npos) << out;
}

// Calls that wait for a broker that has died (two bulk calls and a sync
// /producetotopic) are open at the signal. The delivery time runs from the
// signal beside them, not after their replies: by STOPDELIVERYSECONDS plus
// the lines' time each acknowledged value is named in its ERROR line, the
// open sends have failed with their usual reply, and the process has ended
// by the signal. A supervisor that kills it a second later loses nothing
// without a line.
TEST_F(StopDelivery, OpenSendsOnADeadBrokerDoNotHoldTheStopPastItsBound) {
  constexpr auto kStopSeconds = 3s;
  start_service(static_cast<int>(kStopSeconds.count()));
  ASSERT_FALSE(HasFailure());
  const std::string topic = ready_topic("stopopen");
  ASSERT_FALSE(HasFailure());
  const std::string bulk_topic = tarvo::test::unique_prefix("stopbulk");
  const std::string producerid = registered_topic(bulk_topic);
  ASSERT_FALSE(producerid.empty());
  // One bulk write and one sync write while the broker is there, so the sync
  // producer knows both topics before the broker goes.
  auto bulk = [&](const std::string& first) { return this->bulk(bulk_topic, producerid, first); };
  auto sync_send = [&] {
    return post("/producetotopic", {{"topic", topic},
                                    {"producerid", "p"},
                                    {"externalprediction", "7"},
                                    {"topicid", "5"},
                                    {"tarvotoken", kToken}});
  };
  ASSERT_EQ(bulk("0"), std::make_pair(200, std::string())) << log();
  ASSERT_EQ(sync_send(), std::make_pair(200, std::string())) << log();

  crash_broker();
  auto bulk_a = std::async(std::launch::async, bulk, "a");
  auto bulk_b = std::async(std::launch::async, bulk, "b");
  auto sync = std::async(std::launch::async, sync_send);
  for (int i = 0; i < kValues; ++i) pass(topic, value_text(i));
  ASSERT_FALSE(HasFailure());
  // Each of them waits a whole message time-out for the dead broker.
  for (auto* open : {&bulk_a, &bulk_b, &sync})
    ASSERT_EQ(open->wait_for(0s), std::future_status::timeout) << "a call ended early\n" << log();

  // The supervisor's kill, a second past the bound.
  const auto [status, ended_by_itself] = stop_within(kStopSeconds + kLinesTime + 1s);
  ASSERT_TRUE(status) << log();
  EXPECT_TRUE(ended_by_itself) << "killed: the stop waited for the open replies\n" << log();
  EXPECT_EQ(*status, ended_by_itself ? 128 + SIGTERM : 128 + SIGKILL) << log();

  // The open sends failed with the reply a failed send gets.
  for (auto* open : {&bulk_a, &bulk_b}) {
    ASSERT_EQ(open->wait_for(30s), std::future_status::ready);
    const auto [reply_status, body] = open->get();
    EXPECT_EQ(reply_status, 200) << body;
    EXPECT_EQ(body, dropped_bulk_reply(bulk_topic));
  }
  ASSERT_EQ(sync.wait_for(30s), std::future_status::ready);
  const auto [sync_status, sync_body] = sync.get();
  EXPECT_EQ(sync_status, 200) << sync_body;
  EXPECT_EQ(sync_body.rfind("ERROR:TARVO timed out because Kafka did not respond", 0), 0u)
      << sync_body;

  start_broker();
  expect_each_value_settled(topic, first_values(kValues));
}

// The broker dies (SIGKILL) while values stream to it: a large bulk call and
// pass-through calls from several callers. Some values in flight the broker
// has written when it dies, without its answer reaching the service; the
// client queues them again for a retry, and the stop ends them there. Once the
// broker is back: no value in the topic is named "not delivered" (a caller
// told so would send it twice), the bulk reply counts as not written no more
// values than are missing from the topic, and every acknowledged value is in
// the topic or named.
TEST_F(StopDelivery, ValuesTheBrokerMayHaveWrittenAreNeverNamedNotDelivered) {
  constexpr auto kStopSeconds = 1s;
  constexpr int kBig = 100000;
  constexpr int kCallers = 4;
  start_service(static_cast<int>(kStopSeconds.count()));
  ASSERT_FALSE(HasFailure());
  const std::string topic = ready_topic("stopcut");
  ASSERT_FALSE(HasFailure());
  const std::string bulk_topic = tarvo::test::unique_prefix("stopcutbulk");
  const std::string producerid = primed_bulk_topic(bulk_topic);
  ASSERT_FALSE(producerid.empty());

  std::string values;
  for (int i = 0; i < kBig; ++i) values += (i > 0 ? ",v" : "v") + std::to_string(i);
  auto big = std::async(std::launch::async, [&] {
    return post("/producetotopicbulk", {{"topic", bulk_topic},
                                        {"producerid", producerid},
                                        {"externalprediction", values},
                                        {"partitionsize", "1000"},
                                        {"tarvotoken", kToken}});
  });
  std::atomic<bool> passing{true};
  std::atomic<int> next{0};
  std::mutex acknowledged_mu;
  std::vector<int> acknowledged;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      while (passing.load()) {
        const int i = next++;
        const auto [status, body] = post("/producetotopic", {{"topic", topic},
                                                             {"producerid", "p"},
                                                             {"externalprediction", value_text(i)},
                                                             {"tarvotoken", kToken}});
        if (status == 200 && body.empty()) {
          std::lock_guard lock(acknowledged_mu);
          acknowledged.push_back(i);
        }
      }
    });
  // The broker dies once the bulk call's values stream into it.
  rd_kafka_t* rk = tarvo::test::client_on_s(bootstrap_);
  std::int64_t low = 0, high = 0;
  const auto streaming = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < streaming &&
         (rd_kafka_query_watermark_offsets(rk, bulk_topic.c_str(), 0, &low, &high, 5000) !=
              RD_KAFKA_RESP_ERR_NO_ERROR ||
          high < kBulkValues + kBig / 10))
    std::this_thread::sleep_for(5ms);
  rd_kafka_destroy(rk);
  crash_broker();
  passing = false;
  for (auto& c : callers) c.join();
  ASSERT_GE(high, kBulkValues + kBig / 10) << "the bulk call did not stream\n" << log();
  ASSERT_EQ(big.wait_for(0s), std::future_status::timeout) << "the bulk call ended before the "
                                                              "broker died\n"
                                                           << log();

  service_->send(SIGTERM);
  const auto status = service_->wait(kStopSeconds + kLinesTime + 30s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 128 + SIGTERM) << log();
  ASSERT_EQ(big.wait_for(30s), std::future_status::ready);
  const auto [big_status, big_reply] = big.get();
  EXPECT_EQ(big_status, 200) << big_reply;
  // The reply: values not written, then values that may be in the topic.
  const std::regex not_written_re("Topic=" + bulk_topic +
                                  R"( - (\d+) value\(s\) could not be written to Kafka: ([^"]*))");
  const std::regex maybe_re("Topic=" + bulk_topic + R"( - (\d+) value\(s\) may be in the topic: )" +
                            kMaybeWritten);
  std::smatch m;
  std::int64_t not_written = 0, maybe = 0;
  if (std::regex_search(big_reply, m, not_written_re)) {
    not_written = std::stoll(m[1]);
    EXPECT_EQ(m[2], kNotDelivered) << big_reply;
  }
  if (std::regex_search(big_reply, m, maybe_re)) maybe = std::stoll(m[1]);
  EXPECT_GT(not_written + maybe, 0) << "the stop ended none of the call's values\n" << big_reply;

  start_broker();
  std::int64_t big_in_topic = 0;
  for (const auto& [record, copies] : topic_values(bulk_topic))
    if (record.find("\"hyperprediction\":\"v") != std::string::npos) big_in_topic += copies;
  EXPECT_LE(big_in_topic, kBig - not_written) << "values named not written are in the topic\n"
                                              << big_reply;
  EXPECT_GE(big_in_topic, kBig - not_written - maybe) << "values lost unnamed\n" << big_reply;

  const Settled passed = expect_each_value_settled(topic, acknowledged);
  // The stop's count names those that may be in the topic apart.
  const std::size_t maybe_in_all = static_cast<std::size_t>(maybe) + passed.maybe_written;
  if (maybe_in_all > 0) {
    EXPECT_NE(log().find(" Kafka message(s) not delivered in time were dropped, " +
                         std::to_string(maybe_in_all) +
                         " more sent but not acknowledged in time: they may be in the topic]"),
              std::string::npos)
        << log().substr(log().rfind("TARVO Stopping"));
  }
  std::cout << "[ measured ] bulk call of " << kBig << ": " << big_in_topic << " in the topic, "
            << not_written << " named not written, " << maybe << " named as maybe written ("
            << big_in_topic - (kBig - not_written - maybe) << " of them in the topic); "
            << acknowledged.size() << " pass-through values acknowledged, " << passed.named
            << " named, " << passed.maybe_written << " as maybe written (" << passed.maybe_and_there
            << " of them in the topic)\n";
}

// A reply that would not end by itself (an algorithm server that never
// answers, within a long call bound) does not hold the process past the
// stop's bound: it is cut a second before the bound, with a line saying so,
// and the process ends by the signal. A supervisor that kills at the bound
// itself never has to: the test looks at the process only from outside, so
// it sees the end late (its own polling and scheduling), never early.
TEST_F(StopDelivery, AReplyStillOpenAtTheBoundIsCut) {
  constexpr auto kStopSeconds = 1s;
  constexpr auto kBound = kStopSeconds + kLinesTime;
  // docs/operations.md: open replies are cut this long before the bound.
  constexpr auto kCutBeforeTheBound = 1s;
  tarvo::test::AlgoServerStandIn hanging(tarvo::test::AlgoServerStandIn::Mode::hang);
  start_service(static_cast<int>(kStopSeconds.count()),
                "ZUNDA_TIMEOUT_SECONDS=600\nZUNDA_ALGORITHM_SERVER=" +
                    std::string(tarvo::test::AlgoServerStandIn::kBase) +
                    "\nZUNDA_ALGORITHM_SERVER_PORT=" + std::to_string(hanging.port()) + "\n");
  ASSERT_FALSE(HasFailure());
  auto open = std::async(std::launch::async, [&] {
    return post("/producetotopic", {{"topic", tarvo::test::unique_prefix("stophang")},
                                    {"producerid", "p"},
                                    {"topicid", "5"},
                                    {"externalprediction", "1"},
                                    {"inputdata", "1"},
                                    {"zundatoken", "zt"},
                                    {"tarvotoken", kToken}});
  });
  // The call has reached the algorithm server, which holds it.
  const auto reached = std::chrono::steady_clock::now() + 60s;
  while (hanging.targets().empty() && std::chrono::steady_clock::now() < reached)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(hanging.targets().empty()) << log();
  ASSERT_EQ(open.wait_for(0s), std::future_status::timeout);

  const auto signalled = std::chrono::steady_clock::now();
  // The supervisor: it kills only once the bound has passed.
  const auto [status, ended_by_itself] =
      stop_within(signalled + kBound - std::chrono::steady_clock::now());
  ASSERT_TRUE(status) << log();
  EXPECT_TRUE(ended_by_itself) << "still running at the bound, killed\n" << log();
  EXPECT_EQ(*status, ended_by_itself ? 128 + SIGTERM : 128 + SIGKILL) << log();
  const auto took = service_->ended_at() - signalled;
  std::cout << "[ measured ] ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the signal, bound " << kBound.count() << " s (observed from outside)\n";
  EXPECT_LE(took, kBound) << "ended after the documented bound";
  EXPECT_GE(took, kBound - kCutBeforeTheBound) << "the open reply was not given its time";
  EXPECT_NE(log().find("WARN [TARVO Stopping: replies still open at the end of the stop are cut]"),
            std::string::npos)
      << log();
  ASSERT_EQ(open.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(open.get().first, -1) << "the reply was cut";
}

// During an outage, a second SIGTERM a second after the first skips the rest
// of the delivery time (a long one here), as an impatient operator wants, but
// drops nothing without a line: every acknowledged pass-through value is
// named in its one ERROR line, a bulk call still waiting for the broker
// answers its usual failure, and the process ends by the signal soon after
// the second one.
TEST_F(StopDelivery, ASecondSignalSkipsTheWaitAndStillNamesEachValueItDrops) {
  constexpr auto kStopSeconds = 120s;
  constexpr int kPassed = 200;
  // Far more than the process needs after the second signal (a purge and a
  // few hundred lines take milliseconds), for a busy machine; far less than
  // the delivery time the first signal started.
  constexpr auto kPrompt = 10s;
  start_service(static_cast<int>(kStopSeconds.count()));
  ASSERT_FALSE(HasFailure());
  const std::string topic = ready_topic("stoptwice");
  ASSERT_FALSE(HasFailure());
  const std::string bulk_topic = tarvo::test::unique_prefix("stoptwicebulk");
  const std::string producerid = primed_bulk_topic(bulk_topic);
  ASSERT_FALSE(producerid.empty());

  crash_broker();
  auto open_bulk =
      std::async(std::launch::async, [&] { return bulk(bulk_topic, producerid, "a"); });
  for (int i = 0; i < kPassed; ++i) pass(topic, value_text(i));
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(open_bulk.wait_for(0s), std::future_status::timeout) << "the call ended early\n"
                                                                 << log();

  const auto first = std::chrono::steady_clock::now();
  service_->send(SIGTERM);
  ASSERT_TRUE(service_->wait_for_output(
      "Kafka message(s) not delivered yet, waiting up to " + std::to_string(kStopSeconds.count()),
      60s))
      << log();
  std::this_thread::sleep_until(first + 1s);
  const auto second = std::chrono::steady_clock::now();
  service_->send(SIGTERM);
  auto status = service_->wait(kPrompt);
  const bool prompt = status.has_value();
  if (!prompt) status = service_->wait(kStopSeconds + kLinesTime + 30s);
  ASSERT_TRUE(status) << log();
  EXPECT_TRUE(prompt) << "still running " << kPrompt.count() << " s after the second signal\n"
                      << log();
  EXPECT_EQ(*status, 128 + SIGTERM) << log();
  std::cout << "[ measured ] ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(service_->ended_at() - second)
                   .count()
            << " ms after the second signal (observed from outside)\n";

  ASSERT_EQ(open_bulk.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(open_bulk.get(), std::make_pair(200, dropped_bulk_reply(bulk_topic))) << log();
  const std::string out = log();
  EXPECT_NE(out.find("INFO [TARVO Stopping at once on a second signal: Kafka messages not "
                     "delivered yet are dropped now]"),
            std::string::npos)
      << out;
  start_broker();
  const Settled settled = expect_each_value_settled(topic, first_values(kPassed));
  EXPECT_EQ(settled.named, static_cast<std::size_t>(kPassed)) << "the broker was down throughout";
  EXPECT_EQ(settled.maybe_written, 0u) << "none was sent";
}

// The broker comes back while the stopping process waits: every acknowledged
// value is in the topic, none is named lost, and the process ends once they
// are delivered, within the bound.
TEST_F(StopDelivery, ValuesReachTheTopicWhenTheBrokerReturnsWithinTheTime) {
  // Room for a broker restart on a busy machine and the client's reconnection
  // back-off; the default (5 s) would lose the values.
  constexpr auto kStopSeconds = 90s;
  start_service(static_cast<int>(kStopSeconds.count()));
  ASSERT_FALSE(HasFailure());
  const std::string topic = ready_topic("stopback");
  ASSERT_FALSE(HasFailure());

  stop_broker();
  for (int i = 0; i < kValues; ++i) pass(topic, value_text(i));
  ASSERT_FALSE(HasFailure());

  const auto signalled = std::chrono::steady_clock::now();
  service_->send(SIGTERM);
  ASSERT_TRUE(service_->wait_for_output(
      "TARVO Stopping: 20 Kafka message(s) not delivered yet, waiting up to 90 s", 60s))
      << log();
  start_broker();
  const auto status = service_->wait(kStopSeconds + kLinesTime + 30s);
  ASSERT_TRUE(status) << "still running after the signal\n" << log();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(*status, 128 + SIGTERM) << log();
  EXPECT_LT(took, kStopSeconds + kLinesTime) << "beyond the documented bound";

  const auto in_topic = topic_values(topic);
  const std::string out = log();
  for (int i = 0; i < kValues; ++i) {
    const std::string v = value_text(i);
    const auto it = in_topic.find(v);
    EXPECT_EQ(it == in_topic.end() ? 0 : it->second, 1) << v << " is not in the topic once\n"
                                                        << out;
    EXPECT_EQ(lost_lines(out, topic).count(v), 0u) << v;
  }
  EXPECT_NE(out.find("INFO [TARVO Stopping: every Kafka message delivered]"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("producetotopic Cannot write to"), std::string::npos) << out;
}

// The broker dies (SIGKILL), then bulk calls of 20 values go to a topic the
// service wrote before and to one it has not written yet (the service asks
// the cluster about such a topic before its first value), beside a sync
// /producetotopic of one value to another topic not written yet. Each
// answers once its values have waited the message time-out in the client's
// queue, within the bound docs/behaviour.md gives, however many values it
// has: the unanswered ask about the topic is made once and counts for all
// of them, not once per value.
TEST_F(StopDelivery, CallsInAnOutageAnswerWithinTheBoundWhetherOrNotTheTopicWasWrittenBefore) {
  constexpr int kCallValues = 20;
  // docs/behaviour.md: a value Kafka does not acknowledge fails 30 s after it
  // was handed to the producer, and the call answers within 37 s.
  constexpr auto kTimeOut = 30s;
  constexpr auto kBound = 37s;
  // A topic written before has its values queued on the dead broker's
  // partition, whose time-outs the client looks at as that broker's thread
  // wakes: on a loaded machine such a call was seen to answer in 40 s
  // (docs/behaviour.md says so). The bound of the calls to topics not written
  // yet, which no longer ask the cluster once per value, stays the tighter one.
  constexpr auto kBoundWrittenBefore = 42s;
  start_service(3);
  ASSERT_FALSE(HasFailure());
  const std::string written = tarvo::test::unique_prefix("outwritten");
  const std::string written_id = primed_bulk_topic(written);
  ASSERT_FALSE(written_id.empty());
  const std::string fresh = tarvo::test::unique_prefix("outfresh");
  const std::string fresh_id = registered_topic(fresh);
  ASSERT_FALSE(fresh_id.empty());
  const std::string single = tarvo::test::unique_prefix("outsingle");
  tarvo::test::create_topic(single, 1, {}, bootstrap_);

  crash_broker();
  auto to_written =
      std::async(std::launch::async, [&] { return timed_bulk(written, written_id, kCallValues); });
  auto to_fresh =
      std::async(std::launch::async, [&] { return timed_bulk(fresh, fresh_id, kCallValues); });
  auto to_single = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto [status, body] = post("/producetotopic", {{"topic", single},
                                                         {"producerid", "p"},
                                                         {"externalprediction", "7"},
                                                         {"topicid", "5"},
                                                         {"tarvotoken", kToken}});
    return Timed{status, body, std::chrono::steady_clock::now() - start};
  });
  const Timed results[] = {to_written.get(), to_fresh.get(), to_single.get()};
  const char* names[] = {"bulk call, topic written before", "bulk call, topic not written yet",
                         "/producetotopic, topic not written yet"};
  for (std::size_t i = 0; i < std::size(results); ++i) {
    SCOPED_TRACE(names[i]);
    const Timed& r = results[i];
    std::cout << "[ measured ] " << names[i] << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count() << " ms\n";
    EXPECT_EQ(r.status, 200) << r.body << "\n" << log();
    EXPECT_GE(r.took, kTimeOut) << "failed before the message time-out: " << r.body;
    EXPECT_LE(r.took, i == 0 ? kBoundWrittenBefore : kBound) << r.body;
  }
  // Every value of both bulk calls is named as not written, none as
  // possibly written (none was ever sent).
  for (const auto* topic : {&written, &fresh}) {
    const std::string& body = (topic == &written ? results[0] : results[1]).body;
    EXPECT_EQ(body.rfind("{\"ERROR\":\"Topic=" + *topic + " - " + std::to_string(kCallValues) +
                             " value(s) could not be written to Kafka: ",
                         0),
              0u)
        << body;
    EXPECT_EQ(body.find("may be in the topic"), std::string::npos) << body;
  }
  EXPECT_EQ(results[2].body.rfind("ERROR:TARVO timed out because Kafka did not respond", 0), 0u)
      << results[2].body;
}

// A stop (one signal) comes while a bulk call waits for the cluster's answer
// about a topic the service has not written yet (the broker is frozen: it
// keeps its connections and answers nothing), beside a sync /producetotopic
// waiting for the answer about another. The stop cuts the asks short: the
// values join the client's queue, the stop's delivery time covers them, and
// at its end each is named: the bulk call answers that they were not
// delivered before the producer closed, and the stop's count lines count
// every value, those that were still waiting for an ask at the signal
// included (with STOPDELIVERYSECONDS 0 too, where they meet the closed
// producer on their way to its queue). The process ends by the signal
// within the documented bound.
TEST_F(StopDelivery, AStopDuringACallsTopicAskAnswersTheCallAndNamesItsValues) {
  // More than one chunk of the default partitionsize (100), all waiting for
  // the one ask.
  constexpr int kCallValues = 1025;
  constexpr int kAll = kCallValues + 1;
  for (const auto stop_seconds : {3s, 0s}) {
    SCOPED_TRACE("STOPDELIVERYSECONDS " + std::to_string(stop_seconds.count()));
    start_service(static_cast<int>(stop_seconds.count()));
    ASSERT_FALSE(HasFailure());
    const std::string fresh = tarvo::test::unique_prefix("stopask");
    const std::string producerid = registered_topic(fresh);
    ASSERT_FALSE(producerid.empty());
    const std::string single = tarvo::test::unique_prefix("stopasksync");
    tarvo::test::create_topic(single, 1, {}, bootstrap_);

    broker_->freeze();
    auto open =
        std::async(std::launch::async, [&] { return timed_bulk(fresh, producerid, kCallValues); });
    auto sync = std::async(std::launch::async, [&] {
      return post("/producetotopic", {{"topic", single},
                                      {"producerid", "p"},
                                      {"externalprediction", "7"},
                                      {"topicid", "5"},
                                      {"tarvotoken", kToken}});
    });
    // The calls have reached their asks (a frozen broker leaves them
    // unanswered for several seconds).
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(open.wait_for(0s), std::future_status::timeout) << "the call ended early\n" << log();
    ASSERT_EQ(sync.wait_for(0s), std::future_status::timeout) << "the call ended early\n" << log();

    const auto signalled = std::chrono::steady_clock::now();
    // The supervisor's kill, a second past the bound.
    const auto [status, ended_by_itself] = stop_within(stop_seconds + kLinesTime + 1s);
    broker_->thaw();
    ASSERT_TRUE(status) << log();
    EXPECT_TRUE(ended_by_itself) << "killed: the stop waited for the ask\n" << log();
    EXPECT_EQ(*status, ended_by_itself ? 128 + SIGTERM : 128 + SIGKILL) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, stop_seconds + kLinesTime + 1s);

    ASSERT_EQ(open.wait_for(30s), std::future_status::ready);
    const Timed reply = open.get();
    EXPECT_EQ(reply.status, 200) << reply.body << "\n" << log();
    EXPECT_EQ(reply.body, dropped_bulk_reply(fresh, kCallValues)) << log();
    ASSERT_EQ(sync.wait_for(30s), std::future_status::ready);
    const auto [sync_status, sync_body] = sync.get();
    EXPECT_EQ(sync_status, 200) << sync_body;
    EXPECT_EQ(sync_body.rfind("ERROR:TARVO timed out because Kafka did not respond", 0), 0u)
        << sync_body;
    const std::string out = log();
    EXPECT_NE(out.find("INFO [TARVO Stopping: " + std::to_string(kAll) +
                       " Kafka message(s) not delivered yet, waiting up to " +
                       std::to_string(stop_seconds.count()) + " s"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("WARN [TARVO Stopping: " + std::to_string(kAll) +
                       " Kafka message(s) not delivered in time were dropped]"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("ERROR [producetotopicbulk " + std::to_string(kCallValues) +
                 " value(s) could not be written to topic=" + fresh + " - " + kNotDelivered + "]"),
        std::string::npos)
        << out;
  }
}

}  // namespace

namespace {

// The same broker of the suite's own, down when the service starts.
class BrokerDownAtStart : public StopDelivery {};

// The service starts while its broker is down (a host's boot, services
// started together): start-up's openers fail with their lines and it serves
// without producers. Calls meanwhile answer their failure at once, sharing
// one opening attempt. Once the broker is up, the next sync, pass-through
// and bulk calls, made together, are written: the producers are opened once,
// for all of them, with the openers' lines.
TEST_F(BrokerDownAtStart, TheNextCallsAreWrittenOnceTheBrokerIsUp) {
  // docs/behaviour.md: a call in an outage answers within 37 s.
  constexpr auto kBound = 37s;
  // docs/behaviour.md: an opening that failed counts for 5 s.
  constexpr auto kFailedOpeningCounts = 5s;
  stop_broker();
  start_service(3);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(log().find("ERROR [TARVO Cannot connect to Kafka cluster administrator]"),
            std::string::npos)
      << log();

  auto sync_call = [&](const std::string& topic, const std::string& value) {
    return post("/producetotopic", {{"topic", topic},
                                    {"producerid", "p"},
                                    {"externalprediction", value},
                                    {"topicid", "5"},
                                    {"tarvotoken", kToken}});
  };
  auto pass_call = [&](const std::string& topic, const std::string& object) {
    return post("/producetotopic", {{"topic", topic},
                                    {"producerid", "p"},
                                    {"externalprediction", object},
                                    {"tarvotoken", kToken}});
  };
  auto bulk_call = [&](const std::string& topic, const std::string& values) {
    return post("/producetotopicbulk", {{"topic", topic},
                                        {"producerid", "p"},
                                        {"externalprediction", values},
                                        {"tarvotoken", kToken}});
  };

  // In the outage: each kind of call answers its failure, within the bound,
  // after one opening attempt for the three of them.
  {
    const std::size_t from = service_->out().size();
    const auto start = std::chrono::steady_clock::now();
    auto sync = std::async(std::launch::async, sync_call, "downsync", "1");
    auto pass = std::async(std::launch::async, pass_call, "downpass", "{\"down\":1}");
    auto bulk = std::async(std::launch::async, bulk_call, "downbulk", "1,2");
    const auto replies = std::array{sync.get(), pass.get(), bulk.get()};
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, kBound);
    EXPECT_EQ(replies[0].first, 200);
    EXPECT_EQ(replies[0].second.rfind("ERROR:TARVO timed out because Kafka did not respond", 0), 0u)
        << replies[0].second;
    EXPECT_EQ(replies[1], std::make_pair(200, std::string("{\"ERROR\":\"Producer not "
                                                          "initialized\"}")));
    EXPECT_EQ(replies[2],
              std::make_pair(200, std::string("{\"ERROR\":\"Topic=downbulk - 2 value(s) could not "
                                              "be written to Kafka: Producer not initialized\"}")));
    const std::string during = service_->out().substr(from);
    EXPECT_EQ(occurrences(during,
                          "ERROR [Openconntoproducer Cannot open connection to Sync "
                          "Producer - "),
              1u)
        << during;
  }
  const auto outage_calls_done = std::chrono::steady_clock::now();

  start_broker();
  const std::string sync_topic = tarvo::test::unique_prefix("upsync");
  const std::string pass_topic = tarvo::test::unique_prefix("uppass");
  const std::string bulk_topic = tarvo::test::unique_prefix("upbulk");
  for (const auto* t : {&sync_topic, &pass_topic, &bulk_topic})
    tarvo::test::create_topic(*t, 1, {}, bootstrap_);
  // The last failed opening no longer counts.
  std::this_thread::sleep_until(outage_calls_done + kFailedOpeningCounts + 1s);
  // Log lines go to standard output (the banner to standard error).
  const std::size_t from = service_->out().size();

  auto sync = std::async(std::launch::async, sync_call, sync_topic, "41");
  auto pass = std::async(std::launch::async, pass_call, pass_topic, "{\"up\":1}");
  auto bulk = std::async(std::launch::async, bulk_call, bulk_topic, "1,2,3");
  EXPECT_EQ(sync.get(), std::make_pair(200, std::string())) << log();
  EXPECT_EQ(pass.get(), std::make_pair(200, std::string())) << log();
  EXPECT_EQ(bulk.get(), std::make_pair(200, std::string())) << log();

  const auto sync_read = tarvo::test::read_topic(sync_topic, 1, 60s, bootstrap_);
  ASSERT_EQ(sync_read.size(), 1u) << log();
  EXPECT_NE(sync_read[0].value.find("\"hyperprediction\":\"41\""), std::string::npos)
      << sync_read[0].value;
  const auto pass_read = tarvo::test::read_topic(pass_topic, 1, 60s, bootstrap_);
  ASSERT_EQ(pass_read.size(), 1u) << log();
  EXPECT_EQ(pass_read[0].value, "{\"up\":1}");
  const auto bulk_read = tarvo::test::read_topic(bulk_topic, 3, 60s, bootstrap_);
  EXPECT_EQ(bulk_read.size(), 3u) << log();

  // One opening for the three calls, with the openers' lines.
  const std::string after = service_->out().substr(from);
  EXPECT_EQ(occurrences(after, "[Openconntoproducerasync Connecting to: " + bootstrap_ + "]"), 1u)
      << after;
  EXPECT_EQ(occurrences(after,
                        "INFO [Openconntoproducer Success connecting to Sync Producer on "
                        "Cluster]"),
            1u)
      << after;
  EXPECT_EQ(occurrences(after,
                        "INFO [Openconntoproducerasync Success connecting to Async "
                        "Producer on Cluster]"),
            1u)
      << after;
  EXPECT_EQ(after.find("Producer not initialized"), std::string::npos) << after;
}

// The service starts while its broker is down, so its producers are opened
// by the first calls that need them. The broker is back but frozen (it takes
// connections and answers nothing) when a pass-through call, a sync
// /producetotopic and a bulk call come together: one of them runs the
// opening, the others wait for it. A stop then (STOPDELIVERYSECONDS 0, one
// signal or two) ends the opening's wait for the cluster with the waits of
// the calls behind it: each call answers the failure of a call without a
// producer, and the process ends by the signal within the stop's bound. A
// broker that answers from the signal on finds nothing more opened: no
// opener connects once the stop has begun. The call that runs the opening
// answers soon after the signal, as the calls waiting for it do: a stop
// that only let the waiting calls go would leave it waiting for the frozen
// broker until the opening's own time was up (or cut by the process's end).
TEST_F(BrokerDownAtStart, AStopEndsTheProducersOpeningAndEachCallWaitingForItAnswers) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool second_signal;
    bool thaw_at_signal;
  } const cases[] = {
      {"one signal, the broker frozen", false, false},
      {"two signals, the broker frozen", true, false},
      {"one signal, the broker answering from the signal on", false, true},
  };
  // Every call answers within this of the signal: a third of the time the
  // opening waits for the cluster, which runs from the calls' start.
  constexpr auto kAnswered =
      std::chrono::duration_cast<Clock::duration>(tarvo::kafka::kReopenWait / 3);
  // The opening's own end comes no earlier than kReopenWait after the calls
  // were sent. A signal sent later than this after them leaves too little of
  // the opening to tell an answer at the signal from one at the opening's
  // end: such a case shows nothing and is made again.
  constexpr auto kSignalBy = tarvo::kafka::kReopenWait - kAnswered - 1s;
  for (std::size_t k = 0, tries = 0; k < std::size(cases); k++) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    broker_->thaw();
    stop_broker();
    // Each request's INFO line says it has begun.
    start_service(0, "TARVODEBUG=1\n");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(log().find("ERROR [TARVO Cannot connect to Kafka cluster administrator]"),
              std::string::npos)
        << log();
    start_broker();
    broker_->freeze();

    const std::string sync_topic = tarvo::test::unique_prefix("openstopsync");
    const std::string pass_topic = tarvo::test::unique_prefix("openstoppass");
    const std::string bulk_topic = tarvo::test::unique_prefix("openstopbulk");
    const std::size_t from = service_->out().size();
    // When each call's reply came (sync, pass-through, bulk).
    std::array<Clock::time_point, 3> answered_at{};
    const auto sent = Clock::now();
    auto sync = std::async(std::launch::async, [&] {
      auto r = post("/producetotopic", {{"topic", sync_topic},
                                        {"producerid", "p"},
                                        {"externalprediction", "7"},
                                        {"topicid", "5"},
                                        {"tarvotoken", kToken}});
      answered_at[0] = Clock::now();
      return r;
    });
    auto pass = std::async(std::launch::async, [&] {
      auto r = post("/producetotopic", {{"topic", pass_topic},
                                        {"producerid", "p"},
                                        {"externalprediction", "{\"open\":1}"},
                                        {"tarvotoken", kToken}});
      answered_at[1] = Clock::now();
      return r;
    });
    auto bulk = std::async(std::launch::async, [&] {
      auto r = post("/producetotopicbulk", {{"topic", bulk_topic},
                                            {"producerid", "p"},
                                            {"externalprediction", "1,2"},
                                            {"tarvotoken", kToken}});
      answered_at[2] = Clock::now();
      return r;
    });
    // The three calls have begun and one of them opens the producers (the
    // frozen broker holds that opening for several seconds).
    auto begun = [&] {
      const std::string now = service_->out().substr(from);
      return occurrences(now, "INFO [producetotopic]") == 2 &&
             occurrences(now, "INFO [producetotopicbulk]") == 1 &&
             now.find("INFO [Openconntoproducer Connecting to: " + bootstrap_ + "]") !=
                 std::string::npos;
    };
    const auto waited = std::chrono::steady_clock::now() + 60s;
    while (!begun() && std::chrono::steady_clock::now() < waited) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(begun()) << log();
    for (auto* call : {&sync, &pass, &bulk})
      ASSERT_EQ(call->wait_for(0s), std::future_status::timeout) << "a call ended early\n" << log();

    const auto signalled = Clock::now();
    service_->send(SIGTERM);
    const bool told = signalled - sent <= kSignalBy;
    if (c.second_signal) {
      ASSERT_TRUE(service_->wait_for_output("TARVO Shutting down on SIGTERM", 30s)) << log();
      service_->send(SIGTERM);
    }
    if (c.thaw_at_signal) broker_->thaw();
    // The supervisor's kill, a second past the bound.
    auto status = service_->wait(signalled + kLinesTime + 1s - std::chrono::steady_clock::now());
    const bool ended_by_itself = status.has_value();
    if (!ended_by_itself) {
      service_->send(SIGKILL);
      status = service_->wait(30s);
    }
    ASSERT_TRUE(status) << log();
    EXPECT_TRUE(ended_by_itself) << "killed: the stop waited for the opening\n" << log();
    EXPECT_EQ(*status, ended_by_itself ? 128 + SIGTERM : 128 + SIGKILL) << log();

    // Each call answered as a call that finds no producer does.
    struct Answer {
      const char* call;
      std::future<std::pair<int, std::string>>* reply;
      const Clock::time_point* at;
      std::string body;
      bool whole;  // else the body's start
    } const answers[] = {
        {"sync /producetotopic", &sync, &answered_at[0],
         "ERROR:TARVO timed out because Kafka did not respond", false},
        {"pass-through", &pass, &answered_at[1], "{\"ERROR\":\"Producer not initialized\"}", true},
        {"bulk", &bulk, &answered_at[2],
         "{\"ERROR\":\"Topic=" + bulk_topic +
             " - 2 value(s) could not be written to Kafka: Producer not initialized\"}",
         true},
    };
    const std::string out = log();
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.call);
      ASSERT_EQ(a.reply->wait_for(30s), std::future_status::ready);
      const auto [reply_status, body] = a.reply->get();
      EXPECT_EQ(reply_status, 200) << body << "\n" << out;
      if (a.whole)
        EXPECT_EQ(body, a.body);
      else
        EXPECT_TRUE(body.starts_with(a.body)) << body;
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*a.at - signalled);
      std::cout << c.name << ", " << a.call << ": answered " << after.count()
                << " ms after the signal, sent "
                << std::chrono::duration_cast<std::chrono::milliseconds>(signalled - sent).count()
                << " ms before it\n";
      if (told) {
        EXPECT_LE(*a.at - signalled, kAnswered)
            << "answered when the opening's time was up, not at the stop\n"
            << out;
      }
    }
    const auto stop_line = out.find("TARVO Shutting down on SIGTERM");
    ASSERT_NE(stop_line, std::string::npos) << out;
    const std::string after_stop = out.substr(stop_line);
    for (const char* opened : {"Success connecting to", "[Openconntoproducerasync Connecting to: "})
      EXPECT_EQ(after_stop.find(opened), std::string::npos) << "opened after the stop began\n"
                                                            << out;
    if (!c.thaw_at_signal) broker_->thaw();
    if (!told) {
      ASSERT_LT(tries, 3u) << "the signal came too late after the calls in every attempt";
      std::cout << c.name << ": signalled too late to tell; made again\n";
      tries++;
      k--;
      continue;
    }
    tries = 0;
  }
}

}  // namespace
