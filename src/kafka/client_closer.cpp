#include "kafka/client_closer.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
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
  std::condition_variable keep;   // for the keeper: a handle lacks a thread, or none is open
  std::deque<rd_kafka_t*> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t starting = 0;  // started, not waiting for work yet
  std::size_t closing = 0;
  std::size_t closed = 0;
  // Handles made through new_rd_handle and not handed over yet, and makings
  // under way: while there are any, the keeper runs.
  std::unordered_set<rd_kafka_t*> open;
  std::size_t expecting = 0;
  bool keeper = false;
  CloserThreadStarter starter;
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

bool start_thread(std::function<void()> run) {
  try {
    std::thread(std::move(run)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void run(std::shared_ptr<State> s) {
  core::name_this_thread("tarvo-closer");
  std::unique_lock lock(s->mu);
  s->starting--;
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
    if (s->queue.empty() && s->closing == 0) {
      s->quiet.notify_all();
      s->keep.notify_one();  // the keeper may idle now
    }
  }
  s->threads--;
}

// Handles wait that no thread of the closer will take, and the bound allows
// one more thread.
bool needs_thread(const State& s) {
  return s.queue.size() > s.idle + s.starting && s.threads < kMaxCloserThreads;
}

// One more closer thread (under s->mu); false when the system refused it.
bool start_closer(const std::shared_ptr<State>& s) {
  const bool started = s->starter ? s->starter([s] { run(s); }) : start_thread([s] { run(s); });
  if (started) {
    s->threads++;
    s->starting++;
  }
  return started;
}

bool nothing_to_keep(const State& s) {
  return s.open.empty() && s.expecting == 0 && s.queue.empty();
}

void keep(std::shared_ptr<State> s) {
  core::name_this_thread("tarvo-closekeep");
  std::unique_lock lock(s->mu);
  auto pause = kCloserRetryFirst;
  for (;;) {
    if (needs_thread(*s)) {
      if (start_closer(s)) {
        pause = kCloserRetryFirst;
        s->work.notify_one();
        continue;
      }
      // Refused: the handles wait; a thread is asked for again shortly.
      s->keep.wait_for(lock, pause);
      pause = std::min(pause * 2, kCloserRetryMax);
      continue;
    }
    pause = kCloserRetryFirst;
    if (nothing_to_keep(*s)) {
      if (!s->keep.wait_for(lock, kCloserIdle, [&] { return !nothing_to_keep(*s); })) break;
      continue;
    }
    s->keep.wait_for(lock, kCloserIdle);
  }
  s->keeper = false;
}

// Starts the keeper unless it runs (under s->mu); false when it cannot.
bool ensure_keeper(const std::shared_ptr<State>& s) {
  if (s->keeper) return true;
  if (!start_thread([s] { keep(s); })) return false;
  s->keeper = true;
  return true;
}

}  // namespace

void close_in_background(rd_kafka_t* rk) {
  if (rk == nullptr) return;
  auto s = state();
  std::lock_guard lock(s->mu);
  s->open.erase(rk);
  s->queue.push_back(rk);
  // A thread waiting for work takes it; otherwise one more thread, within the
  // bound. A thread the system refuses leaves the handle to the keeper, which
  // asks again until one starts.
  if (needs_thread(*s) && !start_closer(s)) {
    // A handle made elsewhere (not through new_rd_handle) may find no keeper.
    (void)ensure_keeper(s);
  }
  s->work.notify_one();
  s->keep.notify_one();
}

bool expect_handle() {
  auto s = state();
  std::lock_guard lock(s->mu);
  if (!ensure_keeper(s)) return false;
  s->expecting++;
  return true;
}

void handle_made(rd_kafka_t* rk) {
  auto s = state();
  std::lock_guard lock(s->mu);
  if (s->expecting > 0) s->expecting--;
  if (rk != nullptr) s->open.insert(rk);
  s->keep.notify_one();
}

CloserCounts closer_counts() {
  auto s = state();
  std::lock_guard lock(s->mu);
  return {s->queue.size(), s->closing, s->closed, s->threads, s->open.size(), s->keeper};
}

bool wait_until_closed(std::chrono::milliseconds within) {
  auto s = state();
  std::unique_lock lock(s->mu);
  return s->quiet.wait_for(lock, within, [&] { return s->queue.empty() && s->closing == 0; });
}

void set_closer_thread_starter_for_testing(CloserThreadStarter starter) {
  auto s = state();
  std::lock_guard lock(s->mu);
  s->starter = std::move(starter);
}

}  // namespace tarvo::kafka
