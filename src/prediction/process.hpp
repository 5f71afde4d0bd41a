// Predictions over every model of an algorithm folder: each field-names
// group's rows go to that group's models (one in-process engine call per
// model and row, at most KOLPMAXPARALLEL at once, starts 10 ms apart), and
// per row one combined record (the highest, lowest or middle prediction,
// their mean or trend) or every model's record is produced to `produceto`.
// A model whose call failed takes no part in a row's result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prediction/predictsend.hpp"
#include "training/request.hpp"

namespace tarvo::prediction {

// One model's record in a row's results.
struct ModelRecord {
  std::int64_t topicid = 0;
  PredictionRecord record;
};

// A row's results: per model that gave a record its topic id, value and
// record text, in ascending topic id. Ids and values sit apart from the
// texts: combining walks the values several times per row and copies one
// text, and rows by the thousand go through it. The texts lie one after
// another in one block, so a row is a few allocations read in order rather
// than one per record scattered over the heap.
struct RowResults {
  std::vector<std::int64_t> ids;
  std::vector<double> values;
  std::string store;              // the record texts, one after another
  std::vector<std::size_t> ends;  // where each text ends in `store`
  std::size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  std::string_view text(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(store).substr(begin, ends[i] - begin);
  }
};

// The records in ascending topic id; of records with the same id the later
// one is kept.
RowResults ordered_results(std::vector<ModelRecord> records);

// The texts to produce for one row's results: one combined record, every
// record for "all", none for another process type or no records. Among equal
// values the smallest topic id is taken.
std::vector<std::string> combine_predictions(const RowResults& results,
                                             std::string_view processtype);

// The one combined record of a process type other than "all" ("max",
// "min", "median", "avg", "trend") written into `out`, whose storage is
// reused; false (out untouched) for "all", another type or no records.
bool combine_into(const RowResults& results, std::string_view processtype, std::string& out);

// Combines one row's results and produces the outcome.
void processpredictionsandsend(const RowResults& thepredictions, std::string_view processtype,
                               std::int64_t enabletls, const std::string& produceto);

// Runs a checked request (token, required fields and TLS guard done).
// Returns the error texts of the reply in the order the failures happened.
std::vector<std::string> run_prediction_process(training::KafkaCreateTrainingData& r);

}  // namespace tarvo::prediction
