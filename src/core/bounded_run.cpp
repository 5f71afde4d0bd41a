#include "core/bounded_run.hpp"

#include "core/request_gone.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvo::core {

std::vector<TaskFailure> run_bounded(std::size_t n, std::size_t threads,
                                     const std::function<void(std::size_t)>& task) {
  std::vector<TaskFailure> failures;
  if (n == 0) return failures;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  const GoneCheck gone = request_gone_check();
  auto drain = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(mu);
        failures.push_back({i, std::current_exception()});
      }
    }
  };
  auto help = [&] {
    // A helper works for the caller's request: it sees the same client.
    RequestGoneScope scope(gone);
    drain();
  };
  {
    // Declared after what the workers use, so they are joined before it goes.
    std::vector<std::jthread> helpers;
    const std::size_t count = std::min(n, std::max<std::size_t>(threads, 1));
    helpers.reserve(count - 1);
    for (std::size_t t = 1; t < count; t++) {
      try {
        helpers.emplace_back(help);
      } catch (const std::system_error&) {
        // No more threads to be had (a process or memory limit): the tasks
        // still run, on the threads already there and on this one.
        break;
      }
    }
    drain();
  }
  std::ranges::sort(failures, {}, &TaskFailure::index);
  return failures;
}

void rethrow_first(const std::vector<TaskFailure>& failures) {
  if (!failures.empty()) std::rethrow_exception(failures.front().error);
}

}  // namespace tarvo::core
