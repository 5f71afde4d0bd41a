#include "alerts/poller.hpp"

#include <array>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "alerts/checks.hpp"
#include "core/logline.hpp"
#include "persist/usage_rollup.hpp"

namespace tarvo::alerts {
namespace {

// Sleeps in steps of at most a day (a far deadline cannot overflow a clock),
// waking at once when stop is requested.
bool sleep_until_stopped(std::stop_token stop, std::chrono::seconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto left = pause;
  while (left.count() > 0) {
    const auto step = std::min<std::chrono::seconds>(left, std::chrono::hours(24));
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, step, [] { return false; }) || stop.stop_requested()) return false;
    left -= step;
  }
  return !stop.stop_requested();
}

struct PollTask {
  const char* line;
  CheckId check;
  bool excel;
};

constexpr std::array<PollTask, 9> kPollTasks{{
    {"Checking to generate excel", CheckId::consumer_sendemail, true},
    {"Checking consumer send email alerts", CheckId::consumer_sendemail, false},
    {"Checking consumer autodisable alerts", CheckId::consumer_autodisable, false},
    {"Checking consumer servicenow alerts", CheckId::consumer_servicenow, false},
    {"Checking consumer Egress alerts", CheckId::consumer_egress, false},
    {"Checking producer send email alerts", CheckId::producer_sendemail, false},
    {"Checking producer auto disable alerts", CheckId::producer_autodisable, false},
    {"Checking producer servicenow alerts", CheckId::producer_servicenow, false},
    {"Checking producer Ingress alerts", CheckId::producer_ingress, false},
}};

}  // namespace

std::chrono::seconds poll_pause(std::int64_t pollingtime) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60;
  if (pollingtime <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(pollingtime > kMax ? std::numeric_limits<std::int64_t>::max()
                                                 : pollingtime * 60);
}

void startpolling(std::int64_t pollingtime, const PollerHooks& hooks) {
  if (pollingtime <= 0) {
    core::log_info(
        "startpolling Polling for Alerts is TURNED OFF.  To Start it, assign minutes to "
        "POLLING_ALERTS in TARVO.ENV");
    return;
  }
  core::log_info("startpolling Polling for Alerts Every " + std::to_string(pollingtime) +
                 " Minutes.");
  while (true) {
    for (const auto& task : kPollTasks) {
      core::log_info(std::string("startpolling ") + task.line, core::LogGate::None);
      if (task.excel) {
        hooks.start_task([] { persist::genexceltimer(); });
      } else {
        hooks.start_task([id = task.check] { (void)run_check(id, 1); });
      }
    }
    if (!hooks.sleep(poll_pause(pollingtime))) return;
  }
}

PollerHooks default_poller_hooks(std::stop_token stop) {
  PollerHooks hooks;
  hooks.sleep = [stop](std::chrono::seconds pause) { return sleep_until_stopped(stop, pause); };
  hooks.start_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return hooks;
}

void startpolling(std::int64_t pollingtime, std::stop_token stop) {
  startpolling(pollingtime, default_poller_hooks(std::move(stop)));
}

void startpolling(std::int64_t pollingtime) {
  startpolling(pollingtime, std::stop_token{});
}

}  // namespace tarvo::alerts
