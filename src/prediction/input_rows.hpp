// Prediction input rows: one text per engine call holding the independent
// variables' values in the model's order, joined by ",". Built from the
// newest window of the value streams, or given whole by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "streams/window_reader.hpp"
#include "training/request.hpp"

namespace tarvo::prediction {

// The topic id of the in-process form: records of every topic id whose
// stream name ends like the variable's.
inline constexpr std::int64_t kInProcessTopicId = -1001;

struct RowsResult {
  int status = 0;  // 1 rows built, 0 none, -1 the window was empty
  std::vector<std::string> rows;
};

// Row builders over a window list ("[" + window text + "]"). A variable's
// values are its numeric "hyperprediction" texts over every stream object in
// order; rows take the i-th value of each variable and stop at the shortest.
// `inprocess` 1 matches a variable by the part of its name from its first
// "_" on (any topic id).
RowsResult gethyperinputdata(std::string_view fieldnames, std::string_view myjson, int inprocess);
RowsResult gethyperinputdataarray(std::string_view fieldnames, std::string_view myjson,
                                  int inprocess);

struct RowsRead {
  std::string topic;  // topic id -999: the registered topic whose joined topics are read
  std::string kafkacluster;
  std::string fieldnames;
  int enabletls = 0;
  int delay = 0;
  int maxrows = 0;
  std::int64_t topicid = -999;
  std::string maintopic;
  std::string streamstojoin;
  int array = 0;
  int inprocess = 0;
};
// Reads the window the topic id calls for and builds its rows.
RowsResult read_prediction_rows(const RowsRead& read);
// The rows read of a request: its input topic, TLS choice, delay, row count,
// main topic, joined streams and form, for one model's field names.
RowsRead rows_read(const training::KafkaCreateTrainingData& r, const std::string& kafkacluster,
                   const std::string& fieldnames, std::int64_t topicid, int inprocess);

// The newest messages of a request's consumefrom topic, where the algorithm
// key record of its topic id stands: the last value of each key for topic id
// -999, else the stream keys of "topicid<id>_" (`fn` names the reader's lines).
streams::ChannelsResult model_window(const training::KafkaCreateTrainingData& r,
                                     const std::string& kafkacluster, int partitions, int maxrows,
                                     std::string_view fn);

// read_prediction_rows with its fields in a row.
RowsResult getpredictioninputdata(const std::string& topic, const std::string& kafkacluster,
                                  const std::string& fieldnames, int enabletls, int delay,
                                  int maxrows, std::int64_t topicid, const std::string& maintopic,
                                  const std::string& streamstojoin, int array, int inprocess);

// A caller's own row: when its first ","-part reads as a number it is the one
// row, and then it must hold one value fewer than `fieldnames` holds names.
enum class GivenRow { not_numeric, fits, wrong_length };
GivenRow given_row(std::string_view inputdata, std::string_view fieldnames);

}  // namespace tarvo::prediction
