// The alert poller: every `pollingtime` minutes, the first poll at once, it
// prints one INFO line per task and starts nine tasks without waiting for
// them: the tarvodocs folder (genexceltimer) and the eight checks as periodic
// runs. A pollingtime of 0 or less switches it off (one INFO line) and it
// returns at once. The pause between polls is pollingtime x 60 seconds with
// saturating arithmetic, so any positive value pauses.
//
// The pause and the task start are replaceable (tests fix time and run tasks
// where they can see them); the default pause sleeps until the stop token is
// requested and the default start runs each task on a detached thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tarvo::alerts {

struct PollerHooks {
  // Pauses between polls; false ends the poller.
  std::function<bool(std::chrono::seconds)> sleep;
  // Starts one task of a poll.
  std::function<void(std::function<void()>)> start_task;
};

void startpolling(std::int64_t pollingtime);
void startpolling(std::int64_t pollingtime, std::stop_token stop);
// The hooks of the overload above: the pause sleeps until stop is requested
// (false then), each task runs on a detached thread.
PollerHooks default_poller_hooks(std::stop_token stop);
void startpolling(std::int64_t pollingtime, const PollerHooks& hooks);

// The pause of a poll period, saturated.
std::chrono::seconds poll_pause(std::int64_t pollingtime);

}  // namespace tarvo::alerts
