// Partition counts as the window reader needs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::kafka {

struct TopicPartitionCount {
  std::string topic;
  int partitions = 0;  // 0 for a topic the cluster does not know
};

// One entry per listed topic, in list order; nullopt when the cluster cannot
// be reached (the description failing gives an empty list).
std::optional<std::vector<TopicPartitionCount>> describe_topics(
    const std::vector<std::string>& topics, int enabletls, const std::string& kafkacluster);

// The partition count of one topic, -1 when it cannot be had.
int topic_partition_count(const std::string& topic, int enabletls, const std::string& kafkacluster);

}  // namespace tarvo::kafka
