// Reply texts of the consumer and group handlers, and the one switch from a
// GroupFailure to its reply.
#pragma once

#include <string>
#include <string_view>

#include "admin/groups.hpp"
#include "admin/replies.hpp"
#include "kafka/topic_name.hpp"

namespace tarvo::admin::replies {

// Action words of the administrators-only replies.
inline constexpr std::string_view kCreateGroupsAction = "create consumer groups";
// The activate and deactivate routes need separate words because the text names the direction that
// was refused.
inline constexpr std::string_view kActivateGroupAction = "activate a Kafka group";
inline constexpr std::string_view kDeactivateGroupAction = "deactivate a Kafka group";
inline constexpr std::string_view kSubscribeAction = "subscribe users/companies";
inline constexpr std::string_view kUnsubscribeAction = "unsubscribe users/companies";
inline constexpr std::string_view kModifyConsumerAction = "modify topics";
inline constexpr std::string_view kActivateConsumersAction = "activate topics";

// Complete JSON bodies, to be sent as they stand; wrapping one as an error object would nest JSON
// inside a message.
inline constexpr std::string_view kGroupDeactivated = R"({"Status":"Group deactivated"})";
inline constexpr std::string_view kGroupError = R"({"Status":"Group error"})";
inline constexpr std::string_view kCannotOpenClient =
    R"({"Error":"consumergroupconsumefromtopic Cannot open client"})";

// Says how the caller has to wrap the text: with AsIs it is already the whole body, with the other
// two it is a bare message. The choice travels with the text so that callers need no switch of
// their own.
enum class ReplyForm { ErrorObject, ErrorLine, AsIs };
struct FailureReply {
  ReplyForm form;
  std::string text;
};

// What f.detail holds depends on the kind: a topic, a group name, a group id, a cluster error or a
// finished text. The switch has no default, so compilers that warn about unhandled enumerators
// point out a new GroupError that has no reply yet.
inline FailureReply failure_reply(const GroupFailure& f) {
  using enum ReplyForm;
  switch (f.kind) {
    // The detail is the registry's own answer and goes to the client unchanged.
    case GroupError::kRegistryAnswer:
      return {AsIs, f.detail};
    case GroupError::kMissingGroupFields:
      return {ErrorObject, "Please enter topic, groupname, companyname"};
    // The characters listed here must stay in step with bad_name_char in groups.cpp, which does
    // the refusing.
    case GroupError::kBadGroupName:
      return {ErrorObject, "Invalid group name:" + f.detail +
                               ". A group name cannot hold quotes, backslashes, \"/\" or control "
                               "characters."};
    case GroupError::kInvalidTopic:
      return {ErrorObject, "Invalid topic:" + f.detail};
    case GroupError::kInvalidTopicName:
      return {ErrorObject, kafka::invalid_topic_text(f.detail)};
    case GroupError::kClusterRefused:
      return {ErrorObject, "Creating topic:" + f.detail};
    case GroupError::kGroupNotStored:
      return {ErrorObject, "Error creating group with Groupid:" + f.detail};
    // switch_group has already built the full text, including its leading "Error: ", so nothing is
    // added.
    case GroupError::kSwitchFailed:
      return {ErrorObject, f.detail};
    case GroupError::kMissingConsumerFields:
      return {ErrorObject,
              "Incomplete information, enter "
              "companyname,contactname,contactemail,location,topic,description."};
    case GroupError::kMissingConsumerid:
      return {ErrorLine, "Missing consumerid"};
    case GroupError::kInvalidConsumerid:
      return {ErrorObject, "Invalid consumerid."};
    case GroupError::kUnknownConsumer:
      return {ErrorLine, "Consumer id does not exist"};
    case GroupError::kMissingReadFields:
      return {ErrorObject, "groupid, topic, company name must be specified."};
    // 2147483647 is INT_MAX, the bound check_read_request applies to both delay and
    // rollbackoffset; text and check have to change together.
    case GroupError::kBadDelay:
      return {ErrorObject, "delay must be between 1 and 2147483647 milliseconds."};
    case GroupError::kBadRollback:
      return {ErrorObject, "rollbackoffset must be at most 2147483647."};
    case GroupError::kGroupInactive:
      return {ErrorObject, "Consumer group not active or does not exist."};
    case GroupError::kNotMember:
      return {ErrorObject, "Consumer id is not an active member of this group."};
    case GroupError::kForeignTopic:
      return {ErrorObject, "Topic is not read by this consumer group."};
    case GroupError::kCannotOpenClient:
      return {AsIs, std::string(kCannotOpenClient)};
    // Sends an empty body, with no error text around it.
    case GroupError::kNoStore:
      return {AsIs, {}};
    // The same body the topic routes give for a locked registry, so clients can recognise it by
    // one text.
    case GroupError::kRegistryLocked:
      return {AsIs, std::string(kDatabaseLocked)};
  }
  // Reached only by a value outside the enumerators; it gives an empty body instead of running off
  // the end of the function.
  return {AsIs, {}};
}

}  // namespace tarvo::admin::replies
