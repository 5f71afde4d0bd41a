// The loop every endless batch endpoint shares.
//
// Contract:
// - Ids: `parse_batch_ids` trims each comma-separated item; an item that is not
//   a whole number within int's range after trimming (an empty item inside a
//   non-empty list included) refuses the whole list, naming the first such
//   item (the rule of parse_topic_ids, which single routes follow too). Endpoints
//   check the ids after their token and TLS checks and before taking a
//   generation, so a refused call never ends a running loop. An entirely empty
//   text gives one empty id (the endpoints keep their own rule for it).
// - Take-over: each endpoint owns one `TakeOver`; every accepted call takes a
//   new generation, and a loop whose generation is no longer the newest ends
//   at its next check, after the tasks it started have ended.
// - Cycle: `begin_cycle` (for example a window read), then per id: a start
//   pause (1 s), the id's task handed to one of the loop's workers, then the waits
//   of the thread bound `width` ("<name> Waiting for threads to finish" when
//   the started tasks reach the bound; "<name> Waiting for threads to finish
//   2" when the list is shorter than the bound), then the take-over check
//   ("<name> Second call is being made to preprocess batch..Breaking out of
//   this loop"). After the last id the cycle pause (`timedelay`). The count of
//   started tasks carries over into the next cycle, as the waits require.
//   So a bound of 0, or one above the number of ids, waits for each task
//   before the next starts; a bound n at most the number of ids runs up to n.
// - Workers: a loop keeps as many threads as it can run tasks at once (the
//   bound n, else 1), started as first needed and kept from cycle to cycle, so
//   a run costs a hand-over, not a thread start. They end with the loop. A
//   task that throws is logged ("<name> Run ended with an error: <what>") and
//   the loop goes on; one bad run never ends the process or the batch.
// - Pauses go through an injectable clock and end early when a newer
//   generation exists or the stop token is triggered, so no loop outlives a
//   newer call by more than one id step, whatever its timedelay.
// - The caller: a loop whose results go to Kafka (or to files and the
//   registry) goes on after its caller has left, until a newer call or the
//   process's end, and its reads (the cycle's, on the loop's thread, and its
//   runs', on its workers) are never given up for that caller: the loop
//   takes the caller's gone check off its thread for its whole life. A loop
//   whose only result is the reply (WhenCallerLeaves::loop_ends) ends at its
//   next check once its caller has gone ("<name> The caller has gone: the
//   loop ends"), and each run carries the caller's check to its worker, so
//   its reads stop with the caller as those of a single request do.
// - Shutdown: stop_all_batch_loops() ends every loop of the process as its
//   own stop token would; the service calls it when told to end, before it
//   waits for the open replies, so the replies of batch calls complete and the
//   process can exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// The take-over generations of one batch endpoint.
class TakeOver {
 public:
  // A new generation; every older loop of this endpoint ends at its next check.
  std::uint64_t take() { return ++newest_; }
  bool current(std::uint64_t generation) const { return newest_.load() == generation; }
  std::uint64_t newest() const { return newest_.load(); }

 private:
  std::atomic<std::uint64_t> newest_{0};
};

struct BatchId {
  std::string text;        // trimmed
  std::int64_t value = 0;  // 0 for the single empty id of an empty list
};

// How wide a route holds its topic ids: an int, or 64 bits where its reads
// take the streams of that very id.
enum class TopicIdWidth { int32, int64 };

// The topic ids of a request value, by the one rule every route follows: the
// text is split at ",", each item trimmed of white space and read as a whole
// number within the width. A refusal names the first item that is not one,
// as trimmed ("3,x" -> "x", " x " -> "x", "3,,4" -> the empty item, shown as
// nothing after "Invalid topic id: "). A text of white space alone gives one
// empty id (text "", value 0).
std::expected<std::vector<BatchId>, std::string> parse_topic_ids(
    std::string_view text, TopicIdWidth width = TopicIdWidth::int32);

// The ids of a batch call (parse_topic_ids within an int).
std::expected<std::vector<BatchId>, std::string> parse_batch_ids(std::string_view text);

// A value that holds one topic id (the topicidbatch of a single run): blank:
// no id; one whole number: that id. Otherwise the refusal of parse_topic_ids,
// or, when every item is a whole number but there are several, the trimmed
// value as a whole ("3,4"): it is not one id.
std::expected<std::optional<std::int64_t>, std::string> parse_one_topic_id(
    std::string_view text, TopicIdWidth width = TopicIdWidth::int32);

// The text of a refused id, "Invalid topic id: <item>"; handlers answer it
// inside an error object (http::refuse_topic_id).
std::string invalid_id_text(std::string_view item);

// The BATCHTHREADS bound of a new batch call: the value DotEnvVariable gives
// (the file is read again for a key it did not have yet), stored as the
// setting too; 0 when it is no whole number.
long long batch_threads();

// Pauses of the loop. wait_for returns early once keep_waiting() is false.
class BatchClock {
 public:
  virtual ~BatchClock() = default;
  virtual void wait_for(std::chrono::milliseconds d, const std::function<bool()>& keep_waiting) = 0;
};

// Real time, checking keep_waiting every 20 ms.
BatchClock& system_batch_clock();

// What a loop does once the client of the call that started it has gone.
enum class WhenCallerLeaves {
  loop_goes_on,  // its results go elsewhere than the reply: only a newer call ends it
  loop_ends,     // the reply is its only result: it ends, and its reads stop
};

struct BatchLoopOptions {
  std::string name;     // the endpoint's log name, e.g. "preprocessbatch"
  long long width = 0;  // the BATCHTHREADS bound
  std::chrono::milliseconds start_pause{1000};
  std::chrono::milliseconds cycle_pause{0};  // timedelay
  BatchClock* clock = nullptr;               // nullptr: system_batch_clock()
  std::stop_token stop;
  WhenCallerLeaves when_caller_leaves = WhenCallerLeaves::loop_goes_on;
};

struct BatchWork {
  // Called at the start of each cycle; may be empty.
  std::function<void()> begin_cycle;
  // Prepares, on the loop's thread, the task of id number i of this cycle;
  // the returned callable runs on a thread of its own. Whatever the task
  // needs from the cycle (the window read by begin_cycle) is copied here, so a
  // task still running from the last cycle never sees the next one's data.
  std::function<std::function<void()>(std::size_t i)> task_for;
  // Extra reason to end (for example the client has gone); may be empty.
  std::function<bool()> should_end;
};

// Runs cycles over id_count ids until generation is no longer the newest of
// takeover, the stop token is triggered, stop_all_batch_loops() was called,
// should_end() says so or (loop_ends only) the caller of this thread's
// request has gone. Returns after every task it started has ended.
void run_batch_loop(TakeOver& takeover, std::uint64_t generation, std::size_t id_count,
                    const BatchLoopOptions& options, const BatchWork& work);

// Ends every batch loop of the process, running or started later, at its next
// check; their pauses end at once. Safe to call from any thread, more than once.
void stop_all_batch_loops();
bool batch_loops_stopped();
void reset_batch_loops_stop_for_testing();

}  // namespace tarvo::core
