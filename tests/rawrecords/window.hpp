// A window of raw records as the window reader hands it over: one stream
// element per given text of comma-separated records.
#pragma once

#include <string>
#include <vector>

namespace tarvo::rawrecords::testing_window {

inline std::string window(const std::vector<std::string>& elements) {
  std::string out = R"({"Preprocessdata":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"StreamTopicDetails":{"Topic":"s","TopicReads":[)" + elements[i] + "]}}";
  }
  return out + "]}";
}

}  // namespace tarvo::rawrecords::testing_window
