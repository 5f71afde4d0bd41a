// /preprocessbatch: topic ids preprocessed cycle after cycle until a newer
// call of the endpoint takes over.
//
// - Checks: the counts of conditions and types against the topics (id list
//   "-999") or the streams (any other list), as on request; the handler then
//   checks the ids themselves (core/batch_loop.hpp) before a generation is
//   taken, so a refused call never ends a running loop.
// - Every accepted call takes a generation of INPREPROCESS; an older loop
//   ends at its next check, after the tasks it started have ended.
// - "-999": one read of the listed topics and one pass over them, then the
//   call ends (it still ends older loops).
// - Other lists: KUBERNETES empty, "0" or "1" runs the loop; any other value
//   ends the call with one WARN line naming it. Each cycle reads the main
//   topic's streams once; every id's pass gets its own copy of that window and
//   its own identifier (the n-th of the "|"-separated identifiers, or "").
//   Waits and pauses are the shared batch loop's, with `timedelay` seconds
//   between cycles. A loop goes on after its caller has left (its records go
//   to Kafka), reads included; only a newer call or the process's end ends it.
//   The "-999" pass reads on the caller's behalf, as the single route does.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

#include "core/batch_loop.hpp"
#include "preprocess/request.hpp"

namespace tarvo::preprocess {

// The take-over generations of /preprocessbatch.
extern core::TakeOver INPREPROCESS;

struct BatchRequest {
  PreprocessRequest request;  // its topicid is not used
  std::string topicids = "-999";
  std::int64_t timedelay = 0;  // seconds between cycles
};

struct BatchServices {
  PreprocessServices services;  // read, sink, env, TARVODEBUG, KUBERNETES
  long long threads = 0;        // the BATCHTHREADS bound
  core::BatchClock* clock = nullptr;
  std::stop_token stop;
};

// The count checks; the refusal's message is the ERROR line's text after the
// handler name.
std::expected<void, RequestRefusal> check_batch_request(const BatchRequest& batch);

// Logs the call, takes a generation and runs the single pass or the loop;
// returns when the call ends. ids: the checked id list.
void preprocessbatch_run(const BatchRequest& batch, const std::vector<core::BatchId>& ids,
                         const BatchServices& services);

}  // namespace tarvo::preprocess
