/*
 * Runs the periodic alert work in rounds: each poll walks a fixed task table, hands the tasks that
 * are not still running to a start hook, then pauses through a sleep hook. A shared array of
 * flags, one per table row, links the polls with tasks that may outlast them. The shorter
 * overloads only supply hooks; the one that takes hooks holds the loop, which ends when the sleep
 * hook gives false.
 */
#include "alerts/poller.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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
    // The predicate is constantly false, so a spurious wake-up goes back to waiting, and wait_for
    // gives false for a timeout and a stop alike; stop_requested tells them apart. A pause of 36
    // hours takes two steps, 24 and 12 hours.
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

// A row's position is also the index of its running flag. Where excel is true the check value is
// not used.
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
  // The largest number of minutes whose product with 60 still fits: 5 gives 300 seconds, while
  // anything above 153722867280912930 gives the largest count instead of overflowing.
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
  // A check still running from an earlier poll (a slow mail or ServiceNow
  // server) is not started again: polls never pile up more than one run of
  // each check.
  auto running = std::make_shared<std::array<std::atomic<bool>, kPollTasks.size()>>();
  while (true) {
    for (std::size_t k = 0; k < kPollTasks.size(); ++k) {
      const auto& task = kPollTasks[k];
      core::log_info(std::string("startpolling ") + task.line, core::LogGate::None);
      // exchange sets the flag and returns its former value in one step. True means an earlier
      // task still holds it, and the end of that task clears it, not this poll.
      if ((*running)[k].exchange(true)) {
        core::log_warn(std::string("startpolling ") + task.line +
                       ": the run of the last poll has not ended, this poll passes over it");
        continue;
      }
      std::function<void()> body = [excel = task.excel, id = task.check] {
        if (excel)
          persist::genexceltimer();
        else
          (void)run_check(id, 1);
      };
      // The flag clears when the task is gone: run, dropped or never started.
      std::shared_ptr<void> clears(nullptr, [running, k](void*) { (*running)[k] = false; });
      try {
        // The lambda carries the guard, so the flag stays set until the last copy of the task is
        // destroyed. If start_task throws, the task is destroyed as well and the flag clears for
        // the next poll.
        hooks.start_task([clears = std::move(clears), body = std::move(body)] { body(); });
      } catch (const std::system_error&) {
        core::log_error(std::string("startpolling ") + task.line +
                        ": no thread could be started for it, the next poll tries again");
      }
    }
    // Returning does not wait for tasks still running; they share ownership of the flag array, so
    // it outlives this call for them.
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

// A default stop token can never be requested, so with a positive pollingtime this overload keeps
// polling and does not return.
void startpolling(std::int64_t pollingtime) {
  startpolling(pollingtime, std::stop_token{});
}

}  // namespace tarvo::alerts
