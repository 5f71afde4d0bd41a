// Reply texts of the alert endpoints.
#pragma once

#include <string_view>

namespace tarvo::alerts::replies {

// /tarvoalerts
inline constexpr std::string_view kAlertsAdded = "Alerts added";
inline constexpr std::string_view kAlertsNotAddedFileError = "Alerts not added file error";
inline constexpr std::string_view kAlertsNotAddedPrefix = "Alerts not added - ";

// The on-demand checks.
inline constexpr std::string_view kCheckEmail = "Success: Check your email.";
inline constexpr std::string_view kCheckServiceNow = "Success: Check ServiceNow for tickets.";
inline constexpr std::string_view kNoAlertsFound = "Success: No alerts found.";
inline constexpr std::string_view kCannotParseJson = "Cannot parse json";  // an ERROR object
inline constexpr std::string_view kSendFailedPrefix = "ERROR: Cannot send email - ";
inline constexpr std::string_view kPostFailedPrefix = "ERROR: Cannot post to ServiceNow - ";
inline constexpr std::string_view kFailedPrefix = "ERROR: ";

// The administrator-only refusals: the action words of the two texts.
inline constexpr std::string_view kDeactivateTopicAction = "deactivate a Kafka topic";
inline constexpr std::string_view kCheckAlertsAction = "check alerts";

}  // namespace tarvo::alerts::replies
