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
#pragma once

#include <chrono>
#include <cstddef>

typedef struct rd_kafka_s rd_kafka_t;

namespace tarvo::kafka {

// Destroys rk in the background, without closing a consumer group (callers
// close their group first). No callback of the handle runs after this: they
// run only when the owner serves the handle's queues, which it no longer does.
void close_in_background(rd_kafka_t* rk);

struct CloserCounts {
  std::size_t waiting = 0;  // handed over, not taken by a thread yet
  std::size_t closing = 0;  // being destroyed now
  std::size_t closed = 0;   // destroyed since the process started
  std::size_t threads = 0;
};
CloserCounts closer_counts();

// Waits until no handle waits or is being destroyed, at most `within`; true
// when that happened. For tests and for ends that want the handles gone.
bool wait_until_closed(std::chrono::milliseconds within);

inline constexpr std::size_t kMaxCloserThreads = 8;
// A closer thread with nothing to do for this long ends.
inline constexpr std::chrono::milliseconds kCloserIdle{2000};

}  // namespace tarvo::kafka
