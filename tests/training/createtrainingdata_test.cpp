// /createtrainingdata over loopback HTTP against cluster S and a registry of
// its own: a joined-stream topic read, built, produced and answered; the
// refusals; a failed produce.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <regex>

#include <librdkafka/rdkafka.h>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "persist/topicactive.hpp"
#include "support/fixtures.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "support/process_threads.hpp"
#include "support/read_topic.hpp"
#include "support/startup_producers.hpp"
#include "support/vanishing_relay.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/endpoints.hpp"

namespace tarvo::training {
namespace {

// Written to admin.tok by SetUp and sent as tarvotoken by params(), so a request passes the token
// check unless a test overrides that key; kUser goes to user.tok and earns the refusal meant for
// non-administrators.
constexpr const char* kAdmin = "admin-token-for-training-data";
constexpr const char* kUser = "user-token-for-training-data";

// The database name is relative, so it opens in the working directory, which the fixture points at
// a temporary directory: each test starts with a registry of its own.
std::string registry(const std::string& bucket, int op, const std::string& arg = "") {
  return tarvodb::Opendb("tarvo.db", bucket, op, arg).text();
}

// Registers a topic and subscribes a consumer to it; the consumer id.
std::string consumer_for(const std::string& topic) {
  // Registration goes to the bucket named after the topic, the subscription below to the unnamed
  // one. The first reply is dropped; the consumer id comes from the second.
  registry(topic, 51,
           R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
           R"("Description":"d","Algotopic":")" +
               topic + R"(","Partitions":1,"Replicationfactor":1})");
  const std::string reply =
      registry("", 5,
               R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
               R"("Description":"d","Algotopic":")" +
                   topic + R"(","Producerid":"p"})");
  // Cuts 45 characters from the reply: the 11 of "ConsumerId-" and the 34 after them. A reply
  // without that text gives an empty string, which callers must check before using the id.
  const auto start = reply.find("ConsumerId-");
  return start == std::string::npos ? "" : reply.substr(start, 45);
}

// One window element of a stream: its records' values, as /producetotopicstream
// joins them.
std::string element(const std::string& tag, const std::vector<std::string>& values) {
  // Tag and values go into the text unescaped, so neither may hold a quote or a backslash. Each
  // value becomes a JSON string, even a numeric one: element("t", {"1", "2"}) holds two reads
  // whose hyperprediction is "1" and "2".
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

// Gives each test a temporary working directory, plain producers, a running loopback server, a
// source and a sink topic of one partition each, and a consumer id registered for the source.
// Tests fill source_ with produce(), call the endpoint through post(params()), then look at the
// reply, the sink topic and the usage files under tarvologs.
class CreateTrainingData : public testing::Test {
 protected:
  void SetUp() override {
    // Settings, routes and the topic cache outlive a fixture object, so they are cleared first;
    // otherwise a setting such as the certificate paths of one test would reach the next.
    core::reset_settings_for_testing();
    http::unbind_all_routes_for_testing();
    persist::clear_topic_cache_for_testing();
    std::filesystem::create_directory(dir_.path() / "tarvologs");
    std::ofstream(dir_.path() / "admin.tok") << kAdmin;
    std::ofstream(dir_.path() / "user.tok") << kUser;
    ASSERT_NO_FATAL_FAILURE(test::open_plain_startup_producers());
    // Routes are bound before the server starts, so no request can arrive while the endpoint is
    // still absent.
    register_training_routes();
    http_.start();
    // Fresh names keep the counts below exact: a message left by an earlier test or run cannot
    // show up in this sink.
    source_ = test::unique_prefix("ctd_src");
    sink_ = test::unique_prefix("ctd_sink");
    test::create_topic(source_, 1);
    test::create_topic(sink_, 1);
    consumer_ = consumer_for(source_);
    ASSERT_FALSE(consumer_.empty());
  }
  void TearDown() override {
    // The server stops first, so no request is still running when its routes and producers are
    // taken away.
    http_.stop();
    http::unbind_all_routes_for_testing();
    test::close_startup_producers();
    core::reset_settings_for_testing();
  }

  // Sends through the start-up producers, so they must be open. A fatal assertion here leaves just
  // this helper; the calling test goes on unless it checks for the failure.
  void produce(const std::string& topic, const std::string& value) {
    const auto sent = kafka::Startproducerfast(kafka::request_producer(0), topic, value, "k");
    ASSERT_FALSE(sent.failed()) << sent.error;
  }

  // Builds a complete, acceptable form and then applies the changes by key: {"maxrows", "30"}
  // replaces the "10", while a key that is not among the defaults, such as "offset", is added. The
  // map keeps one value for each key. source_, sink_ and consumer_ are read at the time of the
  // call, so a test that reassigns source_ must also pass a consumer id registered for the new
  // topic.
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
  // The result is empty when no HTTP answer arrived, so tests assert it before they read the
  // status or body.
  httplib::Result post(const httplib::Params& p) {
    return http_.client(40).Post("/createtrainingdata", p);
  }

  // Searches all levels below tarvologs, which SetUp has to create because the iterator throws on
  // a missing directory. A file must have something before the suffix to count: "x-read.txt" does,
  // "-read.txt" alone does not.
  std::vector<std::filesystem::path> usage_files(const std::string& suffix) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "tarvologs")) {
      const std::string name = e.path().filename().string();
      if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }

  test::TempDir dir_;
  // Declared after dir_ because it is initialised from it; members are destroyed in reverse order,
  // so the working directory is released before the temporary directory goes.
  test::ScopedCwd cwd_{dir_.path()};
  test::LoopbackServer http_;
  std::string source_, sink_, consumer_;
};

// Polls up to 500 times at 10 ms, about 5 s, because a usage record can appear after the reply.
// The file is reopened on each round to see new content, and an empty string means that nothing
// came in time.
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
  // Six rows per variable, with whole, fractional and negative values, so the golden file covers
  // how each kind is written.
  const std::vector<std::string> y = {"1", "2.5", "4", "3.25", "6", "5.5"};
  const std::vector<std::string> a = {"10", "11", "13", "12", "15", "14"};
  const std::vector<std::string> b = {"-1", "-2", "-3.5", "-3", "-5", "-4"};
  produce(source_, "[" + element("topicid7_y", y) + "," + element("topicid7_a", a) + "," +
                       element("topicid7_b", b) + "]");
  // "%" in a text of the dataset is replied as it stands.
  const auto r = post(params({{"producerid", "ProducerId-100%s%d"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // Splits the reply into the dataset and the members the endpoint appends to it. Group 1 stops
  // before the comma that precedes Createdon and so lacks the closing brace, which is put back
  // below. Topicid is -999 because params() sends no topicid; partition 0 and offset 0 are those
  // of the first message on a one-partition topic.
  const std::regex tail(
      R"((.*\]\}\]),"Createdon":"[^"]+","Topicid":-999,"Unixtime":([0-9]{19}),"Partition":0,)"
      R"("Offset":0\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r->body, m, tail)) << r->body;
  const std::string bare = m[1].str() + "}";
  const std::string cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  // The broker address and the consumer id change between runs, so both are replaced by fixed
  // marks before the comparison.
  EXPECT_TRUE(test::matches_golden("training", "createtrainingdata_dataset.json", bare,
                                   {test::normalise::pattern(cluster, "<cluster>"),
                                    test::normalise::pattern(consumer_, "<consumer>")}));

  const auto sent = test::read_topic(sink_, 1);
  ASSERT_EQ(sent.size(), 1u);
  // What lands on the topic is the dataset alone: the appended members exist in the reply but not
  // in the message.
  EXPECT_EQ(sent[0].value, bare);
  EXPECT_TRUE(std::regex_match(sent[0].key, std::regex("ZEK-[0-9A-Za-z_-]{30}"))) << sent[0].key;

  const auto reads = usage_files("-read.txt");
  const auto writes = usage_files("-write.txt");
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_EQ(writes.size(), 1u);
  const std::string read_line = first_line(reads[0]);
  // rfind with position 0 tests for a prefix, as it can match at the start and nowhere else. The
  // rest of the line is left unchecked. The topic in the read record is produceto, not
  // consumefrom.
  EXPECT_EQ(read_line.rfind(consumer_ + ",-1," + sink_ + ",", 0), 0u) << read_line;
  // The size counted for the write is that of the whole reply, appended members included, so it is
  // larger than the message on the sink.
  EXPECT_EQ(
      first_line(writes[0]).rfind(sink_ + ",na,-1,na," + std::to_string(r->body.size()) + ",", 0),
      0u);
}

// Plain value records are no window elements: the builder finds nothing,
// nothing is produced, the read is still counted.
TEST_F(CreateTrainingData, PlainRecordsWithATopicIdFindNoVariables) {
  // Three tags with six records each make 18 messages, fewer than the maxrows of 30 sent below, so
  // the row limit cannot be why no variable is found.
  for (const char* tag : {"topicid3_x", "topicid3_a", "topicid3_b"}) {
    for (int i = 0; i < 6; ++i) produce(source_, value_record(tag, std::to_string(i + 1)));
  }
  // Capture starts after the records are produced, so the lines checked below belong to the
  // request.
  test::LogCapture log;
  // The names are sent bare together with a topicid; the log lines show them extended, x with
  // topicid 3 becoming topicid3_x, which are the tags the records carry.
  const auto r = post(params({{"topicid", "3"},
                              {"dependentvariable", "x"},
                              {"independentvariables", "a,b"},
                              {"maxrows", "30"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ERROR:Dependent variable not found, or independent variables are missing");
  EXPECT_TRUE(log.contains("Dependent Variable= topicid3_x")) << log.text();
  EXPECT_TRUE(log.contains("Independent Variables= topicid3_a,topicid3_b"));
  // Absence can be shown only by waiting, so the read is given 1.5 s in which a wrongly produced
  // message could appear.
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1500)).empty());
  ASSERT_EQ(usage_files("-read.txt").size(), 1u);
  EXPECT_FALSE(first_line(usage_files("-read.txt")[0]).empty());
  EXPECT_TRUE(usage_files("-write.txt").empty());
}

TEST_F(CreateTrainingData, RefusalsReadNothing) {
  const std::string other = test::unique_prefix("ctd_other");
  // This consumer id is sound but belongs to another topic. That topic is registered without being
  // created on the cluster, which is enough for a request refused before its read.
  const std::string foreign = consumer_for(other);
  // A second consumer of the source is made for the deactivation, which leaves consumer_ active;
  // the cases that do not replace the consumer id must fail for their own reason.
  const std::string inactive = consumer_for(source_);
  registry("", 6, R"({"Consumerid":")" + inactive + R"(","Reinstate":0})");
  // One missing certificate path is enough for the refusal of enabletls=1, so the setting is
  // emptied whatever the environment supplies.
  core::set_setting("SSL_CLIENT_CERT_FILE", "");
  const std::string not_working =
      R"({"ERROR":"Your consumer id is not working or you are not authorized for this topic or )"
      R"(topic is deactivated/deleted.  Contact your ZUNDA-TARVO administrator for details."})";
  // One request and its exact answer. Each form differs from the accepted one in a single key, so
  // the refusal can be put down to that key. Refusals by content come with status 200 and an ERROR
  // member; the malformed integer is the one case answered with 400 and plain text.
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
       "invalid integer for maxrows: \"12ab\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post(c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // Checked once after the loop, so it covers all the cases together: had one of them got as far
  // as reading, a read record would be there.
  EXPECT_TRUE(usage_files("-read.txt").empty());
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1000)).empty());
}

// TLS asked for while only the plain producers are open: a failed send, no
// write counted, nothing on produceto.
TEST_F(CreateTrainingData, FailedProduceIsAnError) {
  produce(source_, "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
                       element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
                       element("topicid7_b", {"7", "8", "9", "1", "2"}) + "]");
  // All three paths have to be filled in, or the request would be refused for its TLS settings
  // before it reads anything.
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
  // Splits at the last colon, as brokerhost and brokerport are separate form keys: "host:9093"
  // gives "host" and "9093".
  const auto colon = ssl.rfind(':');
  const auto r = post(params({{"enabletls", "1"},
                              {"brokerhost", ssl.substr(0, colon)},
                              {"brokerport", ssl.substr(colon + 1)}}));
  ASSERT_TRUE(r);
  // "Cannot write" places the failure at the send; a failed read is worded "Cannot read", so this
  // text also shows that the read over TLS and the build went through.
  EXPECT_EQ(r->body, R"({"ERROR":"Cannot write Streams to Kafka Topic=)" + sink_ +
                         R"(. Error=no producer is open"})");
  EXPECT_TRUE(log.contains("ERROR [createtrainingdata Cannot write Streams to Kafka Topic=" +
                           sink_ + ". Error=no producer is open]"))
      << log.text();
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1000)).empty());
  EXPECT_TRUE(usage_files("-write.txt").empty());
}

// The dependent variable's values of a reply's dataset.
std::vector<double> dependent_values(const std::string& reply) {
  const auto doc = nlohmann::json::parse(reply);
  std::vector<double> out;
  for (const auto& v : doc.at("RowsAlignedData").at(0).at("TrainingData").at(0).at("Values"))
    out.push_back(v.get<double>());
  return out;
}

// An offset other than -1 reads with row count 0, whatever maxrows says: only
// the newest message of the partition is read.
TEST_F(CreateTrainingData, OffsetZeroReadsOnlyTheNewestMessage) {
  // The two messages share no dependent value, so the list in the reply tells which of them was
  // read.
  produce(source_, "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
                       element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
                       element("topicid7_b", {"7", "8", "9", "1", "2"}) + "]");
  produce(source_, "[" + element("topicid7_y", {"40", "50", "60", "70", "80"}) + "," +
                       element("topicid7_a", {"2", "1", "6", "3", "9"}) + "," +
                       element("topicid7_b", {"3", "5", "4", "8", "6"}) + "]");
  const auto newest = post(params({{"offset", "0"}, {"maxrows", "10"}}));
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->status, 200);
  EXPECT_EQ(dependent_values(newest->body), (std::vector<double>{40, 50, 60, 70, 80}))
      << newest->body;
  // The same call with offset -1 reads both messages.
  const auto both = post(params({{"maxrows", "10"}}));
  ASSERT_TRUE(both);
  // The text runs across the border between the messages: 5.000000 ends the first and 40.000000
  // opens the second. One match therefore proves that both were read and that they were joined in
  // topic order.
  EXPECT_NE(both->body.find("1.000000,2.000000,3.000000,4.000000,5.000000,40.000000"),
            std::string::npos)
      << both->body;
}

// Writes one message with a producer that allows large ones.
void produce_large(const std::string& topic, const std::string& value) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  ASSERT_EQ(rd_kafka_conf_set(conf, "message.max.bytes", "8000000", err, sizeof err),
            RD_KAFKA_CONF_OK)
      << err;
  ASSERT_EQ(rd_kafka_conf_set(conf, "batch.size", "8000000", err, sizeof err), RD_KAFKA_CONF_OK)
      << err;
  // On success the handle takes ownership of conf, so conf must not be destroyed separately.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  // With the copy flag librdkafka takes its own copy of the payload, so the const_cast leads to no
  // write through the pointer and the string need not outlive the call.
  ASSERT_EQ(rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                              RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                              RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  // producev merely queues the message. The flush waits up to 30 s for it to leave; destroying the
  // handle without that wait could drop it.
  EXPECT_EQ(rd_kafka_flush(rk, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_destroy(rk);
}

// What consumefrom holds cannot be made into a dataset: one clear answer
// each, nothing produced, and the next call is served.
TEST_F(CreateTrainingData, UnusableReadsProduceNothing) {
  struct Case {
    std::string what;
    // A function rather than a finished id, because it runs when its turn comes: it also points
    // source_ at the topic of its case, and the request below reads source_ afterwards.
    std::function<std::string()> setup;  // the consumer id to read with
    std::string reply;                   // exact, or a prefix when ending in "*"
    std::string line;                    // a log line the case prints
  };
  const std::vector<Case> cases = {
      {"messages that are no JSON, and an empty one",
       [&] {
         const std::string topic = test::unique_prefix("ctd_text");
         test::create_topic(topic, 1);
         produce(topic, "not json at all");
         produce(topic, "");
         source_ = topic;
         return consumer_for(topic);
       },
       "ERROR:Dependent variable not found, or independent variables are missing",
       "ERROR [createtrainingdata ERROR:Dependent variable not found"},
      {"a topic the cluster does not have",
       [&] {
         // Registered in the database but not created on the cluster, so the consumer check passes
         // and the read itself meets the missing topic.
         source_ = test::unique_prefix("ctd_absent");
         return consumer_for(source_);
       },
       "ERROR:Dependent variable not found, or independent variables are missing",
       "ERROR [consumelinuxchannels No partitions found for topic="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string consumer = c.setup();
    ASSERT_FALSE(consumer.empty());
    // Opened after the setup and anew for each case, so a line printed by one case cannot satisfy
    // the next.
    test::LogCapture log;
    const auto r =
        post(params({{"consumerid", consumer}, {"consumefrom", source_}, {"maxrows", "5"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string want = c.reply;
    if (const auto at = want.find("<sink>"); at != std::string::npos) want.replace(at, 6, sink_);
    if (want.ends_with('*'))
      EXPECT_EQ(r->body.rfind(want.substr(0, want.size() - 1), 0), 0u) << r->body.substr(0, 300);
    else
      EXPECT_EQ(r->body, want) << r->body.substr(0, 300);
    EXPECT_TRUE(log.contains(c.line)) << log.text().substr(0, 3000);
  }
  EXPECT_TRUE(test::read_topic(sink_, 1, std::chrono::milliseconds(1000)).empty());
  EXPECT_TRUE(usage_files("-write.txt").empty());

  // The service goes on serving: a sound topic is built and produced.
  source_ = test::unique_prefix("ctd_after");
  test::create_topic(source_, 1);
  produce(source_, "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
                       element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
                       element("topicid7_b", {"7", "8", "9", "1", "2"}) + "]");
  const auto r = post(params({{"consumerid", consumer_for(source_)}, {"consumefrom", source_}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(dependent_values(r->body).size(), 5u) << r->body;
  // One message in all on the sink, which also confirms that the failed cases before it added
  // none.
  EXPECT_EQ(test::read_topic(sink_, 1).size(), 1u);
}

// A 5 MB joined-stream message is read and its dataset produced whole: the
// message on produceto is the reply without its appended members.
TEST_F(CreateTrainingData, FiveMegabyteMessageIsBuiltAndProducedWhole) {
  source_ = test::unique_prefix("ctd_large");
  // The topic accepts the same 8,000,000 bytes that produce_large allows, as both ends must admit
  // the message.
  test::create_topic(source_, 1, {{"max.message.bytes", "8000000"}});
  std::vector<std::string> y, a, b;
  // 54,000 records at about 100 bytes each, besides their values, come to some 5.4 million bytes,
  // above the 5 << 20 = 5,242,880 asserted below.
  for (int i = 0; i < 18000; ++i) {
    y.push_back(std::to_string(i) + ".125");
    a.push_back(std::to_string(i % 97));
    b.push_back(std::to_string(i % 13));
  }
  const std::string big = "[" + element("topicid7_y", y) + "," + element("topicid7_a", a) + "," +
                          element("topicid7_b", b) + "]";
  ASSERT_GT(big.size(), 5u << 20);
  ASSERT_NO_FATAL_FAILURE(produce_large(source_, big));
  const auto r = post(params({{"consumerid", consumer_for(source_)}, {"consumefrom", source_}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The form still says maxrows 10, yet all 18,000 values arrive: the limit counts messages, not
  // the rows inside one.
  EXPECT_EQ(dependent_values(r->body).size(), 18000u);
  // Searches from the end for the first appended member. Cutting there also removes the final
  // brace, which the comparison below adds again.
  const auto tail = r->body.rfind(",\"Createdon\":");
  ASSERT_NE(tail, std::string::npos);
  const auto sent = test::read_topic(sink_, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, r->body.substr(0, tail) + "}");
}

// The broker goes away in the middle of the read: the two messages that
// arrived are only part of the window (though enough rows for a dataset), so
// no dataset is made of them. One
// clear error, nothing on produceto, no usage counted, no client or thread
// left behind by the cut read, and the next sound call is served.
TEST_F(CreateTrainingData, BrokerGoneMidReadIsAnErrorAndNothingIsProduced) {
  // What the usage files ending in `suffix` hold (each keeps the last
  // record), once it differs from `was` or 3 s have passed: the records are
  // written behind the reply.
  auto usage_text = [&](const std::string& suffix, const std::string& was) {
    std::string text;
    for (int i = 0; i < 60; ++i) {
      text.clear();
      for (const auto& f : usage_files(suffix)) {
        std::ifstream in(f);
        text += std::string(std::istreambuf_iterator<char>(in), {});
      }
      if (text != was) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  };
  // A sound topic read, built and produced: the sink holds `on_sink` after it.
  auto sound_call = [&](const std::string& hint, std::size_t on_sink) {
    const std::string topic = test::unique_prefix(hint);
    test::create_topic(topic, 1);
    produce(topic, "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
                       element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
                       element("topicid7_b", {"7", "8", "9", "1", "2"}) + "]");
    const auto r = post(params({{"consumerid", consumer_for(topic)}, {"consumefrom", topic}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(dependent_values(r->body).size(), 5u) << r->body.substr(0, 300);
    EXPECT_EQ(test::read_topic(sink_, on_sink).size(), on_sink);
  };
  // A first call starts what lasts for the life of the service.
  ASSERT_NO_FATAL_FAILURE(sound_call("ctd_before", 1));
  // With an empty `was` the wait ends once some text exists. These two texts are the baseline for
  // showing that the cut request counted nothing.
  const std::string read_before = usage_text("-read.txt", "");
  const std::string write_before = usage_text("-write.txt", "");
  ASSERT_FALSE(read_before.empty());
  ASSERT_FALSE(write_before.empty());

  // Each message carries ~600 KB that does not compress, so each comes in a
  // fetch of its own; the relay vanishes when the broker sends the third.
  const std::string cut_at = "CUT-" + source_;
  // A fixed seed gives the same padding on every run.
  std::mt19937 gen(25);
  auto message = [&](const std::string& extra) {
    std::string pad(600000, 'x');
    for (auto& c : pad) c = static_cast<char>('a' + gen() % 26);
    return "[" + element("topicid7_y", {"1", "2", "3", "4", "5"}) + "," +
           element("topicid7_a", {"5", "4", "3", "2", "1"}) + "," +
           element("topicid7_b", {"7", "8", "9", "1", "2"}) + "," +
           element("topicid7_pad", {pad + extra}) + "]";
  };
  produce(source_, message(""));
  produce(source_, message(""));
  produce(source_, message(cut_at));

  // Both counts are taken after the first sound call, so lasting threads and handles are already
  // in them and whatever is added later comes from the cut read.
  const long threads_before = test::thread_count();
  const auto handles_before = kafka::kafka_handles().handles_lent();
  const std::string brokers = test::kafka_plain().bootstrap;
  {
    // The relay is given the broker's port, taken from behind the last colon of the bootstrap
    // address. The enclosing block ends the relay before the threads are counted, so it cannot add
    // to that count.
    test::VanishingRelay relay(std::stoi(brokers.substr(brokers.rfind(':') + 1)), cut_at);
    relay.install();
    test::LogCapture log;
    const auto r = post(params({{"maxrows", "10"}}));
    // Uninstalled straight after the request, before an assertion can leave the test, so the later
    // topic reads and the next call do not depend on the relay.
    relay.uninstall();
    ASSERT_TRUE(r);
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(r->status, 200);
    // The start of the reply is fixed up to partition 0 of the source; the reason that follows is
    // left open, and the ending shows that the JSON object is still closed.
    const std::string head = R"({"ERROR":"Cannot read Streams from Kafka Topic=)" + source_ +
                             ". Error=kafka: error while consuming " + source_ + "/0: ";
    EXPECT_EQ(r->body.rfind(head, 0), 0u) << r->body.substr(0, 300);
    EXPECT_TRUE(r->body.ends_with("\"}")) << r->body.substr(0, 300);
    EXPECT_TRUE(
        log.contains("ERROR [createtrainingdata Cannot read Streams from Kafka Topic=" + source_))
        << log.text().substr(0, 3000);
  }
  // Asks for two messages so that it waits for a second one; the one expected is from the first
  // sound call.
  EXPECT_EQ(test::read_topic(sink_, 2, std::chrono::milliseconds(1500)).size(), 1u);
  EXPECT_EQ(usage_text("-read.txt", read_before), read_before);
  EXPECT_EQ(usage_text("-write.txt", write_before), write_before);
  EXPECT_EQ(kafka::kafka_handles().handles_lent(), handles_before);
  // Threads may end a little after the reply, so the count gets 10 s to fall back. It may also
  // fall below the baseline, hence the comparison with "at most".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(test::thread_count(), threads_before);

  ASSERT_NO_FATAL_FAILURE(sound_call("ctd_after", 2));
  // A sound call does change the write record, which gives the unchanged text seen above its
  // meaning.
  EXPECT_NE(usage_text("-write.txt", write_before), write_before);
}

}  // namespace
}  // namespace tarvo::training
