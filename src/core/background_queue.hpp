// A bounded queue of background tasks drained by a few worker threads.
//
// Background sends (shipped log lines, log mails, usage records) go through
// one of these instead of a thread each: a slow or stalled peer then holds at
// most `workers` threads, and what waits for them is bounded by `capacity`.
// Workers are started together on the first task and live as long as the
// process; each carries the queue's name (core/thread_name.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarvo::core {

class BackgroundQueue {
 public:
  // `name`: the workers' thread name, at most 15 bytes ("tarvo-usage").
  BackgroundQueue(std::size_t capacity, int workers, std::string name);
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues the task; false (and the task dropped) when the queue is full or
  // no worker thread can be started.
  bool try_post(std::function<void()> task);
  // Queues the task, waiting for room while the queue is full. When no worker
  // thread can be started, runs the task on the calling thread instead.
  void post(std::function<void()> task);
  // Waits until every task queued so far has run.
  void wait_idle();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::core
