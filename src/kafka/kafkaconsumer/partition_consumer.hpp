// The partition consumer: reads one partition of one topic from a start
// offset up to a last offset and turns what it reads into one text.
//
// Startconsumer places the read (a forward probe from the start offset, then
// a rewind from the last offset, against the partition's offset range), reads
// the messages in offset order and shapes each by the read's format type
// (message_shapes.hpp). The read ends
//   - after the message at the last offset,
//   - when the partition has no message after the one at last offset - 1,
//   - after kIdleSecondsToEnd consecutive idle one-second polls (also when
//     something was already received: a read never hangs),
//   - on a consumer error (returned with what was gathered),
//   - on an interrupt signal to the process, or
//   - when the caller's stop flag is raised (the call it belongs to has
//     already lost another partition, so this one's window is not wanted).
// A caller label with a row cap trims the text to its newest records.
//
// Two labels serve the broker-to-broker copy: "brokermigration" hands every
// value, with its SHA-1, to a channel the copy drains (waiting for room, so
// nothing is lost); "brokermigrationlastjson" returns the last value read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kafka/copy_records.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"

typedef struct rd_kafka_s rd_kafka_t;

namespace tarvo::kafka {

// How long a query of a partition's offsets waits for the cluster.
inline constexpr int kOffsetQueryWaitMs = 10000;
// Consecutive idle seconds (polls without a message) that end a read.
inline constexpr int kIdleSecondsToEnd = 10;

// Arguments of Startconsumer, in the order the callers name them.
struct OffsetRange {
  std::int64_t low = 0;
  std::int64_t high = 0;
};

struct StartconsumerArgs {
  rd_kafka_t* master = nullptr;  // an open handle of the cluster (handle_source.hpp)
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;  // start offset: messages below it are not used
  std::string consumerid;
  int formattype = 0;
  std::int64_t smainoffset = 0;  // last offset of the window
  std::string TARVODEBUG;
  std::string FILTER;
  std::string comingfrom;
  std::int64_t topicid = kAllTopics;
  std::string MAXTRAININGROWS;
  std::string MAXPREDICTIONROWS;
  std::string preprocesstype;
  std::string MAXPREPROCESS;
  std::string MAXCONSUMEMESSAGES;
  std::string kafkacluster;  // for log lines
  BrokerChannel* topicreads = nullptr;
  const Brokerconfigto* mbto = nullptr;
  const Brokerconfigfrom* mbfrom = nullptr;
  // The partition's oldest and newest offsets as the caller asked them on the
  // same handle just before: the start probe follows them instead of asking
  // the broker a second time.
  std::optional<OffsetRange> known_range;
  // Raised by the caller when the read is no longer wanted; looked at as
  // often as the interrupt (every 100 ms at most).
  const std::atomic<bool>* stop = nullptr;
};

struct StartconsumerResult {
  std::string text;
  std::string error;            // the consumer error that ended the read
  std::int64_t lastoffset = 0;  // offset of the last message received; 0 when none,
                                // the start offset when the read did not start
  bool received = false;        // at least one message was received
  bool interrupted = false;
  bool stopped = false;  // ended by the caller's stop flag
};

StartconsumerResult Startconsumer(const StartconsumerArgs& args);

// The row cap a caller label puts on a read, or nullopt when it has none.
// Caps come from the texts of the four limit settings (empty: the default).
struct RowCap {
  bool capped = false;
  long long cap = 0;
};
RowCap row_cap(const StartconsumerArgs& args);

// Where a read can start, given the partition's offset range [low, high]
// (nullopt range: the partition cannot be opened at all). Mirrors a forward
// probe of at most min(smainoffset/2, 100) + 2 offsets from the start offset,
// then a rewind over smainoffset - 50 .. smainoffset, where -2 and -1 stand
// for the oldest and newest offset.
struct StartPlan {
  bool opens = false;
  std::int64_t at = 0;               // offset (or -2/-1) to start from
  bool forward = false;              // found by the forward probe
  std::int64_t k = 0;                // forward step that succeeded
  bool forward_failed_once = false;  // at least one forward offset did not open
  std::int64_t last_tried = 0;       // last forward offset tried
  std::int64_t stopped_at_k = -1;    // k at which the forward probe gave up (-1: not)
};
StartPlan plan_start(std::int64_t offset, std::int64_t smainoffset, const OffsetRange* range);

// SHA-1 of a text as 40 lower-case hexadecimal digits.
std::string sha1_hex(const std::string& text);

}  // namespace tarvo::kafka
