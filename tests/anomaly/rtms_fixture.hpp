// Small builders of RTMS windows for the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace tarvo::test {

// The window reader's stream-details text of option -77 for these messages
// (partition, offset, text), one element.
inline std::string rtms_window(const std::vector<std::pair<int, std::string>>& messages,
                               const std::string& stream = "s") {
  std::string reads;
  long offset = 0;
  for (const auto& [partition, text] : messages) {
    if (!reads.empty()) reads += ",";
    reads +=
        "{\"RTMSMessage\":" + json::quote_text(text) + ",\"Offset\":" + std::to_string(offset++) +
        ",\"Consumerid\":\"c\",\"Generated\":\"g\",\"Partition\":" + std::to_string(partition) +
        "}";
  }
  return "{\"StreamTopicDetails\":{\"StreamTopic\":" + json::quote_text(stream) +
         ",\"LastOffset\":0,\"TopicReads\":[" + reads + "]}}";
}

}  // namespace tarvo::test
