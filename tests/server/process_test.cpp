// The tarvo binary as a child process: command line, host and port, settings
// file backup, token files, HTTPS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "http/routes.hpp"
#include "server/startup.hpp"
#include "support/batch_harness.hpp"
#include "support/closed_port.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/kafka_util.hpp"
#include "support/loopback_client.hpp"
#include "support/read_topic.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tarvo::test::free_port;
using tarvo::test::slurp;

// One run of the binary in a folder, with extra environment and arguments.
class Child : public tarvo::test::TarvoProcess {
 public:
  Child(const fs::path& dir, std::vector<std::string> args,
        std::map<std::string, std::string> env = {})
      : TarvoProcess(TARVO_BINARY, dir, std::move(args), std::move(env)) {}
};

void write_env(const fs::path& dir, const std::string& extra = "") {
  std::ofstream(dir / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::service_env("TARVO_TEST_KAFKA_PLAIN")
      << "\n"
      << "TARVODEBUG=0\n"
      // Producers on the plain configuration: the test broker's
      // plain listener answers them at once.
      << "ONPREM=1\n"
      << extra;
}

// A service started in a folder of its own with the tokens ADMINTOKEN and
// USERTOKEN, serving on a free loopback port; `ready` once it answers there.
// `env` goes into the process environment, where it wins over tarvo.env.
struct ServedChild {
  explicit ServedChild(const std::string& extra_env = "",
                       std::map<std::string, std::string> env = {}) {
    write_env(dir.path(), extra_env);
    std::ofstream(dir.path() / "admin.tok") << "ADMINTOKEN";
    std::ofstream(dir.path() / "user.tok") << "USERTOKEN";
    child.emplace(dir.path(), std::vector<std::string>{"127.0.0.1", std::to_string(port)},
                  std::move(env));
    ready = child->served().has_value() && child->areyoubusy("127.0.0.1", port).has_value();
  }
  tarvo::test::TempDir dir;
  int port = free_port();
  std::optional<Child> child;
  bool ready = false;
};

// Holds a port busy for the life of the value.
struct BusyPort {
  explicit BusyPort(int p) : port(p) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~BusyPort() { ::close(fd); }
  int port, fd;
  bool ok;
};

TEST(Process, HelpPrintsTheScreenAndExits255WithoutBrokers) {
  tarvo::test::TempDir dir;
  Child c(dir.path(), {"help"});
  auto st = c.wait(60s);
  ASSERT_TRUE(st) << c.out() << c.err();
  EXPECT_EQ(*st, 255) << c.out() << c.err();
  // The settings reads of the earlier steps come first (no file: ERROR lines).
  EXPECT_NE(c.out().find("] ERROR [DotEnvVariable - open tarvo.env: no such file or directory]\n"),
            std::string::npos);
  EXPECT_NE(
      c.out().find("]\n*********  Welcome to ZUNDA-TARVO (TARVO) Help Screen *************\n\n"),
      std::string::npos)
      << c.out();
  EXPECT_NE(c.out().find("RETURNS:"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "tarvo.txt"));
}

TEST(Process, SettingsFileBackupAndRestore) {
  const std::string settings = "KAFKA_CONNECT_BOOTSTRAP_SERVERS=h:1\nSMTP_PASSWORD=clear\n";
  {  // A non-empty file overwrites the backup, which becomes owner-only.
    tarvo::test::TempDir dir;
    std::ofstream(dir.path() / "tarvo.env") << settings;
    std::ofstream(dir.path() / "tarvo.env.bak") << "old backup";
    ::chmod((dir.path() / "tarvo.env.bak").c_str(), 0644);
    Child c(dir.path(), {"help"});
    ASSERT_EQ(c.wait(60s), 255) << c.out() << c.err();
    EXPECT_EQ(slurp(dir.path() / "tarvo.env.bak"), settings);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "tarvo.env.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {  // An empty file is restored from the backup before anything reads it.
    tarvo::test::TempDir dir;
    std::ofstream(dir.path() / "tarvo.env") << "";
    std::ofstream(dir.path() / "tarvo.env.bak") << settings;
    Child c(dir.path(), {"help"});
    ASSERT_EQ(c.wait(60s), 255) << c.out() << c.err();
    EXPECT_EQ(slurp(dir.path() / "tarvo.env"), settings);
  }
  {  // Without a settings file the backup is left alone.
    tarvo::test::TempDir dir;
    std::ofstream(dir.path() / "tarvo.env.bak") << settings;
    Child c(dir.path(), {"help"});
    ASSERT_EQ(c.wait(60s), 255) << c.out() << c.err();
    EXPECT_FALSE(fs::exists(dir.path() / "tarvo.env"));
    EXPECT_EQ(slurp(dir.path() / "tarvo.env.bak"), settings);
  }
}

TEST(Process, MissingBrokerListPrintsVersionWarnsAndExitsZeroAfterTheWait) {
  tarvo::test::TempDir dir;
  std::ofstream(dir.path() / "tarvo.env") << "COMPANYNAME=Acme\n";
  Child c(dir.path(), {});
  auto st = c.wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_GE(c.ran_for(), 15s);
  std::string out = c.out();
  EXPECT_NE(out.find("\nZUNDA-VERSION 5.6.06\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] WARN [main Make sure TARVO.ENV file exists and not missing "
                     "KAFKA_CONNECT_BOOTSTRAP_SERVERS. Exiting in 15 seconds..."),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_directory(dir.path() / "tarvologs"));
  EXPECT_FALSE(fs::exists(dir.path() / "tarvo.txt"));
}

TEST(Process, MaketokensWritesTokenFilesAndStarts) {
  tarvo::test::TempDir dir;
  write_env(dir.path());
  Child c(dir.path(), {"maketokens"});
  auto where = c.served();
  ASSERT_TRUE(where) << c.out() << c.err();
  EXPECT_EQ(where->first, tarvo::server::GetFreePort().first);
  auto busy = c.areyoubusy(where->first, where->second);
  ASSERT_TRUE(busy) << c.out() << c.err();
  EXPECT_TRUE(busy->starts_with("tarvo,no,")) << *busy;
  EXPECT_TRUE(busy->ends_with("," + dir.path().string() + "/maketokens")) << *busy;
  EXPECT_NE(
      c.out().find(
          "Generating Tokens..wait\nToken file admin.tok created\nToken file user.tok created\n"),
      std::string::npos);
  for (const char* name : {"admin.tok", "user.tok"}) {
    std::string token = slurp(dir.path() / name);
    EXPECT_EQ(token.size(), 60u) << name;
    EXPECT_EQ(
        token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"),
        std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(c.out().find(token), std::string::npos) << "a token was printed";
  }
}

TEST(Process, HostAndPortRule) {
  const std::string machine_ip = tarvo::server::GetFreePort().first;
  ASSERT_FALSE(machine_ip.empty());
  // Two adjacent free ports for the range case, the first held busy.
  int range_start = 0;
  std::unique_ptr<BusyPort> held;
  for (int tries = 0; tries < 50 && !held; ++tries) {
    int p = free_port();
    if (p >= 65535) continue;
    auto b = std::make_unique<BusyPort>(p);
    auto next = std::make_unique<BusyPort>(p + 1);
    if (b->ok && next->ok) {
      range_start = p;
      held = std::move(b);
    }
  }
  ASSERT_TRUE(held);
  BusyPort busy(free_port());
  ASSERT_TRUE(busy.ok);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file_extra;
    std::string want_host;  // "" : this machine's address
    int want_port;          // 0 : any free port
    std::string want_mainhost;
    bool serves = true;
  };
  int p1 = free_port(), p2 = free_port(), p3 = free_port(), p4 = free_port(), p5 = free_port();
  std::vector<Case> cases = {
      {"named host and port",
       {"127.0.0.1", std::to_string(p1)},
       {},
       "",
       "127.0.0.1",
       p1,
       "127.0.0.1"},
      {"star and a range with its first port busy",
       {"*", std::to_string(range_start) + ":" + std::to_string(range_start + 1)},
       {},
       "",
       "",
       range_start + 1,
       ""},
      {"environment over command line",
       {"10.1.2.3", "1234"},
       {{"TARVO_IP", "127.0.0.1"}, {"TARVO_PORT", std::to_string(p2)}},
       "",
       "127.0.0.1",
       p2,
       "127.0.0.1"},
      {"TARVO_IP localhost ignores TARVO_PORT",
       {"127.0.0.1", std::to_string(p3)},
       {{"TARVO_IP", "localhost"}, {"TARVO_PORT", std::to_string(busy.port)}},
       "",
       "",
       0,
       ""},
      {"TARVO_PORT alone", {}, {{"TARVO_PORT", std::to_string(p4)}}, "", "", p4, ""},
      {"settings file counts for TARVO_IP and TARVO_PORT",
       {"10.1.2.3", "1234"},
       {},
       "TARVO_IP=127.0.0.1\nTARVO_PORT=" + std::to_string(p5) + "\n",
       "127.0.0.1",
       p5,
       "127.0.0.1"},
      {"short host served on all interfaces",
       {"abc", std::to_string(free_port())},
       {},
       "",
       "0.0.0.0",
       -2,
       "abc"},
      {"single unknown argument is ignored", {"whatever"}, {}, "", "", 0, ""},
      {"named host with a busy port",
       {"127.0.0.1", std::to_string(busy.port)},
       {},
       "",
       "127.0.0.1",
       -1,
       "127.0.0.1",
       false},
      {"named host with a port that is not a number",
       {"127.0.0.1", "http"},
       {},
       "",
       "127.0.0.1",
       -1,
       "127.0.0.1",
       false},
  };
  // Independent runs, started together to keep the test short.
  std::vector<std::future<void>> runs;
  for (auto& tc : cases) {
    runs.push_back(std::async(std::launch::async, [&tc, &machine_ip] {
      SCOPED_TRACE(tc.name);
      tarvo::test::TempDir dir;
      write_env(dir.path(), tc.file_extra);
      fs::create_directory(dir.path() / "tarvologs");
      std::ofstream(dir.path() / "tarvologs" / "tarvologs.txt") << "old debug lines\n";
      Child c(dir.path(), tc.args, tc.env);
      auto where = c.served();
      ASSERT_TRUE(where) << c.out() << c.err();
      std::string want_host = tc.want_host.empty() ? machine_ip : tc.want_host;
      EXPECT_EQ(where->first, want_host);
      if (tc.want_port > 0 || tc.want_port == -1) {
        EXPECT_EQ(where->second, tc.want_port);
      } else {
        EXPECT_GT(where->second, 0);
      }
      if (!tc.serves) {
        EXPECT_EQ(c.wait(150s), 1) << "serving on an unusable port ends the process";
        return;
      }
      std::string connect = want_host == "0.0.0.0" ? "127.0.0.1" : want_host;
      auto busy_reply = c.areyoubusy(connect, where->second);
      ASSERT_TRUE(busy_reply) << c.out() << c.err();
      std::string mainhost = tc.want_mainhost.empty() ? machine_ip : tc.want_mainhost;
      // The name after the working directory is the first argument's, when
      // there is one, not the program's.
      const std::string name = tc.args.empty() ? "tarvo" : tc.args.front();
      EXPECT_EQ(*busy_reply, "tarvo,no," + mainhost + "," + std::to_string(where->second) +
                                 ",Linux," + dir.path().string() + "/" + name);
      EXPECT_FALSE(fs::exists(dir.path() / "tarvologs" / "tarvologs.txt"))
          << "start-up removes the old debug file";
    }));
  }
  for (auto& r : runs) r.get();
}

TEST(Process, HttpsServesTls13RefusesTls12AndRejectsUndefinedFlags) {
  const std::string cert = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_CERT");
  const std::string key = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_KEY");
  const std::string tls_settings =
      "SSL_CLIENT_CERT_FILE=" + cert + "\nSSL_CLIENT_KEY_FILE=" + key + "\n";
  {
    tarvo::test::TempDir dir;
    write_env(dir.path(), tls_settings);
    Child c(dir.path(), {"-nosuchflag"});
    // Start-up opens the producers first, which waits on a slow broker.
    ASSERT_EQ(c.wait(150s), 2) << c.out() << c.err();
    EXPECT_NE(c.err().find("flag provided but not defined: -nosuchflag"), std::string::npos)
        << c.err();
    EXPECT_EQ(c.err().find(cert), std::string::npos) << "certificate paths are not printed";
  }
  tarvo::test::TempDir dir;
  write_env(dir.path(), tls_settings);
  int port = free_port();
  Child c(dir.path(), {"127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(c.served());
  auto make = [&](int max_version) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(tarvo::test::service_env("TARVO_TEST_TLS_CA").c_str());
    client->enable_server_certificate_verification(true);
    SSL_CTX_set_max_proto_version(client->ssl_context(), max_version);
    client->set_connection_timeout(5, 0);
    return client;
  };
  std::optional<std::string> served;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !c.wait(0s)) {
    if (auto r = make(TLS1_3_VERSION)->Get("/areyoubusy")) {
      served = r->body;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(served) << c.out() << c.err();
  EXPECT_TRUE(served->starts_with("tarvo,no,127.0.0.1,")) << *served;
  EXPECT_NE(c.out().find("INFO [HTTPS secure connection will be used because SSL_CLIENT_CERT_FILE "
                         "and SSL_CLIENT_KEY_FILE are not empty in Tarvo.Env file.  Use HTTPS to "
                         "connect to TARVO.]"),
            std::string::npos);
  auto refused = make(TLS1_2_VERSION)->Get("/areyoubusy");
  EXPECT_FALSE(refused);
  // Plain HTTP on the same port gets no service.
  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(5, 0);
  auto p = plain.Get("/areyoubusy");
  EXPECT_TRUE(!p || p->status == 400 || p->body.find("tarvo,") == std::string::npos);
}

}  // namespace

#include <librdkafka/rdkafka.h>
#include <nlohmann/json.hpp>

namespace {

TEST(Process, StartupSettingsLines) {
  tarvo::test::TempDir dir;
  write_env(dir.path(),
            "NOWINDOWOVERLAP=1\nWRITELASTCOMMIT=0\nWRITETOTARVODB=0\nTARVODEBUG_UNUSED=x\n");
  // TARVODEBUG is "0" from write_env; the process environment wins over the file.
  Child c(dir.path(), {"127.0.0.1", std::to_string(free_port())}, {{"TARVODEBUG", "1"}});
  ASSERT_TRUE(c.served());
  ASSERT_TRUE(c.areyoubusy("127.0.0.1", c.served()->second)) << c.out() << c.err();
  // The data-flow check prints from its own task, which may run after the
  // server already answers: wait for its line before reading the whole output.
  const std::string flow_line =
      "INFO [checkglobalerror Checking to ensure data is flowing every 720 minutes]";
  std::string out = c.out();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       out.find(flow_line) == std::string::npos && std::chrono::steady_clock::now() < until;
       out = c.out()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(out.find("WARN [main You have chosen to SET NOWINDOWOVERLAP=1, for this to work you "
                     "also need to SET  WRITELASTCOMMIT = 1]"),
            std::string::npos);
  EXPECT_NE(out.find("INFO [main YOUR DEBUG LEVEL IS TARVODEBUG=1, LOGS WILL BE WRITTEN TO "
                     "SCREEN. TO TURN OFF SET TARVODEBUG=0]"),
            std::string::npos);
  EXPECT_NE(out.find("INFO [main YOU ARE RUNNING TARVO IN ON-PREMISE MODE: ONPREM=1. TO TURN OFF "
                     "SET ONPREM=0]"),
            std::string::npos);
  EXPECT_NE(out.find("INFO [HTTP non-secure connection is used. Use HTTP to connect to TARVO]"),
            std::string::npos);
  // The client the process runs with, never an older system copy: one whose
  // SCRAM exchange Kafka 4 brokers accept (2.6.1 and later) and whose metadata
  // cache survives a topic deleted and made again while in use (2.10.0 and
  // later).
  EXPECT_NE(
      out.find(std::string("INFO [TARVO Kafka client librdkafka ") + rd_kafka_version_str() + "]"),
      std::string::npos)
      << out;
  EXPECT_GE(rd_kafka_version(), 0x020a00ff) << rd_kafka_version_str();
  // With WRITETOTARVODB "0" neither the alert poller nor the usage roll-up starts;
  // the data-flow check always does.
  EXPECT_EQ(out.find("alert poller"), std::string::npos);
  EXPECT_EQ(out.find("usage roll-up"), std::string::npos);
  EXPECT_NE(out.find(flow_line), std::string::npos);
  EXPECT_NE(c.err().find("-->TARVO is running on Linux (amd64) and Listening on 127.0.0.1 port "),
            std::string::npos)
      << c.err();
}

TEST(Process, ConnectionLineReachesTheLogTopic) {
  tarvo::test::TempDir dir;
  const std::string topic = tarvo::test::unique_prefix("logs");
  const std::string brokers = tarvo::test::service_env("TARVO_TEST_KAFKA_PLAIN");
  // The topic exists before start-up (its creation there then only warns), so
  // this test is about the shipped line alone.
  tarvo::test::create_topic(topic, 1);
  write_env(dir.path(), "LOGSTREAMTOPIC=" + topic +
                            "\nLOGSTREAMTOPICPARTITIONS=1\nLOGSTREAMTOPICREPLICATIONFACTOR=1\n");
  int port = free_port();
  Child c(dir.path(), {"127.0.0.1", std::to_string(port)});
  // Creating the log topic waits for the broker, which can be slow under load.
  ASSERT_TRUE(c.served(150s)) << c.out() << c.err();

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", topic.c_str(), err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(parts, topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);
  std::string value, key;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (value.empty() && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      value.assign(static_cast<const char*>(m->payload), m->len);
      key.assign(static_cast<const char*>(m->key), m->key_len);
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  ASSERT_FALSE(value.empty()) << c.out();
  EXPECT_TRUE(key.starts_with("ZEK-") && key.size() == 34) << key;
  auto j = nlohmann::json::parse(value);
  EXPECT_NE(
      j["MESSAGE"].get<std::string>().find(
          "] INFO [TARVO CONNECTED TO KAFKA: HOST=127.0.0.1,port=" + std::to_string(port) + "]"),
      std::string::npos)
      << value;
  EXPECT_TRUE(value.starts_with("{\"MESSAGE\":\"[")) << value;
  EXPECT_NE(value.find(
                "\",\"SERVICE\":\"TARVO\",\"HOST\":\"127.0.0.1\",\"PORT\":" + std::to_string(port) +
                ",\"KAFKA_CONNECT_BOOTSTRAP_SERVERS\":\"" + brokers + "\",\"Unixtime\":"),
            std::string::npos)
      << value;
  // The connection line is shipped, never printed.
  EXPECT_EQ(c.out().find("TARVO CONNECTED TO KAFKA"), std::string::npos);
}

}  // namespace

namespace {

// Settings a careless operator may get wrong: each bad value is named in one
// WARN line at start-up and the service still serves; a valid deadline
// setting reaches the edge.
TEST(Process, EdgeAndRtmsSettingsAtStartup) {
  tarvo::test::TempDir dir;
  write_env(dir.path(),
            "RTMSMAXWINDOWS=abc\nHTTPHEADERSECONDS=1\nHTTPBODYSECONDS=soon\n"
            "HTTPMAXPERADDRESS=-3\n");
  Child c(dir.path(), {"127.0.0.1", std::to_string(free_port())});
  ASSERT_TRUE(c.served());
  const int port = c.served()->second;
  ASSERT_TRUE(c.areyoubusy("127.0.0.1", port)) << c.out() << c.err();
  const std::string out = c.out();
  for (const char* line :
       {"] WARN [RTMSMAXWINDOWS=abc is not a whole number from 1 to 100000000: 1000 is used]",
        "] WARN [HTTPBODYSECONDS=soon is not a whole number from 1 to 86400: 60 is used]",
        "] WARN [HTTPMAXPERADDRESS=-3 is not a whole number from 0 to 1000000: 0 is used]"}) {
    const auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "printed twice: " << line;
  }
  EXPECT_EQ(out.find("HTTPHEADERSECONDS="), std::string::npos) << out;

  // A client that connects and sends nothing is closed at the 1 s header
  // deadline of the setting, not the 10 s default.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{6, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = std::chrono::steady_clock::now();
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  const int why = errno;
  const auto held = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(n == 0 || (n < 0 && why == ECONNRESET))
      << "the silent connection was not closed within 6 s: " << n << " " << why;
  EXPECT_LT(held, 6s);
  // The service keeps serving after the closed connection.
  EXPECT_TRUE(c.areyoubusy("127.0.0.1", port));
}

// Sends raw bytes to 127.0.0.1:port and returns what came back before the
// server closed the connection (the write side stays open, as a client
// waiting for its reply keeps it).
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = tarvo::test::connect_from("127.0.0.1", port);
  if (fd < 0) return "connect failed";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Every path of the route table reaches its own handler in the started
// binary (a route lost in the wiring would answer with the fallback text),
// whether asked with GET or with a bodiless POST as curl -X POST sends it.
TEST(Process, EveryRouteIsBoundAndABodilessPostIsServed) {
  ServedChild served("HTTPBODYSECONDS=1\n");
  ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();
  Child& c = *served.child;
  const int port = served.port;
  const std::string fallback(tarvo::http::kServeErrorReply);
  std::size_t checked = 0;
  for (const auto& route : tarvo::http::route_table()) {
    if (route.path == "/") continue;
    SCOPED_TRACE(std::string(route.path));
    const std::string target = std::string(route.path) + "?tarvotoken=not-a-token";
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto got = client.Get(target);
    ASSERT_TRUE(got);
    EXPECT_NE(got->body, fallback);
    const std::string posted =
        raw_exchange(port, "POST " + target + " HTTP/1.1\r\nHost: tarvo\r\n\r\n");
    EXPECT_TRUE(posted.starts_with("HTTP/1.1 ")) << posted;
    EXPECT_FALSE(posted.starts_with("HTTP/1.1 408")) << posted;
    EXPECT_FALSE(posted.ends_with("\r\n\r\n" + fallback)) << posted;
    ++checked;
  }
  EXPECT_EQ(checked, tarvo::http::kRouteCount);
  EXPECT_TRUE(raw_exchange(port, "POST /nosuchpath HTTP/1.1\r\nHost: tarvo\r\n\r\n")
                  .ends_with("\r\n\r\n" + fallback));

  // The admin's statistics, asked with the token in the query and no body.
  const std::string stats = raw_exchange(
      port,
      "POST /tarvostats?tarvotoken=ADMINTOKEN HTTP/1.1\r\nHost: tarvo\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(stats.starts_with("HTTP/1.1 200 OK\r\n")) << stats;
  EXPECT_NE(stats.find("\r\n\r\n{\"ServerDetails\":{"), std::string::npos) << stats;
  // A declared body that never comes still meets its deadline (1 s here).
  const std::string cut = raw_exchange(
      port,
      "POST /tarvostats?tarvotoken=ADMINTOKEN HTTP/1.1\r\nHost: tarvo\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\nbrokerhost=");
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << cut;
  EXPECT_TRUE(c.areyoubusy("127.0.0.1", port));
}

// Every integer key of every route, in the started binary. The keys a route
// binds are found through the binder itself: a request carrying every integer
// key name of the handlers as "x7" is refused naming the first one the route
// binds; that key is dropped and the request sent again, until the route
// answers something else. Each key so found must then refuse a value one past
// the width the handler holds it in (int or 64 bits), naming the key: one past
// an int is either refused or held in 64 bits, one past 64 bits is always
// refused. A wrong token keeps every accepted request from doing anything.
TEST(Process, EveryIntegerKeyRefusesAValuePastItsWidth) {
  std::set<std::string> candidates;
  const std::regex bound(R"re(\.integer\("([a-z_]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(TARVO_SOURCE_DIR) / "src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = slurp(entry.path());
    for (std::sregex_iterator m(text.begin(), text.end(), bound), end; m != end; ++m)
      candidates.insert((*m)[1].str());
  }
  ASSERT_GT(candidates.size(), 20u);

  ServedChild served;
  ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();
  Child& c = *served.child;
  const int port = served.port;
  auto post = [port](std::string_view path, const std::map<std::string, std::string>& form) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Params params(form.begin(), form.end());
    params.emplace("tarvotoken", "not-a-token");
    auto r = client.Post(std::string(path), params);
    return r ? std::pair{r->status, r->body} : std::pair{-1, std::string("no reply")};
  };
  const std::string past_int = "2147483648", past_int64 = "9223372036854775808";
  std::map<std::string, std::set<std::string>> int_keys;  // route -> keys held as ints
  std::size_t keys_seen = 0;
  for (const auto& route : tarvo::http::route_table()) {
    if (route.path == "/" || route.path == "/areyoubusy") continue;
    const std::string path(route.path);
    SCOPED_TRACE(path);
    std::map<std::string, std::string> form;
    for (const auto& k : candidates) form[k] = "x7";
    std::vector<std::string> keys;
    for (;;) {
      const auto [status, body] = post(path, form);
      ASSERT_NE(status, -1);
      if (status != 400 || !body.starts_with("invalid integer for ")) break;
      const std::string key = body.substr(20, body.find(':') - 20);
      ASSERT_EQ(body, "invalid integer for " + key + ": \"x7\"\n");
      ASSERT_EQ(form.erase(key), 1u) << "named a key it was not sent: " << body;
      keys.push_back(key);
    }
    for (const auto& key : keys) {
      SCOPED_TRACE(key);
      const auto [status, body] = post(path, {{key, past_int}});
      if (body.starts_with("integer out of range for " + key)) {
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body, "integer out of range for " + key + ": \"" + past_int + "\"\n");
        int_keys[path].insert(key);
      } else {
        EXPECT_EQ(body.find("integer"), std::string::npos) << body;
      }
      const auto [wide_status, wide_body] = post(path, {{key, past_int64}});
      EXPECT_EQ(wide_status, 400);
      EXPECT_EQ(wide_body, "integer out of range for " + key + ": \"" + past_int64 + "\"\n");
      ++keys_seen;
    }
  }
  EXPECT_GT(keys_seen, 200u);
  // Keys the reads and engine calls of these routes use as ints are held as
  // ints from the binder on, never narrowed after it.
  const std::map<std::string, std::set<std::string>> must_be_int = {
      {"/consumefromtopic", {"offset", "partition", "delay", "rollbackoffsets"}},
      {"/createtrainingdata", {"offset", "maxrows", "delay", "partition", "topicid"}},
      {"/tarvokolptraining",
       {"islogistic", "array", "partition", "delay", "offset", "rollbackoffsets", "topicid"}},
      {"/tarvokolppredict", {"offset", "delay", "array", "partition", "maxrows", "topicid"}},
      {"/tarvokolppredictprocess", {"offset", "delay", "array", "partition", "maxrows", "topicid"}},
      {"/tarvokolpoptimize", {"offset", "delay", "partition", "topicid"}},
      {"/producetotopicstream", {"offset", "maxrows", "delay", "topicid"}},
      {"/tarvoanomalytrain", {"offset", "partition", "delay", "rollbackoffsets", "topicid"}},
      {"/tarvoanomalypredict", {"offset", "partition", "delay", "rollbackoffsets", "topicid"}},
      {"/preprocesscustomjson", {"topicid"}},
      {"/preprocessproducetotopicstream", {"topicid"}},
  };
  for (const auto& [path, keys] : must_be_int)
    for (const auto& key : keys)
      EXPECT_TRUE(int_keys[path].contains(key)) << path << " " << key << " is not held as an int";
  EXPECT_TRUE(c.areyoubusy("127.0.0.1", port));
}

// One rule for a topic id that is not one, on every route that takes topic
// ids: the batch routes' `topicid` lists, /consumefromtopic's own list and
// the one id of the single routes' `topicidbatch` (sent in the URL query, as
// the batch loops send it). Status 400, {"ERROR":"Invalid topic id: <item>"}
// naming the first item that is not a whole number, as trimmed (an empty
// item as nothing), and the route's ERROR line. Each route's other checks
// are met, so the id check is what answers.
TEST(Process, EveryRouteRefusesABadTopicIdNamingTheItem) {
  ServedChild served;
  ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();
  Child& c = *served.child;
  const int port = served.port;
  const std::string needed =
      "&tarvotoken=ADMINTOKEN&topic=t&topicname=t&companyname=c&consumefrom=c&produceto=p"
      "&kolphost=http%3A%2F%2F127.0.0.1&kolpport=1&preprocesslogic=max";
  enum Holds { kList, kOneId };
  struct Route {
    const char* path;
    const char* key;
    const char* handler;  // of the ERROR line
    Holds holds;
    bool wide;  // ids in 64 bits
  };
  const Route routes[] = {
      {"/consumefromtopicbatch", "topicid", "consumefromtopicbatch", kList, false},
      {"/preprocessbatch", "topicid", "preprocessbatch", kList, false},
      {"/streamquerybatch", "topicid", "streamqueryprocessingbatch", kList, false},
      {"/tarvokolptrainingbatch", "topicid", "tarvokolptrainingbatch", kList, false},
      {"/tarvokolppredictbatch", "topicid", "tarvokolppredictbatch", kList, false},
      {"/tarvokolpoptimizebatch", "topicid", "tarvokolpoptimizebatch", kList, false},
      {"/tarvoanomalytrainbatch", "topicid", "tarvoanomalytrainbatch", kList, false},
      {"/tarvoanomalypredictbatch", "topicid", "tarvoanomalypredictbatch", kList, false},
      {"/consumefromtopic", "topicid", "consumefromtopic", kList, true},
      {"/consumefromtopic", "topicidbatch", "consumefromtopic", kList, true},
      {"/streamquery", "topicidbatch", "streamqueryprocessing", kOneId, false},
      {"/tarvokolptraining", "topicidbatch", "tarvokolptraining", kOneId, false},
      {"/tarvokolppredict", "topicidbatch", "tarvokolppredict", kOneId, false},
      {"/tarvokolppredictprocess", "topicidbatch", "tarvokolppredictprocess", kOneId, false},
      {"/tarvokolpoptimize", "topicidbatch", "tarvokolpoptimize", kOneId, false},
      {"/tarvoanomalytrain", "topicidbatch", "tarvoanomalytrain", kOneId, false},
      {"/tarvoanomalypredict", "topicidbatch", "tarvoanomalypredict", kOneId, false},
      {"/streamcorr", "topicidbatch", "streamcorr", kOneId, true},
      {"/streamcluster", "topicidbatch", "streamcluster", kOneId, true},
  };
  struct Value {
    const char* sent;  // URL-encoded
    const char* item;  // what the refusal names
    bool int_only;     // refused only where ids are ints
    bool one_id_only;  // refused only where the value holds one id
  };
  const Value values[] = {
      {"3,x", "x", false, false},
      {"%203%20,%20x%20", "x", false, false},
      {"%09x", "x", false, false},
      {"3,,4", "", false, false},
      {"x,,4", "x", false, false},
      {"99999999999999999999", "99999999999999999999", false, false},
      {"4294967301", "4294967301", true, false},
      {"%203,4%20", "3,4", false, true},
  };
  for (const Route& r : routes) {
    for (const Value& v : values) {
      if ((v.int_only && r.wide) || (v.one_id_only && r.holds != kOneId)) continue;
      SCOPED_TRACE(std::string(r.path) + "?" + r.key + "=" + v.sent);
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      const auto got = client.Get(std::string(r.path) + "?" + r.key + "=" + v.sent + needed);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 400);
      EXPECT_EQ(got->body, std::string(R"({"ERROR":"Invalid topic id: )") + v.item + "\"}");
      const std::string line =
          std::string("ERROR [") + r.handler + " Invalid topic id: " + v.item + "]";
      EXPECT_TRUE(c.wait_for_output(line, 30s)) << line;
    }
  }
  EXPECT_TRUE(c.areyoubusy("127.0.0.1", port));
}

TEST(Process, FoldersFromTheRealEnvironmentOnly) {
  tarvo::test::TempDir dir;
  // Settings-file values do not count: these folders are made before it is read.
  std::ofstream(dir.path() / "tarvo.env")
      << "PATHTOALGOS=" << (dir.path() / "fromfile").string() << "\n";
  Child c(dir.path(), {"help"},
          {{"FULLPATHTOTRAININGDATA", (dir.path() / "data" / "training").string()},
           {"PATHTOALGOS", (dir.path() / "algos").string()}});
  ASSERT_EQ(c.wait(60s), 255) << c.out() << c.err();
  for (const auto& sub : {"data/training", "algos", "algos/deploy"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "fromfile"));
}

// The allocator's settings an operator gives in MALLOC_CONF apply over the
// ones compiled into the service, setting by setting; one the allocator does
// not know is named on standard error and the service serves all the same.
// With stats_print the allocator's statistics, which list every setting in
// force, are written as the service ends.
TEST(Process, AllocatorSettingsFromTheEnvironmentApplyOverTheCompiledIn) {
#ifndef TARVO_JEMALLOC_BUILD
  GTEST_SKIP() << "this build runs on the C library's allocator";
#else
  struct Case {
    const char* conf;  // nullptr: no MALLOC_CONF
    std::vector<std::string> printed, not_printed;
  };
  const std::string stats = "___ Begin jemalloc statistics ___";
  const Case cases[] = {
      {nullptr, {}, {stats, "<jemalloc>"}},
      // Everything as compiled in.
      {"stats_print:true",
       {stats, "opt.narenas: 8\n", "opt.oversize_threshold: 0\n"},
       {"<jemalloc>"}},
      // The named setting changes, the other stays as compiled in.
      {"stats_print:true,narenas:3",
       {stats, "opt.narenas: 3\n", "opt.oversize_threshold: 0\n"},
       {"<jemalloc>"}},
      {"stats_print:true,oversize_threshold:8388608",
       {stats, "opt.narenas: 8\n", "opt.oversize_threshold: 8388608\n"},
       {"<jemalloc>"}},
      {"bogus:1", {"<jemalloc>: Invalid conf pair: bogus:1"}, {stats}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf != nullptr ? c.conf : "no MALLOC_CONF");
    std::map<std::string, std::string> env;
    if (c.conf != nullptr) env["MALLOC_CONF"] = c.conf;
    ServedChild served("", env);
    ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();
    served.child->send(SIGTERM);
    ASSERT_TRUE(served.child->wait(60s)) << "did not end";
    const std::string err = served.child->err();
    for (const std::string& text : c.printed) EXPECT_NE(err.find(text), std::string::npos) << text;
    for (const std::string& text : c.not_printed)
      EXPECT_EQ(err.find(text), std::string::npos) << text;
  }
#endif
}

}  // namespace

namespace {

// A running batch call holds its reply open for ever; a shutdown signal ends
// its loop first, so the reply completes, the server's wait for open replies
// ends and the process goes down by that signal.
TEST(Process, ShutdownSignalEndsRunningBatchLoopsAndTheProcess) {
  const std::string topic = tarvo::test::unique_prefix("shutdown");
  tarvo::test::create_topic(topic, 1);
  tarvo::streams::testutil::produce(
      topic, 0, {R"({"Topic":")" + topic + R"(","Unixtime":1700000000000000000,"n":1})"});
  // Two ports taken here, so the two processes below never get the same one.
  const int ports[2] = {free_port(), free_port()};
  ASSERT_NE(ports[0], ports[1]);
  auto one = [&topic, &ports](int sig) {
    tarvo::test::TempDir dir;
    write_env(dir.path(), "BATCHTHREADS=2\n");
    std::ofstream(dir.path() / "user.tok") << "USERTOKEN";
    const int port = ports[sig == SIGTERM ? 0 : 1];
    Child c(dir.path(), {"127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(c.served()) << c.out() << c.err();
    ASSERT_TRUE(c.areyoubusy("127.0.0.1", port)) << c.out() << c.err();
    // Two ids, an hour between cycles: after its first two runs the loop waits.
    std::atomic<int> chunks{0};
    auto batch = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(600, 0);
      std::string body;
      auto r = client.Get("/consumefromtopicbatch?topic=" + topic +
                              "&companyname=acme&tarvotoken=USERTOKEN&topicid=-999,-999"
                              "&timedelay=3600",
                          [&](const char* data, size_t len) {
                            body.append(data, len);
                            ++chunks;
                            return true;
                          });
      return std::make_pair(r ? r->status : -1, body);
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (chunks.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(chunks.load(), 2) << c.out() << c.err();
    ASSERT_EQ(batch.wait_for(0s), std::future_status::timeout) << "the batch reply is endless";

    c.send(sig);
    // Far above the few hundred milliseconds this takes: only a process that
    // keeps waiting for the open reply gets near it.
    const auto status = c.wait(60s);
    ASSERT_TRUE(status) << "still running after the signal\n" << c.out() << c.err();
    EXPECT_EQ(*status, 128 + sig) << "ends by the signal it was sent";
    ASSERT_EQ(batch.wait_for(10s), std::future_status::ready);
    const auto [reply_status, body] = batch.get();
    EXPECT_EQ(reply_status, 200) << "the reply was cut instead of completed";
    EXPECT_NE(body.find(R"("TotalPartitions":1})"), std::string::npos) << body;
    const std::string out = c.out();
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(out.find("INFO [TARVO Shutting down on " + name +
                       ": ending batch loops, then waiting for open replies]"),
              std::string::npos)
        << out;
    EXPECT_NE((out + c.err()).find("server stopped"), std::string::npos) << out << c.err();
  };
  // Each signal on its own process, started together to keep the test short.
  auto term = std::async(std::launch::async, [&] {
    SCOPED_TRACE("SIGTERM");
    one(SIGTERM);
  });
  auto interrupt = std::async(std::launch::async, [&] {
    SCOPED_TRACE("SIGINT");
    one(SIGINT);
  });
  term.get();
  interrupt.get();
}

// The busy mark is never cleared, so each batch endpoint runs in a process of
// its own: the first run of a batch turns /areyoubusy to "yes" wherever the
// single endpoint that run stands for marks the service busy.
TEST(Process, TheFirstRunOfEachBatchMarksTheServiceBusy) {
  const std::string topic = tarvo::test::unique_prefix("busy");
  tarvo::test::create_topic(topic, 1);
  tarvo::streams::testutil::produce(
      topic, 0,
      {R"({"Topic":"topicid5_temp","Unixtime":1700000000000000000,"hyperprediction":"1"})"});
  // Enough for each run to pass the checks its single form makes before
  // marking; the engine itself is not reached (nobody listens there).
  const std::string common =
      "tarvotoken=USERTOKEN&timedelay=3600&enabletls=0&topic=" + topic + "&topicname=" + topic +
      "&produceto=" + topic + "&consumefrom=" + topic + "&companyname=acme&kolphost=127.0.0.1" +
      "&kolpport=1&pathtoalgos=.&streamstojoin=temp&wherecondition=n/a" +
      "&preprocessconditions=" + "temp%3E0" + "&preprocesslogic=min" + "&preprocesstopic=" + topic +
      "&consumeinputstream=" + topic + "&streamstoanalyse=temp&producerid=p&consumerid=c";
  const std::vector<std::string> batches = {"/tarvokolptrainingbatch",   "/tarvokolppredictbatch",
                                            "/tarvokolpoptimizebatch",   "/tarvoanomalytrainbatch",
                                            "/tarvoanomalypredictbatch", "/streamquerybatch",
                                            "/consumefromtopicbatch",    "/preprocessbatch"};
  auto one = [&](const std::string& path, const std::string& ids) {
    SCOPED_TRACE(path);
    tarvo::test::TempDir dir;
    write_env(dir.path(), "BATCHTHREADS=1\n");
    std::ofstream(dir.path() / "user.tok") << "USERTOKEN";
    const int port = free_port();
    Child c(dir.path(), {"127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(c.served()) << c.out() << c.err();
    // Eight services start and run at once: on a starved machine each step
    // of each takes many times its usual few seconds, so every wait here is
    // for its condition, bounded only far beyond that (and within the
    // test's own time-out, all three together). The batch's caller waits
    // longer than the test does: a caller that gave up would end the run
    // before it marks the service.
    auto busy = c.areyoubusy("127.0.0.1", port, 120s);
    ASSERT_TRUE(busy) << c.out() << c.err();
    ASSERT_EQ(busy->rfind("tarvo,no,", 0), 0u) << *busy;
    auto batch = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(600, 0);
      return client.Get(path + "?" + common + "&topicid=" + ids);
    });
    bool yes = false;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!yes && std::chrono::steady_clock::now() < deadline) {
      busy = c.areyoubusy(
          "127.0.0.1", port,
          std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
      yes = busy && busy->rfind("tarvo,yes,", 0) == 0;
      if (!yes) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(yes) << c.out() << c.err();
    c.send(SIGKILL);
    batch.wait();
  };
  std::vector<std::future<void>> runs;
  for (const auto& path : batches)
    runs.push_back(std::async(std::launch::async, [&, path] {
      one(path, path == "/streamquerybatch" || path == "/consumefromtopicbatch" ? "-999" : "5");
    }));
  for (auto& r : runs) r.get();
}

}  // namespace

namespace {

// The fenced blocks of a markdown text that follow the heading `heading`, in
// order, up to the next heading of the same or a higher level; each block as
// its lines.
std::vector<std::vector<std::string>> blocks_under(const std::string& text,
                                                   const std::string& heading) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool under = false, fenced = false;
  const std::string level = heading.substr(0, heading.find(' ') + 1);
  while (std::getline(in, line)) {
    if (!fenced && line.rfind("#", 0) == 0) {
      if (under && line.find(' ') <= level.size()) break;
      under = under || line == heading;
      continue;
    }
    if (!under) continue;
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      if (fenced) out.emplace_back();
      continue;
    }
    if (fenced) out.back().push_back(line);
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

}  // namespace

// The lines docs/operations.md lists as expected on a plain start: the binary
// started twice in one folder with the settings run.sh writes prints every
// line of the first list on each start, as often as listed and in that order,
// and the restart line on the second start only.
TEST(Process, ThePlainStartLinesTheOperationsGuideListsAreLogged) {
  const auto blocks = blocks_under(slurp(fs::path(TARVO_SOURCE_DIR) / "docs" / "operations.md"),
                                   "### Expected lines on a plain start");
  ASSERT_EQ(blocks.size(), 2u) << "the section holds the lines of every start, then of a restart";
  ASSERT_FALSE(blocks[0].empty());
  ASSERT_FALSE(blocks[1].empty());
  tarvo::test::TempDir dir;
  std::ofstream(dir.path() / "tarvo.env")
      << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::service_env("TARVO_TEST_KAFKA_PLAIN")
      << "\nONPREM=1\n";
  std::string outs[2];
  for (auto& out : outs) {
    // The first start's address must not stand for the second's.
    fs::remove(dir.path() / "tarvo.txt");
    Child c(dir.path(), {"127.0.0.1", std::to_string(free_port())});
    ASSERT_TRUE(c.served()) << c.out() << c.err();
    const int port = c.served()->second;
    ASSERT_TRUE(c.areyoubusy("127.0.0.1", port)) << c.out() << c.err();
    c.send(SIGTERM);
    ASSERT_TRUE(c.wait(60s)) << c.out();
    out = c.out();
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "restart");
    const std::string& out = outs[start];
    std::size_t at = 0;
    for (const std::string& line : blocks[0]) {
      const std::string logged = "] " + line + "\n";
      EXPECT_EQ(occurrences(out, logged),
                static_cast<std::size_t>(std::ranges::count(blocks[0], line)))
          << line << "\n"
          << out;
      const auto found = out.find(logged, at);
      ASSERT_NE(found, std::string::npos) << "not logged in the listed order: " << line;
      at = found + 1;
    }
    const auto first_listed = out.find("] " + blocks[0].front() + "\n");
    for (const std::string& line : blocks[1]) {
      const auto found = out.find("] " + line + "\n");
      EXPECT_EQ(found != std::string::npos, start == 1) << line << "\n" << out;
      if (start == 1) {
        EXPECT_LT(found, first_listed) << "the restart line comes before the others: " << line;
      }
    }
  }
}

// A brokerhost holding a control character (a NUL above all, which a C string
// cuts off and leaves the client without a broker until its 30-second time-out)
// answers each route's own cluster error at once, as a broker that refuses the
// connection does. The calls go out together; a call that waited out the
// client's time-out would take 30 seconds, so 20 only guards against that hang.
TEST(Process, ABrokerHostWithAControlCharacterAnswersTheClusterErrorAtOnce) {
  ServedChild served;
  ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();
  const int port = served.port;
  const std::string topic = tarvo::test::unique_prefix("ctlhost");
  const std::string registered =
      "&companyname=acme&contactname=Ann&contactemail=ann@example.com&location=lab&description=d";
  {  // A topic of the service's own cluster, for the routes that look it up first.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    auto made = client.Post(
        "/createtopics",
        "tarvotoken=ADMINTOKEN&numpartitions=1&replicationfactor=1&topic=" + topic + registered,
        "application/x-www-form-urlencoded");
    ASSERT_TRUE(made);
    ASSERT_NE(made->body.find("\"Topic\":\"" + topic + "\""), std::string::npos) << made->body;
  }
  const std::string no_admin = R"({"ERROR":"Cannot connect to Kafka cluster administrator"})";
  const std::string no_partitions = R"({"ERROR":"Cannot not get partitions."})";
  const std::string no_window =
      R"({"ERROR":"Not every partition could be read: no window is returned."})";
  const std::string reason = "a broker address holds a control character";
  const struct {
    const char* path;
    std::string form;
    std::string reply;
    // The same reply for a broker that refuses the connection (the routes
    // whose reply carries the client's reason name that reason instead).
    bool as_refused;
  } routes[] = {
      {"/listtopics", "", no_admin, true},
      {"/deletetopics", "topic=" + topic + "_gone", no_admin, true},
      {"/modifytopicdetails", "partition=2&topic=" + topic + registered, no_admin, true},
      {"/consumefromtopic", "companyname=acme&topic=" + topic, no_partitions, true},
      {"/consumefromstreamtopic", "companyname=acme&protocol=tcp&topic=" + topic, no_partitions,
       true},
      // Every name is refused with the reason, as when the cluster cannot be reached.
      {"/createtopics", "numpartitions=1&replicationfactor=1&topic=" + topic + "_new" + registered,
       R"([{"ERROR":"Cannot create topic )" + topic + "_new: " + reason + "\"}]", false},
      {"/createconsumergroup", "groupname=" + topic + "&companyname=acme&topic=" + topic,
       R"({"ERROR":"Creating topic:)" + reason + "\"}", false},
      {"/createjointopicstreams",
       "enabletls=0&numpartitions=1&replicationfactor=1&topicname=" + topic +
           "_join&topicstojoin=" + topic + "," + topic + "_other" + registered,
       R"({"ERROR":"ERROR: )" + reason + "\"}", false},
      {"/preprocessproducetotopicstream",
       "preprocesslogic=avg&preprocesstopic=" + topic + "_avg&topicname=" + topic, no_window, true},
      {"/preprocesscustomjson", "companyname=acme&topicname=" + topic, no_window, true},
      {"/streamquery", "companyname=acme&topicname=" + topic, no_window, true},
      {"/streamcorr", "companyname=acme&topicname=" + topic, no_window, true},
      {"/streamcluster", "companyname=acme&topicname=" + topic, no_window, true},
      {"/nlpsearchanomaly", "companyname=acme&topicname=" + topic, no_window, true},
  };
  const std::string refused =
      "brokerhost=127.0.0.1&brokerport=" + std::to_string(tarvo::test::closed_port());
  const std::string hosts[] = {"%00", "%01", "%1F", "%7F", "kafka%00", "127.0.0.1%0A"};
  struct Call {
    std::string path, body, expected, label;
    bool timed;
    std::string reply;
    std::chrono::steady_clock::duration took{};
    bool answered = false;
  };
  std::vector<Call> calls;
  for (const auto& r : routes) {
    const std::string form = "tarvotoken=ADMINTOKEN" + (r.form.empty() ? "" : "&" + r.form);
    for (const std::string& host : hosts)
      calls.push_back({r.path, form + "&brokerport=9092&brokerhost=" + host, r.reply,
                       std::string(r.path) + " brokerhost=" + host, true});
    if (r.as_refused)
      calls.push_back({r.path, form + "&" + refused, r.reply,
                       std::string(r.path) + " refused connection", false});
  }
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  for (Call& c : calls) {
    threads.emplace_back([&c, &start, port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      start.arrive_and_wait();
      const auto began = std::chrono::steady_clock::now();
      auto got = client.Post(c.path, c.body, "application/x-www-form-urlencoded");
      c.took = std::chrono::steady_clock::now() - began;
      if (got) {
        c.answered = true;
        c.reply = got->body;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const Call& c : calls) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.answered);
    EXPECT_EQ(c.reply, c.expected);
    if (c.timed) {
      EXPECT_LT(c.took, 20s);
    }
  }
  EXPECT_TRUE(served.child->areyoubusy("127.0.0.1", port));
}

namespace {

// Whether some record of `topic` so far satisfies ok (read until the topic is quiet).
bool topic_has(const std::string& topic, const std::function<bool(const std::string&)>& ok) {
  for (const auto& m : tarvo::test::read_topic(topic, 1000000, 3s))
    if (ok(m.value)) return true;
  return false;
}

// A /preprocessbatch loop writes its records to Kafka: its caller leaving
// ends neither the loop nor its window reads, so a value written after the
// caller has gone is preprocessed all the same. A /consumefromtopicbatch loop
// exists only to answer its caller: it ends when the caller leaves.
TEST(Process, APreprocessBatchLoopOutlivesItsCallerAndAConsumeBatchLoopEndsWithIt) {
  const std::string main = tarvo::test::unique_prefix("leftmain");
  const std::string out = tarvo::test::unique_prefix("leftout");
  tarvo::test::create_topic(main, 1);
  tarvo::test::create_topic(out, 1);
  auto value = [](const std::string& v) {
    return R"({"hyperprediction":")" + v +
           R"(","Topic":"topicid3_temp","Type":"External","TimeStamp":"2024-03-05 10:00:01",)"
           R"("Unixtime":1709632801000000000,"Identifier":"dev"})";
  };
  auto max_is = [](const std::string& v) {
    return [v](const std::string& record) {
      const auto doc = nlohmann::json::parse(record, nullptr, false);
      return doc.is_object() && doc.value("Topic", "") == "topicid3_temp_preprocessed_Max" &&
             doc.value("hyperprediction", "") == v;
    };
  };
  // A statistic needs two values at least.
  tarvo::streams::testutil::produce(main, 0, {value("20"), value("15")});
  // INFO lines on, for the loop's own account of why it ended.
  ServedChild served("BATCHTHREADS=1\n", {{"TARVODEBUG", "1"}});
  ASSERT_TRUE(served.ready) << served.child->out() << served.child->err();

  // The caller: a connection of its own, closed once the loop has written.
  const int fd = tarvo::test::connect_from("127.0.0.1", served.port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /preprocessbatch?tarvotoken=USERTOKEN&topicname=" + main +
                              "&topicid=3&streamstojoin=temp&preprocesslogic=max"
                              "&preprocesstopic=" +
                              out + "&timedelay=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(tarvo::test::eventually([&] { return topic_has(out, max_is("20.000")); }, 120s))
      << served.child->out();
  ::close(fd);
  // Written after the caller has gone: only a loop that still reads sees it.
  tarvo::streams::testutil::produce(main, 0, {value("77")});
  EXPECT_TRUE(tarvo::test::eventually([&] { return topic_has(out, max_is("77.000")); }, 120s))
      << served.child->out();
  EXPECT_EQ(served.child->out().find("partition reads were given up"), std::string::npos)
      << served.child->out();
  EXPECT_EQ(served.child->out().find("preprocessbatch The caller has gone"), std::string::npos);

  // The consume loop's caller takes its first reply and leaves.
  httplib::Client client("127.0.0.1", served.port);
  client.set_read_timeout(120, 0);
  std::string first;
  client.Get("/consumefromtopicbatch?topic=" + main +
                 "&companyname=acme&tarvotoken=USERTOKEN&topicid=-999&timedelay=0",
             [&](const char* data, size_t len) {
               first.append(data, len);
               return false;
             });
  EXPECT_NE(first.find(R"("TotalPartitions":1})"), std::string::npos) << first;
  EXPECT_TRUE(served.child->wait_for_output(
      "[consumefromtopicbatch The caller has gone: the loop ends]", 120s))
      << served.child->out();
}

}  // namespace
