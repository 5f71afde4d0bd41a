// The tarvo binary against cluster S: start-up reads POLLING_ALERTS and starts
// the poller (or says it is off), and the alert routes are bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fixtures.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAdmin = "admin-token-for-alert-process-tests";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The binary in a folder with its own tarvo.env; killed when the test ends.
class Tarvo {
 public:
  Tarvo(const fs::path& dir, const std::string& settings) : dir_(dir) {
    std::ofstream(dir / "tarvo.env") << settings;
    std::ofstream(dir / "admin.tok") << kAdmin;
    ::chmod((dir / "admin.tok").c_str(), 0600);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("TARVO_IP=") || kv.starts_with("TARVO_PORT=")) continue;
      envs.push_back(kv);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      int out = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string bin = TARVO_BINARY;
      char* argv[] = {bin.data(), nullptr};
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(TARVO_BINARY, argv, envp.data());
      ::_exit(121);
    }
  }
  ~Tarvo() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  bool wait_for_output(const std::string& text, std::chrono::seconds timeout = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::optional<std::pair<std::string, int>> serving() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string t = slurp(dir_ / "tarvo.txt");
      if (auto c = t.find(','); c != std::string::npos) {
        std::pair<std::string, int> hp{t.substr(0, c), std::stoi(t.substr(c + 1))};
        httplib::Client client(hp.first, hp.second);
        client.set_connection_timeout(2, 0);
        if (auto r = client.Get("/areyoubusy"); r && r->status == 200) return hp;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

std::string settings(const std::string& polling, const std::string& debug = "") {
  return "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + tarvo::test::kafka_plain().bootstrap +
         "\nONPREM=1\nPOLLING_ALERTS=" + polling + "\nTARVODEBUG=" + debug + "\n";
}

TEST(AlertProcess, PollingAlertsThatAreNoPositiveNumberTurnThePollerOff) {
  for (const char* value : {"", "0", "-5", "soon"}) {
    tarvo::test::TempDir dir;
    Tarvo tarvo(dir.path(), settings(value));
    EXPECT_TRUE(tarvo.wait_for_output(
        "INFO [startpolling Polling for Alerts is TURNED OFF.  To Start it, assign minutes to "
        "POLLING_ALERTS in TARVO.ENV]"))
        << value << "\n"
        << tarvo.out();
    EXPECT_EQ(tarvo.out().find("Checking consumer send email alerts"), std::string::npos) << value;
  }
}

TEST(AlertProcess, APollAtStartUpPrintsItsNineLinesEvenWhenQuiet) {
  tarvo::test::TempDir dir;
  Tarvo tarvo(dir.path(), settings("5", "0"));
  ASSERT_TRUE(tarvo.wait_for_output("INFO [startpolling Checking producer Ingress alerts]"))
      << tarvo.out();
  const std::string out = tarvo.out();
  EXPECT_NE(out.find("INFO [startpolling Checking to generate excel]"), std::string::npos);
  EXPECT_EQ(out.find("Polling for Alerts Every"), std::string::npos);  // gated
  auto hp = tarvo.serving();
  ASSERT_TRUE(hp) << tarvo.out();
  httplib::Client c(hp->first, hp->second);
  c.set_read_timeout(30, 0);
  auto r = c.Get(std::string("/proingress?tarvotoken=") + kAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Success: No alerts found.");
  EXPECT_TRUE(fs::is_directory(dir.path() / "tarvodocs"));
}

}  // namespace
