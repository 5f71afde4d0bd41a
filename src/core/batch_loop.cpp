#include "core/batch_loop.hpp"

#include <charconv>
#include <optional>
#include <thread>

#include "common/number_text.hpp"
#include "core/logline.hpp"

namespace tarvo::core {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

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

}  // namespace

std::expected<std::vector<BatchId>, std::string> parse_batch_ids(std::string_view text) {
  std::vector<BatchId> ids;
  if (trim(text).empty()) {
    ids.push_back({});
    return ids;
  }
  std::size_t from = 0;
  for (;;) {
    const auto comma = text.find(',', from);
    const std::string_view item = trim(
        text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    const auto value = common::parse_whole(item);
    if (!value) return std::unexpected(std::string(item));
    ids.push_back({std::string(item), *value});
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return ids;
}

std::string invalid_id_text(std::string_view item) {
  return "Invalid topic id: " + std::string(item);
}

BatchClock& system_batch_clock() {
  static SystemBatchClock clock;
  return clock;
}

void run_batch_loop(TakeOver& takeover, std::uint64_t generation, std::size_t id_count,
                    const BatchLoopOptions& options, const BatchWork& work) {
  if (id_count == 0) return;
  BatchClock& clock = options.clock ? *options.clock : system_batch_clock();
  auto going = [&] {
    return takeover.current(generation) && !options.stop.stop_requested() &&
           !(work.should_end && work.should_end());
  };
  std::vector<std::jthread> running;
  auto wait_all = [&] { running.clear(); };  // jthread joins on destruction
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
      running.emplace_back(work.task_for(i));
      if (static_cast<long long>(running.size()) >= width) {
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
  wait_all();
}

}  // namespace tarvo::core
