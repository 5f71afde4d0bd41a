// The reply texts of the training endpoints.
#pragma once

#include <string_view>

namespace tarvo::training::replies {

// What /createtrainingdata's refusal of a non-administrator names.
inline constexpr std::string_view kCreateAdminAction = "create topics";
inline constexpr std::string_view kCreateRequired =
    "Please enter Consumefrom, produceto, dependentvariable, "
    "independentvariables,companyname,consumerid,producerid.";
inline constexpr std::string_view kConsumerNotWorking =
    "Your consumer id is not working or you are not authorized for this topic or topic is "
    "deactivated/deleted.  Contact your ZUNDA-TARVO administrator for details.";
inline constexpr std::string_view kProducetoCompany = "Produceto, companyname.";
// The send error of a failed produce that carries none of its own.
inline constexpr std::string_view kNoProducerOpen = "no producer is open";

}  // namespace tarvo::training::replies
