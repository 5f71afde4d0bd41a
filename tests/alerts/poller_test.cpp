// The alert poller with an injected pause and task start: when polls happen,
// what each prints, and the switch-off values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "alerts/poller.hpp"
#include "alerts_fixture.hpp"
#include "core/logline.hpp"
#include "support/log_capture.hpp"

namespace {

using tarvo::test::captured;
using ::testing::HasSubstr;
namespace al = tarvo::alerts;

class PollerTest : public tarvo::test::AlertsWorkDir {
 protected:
  void TearDown() override {
    tarvo::core::set_tarvodebug("");
    AlertsWorkDir::TearDown();
  }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(PollerTest, PollsAtOnceThenEveryPeriodWithItsNineLines) {
  tarvo::core::set_tarvodebug("0");
  std::vector<std::chrono::seconds> pauses;
  std::vector<std::int64_t> poll_minutes;  // the simulated clock at each task start
  std::int64_t clock_minutes = 0;
  std::size_t tasks = 0;
  al::PollerHooks hooks;
  hooks.sleep = [&](std::chrono::seconds pause) {
    pauses.push_back(pause);
    clock_minutes += pause.count() / 60;
    return pauses.size() < 3;
  };
  hooks.start_task = [&](std::function<void()> task) {
    if (tasks++ % 9 == 0) poll_minutes.push_back(clock_minutes);
    task();  // run in place: the tasks find no rule file
  };
  const std::string out = captured([&] { al::startpolling(5, hooks); });
  EXPECT_EQ(poll_minutes, (std::vector<std::int64_t>{0, 5, 10}));
  EXPECT_EQ(tasks, 27u);
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(3, std::chrono::seconds(300)));
  for (const char* line :
       {"Checking to generate excel", "Checking consumer send email alerts",
        "Checking consumer autodisable alerts", "Checking consumer servicenow alerts",
        "Checking consumer Egress alerts", "Checking producer send email alerts",
        "Checking producer auto disable alerts", "Checking producer servicenow alerts",
        "Checking producer Ingress alerts"})
    EXPECT_EQ(count(out, std::string("INFO [startpolling ") + line + "]"), 3u) << line;
  // The gated start line is silent at TARVODEBUG "0".
  EXPECT_EQ(count(out, "Polling for Alerts Every"), 0u);
  // Each periodic check ran: with no rule file it says so.
  EXPECT_EQ(count(out, "CheckproduceralertsIngress No alerts found"), 3u);
  EXPECT_TRUE(std::filesystem::is_directory("tarvodocs"));
}

// A check whose last run has not ended (a slow mail or ServiceNow server) is
// passed over by the next poll instead of piling up; once it ends, the poll
// after starts it again. A start that fails leaves nothing marked running.
TEST_F(PollerTest, AStillRunningCheckIsNotStartedAgain) {
  tarvo::core::set_tarvodebug("0");
  std::vector<std::function<void()>> held;  // started, not yet ended
  int polls = 0;
  std::size_t started = 0;
  al::PollerHooks hooks;
  hooks.start_task = [&](std::function<void()> task) {
    ++started;
    if (polls == 3)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    held.push_back(std::move(task));
  };
  std::vector<std::size_t> started_per_poll;
  hooks.sleep = [&](std::chrono::seconds) {
    started_per_poll.push_back(started);
    started = 0;
    ++polls;
    if (polls == 2 || polls == 3) held.clear();  // the tasks end (dropped unrun counts too)
    return polls < 5;
  };
  const std::string out = captured([&] { al::startpolling(1, hooks); });
  // Poll 1 starts nine; poll 2 none (all still running); poll 3 nine again;
  // poll 4 tries nine and none can start; poll 5 starts all nine.
  EXPECT_EQ(started_per_poll, (std::vector<std::size_t>{9, 0, 9, 9, 9}));
  EXPECT_EQ(count(out, "this poll passes over it"), 9u) << out;
  EXPECT_EQ(count(out, "no thread could be started for it"), 9u) << out;
  EXPECT_THAT(out, HasSubstr("WARN [startpolling Checking producer Ingress alerts: the run of the "
                             "last poll has not ended, this poll passes over it]"));
}

TEST_F(PollerTest, StartLineNamesThePeriod) {
  al::PollerHooks hooks;
  hooks.sleep = [](std::chrono::seconds) { return false; };
  hooks.start_task = [](std::function<void()>) {};
  const std::string out = captured([&] { al::startpolling(5, hooks); });
  EXPECT_THAT(out, HasSubstr("INFO [startpolling Polling for Alerts Every 5 Minutes.]"));
}

TEST_F(PollerTest, ZeroOrLessTurnsItOff) {
  // Start-up reads "", a word and out-of-range values as 0.
  for (std::int64_t minutes : {0, -5}) {
    bool ran = false;
    al::PollerHooks hooks;
    hooks.sleep = [&](std::chrono::seconds) { return ran = true, false; };
    hooks.start_task = [&](std::function<void()>) { ran = true; };
    const std::string out = captured([&] { al::startpolling(minutes, hooks); });
    EXPECT_FALSE(ran) << minutes;
    EXPECT_THAT(out, HasSubstr("INFO [startpolling Polling for Alerts is TURNED OFF.  To Start it, "
                               "assign minutes to POLLING_ALERTS in TARVO.ENV]"));
  }
}

TEST(PollPause, SaturatesForHugePeriods) {
  EXPECT_EQ(al::poll_pause(1), std::chrono::seconds(60));
  EXPECT_EQ(al::poll_pause(2147483647), std::chrono::seconds(2147483647LL * 60));
  EXPECT_EQ(al::poll_pause(std::numeric_limits<std::int64_t>::max()),
            std::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(al::poll_pause(0), std::chrono::seconds(0));
}

// The default pause of a billion minutes holds the poller after its first
// poll and ends as soon as stop is requested: nine tasks started, no second
// poll, the poller returned. Tasks are counted instead of run, so nothing
// touches files from another thread.
TEST_F(PollerTest, TheDefaultPauseEndsWhenStopped) {
  std::stop_source stop;
  al::PollerHooks hooks = al::default_poller_hooks(stop.get_token());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  hooks.start_task = [&](std::function<void()>) {
    std::lock_guard hold(mu);
    ++started;
    cv.notify_all();
  };
  std::atomic<bool> returned{false};
  tarvo::test::LogCapture log;
  std::thread poller([&] {
    al::startpolling(1'000'000'000, hooks);
    returned = true;
  });
  {
    std::unique_lock hold(mu);
    cv.wait(hold, [&] { return started == 9; });
  }
  // The pause is under way: a poller that returned here would not be paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  stop.request_stop();
  poller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(started, 9);
  EXPECT_EQ(count(log.text(), "INFO [startpolling Checking producer Ingress alerts]"), 1u);
}

// The default pause itself: a short pause runs out and polling goes on; a
// requested stop ends a pause at once with "stop".
TEST(DefaultPollerPause, RunsOutOrStops) {
  std::stop_source stop;
  const al::PollerHooks hooks = al::default_poller_hooks(stop.get_token());
  EXPECT_TRUE(hooks.sleep(std::chrono::seconds(0)));
  EXPECT_TRUE(hooks.sleep(std::chrono::seconds(1)));
  stop.request_stop();
  EXPECT_FALSE(hooks.sleep(std::chrono::seconds(0)));
  EXPECT_FALSE(hooks.sleep(std::chrono::hours(24 * 365)));
}

}  // namespace
