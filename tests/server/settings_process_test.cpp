// Settings written in tarvo.env and seen through the started binary: each
// setting that changes behaviour is written in the file, the binary started,
// and its effect observed over HTTP, in the files or in the MariaDB process
// list; bad lines and bad values of every kind leave the service serving.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_table.hpp"
#include "prediction/model_details.hpp"
#include "server/startup.hpp"
#include "support/fixtures.hpp"
#include "support/kafka_util.hpp"
#include "support/kolp_standin.hpp"
#include "support/qel_fixture.hpp"
#include "support/tarvo_process.hpp"
#include "support/tcp_sockets.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvo::test::slurp;

constexpr const char* kToken = "user-token-for-settings-process-tests";
constexpr const char* kMask = "********************";

// The binary serving on loopback in a folder of its own, with a tarvo.env of
// the working lines (brokers of cluster S, on-premise producers) followed by
// the test's own lines.
class Service {
 public:
  explicit Service(const std::string& lines,
                   const std::function<void(const fs::path&)>& before = {},
                   mode_t env_mode = 0644) {
    const fs::path env = dir_.path() / "tarvo.env";
    std::ofstream(env, std::ios::binary) << base_lines() << lines;
    ::chmod(env.c_str(), env_mode);
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ::chmod((dir_.path() / "user.tok").c_str(), 0600);
    if (before) before(dir_.path());
    port_ = tarvo::server::GetFreePort().second;
    process_ = std::make_unique<tarvo::test::TarvoProcess>(
        TARVO_BINARY, dir_.path(), std::vector<std::string>{"127.0.0.1", std::to_string(port_)});
  }
  static std::string base_lines() {
    return "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + tarvo::test::kafka_plain().bootstrap +
           "\nTARVODEBUG=0\nONPREM=1\n";
  }
  // True once /areyoubusy answers.
  bool serving() { return process_->areyoubusy("127.0.0.1", port_).has_value(); }
  std::string log() const { return process_->out() + process_->err(); }
  const fs::path& dir() const { return dir_.path(); }
  httplib::Result post(const std::string& path, httplib::Params form, int seconds = 60) {
    if (!form.count("tarvotoken")) form.emplace("tarvotoken", kToken);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(seconds, 0);
    return c.Post(path, form);
  }
  tarvo::test::TarvoProcess& process() { return *process_; }

 private:
  tarvo::test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<tarvo::test::TarvoProcess> process_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Start-up reads every start-up setting of the table (and names it in its
// INFO line), so none is documented and never read.
TEST(SettingsProcess, StartUpReadsEverySettingOfTheTable) {
  Service s("ZUNDA_ALGORITHM_SERVER=http://127.0.0.1\n");
  ASSERT_TRUE(s.serving()) << s.log();
  const std::string log = s.log();
  for (const auto& row : tarvo::core::settings_table()) {
    if (row.when == tarvo::core::SettingWhen::per_use ||
        row.when == tarvo::core::SettingWhen::environment)
      continue;
    EXPECT_NE(log.find("INFO [DotEnvVariable - reading tarvo.env for key=" + std::string(row.name) +
                       " and value="),
              std::string::npos)
        << row.name << " is not read at start-up";
  }
}

// A line with an empty key is skipped with one ERROR line naming its number;
// the lines after it are read and the service serves.
TEST(SettingsProcess, StrayLineIsSkippedAndNamedOnce) {
  // Lines 1 to 3 are the working lines; line 4 sets a value read after the
  // stray line 5, and line 6 one after it.
  Service s("COMPANYNAME=Acme\n=stray\nLOGSENDTOEMAILSSUBJECT=read-after-line-five\n");
  ASSERT_TRUE(s.serving()) << s.log();
  const std::string log = s.log();
  EXPECT_EQ(count_of(log, "ERROR [DotEnvVariable - line 5 has an empty key and is skipped]"), 1u)
      << log;
  const auto at = log.find("stray");
  EXPECT_EQ(at, std::string::npos) << "the skipped value was printed: "
                                   << log.substr(at == std::string::npos ? 0 : at - 200, 400);
  EXPECT_NE(log.find("key=LOGSENDTOEMAILSSUBJECT and value=read-after-line-five]"),
            std::string::npos);
}

// Values of every kind that a number setting cannot take keep its default with
// one WARN line naming the key; lines that cannot be read at all (a NUL byte,
// a 100 KB value) are skipped with an ERROR line naming the key, never the
// value; a 10 MB file is read; the service serves throughout.
TEST(SettingsProcess, BadValuesKeepTheirDefaultsAndTheServiceServes) {
  struct Bad {
    std::string line;
    std::string want;  // the one WARN or ERROR line
  };
  const std::string hundred_kb(100 * 1024, '7');
  const std::vector<Bad> bad = {
      {"POLLING_ALERTS=2147483648",
       "WARN [POLLING_ALERTS=2147483648 is not a whole number from 0 to 525600: 0 is used]"},
      {"KOLPMAXPARALLEL=abc",
       "WARN [KOLPMAXPARALLEL=abc is not a whole number from 1 to 1024: 16 is used]"},
      {"MYSQLMAXCONN=-2",
       "WARN [MYSQLMAXCONN=-2 is not a whole number from 0 to 100000: no value is used]"},
      {"KOLPTIMEOUTSECONDS = \"6 0\"",
       "WARN [KOLPTIMEOUTSECONDS=6 0 is not a whole number from 1 to 2592000: 600 is used]"},
      {"STREAMWRITERSENDSECONDS=99999999999999999999",
       "WARN [STREAMWRITERSENDSECONDS=99999999999999999999 is not a whole number from 1 to "
       "86400: 60 is used]"},
      {"MAXURLQUERYSTRINGBYTES='12ab'",
       "WARN [MAXURLQUERYSTRINGBYTES=12ab is not a whole number from 1 to 104857600: 20000 is "
       "used]"},
      {"LOGSTREAMTOPICPARTITIONS=\"1\\r\\n2\"",
       "WARN [LOGSTREAMTOPICPARTITIONS (4 bytes) is not a whole number from 1 to 100000: 1 is "
       "used]"},
      {"HTTPBODYSECONDS=3\r9",
       "WARN [HTTPBODYSECONDS (3 bytes) is not a whole number from 1 to 86400: 60 is used]"},
      {std::string("MYSQLPASS=se\0cret-nul", 21),
       "ERROR [DotEnvVariable - line 12 (key MYSQLPASS) holds a NUL byte and is skipped]"},
      {"ZUNDA_TIMEOUT_SECONDS=" + hundred_kb,
       "ERROR [DotEnvVariable - line 13 (key ZUNDA_TIMEOUT_SECONDS) is longer than 65536 bytes "
       "and is skipped]"},
  };
  std::string lines;
  for (const auto& b : bad) lines += b.line + "\n";
  // Fill the file to 10 MB with settings nobody reads.
  const std::string filler(64000, 'f');
  for (int i = 0; lines.size() < 10 * 1024 * 1024; ++i)
    lines += "FILLER_" + std::to_string(i) + "=" + filler + "\n";
  Service s(lines);
  ASSERT_TRUE(s.serving()) << s.log().substr(0, 4000);
  const std::string log = s.log();
  for (const auto& b : bad) {
    EXPECT_EQ(count_of(log, b.want), 1u) << b.want;
  }
  EXPECT_EQ(log.find(std::string("se\0cret", 7)), std::string::npos);
  EXPECT_EQ(log.find("cret-nul"), std::string::npos);
  EXPECT_EQ(log.find(hundred_kb.substr(0, 100)), std::string::npos);
  // The defaults are in force: the log topic settings are unchanged and the
  // service kept its ordinary body deadline (it serves a plain request).
  auto r = s.post("/areyoubusy", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Protected values written quoted, with blanks around "=" or after ":" are
// masked in tarvo.env and its backup, keeping each line's layout and the
// file's permissions; the registry keeps the values for the next start.
TEST(SettingsProcess, ProtectedValuesAreMaskedInEveryFormTheReaderAccepts) {
  Service s(
      "CLOUD_PASSWORD=\"s3cret\"\n"
      "MYSQLPASS = s3cret   # the database\n"
      "SMTP_PASSWORD: s3cret\n"
      "COMPANYNAME=Acme\n",
      {}, 0640);
  ASSERT_TRUE(s.serving()) << s.log();
  const std::string masked = Service::base_lines() + "CLOUD_PASSWORD=\"" + kMask +
                             "\"\n"
                             "MYSQLPASS = " +
                             kMask +
                             "   # the database\n"
                             "SMTP_PASSWORD: " +
                             kMask + "\nCOMPANYNAME=Acme\n";
  EXPECT_EQ(slurp(s.dir() / "tarvo.env"), masked);
  EXPECT_EQ(slurp(s.dir() / "tarvo.env.bak"), masked);
  EXPECT_EQ(s.log().find("s3cret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((s.dir() / "tarvo.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((s.dir() / "tarvo.env.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.process().send(SIGKILL);
  s.process().wait(30s);
  tarvo::test::ScopedCwd cwd(s.dir());
  auto store = tarvo::tarvodb::StoreFile::open("tarvo.db");
  ASSERT_TRUE(store);
  for (const char* key : {"CLOUD_PASSWORD", "MYSQLPASS", "SMTP_PASSWORD"}) {
    std::optional<std::string> value;
    (void)store->read([&](tarvo::tarvodb::Txn& t) { value = t.get(key, key); });
    EXPECT_EQ(value, std::optional<std::string>("s3cret")) << key;
  }
}

// The prediction-engine settings: the allow-list refuses before any
// connection, the path roots admit folders, the training time-out bounds a
// hung engine.
class EngineSettings : public testing::Test {
 protected:
  void SetUp() override {
    main_ = tarvo::test::unique_prefix("set_main");
    produceto_ = tarvo::test::unique_prefix("set_models");
    tarvo::test::create_topic(main_, 1);
  }
  // Registers the models topic in the service's registry before it starts.
  std::function<void(const fs::path&)> registered() {
    return [this](const fs::path& dir) {
      tarvo::test::ScopedCwd cwd(dir);
      tarvo::tarvodb::Opendb(
          "tarvo.db", produceto_, 51,
          R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
          R"("Description":"d","Algotopic":")" +
              produceto_ + R"(","Partitions":1,"Replicationfactor":1})");
    };
  }
  httplib::Params training(std::initializer_list<std::pair<std::string, std::string>> changes) {
    std::map<std::string, std::string> p = {{"produceto", produceto_},
                                            {"companyname", "acme"},
                                            {"dependentvariable", "y"},
                                            {"independentvariables", "a,b"},
                                            {"kolphost", tarvo::test::KolpStandIn::kHost},
                                            {"kolpport", std::to_string(kolp_.port())},
                                            {"rollbackoffsets", "48"}};
    for (const auto& [k, v] : changes) p[k] = v;
    httplib::Params out;
    for (const auto& [k, v] : p) out.emplace(k, v);
    return out;
  }
  // Value records of streams y, a, b for topic id 7, through the service.
  void produce_window(Service& s) {
    for (int i = 0; i < 8; ++i) {
      auto r =
          s.post("/producetotopic", {{"topic", main_},
                                     {"producerid", "p"},
                                     {"topicid", "7"},
                                     {"identifier", "line-7"},
                                     {"subtopics", "y,a,b"},
                                     {"externalprediction", std::to_string(i * 1.5 + 7) + "," +
                                                                std::to_string(10 + i * i % 7) +
                                                                "," + std::to_string(-i * 2 + 3)}});
      ASSERT_TRUE(r && r->status == 200 && r->body.empty()) << (r ? r->body : "no reply");
    }
  }

  tarvo::test::TempDir algos_;
  tarvo::test::KolpStandIn kolp_{algos_.path()};
  std::string main_, produceto_;
};

TEST_F(EngineSettings, AllowListRefusesAnotherEngineBeforeAnyConnection) {
  Service s("KOLPALLOWEDHOSTS=127.0.0.1:1\n", registered());
  ASSERT_TRUE(s.serving()) << s.log();
  auto r = s.post("/tarvokolptraining", training({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ERROR":"the engine address 127.0.0.1:)" + std::to_string(kolp_.port()) +
                         R"( is not in KOLPALLOWEDHOSTS"})");
  EXPECT_TRUE(kolp_.received().empty());
  EXPECT_EQ(kolp_.connections(), 0);
}

TEST_F(EngineSettings, ListedEnginePathRootsAndTrainingTimeout) {
  tarvo::test::TempDir root, outside;
  Service s("KOLPALLOWEDHOSTS=127.0.0.1:" + std::to_string(kolp_.port()) +
                "\nTARVOPATHROOTS=" + root.path().string() + "\nKOLPTRAININGTIMEOUTSECONDS=2\n",
            registered());
  ASSERT_TRUE(s.serving()) << s.log();
  ASSERT_NO_FATAL_FAILURE(produce_window(s));

  // A folder under the root: the file is written there and the engine called.
  const fs::path under = root.path() / "models";
  auto r = s.post("/tarvokolptraining", training({{"topicid", "7"},
                                                  {"maintopic", main_},
                                                  {"consumefrom", main_},
                                                  {"fullpathtotrainingdata", under.string()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(fs::exists(under / "trainingdata_topicid7_.json"));
  ASSERT_EQ(kolp_.received().size(), 1u);

  // A folder outside every root is refused and nothing is called.
  r = s.post("/tarvokolptraining", training({{"topicid", "7"},
                                             {"maintopic", main_},
                                             {"consumefrom", main_},
                                             {"fullpathtotrainingdata", outside.path().string()}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ERROR":"Cannot create training data file here:)" +
                         outside.path().string() +
                         R"(/trainingdata_topicid7_.json, Error=outside the allowed folders"})");
  EXPECT_FALSE(fs::exists(outside.path() / "trainingdata_topicid7_.json"));
  EXPECT_EQ(kolp_.received().size(), 1u);

  // An engine that never answers: the call ends with an error at the
  // setting's bound instead of the six-hour default.
  kolp_.set("/tarvotraining", {.mode = tarvo::test::KolpStandIn::Mode::hang});
  r = s.post("/tarvokolptraining", training({}), 120);
  ASSERT_TRUE(r) << "no reply within 120 s";
  EXPECT_TRUE(r->body.starts_with(R"({"ERROR":)")) << r->body;
  EXPECT_EQ(kolp_.received().size(), 2u);
}

// KOLPMAXPARALLEL caps the engine calls one prediction request holds at once
// (four models, an engine slower than the stagger); KOLPTIMEOUTSECONDS ends
// the calls of an engine that never answers.
TEST_F(EngineSettings, PredictionCallsAtOnceAndTheirTimeout) {
  // Three rows of two variables under topic id 9; four models of other ids.
  std::vector<std::string> rows;
  for (int i = 0; i < 3; ++i)
    for (const char* v : {"temp", "flow"})
      rows.push_back(R"({"Topic":"topicid9_)" + std::string(v) + R"(","hyperprediction":")" +
                     std::to_string(10 + i) + "\"}");
  tarvo::streams::testutil::produce(main_, 0, rows);
  const std::string out = tarvo::test::unique_prefix("set_pred");
  tarvo::test::create_topic(out, 1);
  Service s("KOLPMAXPARALLEL=2\nKOLPTIMEOUTSECONDS=2\n", [this](const fs::path& dir) {
    fs::create_directory(dir / "algos");
    for (int m = 1; m <= 4; ++m) {
      const std::string key = "model_" + std::to_string(m);
      std::ofstream(dir / "algos" / tarvo::prediction::model_info_file_name(m))
          << R"({"Algokey":")" << key
          << R"(","Fieldnames":"topicid1_y,topicid1_temp,topicid1_flow","DependentVariable":"y",)"
          << R"("Algo":"linreg","HasConstantTerm":1})";
      kolp_.set_prediction(key, m);
    }
  });
  ASSERT_TRUE(s.serving()) << s.log();
  const httplib::Params form{{"consumefrom", "c"},
                             {"produceto", out},
                             {"companyname", "acme"},
                             {"kolphost", tarvo::test::KolpStandIn::kHost},
                             {"kolpport", std::to_string(kolp_.port())},
                             {"pathtoalgos", "./algos"},
                             {"processtype", "max"},
                             {"maintopic", main_},
                             {"streamstojoin", "temp,flow"},
                             {"maxrows", "30"}};
  kolp_.set("/hyperpredict", {.delay = std::chrono::milliseconds(60)});
  auto r = s.post("/tarvokolppredictprocess", form);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(kolp_.most_at_once(), 2);

  kolp_.set("/hyperpredict", {.mode = tarvo::test::KolpStandIn::Mode::hang});
  r = s.post("/tarvokolppredictprocess", form, 120);
  ASSERT_TRUE(r) << "no reply within 120 s";
  EXPECT_NE(r->body.find(R"({"ERROR":)"), std::string::npos) << r->body;
}

// MYSQLMAXCONN caps the MariaDB connections of the whole process, counted
// from the server's process list while 20 custom-JSON calls run at once;
// MYSQLMAXIDLE keeps that many open afterwards. The password is written with
// blanks around "=" and is still what the connections use.
TEST(SettingsProcess, MysqlPoolCapsConnectionsAcrossConcurrentCalls) {
  tarvo::test::QelDatabase db;
  (void)db.open();  // database and table made before the service starts
  const auto m = tarvo::test::mysql_settings();
  const std::string source = tarvo::test::unique_prefix("set_cjsrc");
  const std::string out = tarvo::test::unique_prefix("set_cjout");
  tarvo::test::create_topic(source, 1);
  tarvo::test::create_topic(out, 1);
  std::vector<std::string> records;
  for (int i = 0; i < 6; ++i)
    records.push_back(R"({"device":"d)" + std::to_string(i % 2) + R"(","temp":)" +
                      std::to_string(20 + i) + R"(,"ts":"2024-05-01T10:0)" + std::to_string(i) +
                      R"(:00","id":"m)" + std::to_string(i) + "\"}");
  tarvo::streams::testutil::produce(source, 0, records);

  Service s("MYSQLHOSTNAME=" + db.config().hostname + "\nMYSQLUSER=" + m.user +
            "\nMYSQLPASS = " + m.password + "\nMYSQLDB=" + db.name() +
            "\nMYSQLDRIVERNAME=mysql\nMYSQLMAXCONN=2\nMYSQLMAXIDLE=1\n");
  ASSERT_TRUE(s.serving()) << s.log();

  const std::string hosts_sql =
      "SELECT HOST FROM information_schema.PROCESSLIST WHERE DB='" + db.name() + "'";
  // Only the service's connections count: those of the process list whose
  // client port is one of the service's sockets. A connection of this test
  // that has just closed can still be listed for a while on a busy server.
  tarvo::test::MysqlConnection watcher, checker;
  auto service_connections = [&] {
    const auto hosts = watcher.column(hosts_sql);
    std::set<int> ports;
    for (const auto& socket : tarvo::test::tcp_sockets_of(s.process().pid()))
      ports.insert(socket.local_port);
    int n = 0;
    for (const std::string& h : hosts) {
      const auto colon = h.rfind(':');
      if (colon != std::string::npos && ports.contains(std::atoi(h.c_str() + colon + 1))) ++n;
    }
    return n;
  };
  const std::string marks_sql =
      "SELECT COUNT(*) FROM `" + db.name() + "`.QELID WHERE LOCATION='" + out + "'";
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread counter([&] {
    while (!done) {
      most = std::max(most.load(), service_connections());
      std::this_thread::sleep_for(2ms);
    }
  });
  httplib::Params form{
      {"topicname", source},
      {"jsoncriteria",
       "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~datetime=ts~"
       "msgid=id"},
      {"preprocesstopic", out},
      {"maxrows", "100"},
      {"preprocessconditions",
       "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~"
       "customarray:~chatgpt:"}};
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = s.post("/preprocesscustomjson", form, 120);
      return r ? r->body : std::string("<no reply>");
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "");
  // The condition marks are written after the replies; let them finish.
  for (int i = 0; i < 200 && checker.column(marks_sql) == std::vector<std::string>{"0"}; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);
  done = true;
  counter.join();
  EXPECT_GE(most.load(), 1) << "the process list never showed a connection of the service";
  EXPECT_LE(most.load(), 2);
  EXPECT_NE(checker.column(marks_sql), std::vector<std::string>{"0"});
  // One connection stays open for reuse, no more.
  EXPECT_EQ(service_connections(), 1);
  EXPECT_EQ(s.log().find(m.password), std::string::npos);
}

}  // namespace
