// The tarvo binary against cluster S: start-up reads POLLING_ALERTS and starts
// the poller (or says it is off), and the alert routes are bound.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/fixtures.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same text is written to admin.tok by prepared() and sent as tarvotoken by the /proingress
// request, so change both through this constant.
constexpr const char* kAdmin = "admin-token-for-alert-process-tests";

// The binary in a folder with its own tarvo.env; killed when the test ends.
class Tarvo : public tarvo::test::TarvoProcess {
 public:
  // prepared() runs while the base's arguments are evaluated, so both files are in the folder
  // before the process can start.
  Tarvo(const fs::path& dir, const std::string& settings)
      : TarvoProcess(TARVO_BINARY, prepared(dir, settings), {}) {}
  // Standard output, then standard error.
  std::string out() const { return TarvoProcess::out() + err(); }
  bool wait_for_output(const std::string& text, std::chrono::seconds timeout = 60s) const {
    return TarvoProcess::wait_for_output(text, timeout);
  }
  std::optional<std::pair<std::string, int>> serving() { return TarvoProcess::serving(60s); }

 private:
  // Static because it runs before the base is constructed. Every stream here is a temporary that
  // closes, and so flushes, at the end of its statement; a named stream would still be open at the
  // return.
  static const fs::path& prepared(const fs::path& dir, const std::string& settings) {
    std::ofstream(dir / "tarvo.env") << settings;
    std::ofstream(dir / "admin.tok") << kAdmin;
    ::chmod((dir / "admin.tok").c_str(), 0600);
    return dir;
  }
};

std::string settings(const std::string& polling, const std::string& debug = "") {
  return "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" + tarvo::test::kafka_plain().bootstrap +
         "\nONPREM=1\nPOLLING_ALERTS=" + polling + "\nTARVODEBUG=" + debug + "\n";
}

TEST(AlertProcess, PollingAlertsThatAreNoPositiveNumberTurnThePollerOff) {
  // An empty value, zero, a negative number and a word must all end in the same line; a fresh
  // folder and process per value keep one run's output out of the next.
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
  // Taken once the Ingress line has appeared; the excel line is looked up in this copy, so the
  // test relies on it being printed earlier.
  const std::string out = tarvo.out();
  EXPECT_NE(out.find("INFO [startpolling Checking to generate excel]"), std::string::npos);
  EXPECT_EQ(out.find("Polling for Alerts Every"), std::string::npos);  // gated
  auto hp = tarvo.serving();
  ASSERT_TRUE(hp) << tarvo.out();
  httplib::Client c(hp->first, hp->second);
  c.set_read_timeout(30, 0);
  // The folder has no rule file, hence the reply that no alerts were found.
  auto r = c.Get(std::string("/proingress?tarvotoken=") + kAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Success: No alerts found.");
  EXPECT_TRUE(fs::is_directory(dir.path() / "tarvodocs"));
}

}  // namespace
