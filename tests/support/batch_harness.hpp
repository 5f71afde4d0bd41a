// In-process helpers for the endless batch endpoints: a clock without
// pauses, the caller's side of a streamed reply, a batch call whose reply
// runs on a thread of its own, and a handler that records each run.
// Header-only; the test programs that use it link the engine batch loops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/batch_loop.hpp"
#include "http/routes.hpp"
#include "support/eventually.hpp"
#include "training/batch.hpp"

namespace tarvo::test {

// No real pauses: each wait yields briefly so loops do not spin hot.
class NoPauseClock : public core::BatchClock {
 public:
  void wait_for(std::chrono::milliseconds, const std::function<bool()>&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// The caller's side of a streamed reply.
class Collect : public http::ReplyStream {
 public:
  bool write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    chunks_.emplace_back(chunk);
    cv_.notify_all();
    return open_;
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  std::vector<std::string> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  // All chunks as one text.
  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& c : chunks_) out += c;
    return out;
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return chunks_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  bool open_ = true;
};

// A batch call whose streamed reply runs on a thread of its own.
struct Call {
  http::Reply reply;
  Collect out;
  std::thread loop;
  std::atomic<bool> ended{false};

  void start() {
    if (!reply.streamer) return;
    loop = std::thread([this] {
      reply.streamer(out);
      ended = true;
    });
  }
  bool ends_within(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended;
  }
  ~Call() {
    // A failed check must not leave the loop running forever.
    training::stop_batches();
    if (loop.joinable()) loop.join();
  }
};

inline http::Request batch_request(const std::string& path, const std::string& query,
                                   const std::string& body = "") {
  http::Request r;
  r.method = body.empty() ? "GET" : "POST";
  r.path = path;
  r.query = query;
  r.body = body;
  if (!body.empty()) r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  return r;
}

// Records each run's query and id, and the most runs seen at once.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> queries;
  std::map<std::string, int> per_id;
  int running = 0;
  int most_at_once = 0;
  std::chrono::milliseconds run_time{0};

  http::Handler handler() {
    return [this](http::CounterStore&, const http::Request& req, http::Reply& reply) {
      http::Form q;
      (void)http::parse_urlencoded(req.query, q);
      const std::string id(q.first("topicidbatch").value_or("<none>"));
      {
        std::lock_guard lock(mu);
        queries.push_back(req.query);
        ++per_id[id];
        most_at_once = std::max(most_at_once, ++running);
      }
      if (run_time.count() > 0) std::this_thread::sleep_for(run_time);
      {
        std::lock_guard lock(mu);
        --running;
      }
      reply.write("{\"ran\":\"" + id + "\"}");
    };
  }
  int runs_of(const std::string& id) {
    std::lock_guard lock(mu);
    return per_id[id];
  }
  int total() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [k, v] : per_id) n += v;
    return n;
  }
  int peak() {
    std::lock_guard lock(mu);
    return most_at_once;
  }
};

}  // namespace tarvo::test
