// Partition counts as the window reader needs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::kafka {

struct TopicPartitionCount {
  std::string topic;   // the listed name, blanks trimmed from both ends
  int partitions = 0;  // 0 for a topic the cluster does not know
  // False for a name no topic can carry: it is never asked of the cluster and
  // counts 0 partitions (as a stream name in such a list may well be).
  bool valid_name = true;
};

// One entry per listed name, in list order, each name trimmed of blanks (lists
// are written as "t1, t2"); nullopt when the cluster cannot be reached, with
// the reason in `why` when given (no client could be made, say for want of
// thread room); the description failing gives an empty list. The valid names
// are described in one request, so one bad name never keeps the others from
// being read.
std::optional<std::vector<TopicPartitionCount>> describe_topics(
    const std::vector<std::string>& topics, int enabletls, const std::string& kafkacluster,
    std::string* why = nullptr);

// The partition count of one topic, -1 when it cannot be had.
int topic_partition_count(const std::string& topic, int enabletls, const std::string& kafkacluster);

}  // namespace tarvo::kafka
