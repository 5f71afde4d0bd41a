#include "kafka/client_closer.hpp"

#include <librdkafka/rdkafka.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/thread_name.hpp"

namespace tarvo::kafka {
namespace {

// Shared with the closer's threads, which own a reference each: a thread
// still in a destroy when the process ends keeps what it uses.
struct State {
  std::mutex mu;
  std::condition_variable work;   // an item was queued
  std::condition_variable quiet;  // nothing waits or is being closed
  std::deque<rd_kafka_t*> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t closing = 0;
  std::size_t closed = 0;
};

// Never destroyed: handles are handed over up to the very end of a program,
// from the destructors of other static objects too.
union Holder {
  Holder() : state(std::make_shared<State>()) {}
  ~Holder() {}
  std::shared_ptr<State> state;
};

std::shared_ptr<State> state() {
  static Holder holder;
  return holder.state;
}

void run(std::shared_ptr<State> s) {
  core::name_this_thread("tarvo-closer");
  std::unique_lock lock(s->mu);
  for (;;) {
    s->idle++;
    const bool woken = s->work.wait_for(lock, kCloserIdle, [&] { return !s->queue.empty(); });
    s->idle--;
    if (!woken) break;
    rd_kafka_t* rk = s->queue.front();
    s->queue.pop_front();
    s->closing++;
    lock.unlock();
    // Never a group's close here: its callbacks belong to the handle's owner,
    // who has closed the group already.
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
    lock.lock();
    s->closing--;
    s->closed++;
    if (s->queue.empty() && s->closing == 0) s->quiet.notify_all();
  }
  s->threads--;
}

}  // namespace

void close_in_background(rd_kafka_t* rk) {
  if (rk == nullptr) return;
  auto s = state();
  std::lock_guard lock(s->mu);
  s->queue.push_back(rk);
  // A thread waiting for work takes it; otherwise one more thread, within the
  // bound. A thread the system refuses leaves the handle queued for the next
  // thread there is.
  if (s->idle < s->queue.size() && s->threads < kMaxCloserThreads) {
    try {
      std::thread(run, s).detach();
      s->threads++;
    } catch (const std::system_error&) {
    }
  }
  s->work.notify_one();
}

CloserCounts closer_counts() {
  auto s = state();
  std::lock_guard lock(s->mu);
  return {s->queue.size(), s->closing, s->closed, s->threads};
}

bool wait_until_closed(std::chrono::milliseconds within) {
  auto s = state();
  std::unique_lock lock(s->mu);
  return s->quiet.wait_for(lock, within, [&] { return s->queue.empty() && s->closing == 0; });
}

}  // namespace tarvo::kafka
