/*
 * Works out a request's cluster address and its topic-scoped variable names, the list form
 * applying the single-name form to each part.
 */
#include "training/request.hpp"

#include "common/split.hpp"
#include "core/settings.hpp"
#include "training/window.hpp"

namespace tarvo::training {

std::string request_cluster(const KafkaCreateTrainingData& r) {
  return core::cluster_address(r.brokerhost, r.brokerport);
}

std::string prefixed_name(std::int64_t topicid, const std::string& name) {
  return "topicid" + std::to_string(topicid) + "_" + name;
}

std::string prefixed_names(std::int64_t topicid, const std::string& names) {
  std::string out;
  // Topic 5 with "a,b" gives "topicid5_a,topicid5_b"; spaces around a part stay in its name.
  for (const auto& part : common::split(names, ',')) {
    if (!out.empty()) out += ',';
    out += prefixed_name(topicid, part);
  }
  return out;
}

}  // namespace tarvo::training
