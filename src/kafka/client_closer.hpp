// Closing Kafka client handles off the caller's path.
//
// Destroying a librdkafka handle waits for the client's own threads to end,
// and a broker thread ends only once nothing of the client still refers to its
// broker. A destroy that does not end would hold its caller for good: a reply
// that never comes, and a SIGTERM whose orderly end waits for that reply. So
// no caller destroys a handle itself: it hands the handle to the closer, whose
// threads destroy handles one after another and end after a short idle time.
//
// The closer has at most kMaxCloserThreads threads. A thread held by a destroy that
// does not end stays held (the handle cannot be freed any other way) and the
// others go on; once every thread is held, later handles wait in the queue,
// which holds one pointer per handle. Callers never wait either way.
//
// A closer thread is started when a handle is handed over, and the system may
// refuse it just then (a thread limit reached by the very clients that are
// being closed). The handle must not wait for some later hand-over that may
// never come: a keeper thread, which destroys nothing itself and so is never
// held, starts closer threads for waiting handles, trying again on a timer
// (kCloserRetryFirst, doubling up to kCloserRetryMax) until one starts. The
// keeper exists whenever a handle made through kafka::new_rd_handle is open:
// it is started before such a handle is made (when it cannot be, the handle
// is not made), and ends kCloserIdle after the last one is closed and nothing
// waits. So a handle handed over is destroyed within about kCloserRetryMax of
// the system granting a thread again, with no further call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

typedef struct rd_kafka_s rd_kafka_t;

namespace tarvo::kafka {

// Destroys rk in the background, without closing a consumer group (callers
// close their group first). No callback of the handle runs after this: they
// run only when the owner serves the handle's queues, which it no longer does.
void close_in_background(rd_kafka_t* rk);

// Before a handle is made: makes sure the keeper runs, and holds it until
// handle_made() reports what came of the making. False when the keeper
// cannot be started: the handle must not be made then, since nothing could
// be sure to close it.
bool expect_handle();
// After expect_handle(): the handle made (counted open until it is handed to
// close_in_background), or nullptr when none was made.
void handle_made(rd_kafka_t* rk);

struct CloserCounts {
  std::size_t waiting = 0;  // handed over, not taken by a thread yet
  std::size_t closing = 0;  // being destroyed now
  std::size_t closed = 0;   // destroyed since the process started
  std::size_t threads = 0;
  std::size_t open = 0;  // made through new_rd_handle, not handed over yet
  bool keeper = false;   // the keeper thread runs
};
CloserCounts closer_counts();

// Waits until no handle waits or is being destroyed, at most `within`; true
// when that happened. For tests and for ends that want the handles gone.
bool wait_until_closed(std::chrono::milliseconds within);

// Starts a closer thread running `run`; false when the system refused it.
// Tests replace it to refuse closer threads at will; empty: std::thread.
using CloserThreadStarter = std::function<bool(std::function<void()> run)>;
void set_closer_thread_starter_for_testing(CloserThreadStarter starter);

inline constexpr std::size_t kMaxCloserThreads = 8;
// A closer thread with nothing to do for this long ends; so does the keeper
// with no handle open or waiting.
inline constexpr std::chrono::milliseconds kCloserIdle{2000};
// How soon the keeper tries again to start a closer thread the system
// refused, and the longest pause it grows to.
inline constexpr std::chrono::milliseconds kCloserRetryFirst{50};
inline constexpr std::chrono::milliseconds kCloserRetryMax{1000};

}  // namespace tarvo::kafka
