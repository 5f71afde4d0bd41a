// The engine prediction call: one input row with one model's details to the
// engine's "/hyperpredict", its JSON reply turned into the prediction record,
// which is produced to `produceto` (or, in-process, handed back).
//
// The prediction record is the engine's reply, compacted (its member order
// and escapes kept), followed by
//   "Unixtime","ConsumeridKOLP","Producerid","KOLPHOST","KOLPPORT",
//   "Consumefrom","Brokerhost","Brokerport","kafkakey","DependentVariable"
// with the request texts cleaned and minimally escaped, ports bare. Its Kafka
// key is its "kafkakey".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "prediction/model_details.hpp"

namespace tarvo::prediction {

struct PredictSend {
  std::string algokey;
  std::string inputdata;  // one row
  std::int64_t usedeploy = 0;
  std::int64_t enabletls = 0;
  std::string kolphost;
  std::int64_t kolpport = -1;
  std::int64_t timeout = 120;
  std::int64_t brokerport = 0;
  std::string consumerid;
  std::string producerid;
  std::string kafkacluster;
  std::string produceto;
  std::string consumefrom;
  std::string brokerhost;
  std::string fieldnames;
  std::string depvar;
  std::int64_t topicid = -999;
  std::string fullpathtomodels;
  std::string mainalgo;
  std::string islogistic;
  std::string identifier;
  std::string minmax;
  std::string mlname;
  std::string pest;
  std::string hasconst;
  std::string transformtype;
  int inprocess = 0;
};

// A call's details from a model's details (the request fields stay as set).
void set_model(PredictSend& call, const Inputstruct& model);

// A record with its "Hyperprediction" read once where the engine's reply
// arrives, so combining a row's records compares numbers without reading
// each record again.
struct PredictionRecord {
  std::string text;
  double hyperprediction = 0;
};

// The "Hyperprediction" of an engine reply: its number, or the number a
// string holds; 0 when it has none or a string that does not read as one.
// No value when the reply cannot be read or the value is not finite (NaN,
// infinities, numbers beyond a double): such a prediction cannot be
// combined.
std::optional<double> reply_hyperprediction(std::string_view reply);

// A record whose value is read from its own text (0 when it cannot be).
PredictionRecord prediction_record(std::string text);

struct PredictOutcome {
  // The record (in-process), the record with "Partition" and "Offset" after
  // a send, or "" on every failure.
  std::string result;
  // The record's "Hyperprediction" (in-process).
  double hyperprediction = 0;
  // The text of the error object the caller adds to its reply, when the
  // failure has one.
  std::optional<std::string> error;
};

// The sixteen query keys of a call.
std::map<std::string, std::string> prediction_query(const PredictSend& call);

PredictOutcome tarvohyperpredictsend(const PredictSend& call);

}  // namespace tarvo::prediction
