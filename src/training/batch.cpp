/*
 * Holds the process-wide state behind the engine batch loops: one take-over object per endpoint,
 * one replaceable clock and one stop source. batch_member maps a kind to its constant row, which
 * points at that endpoint's take-over object. The clock pointer is atomic, while the stop source
 * sits behind a mutex because a reset reassigns it.
 */
#include "training/batch.hpp"

#include <atomic>
#include <mutex>

namespace tarvo::training {

core::TakeOver INPREPROCESSTRAINING;
core::TakeOver INPREPROCESSPREDICT;
core::TakeOver INPREPROCESSOPTIMIZE;

namespace {
std::atomic<core::BatchClock*> g_clock{nullptr};
std::mutex g_stop_mu;
std::stop_source g_stop;
}  // namespace

const BatchMember& batch_member(BatchKind kind) {
  static const BatchMember kTraining{"tarvokolptrainingbatch", &INPREPROCESSTRAINING, false,
                                     "/tarvokolptraining"};
  static const BatchMember kPredict{"tarvokolppredictbatch", &INPREPROCESSPREDICT, true,
                                    "/tarvokolppredict"};
  static const BatchMember kOptimize{"tarvokolpoptimizebatch", &INPREPROCESSOPTIMIZE, false,
                                     "/tarvokolpoptimize"};
  switch (kind) {
    case BatchKind::training:
      return kTraining;
    case BatchKind::predict:
      return kPredict;
    case BatchKind::optimize:
      return kOptimize;
  }
  return kTraining;
}

void set_batch_clock(core::BatchClock* clock) {
  g_clock = clock;
}
core::BatchClock* batch_clock() {
  return g_clock.load();
}

std::stop_token batch_stop() {
  std::lock_guard lock(g_stop_mu);
  return g_stop.get_token();
}
void stop_batches() {
  std::lock_guard lock(g_stop_mu);
  g_stop.request_stop();
}
void reset_batch_stop_for_testing() {
  std::lock_guard lock(g_stop_mu);
  // A requested stop cannot be withdrawn, so a fresh source replaces the old one; tokens handed
  // out earlier stay stopped.
  g_stop = std::stop_source{};
}

}  // namespace tarvo::training
