// The endless batch endpoints of the engine handlers: one handler re-run per
// topic id of a list, pass after pass, on the shared batch loop
// (core/batch_loop.hpp), until a newer call of the same endpoint takes over.
//
// - Members: each batch endpoint has its own take-over generations, so a
//   training batch never ends a prediction or optimisation batch.
// - Each run gets its own request: the batch request's URL query with
//   `topicidbatch` set to the id, `topicid` removed (and, for the prediction
//   batch, `pathtoalgos` set), keys re-encoded in byte order.
// - Pauses go through one clock and every loop watches one stop source, so
//   tests run without real pauses and the process can end every loop.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/batch_loop.hpp"

namespace tarvo::training {

extern core::TakeOver INPREPROCESSTRAINING;
extern core::TakeOver INPREPROCESSPREDICT;
extern core::TakeOver INPREPROCESSOPTIMIZE;

enum class BatchKind { training, predict, optimize };

struct BatchMember {
  std::string_view handler;  // the batch handler's name in log lines
  core::TakeOver* takeover;
  bool sets_pathtoalgos;  // each run's query carries the batch's pathtoalgos
  // The route each run stands for: a run is that route's request, so it
  // marks the service busy wherever a single call would.
  std::string_view single_path;
};

const BatchMember& batch_member(BatchKind kind);

// The clock of every engine batch loop; nullptr restores real time.
void set_batch_clock(core::BatchClock* clock);
core::BatchClock* batch_clock();

// Every engine batch loop ends at its next check once stop_batches() is called.
std::stop_token batch_stop();
void stop_batches();
void reset_batch_stop_for_testing();

}  // namespace tarvo::training
