// Windows and a fixed clock for the preprocessing tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "preprocess/compute.hpp"
#include "preprocess/window.hpp"

namespace tarvo::test {

// One value record of a window: value is inserted as written (a JSON value).
struct TestRecord {
  std::string topic;
  std::string value_json;       // e.g. "\"20\"" or "20"
  std::string unixtime_json;    // "" leaves the member out
  std::string identifier_json;  // "" leaves the member out
  std::string timestamp_json = "\"2024-03-05T10:00:00\"";
};

inline std::string stream_element(const std::string& name, const std::vector<TestRecord>& records) {
  std::string reads;
  for (const TestRecord& r : records) {
    if (!reads.empty()) reads += ',';
    reads += "{\"hyperprediction\":" + r.value_json + ",\"Topic\":\"" + r.topic + "\"";
    if (!r.unixtime_json.empty()) reads += ",\"Unixtime\":" + r.unixtime_json;
    if (!r.identifier_json.empty()) reads += ",\"Identifier\":" + r.identifier_json;
    if (!r.timestamp_json.empty()) reads += ",\"TimeStamp\":" + r.timestamp_json;
    reads += '}';
  }
  return "{\"StreamTopicDetails\":{\"StreamTopic\":\"" + name +
         "\",\"LastOffset\":0,\"TopicReads\":[" + reads + "]}}";
}

inline std::string wrap(const std::vector<std::string>& elements) {
  std::string out = "{ \"Preprocessdata\":[";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}";
}

// Records of topic with the given value texts (as JSON strings) and Unix
// times base + t[i] seconds.
inline std::vector<TestRecord> value_records(const std::string& topic,
                                             const std::vector<std::string>& values,
                                             const std::vector<std::int64_t>& seconds = {}) {
  std::vector<TestRecord> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    TestRecord r{topic, "\"" + values[i] + "\"", "", "", "\"2024-03-05T10:00:00\""};
    if (i < seconds.size()) {
      r.unixtime_json = std::to_string(1709632800000000000LL + seconds[i] * 1000000000LL);
    }
    out.push_back(r);
  }
  return out;
}

// Keys "ZEK-KEY1", "ZEK-KEY2", ...; time 2024-03-05 10:00:00; Unix time
// 1709632800000000000 plus one per call.
inline preprocess::RecordEnv fixed_env() {
  auto keys = std::make_shared<int>(0);
  auto nanos = std::make_shared<std::int64_t>(1709632800000000000LL);
  return {[keys] { return "ZEK-KEY" + std::to_string(++*keys); },
          [] { return std::string("2024-03-05 10:00:00"); }, [nanos] { return (*nanos)++; }};
}

inline preprocess::WindowLists lists_of(const std::string& window_text, const std::string& topic) {
  auto window = preprocess::parse_window(window_text);
  if (!window) return {};
  return preprocess::collect_lists(*window, topic);
}

}  // namespace tarvo::test
