#include "kafka/topic_partitions.hpp"

#include <map>

#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::kafka {

std::optional<std::vector<TopicPartitionCount>> describe_topics(
    const std::vector<std::string>& topics, int enabletls, const std::string& kafkacluster) {
  auto config = tarvo::kafka::kafkaconfig(enabletls);
  if (!config) return std::nullopt;
  auto client = tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(kafkacluster), *config);
  if (!client) return std::nullopt;
  std::vector<TopicPartitionCount> out;
  if (topics.empty()) return out;
  auto count = tarvo::kafka::getnumpartitions(topics, **client);
  if (!count) return out;  // the description failed: no topic to read
  std::map<std::string, int> by_name;
  for (const auto& t : count->topics) by_name[t.topic] = t.partitions;
  for (const auto& t : topics) {
    auto it = by_name.find(t);
    out.push_back({t, it == by_name.end() ? 0 : it->second});
  }
  return out;
}

int topic_partition_count(const std::string& topic, int enabletls,
                          const std::string& kafkacluster) {
  return tarvo::kafka::gettopicpartition(topic, enabletls, kafkacluster);
}

}  // namespace tarvo::kafka
