#include "core/background_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/thread_name.hpp"

namespace tarvo::core {

struct BackgroundQueue::State {
  std::size_t capacity;
  int workers;
  std::string name;
  std::mutex mu;
  std::condition_variable has_task;
  std::condition_variable has_room;
  std::condition_variable idle;
  std::deque<std::function<void()>> tasks;
  int running = 0;
  int started = 0;
  bool stopping = false;

  // Called with mu held: every worker asked for, at the first task, so the
  // queue's threads are all there from then on rather than growing with later
  // tasks. Stops at the first thread the system refuses. False when no worker
  // runs: the queued tasks would then wait for nobody.
  bool start_workers(const std::shared_ptr<State>& self) {
    while (started < workers) {
      try {
        // Detached: a worker may be inside a send that takes its whole time-out
        // when the process ends; it holds the state, so nothing it uses goes away.
        std::thread([self] { self->work(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++started;
    }
    return started > 0;
  }

  void work() {
    name_this_thread(name);
    std::unique_lock lock(mu);
    while (true) {
      has_task.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (tasks.empty()) return;  // stopping
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      ++running;
      has_room.notify_one();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A failing send must not end the worker; the caller logged what it could.
      }
      task = nullptr;
      lock.lock();
      --running;
      if (tasks.empty() && running == 0) idle.notify_all();
    }
  }
};

BackgroundQueue::BackgroundQueue(std::size_t capacity, int workers, std::string name)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity == 0 ? 1 : capacity;
  state_->workers = workers < 1 ? 1 : workers;
  state_->name = std::move(name);
}

BackgroundQueue::~BackgroundQueue() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->has_task.notify_all();
}

bool BackgroundQueue::try_post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->tasks.size() >= state_->capacity) return false;
  state_->tasks.push_back(std::move(task));
  if (!state_->start_workers(state_)) {
    state_->tasks.pop_back();
    return false;
  }
  state_->has_task.notify_one();
  return true;
}

void BackgroundQueue::post(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->has_room.wait(lock, [&] { return state_->tasks.size() < state_->capacity; });
  state_->tasks.push_back(std::move(task));
  if (!state_->start_workers(state_)) {
    // No worker can be had: the caller runs its task itself rather than lose it.
    task = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // As on a worker: the task logged what it could.
    }
    return;
  }
  state_->has_task.notify_one();
}

void BackgroundQueue::wait_idle() {
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->tasks.empty() && state_->running == 0; });
}

}  // namespace tarvo::core
