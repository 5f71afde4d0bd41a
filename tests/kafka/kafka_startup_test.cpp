// The tarvo binary as a child process against cluster S: the log topic, the
// connection record and shipped log lines; start-up against a closed port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "streams/producetotopic.hpp"
#include "support/closed_port.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/read_topic.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr const char* kToken = "user-token-for-startup-tests";

using tarvo::test::slurp;

// The binary run in a folder with its own tarvo.env; killed when the test ends.
class Tarvo : public tarvo::test::TarvoProcess {
 public:
  Tarvo(const fs::path& dir, const std::string& settings)
      : TarvoProcess(TARVO_BINARY, prepared(dir, settings), {}) {}
  // Standard output, then standard error.
  std::string out() const { return TarvoProcess::out() + err(); }
  bool wait_for_output(const std::string& text, std::chrono::seconds timeout = 20s) const {
    return TarvoProcess::wait_for_output(text, timeout);
  }

 private:
  static const fs::path& prepared(const fs::path& dir, const std::string& settings) {
    std::ofstream(dir / "tarvo.env") << settings;
    std::ofstream(dir / "user.tok") << kToken;
    return dir;
  }
};

httplib::Result produce(const std::pair<std::string, int>& hp, httplib::Params params) {
  params.emplace("tarvotoken", kToken);
  httplib::Client c(hp.first, hp.second);
  c.set_read_timeout(40, 0);
  return c.Post("/producetotopic", params);
}

// With LOGSTREAMTOPIC set, start-up creates the log topic and ships the
// connection record; an ERROR line is shipped, a line of gate quiet is not.
TEST(KafkaStartup, LogTopicConnectionRecordAndShippedLines) {
  tarvo::test::TempDir dir;
  const std::string logtopic = tarvo::test::unique_prefix("logs");
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  Tarvo tarvo(dir.path(), "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + brokers +
                              "\nONPREM=1\nLOGSTREAMTOPIC=" + logtopic +
                              "\nLOGSTREAMTOPICREPLICATIONFACTOR=1\n");
  auto hp = tarvo.serving(60s);
  ASSERT_TRUE(hp) << tarvo.out();
  EXPECT_NE(tarvo.out().find("INFO [Createtopiclocal - Success Created Topic=" + logtopic + "]"),
            std::string::npos)
      << tarvo.out();
  EXPECT_TRUE(tarvo::test::topic_exists(logtopic));

  auto records = tarvo::test::read_topic(logtopic, 1);
  ASSERT_EQ(records.size(), 1u) << tarvo.out();
  const auto& rec = records[0];
  EXPECT_TRUE(rec.key.starts_with("ZEK-") && rec.key.size() == 34) << rec.key;
  Ordered j = Ordered::parse(rec.value);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"MESSAGE", "SERVICE", "HOST", "PORT",
                                            "KAFKA_CONNECT_BOOTSTRAP_SERVERS", "Unixtime"}));
  const std::string where = "HOST=" + hp->first + ",port=" + std::to_string(hp->second);
  EXPECT_NE(
      j["MESSAGE"].get<std::string>().find("] INFO [TARVO CONNECTED TO KAFKA: " + where + "]"),
      std::string::npos)
      << rec.value;
  EXPECT_EQ(j["SERVICE"], "TARVO");
  EXPECT_EQ(j["HOST"], hp->first);
  EXPECT_EQ(j["PORT"], hp->second);
  EXPECT_EQ(j["KAFKA_CONNECT_BOOTSTRAP_SERVERS"], brokers);
  EXPECT_TRUE(j["Unixtime"].is_number_integer());
  // The connection line is shipped, not printed; the sender prints its outcome.
  EXPECT_TRUE(tarvo.wait_for_output("INFO [Writetarvocloudlogs Log written to " + logtopic + "]"));
  EXPECT_EQ(tarvo.out().find("[TARVO CONNECTED TO KAFKA"), std::string::npos);

  // A request whose binding fails: its INFO line (gate quiet) is printed only,
  // its ERROR line is also shipped.
  auto r = produce(*hp, {{"topic", "x"}, {"producerid", "p"}, {"topicid", "12ab"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  records = tarvo::test::read_topic(logtopic, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].value.find(
                "] ERROR [producetotopic Error=invalid integer for topicid: \\\"12ab\\\"]"),
            std::string::npos)
      << records[1].value;
  // The line's quotes are escaped: the record is valid JSON holding the whole line.
  Ordered error_record = Ordered::parse(records[1].value);
  EXPECT_NE(
      error_record["MESSAGE"].get<std::string>().find("invalid integer for topicid: \"12ab\""),
      std::string::npos);
  EXPECT_TRUE(error_record["Unixtime"].is_number_integer());
  EXPECT_NE(records[0].key, records[1].key);
  // Nothing else arrives: the quiet INFO line of the same request was not shipped.
  EXPECT_EQ(tarvo::test::read_topic(logtopic, 3, 3s).size(), 2u);
  EXPECT_NE(tarvo.out().find("INFO [producetotopic]"), std::string::npos);
}

TEST(KafkaStartup, WithoutLogTopicNothingIsShipped) {
  tarvo::test::TempDir dir;
  Tarvo tarvo(dir.path(), "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" +
                              tarvo::test::kafka_plain().bootstrap + "\nONPREM=1\n");
  auto hp = tarvo.serving(60s);
  ASSERT_TRUE(hp) << tarvo.out();
  auto r = produce(*hp, {{"topic", "x"}, {"producerid", "p"}, {"topicid", "12ab"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  ASSERT_TRUE(tarvo.wait_for_output("ERROR [producetotopic Error="));
  std::this_thread::sleep_for(500ms);  // room for a sender that should not run
  std::string out = tarvo.out();
  EXPECT_EQ(out.find("Writetarvocloudlogs"), std::string::npos) << out;
  EXPECT_EQ(out.find("Createtopiclocal"), std::string::npos) << out;
}

// A closed port: the log topic cannot be created, the sync opener warns, waits
// ten seconds and fails again, no producer opens, and the service serves all
// the same; a produce then fails with the send-failure text.
TEST(KafkaStartup, ClosedPortStillServes) {
  tarvo::test::TempDir dir;
  const std::string logtopic = tarvo::test::unique_prefix("nologs");
  Tarvo tarvo(dir.path(), "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + tarvo::test::closed_port_address() +
                              "\nONPREM=1\nLOGSTREAMTOPIC=" + logtopic + "\n");
  auto hp = tarvo.serving(90s);
  ASSERT_TRUE(hp) << tarvo.out();
  std::string out = tarvo.out();
  auto pos = [&](const std::string& text) { return out.find(text); };
  const auto created = pos("ERROR [Createtopiclocal - ");
  const auto warn = pos("WARN [Openconntoproducer Cannot open connection to Sync Producer - ");
  const auto error = pos("ERROR [Openconntoproducer Cannot open connection to Sync Producer - ");
  const auto none = pos("ERROR [TARVO Cannot connect to Kafka cluster administrator]");
  ASSERT_NE(created, std::string::npos) << out;
  ASSERT_NE(warn, std::string::npos) << out;
  ASSERT_NE(error, std::string::npos) << out;
  ASSERT_NE(none, std::string::npos) << out;
  EXPECT_LT(created, warn);
  EXPECT_LT(warn, error);
  EXPECT_LT(error, none);
  EXPECT_NE(out.find(".  Going to try again in 10 seconds.]", warn), std::string::npos);
  // The second attempt came after the ten-second pause.
  EXPECT_GE(tarvo.time_to_serve(), 10s);

  auto r = produce(*hp, {{"topic", "a"}, {"producerid", "p"}, {"externalprediction", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, tarvo::streams::kProduceSendFailed);
  EXPECT_TRUE(tarvo.wait_for_output("Producer not initialized"));
  // A bulk call gives that reason for its values too, not a partition and
  // offset of -1 that say nothing.
  httplib::Client c(hp->first, hp->second);
  c.set_read_timeout(40, 0);
  auto bulk = c.Post("/producetotopicbulk", httplib::Params{{"topic", "a"},
                                                            {"producerid", "p"},
                                                            {"externalprediction", "1,2"},
                                                            {"tarvotoken", kToken}});
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->status, 200);
  EXPECT_EQ(bulk->body,
            "{\"ERROR\":\"Topic=a - 2 value(s) could not be written to Kafka: Producer not "
            "initialized\"}");
  // The shipped lines find no producer either; each says so instead of pretending.
  EXPECT_TRUE(
      tarvo.wait_for_output("ERROR [Writetarvocloudlogs Cannot write to " + logtopic + "]"));
}

}  // namespace
