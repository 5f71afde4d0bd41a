// The window reader: the common road into Kafka for the analytic endpoints and
// the consume endpoints.
//
// consumetopicstream reads the newest window of every partition of the listed
// topics, all partitions in parallel, and returns the stream-details text:
//   {"StreamTopicDetails":{"StreamTopic":"<topic or stream filter>","LastOffset":0,
//    "TopicReads":[<message items>]}},...
// one element per topic (topic id -999) or per stream of the first topic
// (any other topic id; a stream's filter is "topicid<id>_<stream>"), joined by
// commas without brackets. Callers wrap it with Preprocessdata() and query it
// with JSON paths. "LastOffset" is 0 after a read, -1 for a topic without
// partitions; it is never a Kafka offset.
//
// The option (FROMPREDICTIONOPT) picks consumer id, format type and caller
// label of the reads (read_option below).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/topic_partitions.hpp"

namespace tarvo::core {
class SharedWorkers;
}  // namespace tarvo::core

namespace tarvo::streams {

// Read options (FROMPREDICTIONOPT) that callers pass by name; the numbers are
// the options.
struct ReadOpt {
  static constexpr int kTopicId = 4;        // one topic id: stream-key reads
  static constexpr int kDescribeOnly = 10;  // several ids: partitions counted, nothing read
  static constexpr int kRtms = -77;         // RTMS records from the first topic
};

struct ReadOption {
  bool read = false;
  std::string consumerid;
  int formattype = 0;
  std::string comingfrom;
};
ReadOption read_option(int FROMPREDICTIONOPT, bool per_stream);

struct ChannelsResult {
  std::string reads;  // the partitions' read texts, in the order they finished
  int status = 0;     // 0, or -1 when there were no partitions
  std::int64_t lastoffset = 0;
  std::string offsets;  // "LastOffset_partition_<p>":<offset>, each followed by a comma
  int numpartitions = -1;
  std::string error;  // a consumer error that cut a partition's read short (the first seen)
  // Partitions whose read could not be made or was cut short. When any is,
  // `reads` and `offsets` are empty: part of a window never passes for all
  // of it.
  std::size_t lost = 0;
};
// "<lost> of <of> partition reads could not be made: the window is not whole".
std::string lost_partitions_text(std::size_t lost, std::size_t of);
// One read of a topic's partitions: 0..numpartitions-1, or only mpartition
// when it is not -1.
struct ChannelsRead {
  int numpartitions = 0;
  int enabletls = 0;
  int maxrows = 0;
  int offset = 0;  // no effect
  int formattype = 0;
  std::string kafkacluster;
  std::string topic;
  std::string consumerid;
  int mpartition = -1;
  std::string filter;
  std::string comingfrom;
  std::int64_t topicid = kafka::kAllTopics;
  std::string preprocess;
  // The stop flag of the whole call (several reads of one call share it);
  // null: the read has one of its own. The first partition the read loses
  // raises it: partition reads not yet started are passed over and those
  // running end within a poll slice, since the call delivers nothing anyway.
  std::atomic<bool>* stop = nullptr;
};
ChannelsResult read_channels(const ChannelsRead& read);

// The partition reads of every call share one budget: at most
// partition_read_budget() run at once in the process (the setting
// MAXPARTITIONREADS, else default_partition_reads of the core count), and a
// call's reads wait behind those of the calls before it.
inline constexpr std::int64_t kMaxPartitionReadsLimit = 4096;
std::size_t partition_read_budget();
std::size_t default_partition_reads(unsigned cores);
// The shared workers of that budget. A group read takes one of them for its
// session too: a group member is a Kafka client like a partition read.
core::SharedWorkers& partition_reads();

// The most distinct stream names one read may name: each is one read of every
// partition of the topic. Repeats (after trimming and lower-casing, as the
// reader names streams) are read once and counted once.
inline constexpr std::size_t kMaxStreamNames = 1000;
// "streamstojoin names <count> streams, more than 1000".
std::string stream_names_refusal(std::size_t count);
// The refusal for a comma list of stream names, "" when it is within the cap.
std::string check_stream_names(std::string_view list);
// read_channels with its fields in a row.
ChannelsResult consumelinuxchannels(int numpartitions, int enabletls, int maxrows, int offset,
                                    int formattype, const std::string& kafkacluster,
                                    const std::string& topic, const std::string& consumerid,
                                    int mpartition, const std::string& filter,
                                    const std::string& comingfrom, std::int64_t topicid,
                                    const std::string& preprocess);

struct StreamDetails {
  std::string text;        // the stream-details text ("" when nothing was collected)
  int numpartitions = -1;  // partition count of the record taken last; -1 when none
  // Partition reads that could not be made (1 when the topics could not be
  // described at all); when any, `text` is empty and `numpartitions` -1.
  std::size_t lost = 0;
};
// The window of the listed topics (or of the first topic's streams).
struct StreamsRead {
  int offset = 0;  // no effect
  std::vector<std::string> mpval;
  std::string kafkacluster;
  int enabletls = 0;
  int maxrows = 0;
  int FROMPREDICTIONOPT = 0;
  std::int64_t topicid = kafka::kAllTopics;
  // Streams of the first topic to read; empty: every topic of mpval.
  std::vector<std::string> streamstojoin;
  // The topics of mpval as the caller has described them already
  // (kafka::describe_topics of the same list, cluster and enabletls): a call
  // that counted the partitions first reads with that count instead of
  // asking the cluster again. Unset: the reader describes them itself.
  std::optional<std::vector<kafka::TopicPartitionCount>> described;
};
StreamDetails read_streams(StreamsRead read);
// read_streams with its fields in a row; delay, preprocess and
// comingfrompreprocess change nothing.
StreamDetails consumetopicstream(int offset, const std::vector<std::string>& mpval,
                                 const std::string& kafkacluster, int enabletls, int delay,
                                 int maxrows, int FROMPREDICTIONOPT, std::int64_t topicid,
                                 std::vector<std::string> streamstojoin,
                                 const std::vector<std::string>& preprocess,
                                 const std::string& comingfrompreprocess);

// The training read of one topic: {"LastOffset":..,"Consumerid":"..","Generated":"..",
// "Generatedunixtime":..,"TopicReads":{...}}; "" when the partitions cannot be counted
// or a partition could not be read (`error` then says why).
struct TrainingRead {
  int offset = 0;  // no effect
  std::string mpval;
  std::string kafkacluster;
  std::string consumerid;
  int enabletls = 0;
  int maxrows = 0;
  int mpartition = -1;
  std::int64_t topicid = kafka::kAllTopics;
  // When set, receives the consumer error that cut a partition's read short
  // (the broker went away mid-read); the window returned is then incomplete.
  std::string* error = nullptr;
};
std::string read_training_window(const TrainingRead& read);
// read_training_window with its fields in a row; delay changes nothing.
std::string consumetopicstreamtraining(int offset, const std::string& mpval,
                                       const std::string& kafkacluster,
                                       const std::string& consumerid, int enabletls, int delay,
                                       int maxrows, int mpartition, std::int64_t topicid);

// { "Preprocessdata":[<stream-details text>]}
std::string Preprocessdata(const std::string& stream_details);

// One stream-details element.
std::string stream_details_element(const std::string& streamtopic, std::int64_t lastoffset,
                                   const std::string& read_text);

}  // namespace tarvo::streams
