// Three streams a, b, c of topic id 7, five preprocessed records each, as
// the preprocessing engine writes them (the fields the series builder reads):
// the input of the /streamcorr and /streamcluster end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "support/kafka_util.hpp"

namespace tarvo::correlation::testing_streams {

inline std::string preprocessed(const std::string& s, double v, int i) {
  return R"({"hyperprediction":")" + std::to_string(v) + R"(","Topic":"topicid7_)" + s +
         R"(","Type":"External","TimeStamp":"2024-03-05 10:00:0)" + std::to_string(i) +
         R"(","Unixtime":)" + std::to_string(1709632800 + i) +
         R"(000000000,"kafkakey":"ZEK-in","Identifier":")" + s +
         R"(","Preprocesstype":"avg","Numberofmessages":5})";
}

// Produces the fifteen records to partition 0 of an existing topic.
inline void produce_three_streams(const std::string& topic) {
  const std::vector<std::vector<double>> v{{1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}, {5, 4, 3, 1, 2}};
  std::vector<std::string> records;
  for (int i = 0; i < 5; ++i)
    for (int s = 0; s < 3; ++s)
      records.push_back(preprocessed(std::string(1, static_cast<char>('a' + s)), v[s][i], i));
  streams::testutil::produce(topic, 0, records);
}

}  // namespace tarvo::correlation::testing_streams
