// The binary's topic listing on a broker of the test's own: a listing right
// after another (asked on the handles the first one kept) answers the same
// bytes; once the broker is gone the listing answers the unreachable-cluster
// error within the client's grace instead of waiting on the kept handles;
// and when the broker is back the listing works again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kafka/kafka_handle.hpp"
#include "kafka/topic_admin.hpp"
#include "support/fixtures.hpp"
#include "support/local_kafka.hpp"
#include "support/registry_helpers.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "admin-token-for-listing-tests";
constexpr const char* kUnreachable = R"({"ERROR":"Cannot connect to Kafka cluster administrator"})";

struct Answer {
  std::string body;
  Clock::duration took{};
};

Answer list(const std::pair<std::string, int>& at) {
  httplib::Client c(at.first, at.second);
  c.set_read_timeout(120, 0);
  const auto start = Clock::now();
  auto r = c.Post("/listtopics", httplib::Params{{"tarvotoken", kAdmin}, {"enabletls", "0"}});
  Answer a;
  a.took = Clock::now() - start;
  EXPECT_TRUE(r && r->status == 200);
  if (r) a.body = r->body;
  return a;
}

class ListingProcess : public tarvo::test::WorkDir {};

TEST_F(ListingProcess, KeptHandlesListAlikeAndABrokerGoneIsReportedAtOnce) {
  tarvo::test::TempDir broker;
  const std::string bootstrap = tarvo::test::local_kafka("up", broker.path() / "kafka");
  ASSERT_FALSE(bootstrap.empty());
  const std::string topic = tarvo::test::unique_prefix("lp");
  tarvo::test::create_topic(topic, 3, {{"retention.ms", "7654321"}}, bootstrap);
  std::ofstream(path() / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << bootstrap << "\nONPREM=1\nPOLLING_ALERTS=\n";
  std::ofstream(path() / "admin.tok") << kAdmin;
  ::chmod((path() / "admin.tok").c_str(), 0600);

  tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
  const auto at = tarvo.serving(60s);
  ASSERT_TRUE(at) << tarvo.out() << tarvo.err();

  const Answer first = list(*at);
  auto doc = nlohmann::json::parse(first.body, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains(topic)) << first.body;
  EXPECT_EQ(doc[topic]["NumPartitions"], 3);
  EXPECT_EQ(doc[topic]["ConfigEntries"].value("retention.ms", ""), "7654321");
  // The next listings ask on the handles the first one kept.
  for (int i = 0; i < 2; i++) EXPECT_EQ(list(*at).body, first.body) << i;

  tarvo::test::local_kafka("crash", broker.path() / "kafka");
  const Answer gone = list(*at);
  EXPECT_EQ(gone.body, kUnreachable);
  // A kept handle must not make the call wait out a request's time-out: the
  // answer comes within the grace a new client gives the unreachable brokers
  // and the kept handle's short metadata wait, with room for a loaded machine.
  EXPECT_LT(gone.took, tarvo::kafka::kAllDownGrace + tarvo::kafka::kKeptHandleMetadataWait + 10s)
      << "the listing waited on a handle whose broker is gone";
  EXPECT_LT(gone.took, tarvo::kafka::kAdminTimeout);
  std::printf("listing with the broker gone answered in %.0f ms\n",
              std::chrono::duration<double, std::milli>(gone.took).count());

  // The broker back on its port: listed as before.
  ASSERT_EQ(tarvo::test::local_kafka("up", broker.path() / "kafka"), bootstrap);
  Answer back;
  for (int i = 0; i < 50; i++) {
    back = list(*at);
    if (back.body == first.body) break;
    std::this_thread::sleep_for(200ms);  // the restarted broker reloads its topics
  }
  EXPECT_EQ(back.body, first.body);
}

}  // namespace
