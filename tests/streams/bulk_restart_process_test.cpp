// /producetotopicbulk through the started binary, to a topic the registry
// did not know: the writer's producer id stays good across a restart of the
// service, when no cached answer is left and only the registry can answer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/read_topic.hpp"
#include "support/registry_helpers.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "user-token-for-bulk-restart";

class BulkAcrossARestart : public tarvo::test::WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    std::ofstream(path() / "tarvo.env")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::kafka_plain().bootstrap
        << "\nONPREM=1\nPOLLING_ALERTS=\n";
    std::ofstream(path() / "user.tok") << kToken;
  }

  // One bulk write through a service started in this folder; its reply.
  static std::string write(const std::pair<std::string, int>& at, const std::string& topic,
                           const std::string& producerid, const std::string& value) {
    httplib::Client c(at.first, at.second);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/producetotopicbulk", httplib::Params{{"topic", topic},
                                                           {"producerid", producerid},
                                                           {"externalprediction", value},
                                                           {"tarvotoken", kToken}});
    if (!r) return "<no reply>";
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
};

TEST_F(BulkAcrossARestart, TheWritersIdOfAnAutoRegisteredTopicHoldsInTheNextProcess) {
  const std::string topic = tarvo::test::unique_prefix("bulkrestart");
  tarvo::test::create_topic(topic, 1);
  const std::string refused =
      "{\"ERROR\":\"Topic=" + topic +
      " not active or deleted or you are using the wrong producerid=ProducerId-other "
      "Contact your ZUNDA-TARVO administrator for details.\"}";
  const std::vector<std::string> runs = {"before", "after"};
  for (const std::string& run : runs) {
    SCOPED_TRACE(run);
    tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
    const auto at = tarvo.serving(60s);
    ASSERT_TRUE(at) << tarvo.out() << tarvo.err();
    EXPECT_EQ(write(*at, topic, "ProducerId-mine", run), "");
    EXPECT_EQ(write(*at, topic, "ProducerId-other", "refused"), refused);
    tarvo.send(SIGTERM);
    ASSERT_TRUE(tarvo.wait(60s)) << "the service did not stop";
  }
  std::vector<std::string> values;
  for (const auto& m : tarvo::test::read_topic(topic, runs.size()))
    values.push_back(nlohmann::json::parse(m.value)["hyperprediction"]);
  EXPECT_EQ(values, runs);
}

}  // namespace
