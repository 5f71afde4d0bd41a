// Predictions over every model of an algorithm folder: each field-names
// group's rows go to that group's models (one in-process engine call per
// model and row, at most KOLPMAXPARALLEL at once, starts 10 ms apart), and
// per row one combined record (the highest, lowest or middle prediction,
// their mean or trend) or every model's record is produced to `produceto`.
// A model whose call failed takes no part in a row's result.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "prediction/predictsend.hpp"
#include "training/request.hpp"

namespace tarvo::prediction {

// The texts to produce for one row's records (topic id -> record and its
// value): one
// combined record, every record for "all", none for another process type
// or no records. Among equal values the smallest topic id is taken.
std::vector<std::string> combine_predictions(
    const std::map<std::int64_t, PredictionRecord>& results, std::string_view processtype);

// Combines one row's records and produces the result.
void processpredictionsandsend(const std::map<std::int64_t, PredictionRecord>& thepredictions,
                               std::string_view processtype, std::int64_t enabletls,
                               const std::string& produceto);

// Runs a checked request (token, required fields and TLS guard done).
// Returns the error texts of the reply in the order the failures happened.
std::vector<std::string> run_prediction_process(training::KafkaCreateTrainingData& r);

}  // namespace tarvo::prediction
