// What the client of an endpoint is told when the algorithm servers fail
// (the texts of zunda_error_text; the HTTP edge wraps them as error objects).
#pragma once

#include <string_view>

namespace tarvo::outbound {

inline constexpr std::string_view kZundaBackupTried =
    "Cannot connect to ZUNDA server.  TARVO trying backup server.";
inline constexpr std::string_view kZundaUnreadable =
    "Cannot read response from ZUNDA server.  Check the ZUNDA server.";
inline constexpr std::string_view kZundaNoneReached =
    "Cannot reach ZUNDA servers.  Check addresses of Algorithm servers in your TARVO.ENV file.";
inline constexpr std::string_view kZundaNotListed =
    "This ZUNDA server is not listed in TARVO.ENV.  Use one of the Algorithm servers in your "
    "TARVO.ENV file.";
inline constexpr std::string_view kZundaUnreachable =
    "Cannot connect to ZUNDA server.  Check your URL.";

}  // namespace tarvo::outbound
