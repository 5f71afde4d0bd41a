// Reply texts of the administration handlers.
#pragma once

#include <string_view>

namespace tarvo::admin::replies {

// ---- topics ----
// Action words of the administrators-only replies ("Only TARVO administrators can <action>. Contact
// ...").
inline constexpr std::string_view kCreateTopicsAction = "create topics";
inline constexpr std::string_view kActivateTopicAction = "activate a Kafka topic";
inline constexpr std::string_view kDeactivateTopicAction = "deactivate a Kafka topic";
inline constexpr std::string_view kActivateTopicsAction = "activate topics";
inline constexpr std::string_view kModifyTopicsAction = "modify topics";
// /deletetopics and /listtopics answer a user token with the deactivation text.
inline constexpr std::string_view kDeleteListTopicsAction = "deactivate a Kafka topic";
inline constexpr std::string_view kBatchActivated =
    R"({"BATCH ACTIVATE":"Completed successfully"})";
inline constexpr std::string_view kTopicEmpty = R"({"ERROR":"Topic cannot be empty."})";
// An entry whose registration the registry did not take.
inline constexpr std::string_view kDatabaseLocked = R"({"ERROR":"Database seems to be locked"})";
// Followed by the topic: the error entry of a refused partition count.
inline constexpr std::string_view kPartitionNotUpdated =
    "Cannot update partition on Kafka cluster for topic=";

// ---- stream writer ----
inline constexpr std::string_view kCopyTopicsAction = "copy topics between clusters";

}  // namespace tarvo::admin::replies
