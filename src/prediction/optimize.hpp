// Optimal values from the engine for the model named by its algorithm-key
// record on `consumefrom`; the engine's reply, with the request's Kafka
// details in "AdditionDetails", is produced to `produceto`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "training/request.hpp"

namespace tarvo::prediction {

// The engine query of an optimisation.
std::map<std::string, std::string> optimize_query(const training::KafkaCreateTrainingData& r,
                                                  const std::string& algokey,
                                                  const std::string& fullpathtomodels,
                                                  const std::string& identifier);

// The record: the compacted reply (an object) without its closing brace,
// then "AdditionDetails" with the request texts cleaned and minimally
// escaped, "BytesWritten" counting the text up to the "Brokerport" value.
std::string optimization_record(const std::string& compacted,
                                const training::KafkaCreateTrainingData& r, const std::string& key);

// The cluster text of an optimisation; without `brokerhost` it is the
// bootstrap setting, `brokerhost` its text before the first colon and
// `brokerport` the number after it (0 when there is none).
std::string optimization_cluster(training::KafkaCreateTrainingData& r);

enum class OptimizeStop {
  failed,       // text: the reply's error text
  topic_empty,  // the read found nothing; the reply names the topic
};
struct OptimizeFailure {
  OptimizeStop kind;
  std::string text;
};

// Runs a checked request (token, required fields and TLS guard done; the
// batch id already in `topicid`).
std::expected<void, OptimizeFailure> run_optimization(training::KafkaCreateTrainingData& r);

}  // namespace tarvo::prediction
