/*
 * Holds registry records by bucket name: the topic functions build the bucket name and pass it to
 * the record functions, which all use one process-wide set of locks.
 */
#include "tarvodb/record_lock.hpp"

#include <string_view>
#include <utility>

namespace tarvo::tarvodb {

namespace {

constexpr std::string_view kTopicBucketPrefix = "TopicId-";

// Created on first use. Because the set is shared, hold_topic("a") and hold_record("TopicId-a")
// wait for each other.
core::KeyedLocks& record_locks() {
  static core::KeyedLocks locks;
  return locks;
}

}  // namespace

core::KeyedLocks::Held hold_record(const std::string& bucket) {
  return record_locks().hold(bucket);
}

std::vector<core::KeyedLocks::Held> hold_records(std::vector<std::string> buckets) {
  return record_locks().hold_all(std::move(buckets));
}

core::KeyedLocks::Held hold_topic(const std::string& topic) {
  return hold_record(std::string(kTopicBucketPrefix) + topic);
}

std::vector<core::KeyedLocks::Held> hold_topics(const std::vector<std::string>& topics) {
  std::vector<std::string> buckets;
  buckets.reserve(topics.size());
  for (const std::string& topic : topics)
    buckets.push_back(std::string(kTopicBucketPrefix) + topic);
  return hold_records(std::move(buckets));
}

}  // namespace tarvo::tarvodb
