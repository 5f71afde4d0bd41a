/*
 * Pairs a list of topic names with partition counts from a single question to the cluster. The
 * names are trimmed and checked first, the valid ones are asked on an idle handle or else on a
 * newly opened client, and the counts are then joined back to the list by name.
 */
#include "kafka/topic_partitions.hpp"

#include <map>

#include "common/text.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/topic_name.hpp"

namespace tarvo::kafka {

std::optional<std::vector<TopicPartitionCount>> describe_topics(
    const std::vector<std::string>& topics, int enabletls, const std::string& kafkacluster,
    std::string* why) {
  auto config = tarvo::kafka::kafkaconfig(enabletls);
  if (!config) {
    if (why != nullptr) *why = "the Kafka client configurations are not built";
    return std::nullopt;
  }
  std::vector<TopicPartitionCount> out;
  std::vector<std::string> asked;
  for (const auto& t : topics) {
    TopicPartitionCount entry{std::string(common::trim_white_space(t)), 0, true};
    entry.valid_name = valid_topic_name(entry.topic);
    if (entry.valid_name) asked.push_back(entry.topic);
    out.push_back(std::move(entry));
  }
  // A read handle that has just served a read answers over its open
  // connection; otherwise an administration client is opened for the question.
  std::optional<PartitionCount> count;
  if (!asked.empty()) count = partitions_on_idle_handle(asked, *config, kafkacluster);
  if (!count) {
    auto client =
        tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(kafkacluster), *config);
    if (!client) {
      if (why != nullptr) *why = client.error();
      return std::nullopt;
    }
    // Checked after the open, so a list without one valid name still gives nullopt when no client
    // can be opened.
    if (asked.empty()) return out;
    auto asked_client = tarvo::kafka::getnumpartitions(asked, **client);
    if (!asked_client) return std::vector<TopicPartitionCount>{};  // no topic to read
    count = std::move(*asked_client);
  }
  std::map<std::string, int> by_name;
  for (const auto& t : count->topics) by_name[t.topic] = t.partitions;
  // Joined by name because the answer lacks the invalid names: for "t1", "b d", "t2" the second
  // name asked is the third entry. A name listed twice gets its count in both entries, and one
  // missing from the answer stays at 0.
  for (auto& t : out) {
    auto it = by_name.find(t.topic);
    if (t.valid_name && it != by_name.end()) t.partitions = it->second;
  }
  return out;
}

int topic_partition_count(const std::string& topic, int enabletls,
                          const std::string& kafkacluster) {
  return tarvo::kafka::gettopicpartition(topic, enabletls, kafkacluster);
}

}  // namespace tarvo::kafka
