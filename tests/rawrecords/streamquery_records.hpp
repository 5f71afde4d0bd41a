// Preprocessed records as the preprocessing engine writes them, for windows
// that stream queries read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algoutils/timewindow.hpp"
#include "preprocess/record.hpp"

namespace tarvo::rawrecords::testing_records {

// Turns short test rows into record texts by filling in the remaining parts with fixed values and
// calling the preprocessing engine's own writer. Tests fill the fields by position, so their order
// matters.
struct Pre {
  std::string topic;  // "topicid5_temp"
  std::string value;  // "hyperprediction"
  std::int64_t unixtime = 1709632800000000000;
  std::string identifier;
  std::string key = "ZEK-in";
};

inline std::string record(const Pre& p) {
  algoutils::TimeWindow w{"1709632700000000000", "1709632800000000000",
                          "2024-03-05 09:58:20 +0000 UTC", "2024-03-05 10:00:00 +0000 UTC"};
  preprocess::RecordParts parts;
  parts.value = p.value;
  parts.topic = p.topic;
  parts.producer_id = "ProducerId-x";
  parts.timestamp = "2024-03-05 10:00:00";
  parts.unixtime = p.unixtime;
  parts.key = p.key;
  parts.label = "Avg";
  // The parts hold a pointer to the local w, which must outlive the call that writes the record.
  parts.window = &w;
  parts.conditions = "a,b";
  parts.identifier = p.identifier;
  parts.number_of_messages = 3;
  return preprocess::preprocessed_record(parts);
}

// Joins the records with commas but adds no brackets, so callers can append more records or place
// the text inside an array. An empty list gives an empty string.
inline std::string records(const std::vector<Pre>& ps) {
  std::string out;
  for (const Pre& p : ps) {
    if (!out.empty()) out += ",";
    out += record(p);
  }
  return out;
}

}  // namespace tarvo::rawrecords::testing_records
