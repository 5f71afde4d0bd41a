// Answer texts of the registry operations that callers compare or pass on to
// their clients as they stand. They are the store's result bytes: callers
// above match on them, so they never change.
#pragma once

#include <string_view>

namespace tarvo::tarvodb {

inline constexpr std::string_view kAnswerSuccess = "SUCCESS";
inline constexpr std::string_view kAnswerOk = "OK";
inline constexpr std::string_view kAnswerNotOk = "NOTOK";
inline constexpr std::string_view kAnswerNoBucket = "NOBUCKET";
inline constexpr std::string_view kAnswerTopicMissing = "ERROR: Topic does not exist";
inline constexpr std::string_view kAnswerMissing = "ERROR: Does not exist";
inline constexpr std::string_view kAnswerConsumerMissing = "ERROR: Consumer does not exist";
inline constexpr std::string_view kAnswerNotAuthorizedPrefix =
    "TOPICERROR: Not authorized for this topic:";
// The lookup of a topic's producer id (code 511) for a topic not registered.
inline constexpr std::string_view kAnswerProducerNotFound =
    "Producerid not found. You can create a topic.";
inline constexpr std::string_view kAnswerCreateTopicFirst =
    "{\"ERROR\":\"Topic does not exist.  Create a topic first.\"}";
inline constexpr std::string_view kAnswerCreateGroupFirst =
    "{\"ERROR\":\"Group does not exist.  Create a group first.\"}";

}  // namespace tarvo::tarvodb
