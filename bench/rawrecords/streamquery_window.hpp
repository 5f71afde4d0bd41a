// The benchmark window: 10,000 preprocessed records of 10 topic ids, two
// streams each (temp and hum), about 450 bytes a record.
#pragma once

#include <string>
#include <vector>

namespace tarvo::bench {

// With ten ids and two streams the records spread evenly over 20 id and stream pairs, 500 each.
inline constexpr int kRecords = 10000;
inline constexpr int kIds = 10;

inline std::string preprocessed_record(const std::string& main, int i) {
  // Since 37 and 1000 share no factor, each run of 1,000 records takes every value from 20.0 to
  // 119.9 once, in steps of 0.1. Record 30 gives 1110 % 1000 = 110, so 31.0.
  const double v = 20 + (i * 37 % 1000) / 10.0;
  // The stream changes after each full round of ids: records 0 to 9 are temp, 10 to 19 hum.
  const std::string stream = (i / kIds) % 2 == 0 ? "temp" : "hum";
  return "{\"hyperprediction\":\"" + std::to_string(v) + "\",\"Maintopic\":\"" + main +
         "\",\"Topic\":\"topicid" + std::to_string(i % kIds) + "_" + stream +
         "\",\"Type\":\"External\",\"ProducerId\":\"ProducerId-bench\",\"TimeStamp\":"
         "\"2024-03-05 10:00:00\",\"Unixtime\":" +
         std::to_string(1709632800000000000LL + i * 1000000LL) +
         ",\"kafkakey\":\"ZEK-0123456789abcdefghij0123456789\",\"Preprocesstype\":\"Avg\", "
         "\"WindowStartTime\":\"2024-03-05 09:58:20 +0000 UTC\",\"WindowEndTime\":\"2024-03-05 "
         "10:00:00 +0000 UTC\", \"WindowStartUnixTime\":\"1709632700000000000\","
         "\"WindowEndUnixTime\":\"1709632800000000000\",\"Conditions\":\"\",\"Identifier\":"
         "\"dev" +
         std::to_string(i % 3) + "\",\"PreprocessIdentifier\":\"\",\"Numberofmessages\":20}";
}

// Ten conditions over both streams.
inline std::string conditions() {
  // The first condition is "temp > 20 or hum < 90", the last "temp > 92 or hum < 45" with the
  // extra clause, which every second one carries.
  std::string out;
  for (int c = 0; c < 10; ++c) {
    if (c > 0) out += ";";
    out += "temp > " + std::to_string(20 + c * 8) + " or hum < " + std::to_string(90 - c * 5);
    if (c % 2 == 1) out += ": temp > 30 and temp < 90";
  }
  return out;
}

}  // namespace tarvo::bench
