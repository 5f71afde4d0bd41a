// /createtrainingdata over loopback HTTP against cluster S and a registry of
// its own: a joined-stream topic read, built, produced and answered; the
// refusals; a failed produce.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "persist/topicactive.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/endpoints.hpp"

namespace tarvo::training {
namespace {

constexpr const char* kAdmin = "admin-token-for-training-data";
constexpr const char* kUser = "user-token-for-training-data";

std::string registry(const std::string& bucket, int op, const std::string& arg = "") {
  return tarvodb::Opendb("tarvo.db", bucket, op, arg).text();
}

// Registers a topic and subscribes a consumer to it; the consumer id.
std::string consumer_for(const std::string& topic) {
  registry(topic, 51,
           R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
           R"("Description":"d","Algotopic":")" +
               topic + R"(","Partitions":1,"Replicationfactor":1})");
  const std::string reply =
      registry("", 5,
               R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
               R"("Description":"d","Algotopic":")" +
                   topic + R"(","Producerid":"p"})");
  const auto start = reply.find("ConsumerId-");
  return start == std::string::npos ? "" : reply.substr(start, 45);
}

// One window element of a stream: its records' values, as /producetotopicstream
// joins them.
std::string element(const std::string& tag, const std::vector<std::string>& values) {
  std::string reads;
  for (std::size_t i = 0; i < values.size(); ++i) {
    reads += (i ? "," : "");
    reads += R"({"Identifier":"unit-9","Topic":")" + tag + R"(","hyperprediction":")" + values[i] +
             R"(","TimeStamp":"2026-01-02 03:04:05"})";
  }
  return R"({"StreamTopicDetails":{"StreamTopic":")" + tag + R"(","LastOffset":0,"TopicReads":[)" +
         reads + "]}}";
}

// Plain value records tagged topicid<t>_<name>.
std::string value_record(const std::string& tag, const std::string& value) {
  return R"({"hyperprediction":")" + value + R"(","Maintopic":"m","Topic":")" + tag +
         R"(","Type":"External","Identifier":"dev"})";
}

class CreateTrainingData : public testing::Test {
 protected:
  void SetUp() override {
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    persist::clear_topic_cache_for_testing();
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    std::ofstream(dir_.path() / "admin.tok") << kAdmin;
    std::ofstream(dir_.path() / "user.tok") << kUser;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    register_training_routes();
    http_.start();
    source_ = test::unique_prefix("ctd_src");
    sink_ = test::unique_prefix("ctd_sink");
    test::create_topic(source_, 1);
    test::create_topic(sink_, 1);
    consumer_ = consumer_for(source_);
    ASSERT_FALSE(consumer_.empty());
  }
  void TearDown() override {
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  void produce(const std::string& topic, const std::string& value) {
    const auto sent = kafka::Startproducerfast(kafka::request_producer(0), topic, value, "k");
    ASSERT_FALSE(sent.failed()) << sent.error;
  }

  httplib::Params params(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    std::map<std::string, std::string> p = {{"tarvotoken", kAdmin},
                                            {"consumefrom", source_},
                                            {"produceto", sink_},
                                            {"dependentvariable", "topicid7_y"},
                                            {"independentvariables", "topicid7_a,topicid7_b"},
                                            {"companyname", "acme"},
                                            {"consumerid", consumer_},
                                            {"producerid", "ProducerId-p"},
                                            {"maxrows", "10"}};
    for (const auto& [k, v] : changes) p[k] = v;
    httplib::Params out;
    for (const auto& [k, v] : p) out.emplace(k, v);
    return out;
  }
  httplib::Result post(const httplib::Params& p) {
    return http_.client(40).Post("/createtrainingdata", p);
  }

  std::vector<std::filesystem::path> usage_files(const std::string& suffix) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "tarvologs")) {
      const std::string name = e.path().filename().string();
      if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  std::string source_, sink_, consumer_;
};

std::string first_line(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(CreateTrainingData, JoinedStreamsBuiltProducedAndAnswered) {
  const std::vector<std::string> y = {"1", "2.5", "4", "3.25", "6", "5.5"};
  const std::vector<std::string> a = {"10", "11", "13", "12", "15", "14"};
  const std::vector<std::string> b = {"-1", "-2", "-3.5", "-3", "-5", "-4"};
  produce(source_, "[" + element("topicid7_y", y) + "," + element("topicid7_a", a) + "," +
                       element("topicid7_b", b) + "]");
  // "%" in a text of the dataset is replied as it stands.
  const auto r = post(params({{"producerid", "ProducerId-100%s%d"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::regex tail(
      R"((.*\]\}\]),"Createdon":"[^"]+","Topicid":-999,"Unixtime":([0-9]{19}),"Partition":0,)"
      R"("Offset":0\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r->body, m, tail)) << r->body;
  const std::string bare = m[1].str() + "}";
  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  EXPECT_TRUE(test::matches_golden("training", "createtrainingdata_dataset.json", bare,
                                   {test::normalise::pattern(cluster, "<cluster>"),
                                    test::normalise::pattern(consumer_, "<consumer>")}));

  const auto sent = test::read_topic(sink_, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, bare);
  EXPECT_TRUE(std::regex_match(sent[0].key, std::regex("ZEK-[0-9A-Za-z_-]{30}"))) << sent[0].key;

  const auto reads = usage_files("-read.txt");
  const auto writes = usage_files("-write.txt");
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(writes.size(), 1u);
  const std::string read_line = first_line(reads[0]);
  EXPECT_EQ(read_line.rfind(consumer_ + ",-1," + sink_ + ",", 0), 0u) << read_line;
  EXPECT_EQ(
      first_line(writes[0]).rfind(sink_ + ",na,-1,na," + std::to_string(r->body.size()) + ",", 0),
      0u);
}

// Plain value records are no window elements: the builder finds nothing,
// nothing is produced, the read is still counted.
TEST_F(CreateTrainingData, PlainRecordsWithATopicIdFindNoVariables) {
  for (const char* tag : {"topicid3_x", "topicid3_a", "topicid3_b"}) {
    for (int i = 0; i < 6; ++i) produce(source_, value_record(tag, std::to_string(i + 1)));
  }
  test::LogCapture log;
  const auto r = post(params({{"topicid", "3"},
                              {"dependentvariable", "x"},
                              {"independentvariables", "a,b"},
                              {"maxrows", "30"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ERROR:Dependent variable not found, or independent variables are missing");
  EXPECT_TRUE(log.contains("Dependent Variable= topicid3_x")) << log.text();
  EXPECT_TRUE(log.contains("Independent Variables= topicid3_a,topicid3_b"));
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1500)).empty());
  ASSERT_EQ(usage_files("-read.txt").size(), 1u);
  EXPECT_FALSE(first_line(usage_files("-read.txt")[0]).empty());
  EXPECT_TRUE(usage_files("-write.txt").empty());
}

TEST_F(CreateTrainingData, RefusalsReadNothing) {
  const std::string other = test::unique_prefix("ctd_other");
  const std::string foreign = consumer_for(other);
  const std::string inactive = consumer_for(source_);
  registry("", 6, R"({"Consumerid":")" + inactive + R"(","Reinstate":0})");
  core::set_setting("SSL_CLIENT_CERT_FILE", "");
  const std::string not_working =
      R"({"ERROR":"Your consumer id is not working or you are not authorized for this topic or )"
      R"(topic is deactivated/deleted.  Contact your ZUNDA-TARVO administrator for details."})";
  struct Refusal {
    std::string what;
    httplib::Params form;
    int status;
    std::string body;
  };
  const std::vector<Refusal> cases = {
      {"wrong token", params({{"tarvotoken", "nope"}}), 200,
       R"({"ERROR":"Looks like you have the wrong token. Contact your ZUNDA-TARVO administrator to get a valid token."})"},
      {"user token", params({{"tarvotoken", kUser}}), 200,
       R"({"ERROR":"Only TARVO administrators can create topics.  Contact your ZUNDA-TARVO administrator to get a valid token."})"},
      {"required key empty", params({{"producerid", ""}}), 200,
       R"({"ERROR":"Please enter Consumefrom, produceto, dependentvariable, independentvariables,companyname,consumerid,producerid."})"},
      {"TLS without certificates", params({{"enabletls", "1"}}), 200,
       R"({"ERROR": "You have enabled TLS (enabletls=1) yet some or all of the security configurations: SSL_CLIENT_CERT_FILE, SSL_CLIENT_KEY_FILE, SSL_SERVER_CERT_FILE in TARVO.ENV are empty.  If using TLS then these keys must be filled in with proper certificates/key store files"})"},
      {"consumer of another topic", params({{"consumerid", foreign}}), 200, not_working},
      {"deactivated consumer", params({{"consumerid", inactive}}), 200, not_working},
      {"maxrows not a number", params({{"maxrows", "12ab"}}), 400,
       "strconv.ParseInt: parsing \"12ab\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post(c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_TRUE(usage_files("-read.txt").empty());
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1000)).empty());
}

// TLS asked for while only the plain producers are open: a failed send, no
// write counted, nothing on produceto.
TEST_F(CreateTrainingData, FailedProduceIsAnError) {
  produce(source_, "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
                       element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
                       element("topicid7_b", {"7", "8", "9", "1", "2"}) + "]");
  core::set_setting("SSL_CLIENT_CERT_FILE", test::service_env("TARVO_TEST_TLS_CLIENT_CERT"));
  core::set_setting("SSL_CLIENT_KEY_FILE", test::service_env("TARVO_TEST_TLS_CLIENT_KEY"));
  core::set_setting("SSL_SERVER_CERT_FILE", test::service_env("TARVO_TEST_TLS_CA"));
  // The configurations again, now with certificates; the producers stay the
  // plain pair opened at start-up.
  test::start_log_capture();
  kafka::make_startup_kafka_configs();
  test::stop_log_capture();
  test::LogCapture log;
  // The read goes over TLS to the cluster's TLS listener; the send then finds
  // no TLS producer open.
  const std::string ssl = test::kafka_ssl().bootstrap;
  const auto colon = ssl.rfind(':');
  const auto r = post(params({{"enabletls", "1"},
                              {"brokerhost", ssl.substr(0, colon)},
                              {"brokerport", ssl.substr(colon + 1)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ERROR":"Cannot write Streams to Kafka Topic=)" + sink_ +
                         R"(. Error=no producer is open"})");
  EXPECT_TRUE(log.contains("ERROR [createtrainingdata Cannot write Streams to Kafka Topic=" +
                           sink_ + ". Error=no producer is open]"))
      << log.text();
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1000)).empty());
  EXPECT_TRUE(usage_files("-write.txt").empty());
}

}  // namespace
}  // namespace tarvo::training
