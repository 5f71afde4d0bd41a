// The binary while another process holds tarvo.db's lock: calls that need the
// registry answer its locked-store error within the store's wait instead of
// hanging for as long as the lock is held, the service keeps serving, and the
// usage counts the roll-up could not fold in meanwhile reach the registry
// once the lock is free.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "persist/usage_records.hpp"
#include "support/fixtures.hpp"
#include "support/registry_helpers.hpp"
#include "support/tarvo_process.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tarvodb = tarvo::tarvodb;

constexpr const char* kAdmin = "admin-token-for-registry-lock-tests";
constexpr const char* kClient = "10.0.0.5";

struct Answer {
  int status = 0;  // 0: no reply
  std::string body;
  Clock::duration took{};
};

Answer post(const std::pair<std::string, int>& at, const std::string& path, httplib::Params form) {
  form.emplace("tarvotoken", kAdmin);
  httplib::Client c(at.first, at.second);
  c.set_read_timeout(120, 0);
  const auto start = Clock::now();
  auto r = c.Post(path.c_str(), form);
  Answer a;
  a.took = Clock::now() - start;
  if (r) {
    a.status = r->status;
    a.body = r->body;
  }
  return a;
}

class RegistryLock : public tarvo::test::WorkDir {
 protected:
  void SetUp() override {
    WorkDir::SetUp();
    std::ofstream(path() / "tarvo.env")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::kafka_plain().bootstrap
        << "\nONPREM=1\nPOLLING_ALERTS=\n";
    std::ofstream(path() / "admin.tok") << kAdmin;
    ::chmod((path() / "admin.tok").c_str(), 0600);
  }
  std::string stored(const std::string& bucket, const std::string& key) {
    auto r = tarvodb::read_record("tarvo.db", bucket, {key});
    if (!r || !*r || !(*r)->count(key)) return "<none>";
    return (*r)->at(key);
  }
};

TEST_F(RegistryLock, CallsAnswerWithinTheWaitAndCountsArriveAfterRelease) {
  tarvo::test::register_topic("t");
  const std::string today = tarvo::persist::usage_today();
  tarvo::persist::write_usage_write("t", "na", -1, "na", 5000, 0, kClient, "", today);
  const fs::path usage_file = tarvo::persist::usage_write_file("t", kClient);
  const std::string counted = tarvo::test::slurp(usage_file);
  ASSERT_NE(counted.find(",5000,"), std::string::npos) << counted;

  // Another open file of tarvo.db holding its lock: a foreign holder to the
  // service, held a few seconds longer than the service waits.
  const int holder = ::open("tarvo.db", O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto locked_at = Clock::now();
  const auto hold_for = tarvodb::kLockWait + 5s;

  std::optional<std::pair<std::string, int>> at;
  {
    tarvo::test::TarvoProcess tarvo(TARVO_BINARY, path(), {});
    at = tarvo.serving(60s);
    ASSERT_TRUE(at) << tarvo.out() << tarvo.err();

    // Calls that read the registry before anything else, several at once.
    struct Case {
      const char* path;
      httplib::Params form;
      std::string reply;
    };
    const std::vector<Case> cases{
        {"/consumergroupconsumefromtopic",
         {{"groupid", "GroupId-g"},
          {"topic", "t"},
          {"companyname", "acme"},
          {"consumerid", "ConsumerId-c"},
          {"delay", "1000"}},
         R"({"ERROR":"Database seems to be locked"})"},
        {"/tarvostats",
         {},
         R"({"ERROR":"TARVO cannot read its registry. Check tarvo.db and try again."})"},
    };
    std::vector<std::future<Answer>> calls;
    for (int round = 0; round < 4; ++round)
      for (const Case& c : cases)
        calls.push_back(
            std::async(std::launch::async, [&at, &c] { return post(*at, c.path, c.form); }));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Case& c = cases[i % cases.size()];
      const Answer a = calls[i].get();
      EXPECT_EQ(a.status, 200) << c.path;
      EXPECT_EQ(a.body, c.reply) << c.path;
      EXPECT_LT(a.took, tarvodb::kLockWait + 3s) << c.path << " waited out the foreign lock";
    }
    ASSERT_LT(Clock::now() - locked_at, hold_for) << "the calls took longer than the hold";
    // Meanwhile the service serves what needs no registry.
    EXPECT_TRUE(tarvo.areyoubusy(at->first, at->second));
    // The roll-up could not fold the counts in: they stay in their file.
    EXPECT_EQ(tarvo::test::slurp(usage_file), counted);

    std::this_thread::sleep_for(hold_for - (Clock::now() - locked_at));
    ::flock(holder, LOCK_UN);
    ::close(holder);

    // Once free, the registry answers the same call again.
    const Answer after = post(*at, "/consumergroupconsumefromtopic", cases[0].form);
    EXPECT_EQ(after.body, R"({"ERROR":"Group does not exist.  Create a group first."})");
    EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "<none>");
    tarvo.send(SIGTERM);
    EXPECT_TRUE(tarvo.wait(60s));
  }
  // The next roll-up (the first pass of the next start) folds every count in.
  tarvo::test::TarvoProcess again(TARVO_BINARY, path(), {});
  ASSERT_TRUE(again.serving(60s)) << again.out() << again.err();
  const auto deadline = Clock::now() + 30s;
  while (stored("TopicId-t", "Byteswritten(Kb)") == "<none>" && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stored("TopicId-t", "Byteswritten(Kb)"), "5.0");  // 5000 bytes
  EXPECT_EQ(stored("TopicId-t", "Activewritedays"), "1");
  EXPECT_EQ(stored("TopicId-t", "LastWriteToTopic"), today);
}

}  // namespace
