// Runs the leaf tasks of one call on a few threads.
//
// Topic creation, partition reads and the RTMS window files each fan one call
// out into many small independent tasks. Here they share one runner: a bounded
// number of threads (the calling thread is one of them), every task run exactly
// once, and no thread left behind when the call returns.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace tarvo::core {

// A task that ended by throwing: its index and what it threw.
struct TaskFailure {
  std::size_t index = 0;
  std::exception_ptr error;
};

// Runs task(i) once for every i in [0, n) on at most `threads` threads at once
// (0 counts as 1) and returns when every task has finished. When the system
// refuses a thread, the run goes on with the threads it has (at least the
// calling one), so a thread limit slows a call down instead of ending it. Tasks are leaves:
// one must never wait for another task of the same run, or the run can stall.
// A task that throws does not stop the others; the failures come back ordered
// by index.
[[nodiscard]] std::vector<TaskFailure> run_bounded(std::size_t n, std::size_t threads,
                                                   const std::function<void(std::size_t)>& task);

// Rethrows the failure of the lowest index, if there is one.
void rethrow_first(const std::vector<TaskFailure>& failures);

}  // namespace tarvo::core
