// /preprocesscustomjson with entity ids from the QELID table (usemysql=1)
// through the started binary: the same criteria against the test MariaDB and
// against a MariaDB that cannot be reached (a closed loopback port), for the
// statistics branch and the condition branch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/closed_port.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/kafka_util.hpp"
#include "support/qel_fixture.hpp"
#include "support/read_topic.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "user-token-for-customjson-process-tests";
const std::string kCriteria =
    "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~datetime=ts~"
    "msgid=id";
const std::string kCondition =
    "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~"
    "customarray:~chatgpt:";

// The binary on loopback in a folder of its own, its MariaDB settings those
// given.
class Service {
 public:
  explicit Service(const std::string& mysql_host, const std::string& database) {
    const auto m = tarvo::test::mysql_settings();
    std::ofstream(dir_.path() / "tarvo.env")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::kafka_plain().bootstrap
        << "\nONPREM=1\nTARVODEBUG=1\nMYSQLHOSTNAME=" << mysql_host << "\nMYSQLUSER=" << m.user
        << "\nMYSQLPASS=" << m.password << "\nMYSQLDB=" << database << "\nMYSQLDRIVERNAME=mysql\n";
    std::ofstream(dir_.path() / "user.tok") << kToken;
    ::chmod((dir_.path() / "user.tok").c_str(), 0600);
    port_ = tarvo::test::free_port();
    process_ = std::make_unique<tarvo::test::TarvoProcess>(
        TARVO_BINARY, dir_.path(), std::vector<std::string>{"127.0.0.1", std::to_string(port_)});
  }
  bool serving() { return process_->serving(150s).has_value(); }
  std::string log() const { return process_->out() + process_->err(); }
  httplib::Result post(httplib::Params form) {
    form.emplace("tarvotoken", kToken);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c.Post("/preprocesscustomjson", form);
  }

 private:
  tarvo::test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<tarvo::test::TarvoProcess> process_;
};

class CustomJsonProcess : public testing::Test {
 protected:
  void SetUp() override {
    source_ = tarvo::test::unique_prefix("cjp_src");
    tarvo::test::create_topic(source_, 1);
    std::vector<std::string> records;
    const char* temps[] = {"21.5", "22.5", "23.5"};
    for (int i = 0; i < 3; ++i) {
      const std::string at = R"(,"ts":"2024-05-01T10:0)" + std::to_string(i) + R"(:00","id":")";
      records.push_back(R"({"device":"d1","temp":)" + std::string(temps[i]) + at + "m" +
                        std::to_string(i) + "\"}");
      records.push_back(R"({"device":"d2","temp":)" + std::to_string(30 + i) + at + "n" +
                        std::to_string(i) + "\"}");
    }
    tarvo::streams::testutil::produce(source_, 0, records);
  }
  // The form of one branch, writing to a new topic (returned in `out`).
  httplib::Params form(bool conditions, std::string& out, int usemysql = 1) {
    out = tarvo::test::unique_prefix(conditions ? "cjp_hits" : "cjp_recs");
    tarvo::test::create_topic(out, 1);
    httplib::Params p{{"topicname", source_},
                      {"jsoncriteria", kCriteria},
                      {"preprocesstopic", out},
                      {"maxrows", "100"},
                      {"usemysql", std::to_string(usemysql)}};
    if (conditions)
      p.emplace("preprocessconditions", kCondition);
    else
      p.emplace("preprocesslogic", "avg");
    return p;
  }

  std::string source_;
};

struct Branch {
  const char* name;
  bool conditions;
};
const Branch kBranches[] = {{"statistics", false}, {"conditions", true}};

// Against the test MariaDB the criteria give entity ids from the table and
// records; with the server unreachable the same call answers the database
// problem, in the very words of the service's ERROR line, and writes nothing.
TEST_F(CustomJsonProcess, UnreachableDatabaseIsAnsweredAsSuchWhereTheSameCriteriaWork) {
  tarvo::test::QelDatabase db;
  (void)db.open();
  Service reached(db.config().hostname, db.name());
  Service unreached(tarvo::test::closed_port_address(), db.name());
  ASSERT_TRUE(reached.serving()) << reached.log();
  ASSERT_TRUE(unreached.serving()) << unreached.log();

  for (const Branch& b : kBranches) {
    SCOPED_TRACE(b.name);
    std::string out;
    auto res = reached.post(form(b.conditions, out));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    // d2 passes the condition at every record and has two statistics values.
    EXPECT_FALSE(tarvo::test::read_topic(out, 1, 20s).empty()) << reached.log();

    res = unreached.post(form(b.conditions, out));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string prefix = R"({"ERROR":"Problem Opening MySQL DB: )";
    ASSERT_TRUE(res->body.starts_with(prefix)) << res->body;
    ASSERT_TRUE(res->body.ends_with(R"( - Aborting."})")) << res->body;
    const std::string text = res->body.substr(10, res->body.size() - 12);
    EXPECT_NE(unreached.log().find("ERROR [getmysqlconnection " + text + "]"), std::string::npos)
        << res->body << "\n"
        << unreached.log();
    EXPECT_TRUE(tarvo::test::read_topic(out, 1, 3s).empty());
  }
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID WHERE DSN IN ('d1','d2')"),
            std::vector<std::string>{"2"});

  // The criteria themselves are sound: without the table the unreachable
  // server is not asked and the records are written.
  std::string out;
  const auto res = unreached.post(form(false, out, 0));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(tarvo::test::read_topic(out, 2, 20s).size(), 2u);
}

}  // namespace
