// The algorithm-server client against stand-in servers: the server list,
// the URL escaping, the fail-over walk over every way a server can fail,
// the records built from answers, and the algorithm list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "http/reply.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/usage_records.hpp"
#include "support/algo_standins.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/usage_line.hpp"

namespace {

using tarvo::test::AlgoServerStandIn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Mode = AlgoServerStandIn::Mode;

// Collects what a call reports for the caller's reply, rendered as the
// endpoints render it.
struct Reply {
  // Guards text while the writer appends. The tests read text without the lock, which holds only
  // because they do so after the call that was given the writer has returned.
  std::mutex mu;
  std::string text;
  // The returned function keeps a pointer to this Reply, so the Reply must outlive every use of
  // it. An error whose text is empty adds nothing. The others are appended back to back, so text
  // shows both how many errors were reported and in what order.
  tarvo::outbound::ReplyWriter writer() {
    return [this](tarvo::outbound::ZundaError e) {
      std::lock_guard l(mu);
      if (auto t = tarvo::outbound::zunda_error_text(e); !t.empty())
        text += tarvo::http::error_object(t);
    };
  }
};

using namespace tarvo::test::zunda_errors;

class ZundaTest : public ::testing::Test {
 protected:
  // Replaces the whole file, so no setting from an earlier call in the same test stays behind. The
  // stream is closed before the settings are reset, so that the next read finds every line on
  // file.
  void write_env(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::ofstream out(dir_.path() / "tarvo.env", std::ios::trunc);
    for (const auto& [k, v] : kv) out << k << "=" << v << "\n";
    out.close();
    tarvo::core::reset_settings_for_testing();
  }
  // Lists the stand-ins as the configured servers, in order.
  void list_servers(const std::vector<const AlgoServerStandIn*>& servers,
                    const std::vector<std::string>& micros = {}) {
    std::vector<std::pair<std::string, std::string>> kv = {{"ZUNDA_TIMEOUT_SECONDS", "2"}};
    for (std::size_t i = 0; i < servers.size(); i++) {
      // The first server's key has no number: three servers give ZUNDA_ALGORITHM_SERVER, then the
      // same name with 1 and with 2. The numbers must follow on without a gap, because the list
      // ends at the first one missing.
      const std::string k =
          i == 0 ? "ZUNDA_ALGORITHM_SERVER" : "ZUNDA_ALGORITHM_SERVER" + std::to_string(i);
      kv.emplace_back(k, AlgoServerStandIn::kBase);
      kv.emplace_back(k + "_PORT", std::to_string(servers[i]->port()));
      // Servers beyond the end of micros get an empty microservice, so a test names only the ones
      // it cares about.
      kv.emplace_back(k + "_MICROSERVICE", i < micros.size() ? micros[i] : "");
    }
    write_env(kv);
    // Rebuilds the list that callzunda walks. It has to come after write_env, which puts the new
    // servers in place.
    tarvo::outbound::getzundaservers();
  }
  void SetUp() override {
    tarvo::outbound::install_zunda_usage_recorder(tarvo::persist::record_zunda_write);
    std::filesystem::create_directory(dir_.path() / "tarvologs");
  }
  // The first line of the write counter of a topic for the request's client,
  // once the usage task has written it ("" when it never appears).
  std::string wait_usage(const std::string& topic,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return tarvo::test::first_usage_line(dir_.path(), topic, "10.0.0.5", timeout);
  }

  // Declared before cwd_, which is built from its path. Members are destroyed in reverse order, so
  // cwd_ ends while the directory object is still alive.
  tarvo::test::TempDir dir_;
  tarvo::test::ScopedCwd cwd_{dir_.path()};
  const std::optional<std::string> client_ = "10.0.0.5";
};

TEST_F(ZundaTest, ServerListStopsAtTheFirstGap) {
  // Number 2 is absent, so the walk ends after 1 and the complete entry for 3 is never listed. The
  // first server sets no microservice and is listed with "na" in that place.
  write_env({{"ZUNDA_ALGORITHM_SERVER", "http://a"},
             {"ZUNDA_ALGORITHM_SERVER_PORT", "9000"},
             {"ZUNDA_ALGORITHM_SERVER1", "https://b"},
             {"ZUNDA_ALGORITHM_SERVER1_PORT", "9001"},
             {"ZUNDA_ALGORITHM_SERVER1_MICROSERVICE", "algo/v1"},
             {"ZUNDA_ALGORITHM_SERVER3", "http://c"},
             {"ZUNDA_ALGORITHM_SERVER3_PORT", "9003"}});
  tarvo::outbound::getzundaservers();
  EXPECT_THAT(tarvo::outbound::zundaservers(),
              ElementsAre("http://a,9000,na", "https://b,9001,algo/v1"));

  // Without the unnumbered key the gap is at the very start, so SERVER1 is not used. The list then
  // holds one message instead of a server, and callzunda must not take it for an address.
  write_env({{"ZUNDA_ALGORITHM_SERVER1", "http://b"}, {"ZUNDA_ALGORITHM_SERVER1_PORT", "9001"}});
  tarvo::outbound::getzundaservers();
  EXPECT_THAT(tarvo::outbound::zundaservers(), ElementsAre("No ZUNDA servers found"));
  Reply reply;
  tarvo::test::start_log_capture();
  EXPECT_EQ(
      tarvo::outbound::callzunda("1", "t", "topic", 0, reply.writer(), "P", "k", client_, "K"), "");
  const std::string log = tarvo::test::stop_log_capture();
  EXPECT_THAT(log, HasSubstr("ERROR [callzunda There are no ZUNDA servers listed in tarvo.env]"));
  EXPECT_EQ(reply.text, "");
}

TEST_F(ZundaTest, QueriesAreEscapedOnceAndTheTokenNeverLogged) {
  AlgoServerStandIn plain, micro;
  list_servers({&plain}, {});
  Reply reply;
  tarvo::test::start_log_capture();
  // The parts go out as key, input, token. Each is escaped by itself while the commas between them
  // stay plain: input "a b+c" becomes a+b%2Bc, and a comma inside an input becomes %2C. With
  // getoptimal 1 and an empty input the middle part is left out, giving k,t0k.
  const struct {
    std::string input, token, algokey;
    int getoptimal;
    std::string expected;
  } cases[] = {
      {"1,2", "t", "k", 0, "/?hyperpredict=k,1%2C2,t"},
      {"a b+c", "tok en/&=", "my key", 0, "/?hyperpredict=my+key,a+b%2Bc,tok+en%2F%26%3D"},
      {"", "t0k", "k", 1, "/?getoptimal=k,t0k"},
      {"50%,x~y", "t", "k.1_-", 1, "/?getoptimal=k.1_-,50%25%2Cx~y,t"},
  };
  for (const auto& c : cases)
    EXPECT_NE(tarvo::outbound::callzunda(c.input, c.token, "topic", c.getoptimal, reply.writer(),
                                         "P", c.algokey, client_, "K"),
              "");
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.expected);
  // Comparing the full list also proves that each call sent exactly one request, in the order of
  // the cases.
  EXPECT_EQ(plain.targets(), expected);

  list_servers({&micro}, {"m"});
  EXPECT_NE(tarvo::outbound::callzunda("1,2", "secret-tok", "topic", 0, reply.writer(), "P", "k",
                                       client_, "K"),
            "");
  EXPECT_THAT(micro.targets(), ElementsAre("/m/?hyperpredict=k,1%2C2,secret-tok"));
  const std::string log = tarvo::test::stop_log_capture();
  EXPECT_THAT(
      log, HasSubstr("INFO [callzunda ZUNDAURL - http://127.0.0.1:" + std::to_string(micro.port()) +
                     "/m/?hyperpredict=k,1%2C2,********************]"));
  EXPECT_THAT(log, Not(HasSubstr("secret-tok")));
  // The capture started before the loop, so the token of the getoptimal case is covered too. The
  // one-letter tokens cannot be searched for, as they occur in ordinary words.
  EXPECT_THAT(log, Not(HasSubstr("t0k")));
  EXPECT_EQ(reply.text, "");
}

TEST_F(ZundaTest, FailOverToTheBackupServerBuildsTheRecord) {
  AlgoServerStandIn down(Mode::refuse), up;
  // The percent sign and the escaped quotes would come out changed if the body were used as a
  // format string or parsed and written again.
  up.set_reply("hyperpredict", R"({"Prediction":[0.5],"Note":"100% \"sure\""})");
  list_servers({&down, &up});
  Reply reply;
  const std::string rec = tarvo::outbound::callzunda("1,2", "t", "usage-topic", 0, reply.writer(),
                                                     "ProducerId-\"9", "k", client_, "ZEK-abc");
  // The caller is told about the server that failed even though the next one answered and a record
  // came back.
  EXPECT_EQ(reply.text, kConnectError);
  EXPECT_EQ(
      rec,
      R"({"Prediction":[0.5],"Note":"100% \"sure\"","ProducerId":"ProducerId-\"9","kafkakey":"ZEK-abc"})");
  // The fields are topic, host, port, microservice, size, day, count and client. The microservice
  // is empty here, hence the two commas in a row. The size is that of the finished record,
  // including the two added fields.
  EXPECT_EQ(wait_usage("usage-topic"), "usage-topic,http://127.0.0.1," + std::to_string(up.port()) +
                                           ",," + std::to_string(rec.size()) + "," +
                                           tarvo::persist::usage_today() + ",1,10.0.0.5");
}

TEST_F(ZundaTest, OptimalValuesLoseTheirLastNineBytes) {
  AlgoServerStandIn up;
  list_servers({&up}, {"opt"});
  Reply reply;
  const std::string rec =
      tarvo::outbound::callzunda("", "t", "tp", 1, reply.writer(), "P", "k", client_, "K");
  // A getoptimal answer is cut differently from a hyperpredict one, but must still end as one
  // valid object with the two fields following the Optimal array.
  EXPECT_EQ(rec, R"({"Algo":"standin","Optimal":[1.5,2.5],"ProducerId":"P","kafkakey":"K"})");
  EXPECT_THAT(wait_usage("tp"), HasSubstr("," + std::to_string(up.port()) + ",opt," +
                                          std::to_string(rec.size()) + ","));
}

TEST_F(ZundaTest, UsageIsNotRecordedWhenSwitchedOff) {
  AlgoServerStandIn up;
  list_servers({&up});
  // This has to come after list_servers, which resets the settings through write_env.
  tarvo::core::set_setting("WRITETOTARVODB", "0");
  Reply reply;
  EXPECT_NE(tarvo::outbound::callzunda("1", "t", "tp", 0, reply.writer(), "P", "k", client_, "K"),
            "");
  // A missing line can only be shown by waiting for it, so the wait is cut from ten seconds to 300
  // ms. The call above did return a record, so the setting is what keeps the line away.
  EXPECT_EQ(wait_usage("tp", std::chrono::milliseconds(300)), "");
}

// Every way a first server can fail sends the call on to the second one.
TEST_F(ZundaTest, EveryFailingServerIsSkipped) {
  // A server that refuses or never answers counts as a connection error. One that answers with
  // something unusable counts as a read error.
  const struct {
    Mode mode;
    const char* error_object;
  } cases[] = {{Mode::refuse, kConnectError}, {Mode::hang, kConnectError},
               {Mode::garbage, kReadError},   {Mode::empty, kReadError},
               {Mode::truncated, kReadError}, {Mode::huge, kReadError}};
  for (const auto& c : cases) {
    AlgoServerStandIn bad(c.mode), good;
    list_servers({&bad, &good});
    Reply reply;
    const std::string rec =
        tarvo::outbound::callzunda("1", "t", "tp", 0, reply.writer(), "P", "k", client_, "K");
    // Equality with a single error object also shows that the bad server was reported once, not
    // retried with a second report.
    EXPECT_EQ(reply.text, c.error_object) << static_cast<int>(c.mode);
    EXPECT_EQ(rec, R"({"Algo":"standin","Prediction":[0.75,1.25],"ProducerId":"P","kafkakey":"K"})")
        << static_cast<int>(c.mode);
    EXPECT_EQ(good.targets().size(), 1u);
  }
}

TEST_F(ZundaTest, AllServersFailing) {
  AlgoServerStandIn a(Mode::refuse), b(Mode::garbage), c(Mode::refuse);
  list_servers({&a, &b, &c});
  Reply reply;
  tarvo::test::start_log_capture();
  EXPECT_EQ(tarvo::outbound::callzunda("1", "t", "tp", 0, reply.writer(), "P", "k", client_, "K"),
            "");
  const std::string log = tarvo::test::stop_log_capture();
  // The errors follow the order of the list, one for each server, and the closing message comes
  // once after the last of them.
  EXPECT_EQ(reply.text, std::string(kConnectError) + kReadError + kConnectError + kUnreachable);
  EXPECT_THAT(log,
              HasSubstr("ERROR [callzunda Cannot read response from ZUNDA server.  Check the ZUNDA "
                        "server.]"));
  EXPECT_EQ(wait_usage("tp", std::chrono::milliseconds(300)), "");
}

// A reply too short for the cut, or one whose end does not close an object
// where the cut expects, gives no record rather than broken JSON.
TEST_F(ZundaTest, RepliesThatCannotBeExtendedAreUnreadable) {
  AlgoServerStandIn odd;
  list_servers({&odd});
  // The second body ends in a bracket instead of a brace, and the third has blanks after its
  // brace, so the added fields could not be joined to either.
  for (const char* body : {"{}", "[1,2,3]", "{\"a\":1}  "}) {
    odd.set_reply("hyperpredict", body);
    Reply reply;
    EXPECT_EQ(tarvo::outbound::callzunda("1", "t", "tp", 0, reply.writer(), "P", "k", client_, "K"),
              "")
        << body;
    EXPECT_EQ(reply.text, std::string(kReadError) + kUnreachable) << body;
  }
  // This body is valid JSON and still gives no record, because the getoptimal cut does not find
  // the ending it needs.
  odd.set_reply("getoptimal", R"({"Optimal":[1]})");
  Reply reply;
  EXPECT_EQ(tarvo::outbound::callzunda("", "t", "tp", 1, reply.writer(), "P", "k", client_, "K"),
            "");
}

TEST_F(ZundaTest, AlgorithmListOnlyFromListedServers) {
  AlgoServerStandIn listed, unlisted, refusing(Mode::refuse), garbage(Mode::garbage);
  listed.set_reply("listalgoinfo", "[{\"Algo\":\"k1\",\"Note\":\"50% <b>\"}]");
  list_servers({&listed, &refusing, &garbage}, {"svc"});
  const std::string hp = [](int p) {
    return std::string(AlgoServerStandIn::kBase) + ":" + std::to_string(p);
  }(listed.port());
  {
    Reply reply;
    tarvo::test::start_log_capture();
    EXPECT_EQ(tarvo::outbound::callzundalist(hp, "svc", "sec ret", reply.writer()),
              "[{\"Algo\":\"k1\",\"Note\":\"50% <b>\"}]");
    const std::string log = tarvo::test::stop_log_capture();
    EXPECT_EQ(reply.text, "");
    EXPECT_THAT(listed.targets(), ElementsAre("/svc/?listalgoinfo=sec+ret"));
    // Searching for "sec" catches the token both as given and in its escaped form sec+ret.
    EXPECT_THAT(log, Not(HasSubstr("sec")));
  }
  // Host and port must match a listed server together with its microservice: the listed address is
  // refused without svc and with another path.
  const struct {
    std::string hostport, micro;
  } refused[] = {
      {std::string(AlgoServerStandIn::kBase) + ":" + std::to_string(unlisted.port()), ""},
      {hp, ""},
      {hp, "../admin"},
      {"http://169.254.169.254:80", ""},
  };
  for (const auto& r : refused) {
    Reply reply;
    EXPECT_EQ(tarvo::outbound::callzundalist(r.hostport, r.micro, "t", reply.writer()), "");
    EXPECT_THAT(reply.text, HasSubstr("\"ERROR\":")) << r.hostport;
    // The text must parse as one JSON value, so two error objects in a row would fail here.
    EXPECT_TRUE(nlohmann::json::accept(reply.text)) << reply.text;
  }
  // The refusals are checked at the servers as well: the unlisted one saw no request, and the
  // listed one only that of the first block.
  EXPECT_TRUE(unlisted.targets().empty());
  EXPECT_EQ(listed.targets().size(), 1u);
  {
    Reply reply;
    EXPECT_EQ(tarvo::outbound::callzundalist(
                  std::string(AlgoServerStandIn::kBase) + ":" + std::to_string(refusing.port()), "",
                  "t", reply.writer()),
              "");
    EXPECT_EQ(reply.text, R"({"ERROR":"Cannot connect to ZUNDA server.  Check your URL."})");
  }
  {
    // A list body is relayed as it is, JSON or not.
    Reply reply;
    EXPECT_EQ(tarvo::outbound::callzundalist(
                  std::string(AlgoServerStandIn::kBase) + ":" + std::to_string(garbage.port()), "",
                  "t", reply.writer()),
              "<html><body>Internal Server Error</body></html>");
  }
}

}  // namespace
