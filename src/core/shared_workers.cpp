#include "core/shared_workers.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/thread_name.hpp"

namespace tarvo::core {
namespace {

// The tasks of one run() call, shared by the workers that take them.
struct Batch {
  const std::function<void(std::size_t)>* task = nullptr;
  const std::function<bool()>* skip = nullptr;
  std::size_t n = 0;
  std::size_t next = 0;  // the next index to hand out; guarded by State::mu
  std::size_t left = 0;  // queued or running; guarded by State::mu
  std::vector<TaskFailure> failures;
  std::condition_variable done;

  // Runs task i outside the pool's lock; returns its failure, if any.
  std::optional<TaskFailure> run_one(std::size_t i) const {
    try {
      if (*skip && (*skip)()) return std::nullopt;
      (*task)(i);
    } catch (...) {
      return TaskFailure{i, std::current_exception()};
    }
    return std::nullopt;
  }
};

// How long a worker waits for a task before it leaves.
constexpr std::chrono::seconds kIdleExit{2};

}  // namespace

struct SharedWorkers::State {
  std::size_t workers = 1;
  std::string name;
  std::mutex mu;
  std::condition_variable has_task;
  // Calls with tasks not yet handed out, in arrival order. Workers take one
  // task of the front call and move that call to the back: calls share the
  // workers in turn, so a call of a few tasks is not held behind the
  // thousands of an earlier one.
  std::deque<Batch*> batches;
  std::size_t pending = 0;  // tasks not yet handed out
  std::size_t started = 0;
  bool stopping = false;

  // Called with mu held: workers up to the budget, as many as there is work
  // for. Stops at the first thread the system refuses.
  void start_workers(const std::shared_ptr<State>& self) {
    const std::size_t wanted = std::min(workers, pending);
    while (started < wanted) {
      try {
        // Detached, holding the state: a worker may be inside a read when the
        // process ends.
        std::thread([self] { self->work(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      ++started;
    }
  }

  void finish(Batch& b, std::optional<TaskFailure> failure) {
    if (failure) b.failures.push_back(std::move(*failure));
    if (--b.left == 0) b.done.notify_all();
  }

  void work() {
    name_this_thread(name);
    std::unique_lock lock(mu);
    while (true) {
      // A worker idle for a while leaves: a burst's workers do not stay.
      if (!has_task.wait_for(lock, kIdleExit, [&] { return stopping || pending > 0; }) ||
          pending == 0) {
        --started;
        return;
      }
      Batch* b = batches.front();
      batches.pop_front();
      const std::size_t i = b->next++;
      --pending;
      if (b->next < b->n) batches.push_back(b);
      lock.unlock();
      auto failure = b->run_one(i);
      lock.lock();
      finish(*b, std::move(failure));
    }
  }
};

SharedWorkers::SharedWorkers(std::size_t workers, std::string name)
    : state_(std::make_shared<State>()) {
  state_->workers = std::max<std::size_t>(workers, 1);
  state_->name = std::move(name);
}

SharedWorkers::~SharedWorkers() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->has_task.notify_all();
}

std::size_t SharedWorkers::workers() const {
  return state_->workers;
}

std::vector<TaskFailure> SharedWorkers::run(std::size_t n,
                                            const std::function<void(std::size_t)>& task,
                                            const std::function<bool()>& skip) {
  Batch b;
  b.task = &task;
  b.skip = &skip;
  if (n == 0) return {};
  State& s = *state_;
  std::unique_lock lock(s.mu);
  b.n = n;
  b.left = n;
  s.batches.push_back(&b);
  s.pending += n;
  s.start_workers(state_);
  if (s.started == 0) {
    // Not one worker could be made: this call runs its own tasks, in order.
    std::erase(s.batches, &b);
    s.pending -= n;
    lock.unlock();
    for (std::size_t i = 0; i < n; i++)
      if (auto f = b.run_one(i)) b.failures.push_back(std::move(*f));
    std::ranges::sort(b.failures, {}, &TaskFailure::index);
    return std::move(b.failures);
  }
  s.has_task.notify_all();
  b.done.wait(lock, [&] { return b.left == 0; });
  lock.unlock();
  std::ranges::sort(b.failures, {}, &TaskFailure::index);
  return std::move(b.failures);
}

}  // namespace tarvo::core
