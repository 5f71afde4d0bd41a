// Reply texts of /tarvostats and the switch from its errors to them.
#pragma once

#include <string_view>

namespace tarvo::persist {

enum class StatsError {
  RegistryUnreadable,  // an answer of the registry is missing or not in its form
};

inline constexpr std::string_view kStatsAction = "retrieve stats";
inline constexpr std::string_view kRegistryUnreadable =
    "TARVO cannot read its registry. Check tarvo.db and try again.";

inline std::string_view stats_error_text(StatsError error) {
  switch (error) {
    case StatsError::RegistryUnreadable:
      return kRegistryUnreadable;
  }
  return {};
}

}  // namespace tarvo::persist
