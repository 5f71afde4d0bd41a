// One read of a topic built into a training dataset, produced as one keyed
// message and answered with where it went.
#pragma once

#include <expected>
#include <string>

#include "training/request.hpp"

namespace tarvo::training {

enum class CreateFailure {
  consumer_inactive,  // the consumer may not read consumefrom
  not_json,           // nothing read, or the read is no JSON object: empty reply
  read,               // the read was cut short: text is the reply's message
  builder,            // the dataset builder failed: text is its error, replied as is
  produce,            // the send failed: text is the reply's message
};
struct CreateError {
  CreateFailure kind;
  std::string text;
};

// The reply on success: the dataset with "Createdon", "Topicid", "Unixtime",
// "Partition" and "Offset" appended. `client_address` is whom the usage
// records name.
std::expected<std::string, CreateError> create_training_data(const KafkaCreateTrainingData& r,
                                                             const std::string& client_address);

}  // namespace tarvo::training
