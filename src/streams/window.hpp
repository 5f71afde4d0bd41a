// The per-partition window: where in a partition a read starts and ends, and
// the partition task that reads it.
//
// Offsets of one partition: L, the newest offset (the offset the next message
// will get, so the newest message has L - 1); O, the oldest offset still held;
// S, the offset the last-commit store holds for it (-1: none).
//
// Without last commits the window of maxrows starts at max(0, L - maxrows - 1)
// and ends at L; the bounds handed to the partition consumer are normalised by
// consumelinux_bounds (every window reads up to L - 1, the newest message
// when L was asked; a negative start reads that message alone). Last commits
// (WRITELASTCOMMIT "1") enter through the LastCommits seam: a store installed
// at start-up answers checkstorecommit and adjustoffsets; without one, every
// window is read by its size alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kafka/handle_source.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "streams/window_reader.hpp"

typedef struct rd_kafka_s rd_kafka_t;

namespace tarvo::streams {

// The settings a read uses, taken once per read.
struct ReadSettings {
  std::string TARVODEBUG;
  std::string MAXTRAININGROWS;
  std::string MAXPREDICTIONROWS;
  std::string MAXPREPROCESSMESSAGES;
  std::string MAXCONSUMEMESSAGES;
  std::string WRITELASTCOMMIT;
  std::string NOWINDOWOVERLAP;
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  // The settings variables as start-up stored them.
  static ReadSettings current();
};

// ---- window arithmetic -------------------------------------------------------

// Start of the window of maxrows below the newest offset L.
std::int64_t window_start(std::int64_t L, int maxrows);

// The earlier start offset suggested when a window matched nothing: start
// moved back by (maxrows + 10) percent of itself, at most 100 percent, never
// below the partition's oldest offset. In 64 bits for any maxrows.
std::int64_t earlier_start_offset(std::int64_t start, int maxrows, std::int64_t oldestoffset);

// The bounds the partition consumer gets for a window [start, end).
struct ConsumerBounds {
  std::int64_t start = 0;
  std::int64_t last = 0;
  bool moved_to_oldest = false;  // the start was below the oldest offset
};
ConsumerBounds consumelinux_bounds(std::int64_t start, std::int64_t end,
                                   std::string_view MAXCONSUMEMESSAGES, std::int64_t oldestoffset);

// ---- last-commit seam ----------------------------------------------------------

struct StoredCommit {
  int flag = 0;         // 1: the partition is not to be read
  std::int64_t S = -1;  // the stored offset, -1 when none
};
struct AdjustedWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int rowsgood = 1;  // 1 accept, 0 skip
  int size = 0;
};
class LastCommits {
 public:
  virtual ~LastCommits() = default;
  // kafkacluster: the broker list the partition is read from (last commits
  // are kept per cluster actually read).
  virtual StoredCommit checkstorecommit(const std::string& kafkacluster, const std::string& topic,
                                        int enabletls, int partition, std::int64_t L,
                                        int numpartitions, int maxrows) = 0;
  virtual AdjustedWindow adjustoffsets(std::int64_t storedoffset, std::int64_t mainoffset,
                                       std::int64_t mainlastoffset, int partition, int maxrows,
                                       const std::string& topic) = 0;
};
// Installs the store used when WRITELASTCOMMIT is "1" (nullptr removes it).
// Without one installed, the store on the MySQL table QELID is used.
void install_last_commits(std::shared_ptr<LastCommits> store);
std::shared_ptr<LastCommits> installed_last_commits();

// Size of the window accepted last, by any partition task.
extern std::atomic<int> GLOBALMAXROWS;

// ---- the partition read --------------------------------------------------------

struct PartitionOffsets {
  std::int64_t L = -1;
  std::int64_t O = -1;
  std::int64_t S = -1;
  // True when the offsets could not be asked for (no client, a failed
  // query), as against a window the last-commit store says was handled.
  bool failed = false;
};
// L, O and S of one partition; all -1 when the client is missing, an offset
// query fails, or the last-commit store says L was handled already.
PartitionOffsets getlastoffsetchannel(rd_kafka_t* client, const std::string& topic, int enabletls,
                                      int partition, int numpartitions, int maxrows,
                                      const ReadSettings& settings,
                                      const std::string& kafkacluster = {});

// The result of one partition read.
struct Consumelinuxmess {
  std::string Topic;
  std::string Mainjson;
  std::int64_t Lastoffset = 0;
  std::string Merr;
  bool received = false;  // at least one message was received
  // The partition's oldest and newest offsets, asked on the same handle just
  // before the read (getlastoffsetchannel): the read's start probe uses them.
  std::optional<kafka::OffsetRange> offsets;
  // The call's stop flag (window_reader.hpp), handed to the partition consumer.
  const std::atomic<bool>* stop = nullptr;
  bool stopped = false;  // the read ended on that flag: its text is not the whole window

  // Normalises the bounds, reads with the partition consumer and stores the result.
  void consumelinux(rd_kafka_t* consumer, const std::string& topic, int partition,
                    std::int64_t mainoffset, const std::string& consumerid, int enabletls,
                    int formattype, const std::string& filter, std::int64_t mainlastoffset,
                    const std::string& comingfrom, std::int64_t topicid,
                    const std::string& preprocess, const std::string& kafkacluster,
                    std::int64_t oldestoffset, const ReadSettings& settings);
};

// The read of one partition pi of a ChannelsRead (its mpartition is not looked at).
struct PartitionReadRequest : ChannelsRead {
  int pi = 0;
};
struct PartitionReadOutput {
  bool delivered = false;
  std::string read_text;      // message items, each followed by a comma
  std::string offset_member;  // "LastOffset_partition_<pi>":<last offset>
  std::string error;          // the consumer error that cut the read short, if any
  // True when the read could not be made at all (no client, no offsets): the
  // partition's window is missing, not empty.
  bool lost = false;
  // True when the read was given up because the call had already lost
  // another partition: nothing is delivered.
  bool stopped = false;
};
// The partition task: offsets, window, read. Never throws; a partition that
// cannot be read delivers nothing.
PartitionReadOutput getconsumelinuxchanneldata(const PartitionReadRequest& req,
                                               const ReadSettings& settings);

// The librdkafka properties of the configuration a request's enabletls selects.
kafka::KafkaProperties read_properties(int enabletls);

}  // namespace tarvo::streams
