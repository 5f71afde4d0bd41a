// Training models through the prediction engine: per topic id the newest
// window is read, built into a dataset (logistic ones labelled and
// balanced), written to a dataset file, and the engine is asked to train;
// the model's variables and algorithm go into the topic's registry record.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "training/request.hpp"

namespace tarvo::training {

// Writes the dataset as one JSON string (the re-encoding writer's escapes, no
// final newline) to mainfile: a temporary file beside it, then a rename, mode
// 0644. Returns (error, "") or ("", mainfile).
std::pair<std::string, std::string> WriteJsontodisk(const std::string& mainfile,
                                                    const std::string& datafile);

// The closers of engine clients: every call already has its own handle and
// connection, closed when the call ends; these keep the log lines callers
// rely on.
void CloseHttpDefaultIdleConnections();
void CloseHttpClient();

// Stores "DependentVariable", "Fieldnames" (as the independent variables),
// "Algokey", "Algo" and "Deployed" of an engine reply in the registry record
// "TopicId-<topic>" (when it exists). Only a JSON object with non-empty
// "Algokey" and "Fieldnames" is stored.
void addDependentIndependentVarsinStore(const std::string& trainingdata, const std::string& topic);

// The topic ids of a request: topicidbatch (checked by the handler), all ids
// of the main topic's window for -1, else topicid.
std::vector<std::int64_t> training_topic_ids(KafkaCreateTrainingData& r);

// The error object of a failure text as the handler answers it. A run whose
// engine address is refused prints that object in its log line, so the line
// and the reply carry the same bytes; the handler hands in the reply writer's
// form, the only place error objects are made.
using ErrorObjectOf = std::function<std::string(std::string_view)>;

// Runs the ids one after another. Returns the texts of the failed runs the
// caller answers as error objects (empty when all went well).
std::vector<std::string> run_training(KafkaCreateTrainingData& r,
                                      const std::vector<std::int64_t>& ids,
                                      const ErrorObjectOf& error_object);

}  // namespace tarvo::training
