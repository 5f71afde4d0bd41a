#include "core/batch_loop.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/failure_kind.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "core/thread_name.hpp"

namespace tarvo::core {
namespace {

class SystemBatchClock final : public BatchClock {
 public:
  void wait_for(std::chrono::milliseconds d, const std::function<bool()>& keep_waiting) override {
    const auto until = std::chrono::steady_clock::now() + d;
    while (keep_waiting()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - now, std::chrono::milliseconds(20)));
    }
  }
};

std::atomic<bool> g_all_stopped{false};

// One run, whatever it throws: an endless batch outlives a bad run.
void run_guarded(const std::function<void()>& task, const std::string& name) {
  try {
    task();
  } catch (const std::exception& e) {
    log_error(name + " Run ended with an error: " + failure_kind(e));
  } catch (...) {
    log_error(name + " Run ended with an error: unknown exception");
  }
}

// The threads of one loop. Each worker has a slot of its own: a task goes to
// a worker that is idle, or to a new one when none is. The loop never has more
// tasks out than its bound allows, so it never keeps more threads than that.
class LoopWorkers {
 public:
  explicit LoopWorkers(const std::string& name) : name_(name) {}
  LoopWorkers(const LoopWorkers&) = delete;
  LoopWorkers& operator=(const LoopWorkers&) = delete;
  ~LoopWorkers() {
    wait_all();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (auto& w : workers_) w->wake.notify_one();
    }
    workers_.clear();  // joins
  }

  void start(std::function<void()> task) {
    std::unique_lock lock(mu_);
    ++out_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(task);
      w->wake.notify_one();
      return;
    }
    auto fresh = std::make_unique<Worker>();
    Worker* w = fresh.get();
    w->task = std::move(task);
    try {
      w->thread = std::jthread([this, w] { work(*w); });
    } catch (const std::system_error&) {
      // No thread to be had: the run goes on the loop's own thread.
      std::function<void()> inline_task = std::move(w->task);
      lock.unlock();
      run_guarded(inline_task, name_);
      inline_task = nullptr;
      lock.lock();
      if (--out_ == 0) all_done_.notify_all();
      return;
    }
    workers_.push_back(std::move(fresh));
  }

  // Returns once every task handed out has ended.
  void wait_all() {
    std::unique_lock lock(mu_);
    all_done_.wait(lock, [&] { return out_ == 0; });
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;
    std::jthread thread;  // last: joined before the rest goes
  };

  void work(Worker& w) {
    name_this_thread("tarvo-batch");
    std::unique_lock lock(mu_);
    for (;;) {
      w.wake.wait(lock, [&] { return static_cast<bool>(w.task) || closing_; });
      if (!w.task) return;
      std::function<void()> task = std::move(w.task);
      w.task = nullptr;
      lock.unlock();
      run_guarded(task, name_);
      // What the run captured goes before it counts as ended, so nothing of
      // it outlives the loop.
      task = nullptr;
      lock.lock();
      idle_.push_back(&w);
      if (--out_ == 0) all_done_.notify_all();
    }
  }

  const std::string& name_;
  std::mutex mu_;
  std::condition_variable all_done_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::size_t out_ = 0;  // tasks handed out and not ended
  bool closing_ = false;
};

}  // namespace

std::expected<std::vector<BatchId>, std::string> parse_topic_ids(std::string_view text,
                                                                 TopicIdWidth width) {
  std::vector<BatchId> ids;
  if (common::trim_white_space(text).empty()) {
    ids.push_back({});
    return ids;
  }
  for (const std::string_view piece : common::split_views(text, ',')) {
    const std::string_view item = common::trim_white_space(piece);
    const std::optional<std::int64_t> value =
        width == TopicIdWidth::int32
            ? common::parse_whole_int(item).transform([](int v) { return std::int64_t{v}; })
            : common::parse_whole(item);
    if (!value) return std::unexpected(std::string(item));
    ids.push_back({std::string(item), *value});
  }
  return ids;
}

std::expected<std::vector<BatchId>, std::string> parse_batch_ids(std::string_view text) {
  return parse_topic_ids(text, TopicIdWidth::int32);
}

std::expected<std::optional<std::int64_t>, std::string> parse_one_topic_id(std::string_view text,
                                                                           TopicIdWidth width) {
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  auto ids = parse_topic_ids(trimmed, width);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->size() > 1) return std::unexpected(std::string(trimmed));
  return ids->front().value;
}

std::string invalid_id_text(std::string_view item) {
  return "Invalid topic id: " + std::string(item);
}

long long batch_threads() {
  const std::string text = DotEnvVariable("BATCHTHREADS");
  set_setting("BATCHTHREADS", text);
  return common::parse_whole(text).value_or(0);
}

BatchClock& system_batch_clock() {
  static SystemBatchClock clock;
  return clock;
}

void run_batch_loop(TakeOver& takeover, std::uint64_t generation, std::size_t id_count,
                    const BatchLoopOptions& options, const BatchWork& work) {
  if (id_count == 0) return;
  BatchClock& clock = options.clock ? *options.clock : system_batch_clock();
  // The check of the caller that started the loop, for a loop that ends with
  // it; none for one that outlives it. It is the only check the loop's reads
  // see, here and on the workers: a loop that outlives its caller must not
  // have its window reads given up as a departed caller's are.
  const GoneCheck caller = options.when_caller_leaves == WhenCallerLeaves::loop_ends
                               ? request_gone_check()
                               : GoneCheck{};
  const RequestGoneScope loop_scope(caller);
  bool caller_gone = false;
  auto going = [&] {
    if (caller && !caller_gone) caller_gone = caller();
    return takeover.current(generation) && !options.stop.stop_requested() &&
           !g_all_stopped.load() && !(work.should_end && work.should_end()) && !caller_gone;
  };
  LoopWorkers workers(options.name);
  long long started = 0;  // tasks started since the last wait
  auto wait_all = [&] {
    workers.wait_all();
    started = 0;
  };
  const auto width = options.width;
  while (going()) {
    if (work.begin_cycle) work.begin_cycle();
    bool ended = false;
    for (std::size_t i = 0; i < id_count; ++i) {
      clock.wait_for(options.start_pause, going);
      if (!going()) {
        ended = true;
        break;
      }
      workers.start([task = work.task_for(i), caller] {
        const RequestGoneScope run_scope(caller);
        task();
      });
      ++started;
      if (started >= width) {
        log_info(options.name + " Waiting for threads to finish");
        wait_all();
      }
      if (static_cast<long long>(id_count) < width) {
        log_info(options.name + " Waiting for threads to finish 2");
        wait_all();
      }
      if (!takeover.current(generation)) {
        log_info(options.name +
                 " Second call is being made to preprocess batch..Breaking out of this loop");
        ended = true;
        break;
      }
    }
    if (ended || !going()) break;
    clock.wait_for(options.cycle_pause, going);
  }
  if (caller_gone) log_info(options.name + " The caller has gone: the loop ends");
  wait_all();
}

void stop_all_batch_loops() {
  g_all_stopped.store(true);
}

bool batch_loops_stopped() {
  return g_all_stopped.load();
}

void reset_batch_loops_stop_for_testing() {
  g_all_stopped.store(false);
}

}  // namespace tarvo::core
