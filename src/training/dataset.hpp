// Training datasets: one window of stream reads in, the dataset text that the
// prediction engine trains on out.
//
// Dataset text (one line, the only blank is the one after the block's "["):
//   {"RowsAlignedData":[ {"Consumerid":"..","Topicid":7,"Producerid":"..",
//     "Hostport":"..","TrainingData":[{"Dependentvariable":"..","rows":N,
//     "Values":[..]},{"Independentvariable":"..","rows":N,"Values":[..]}]}]}
// When the variables end with different row counts the first block moves
// under "OriginalData" and "RowsAlignedData" holds the block rebuilt with the
// lowest count as row limit (no "Topicid" in it, values as written in the
// window).
//
// Names and identity texts go in through the minimal escaper (quote,
// backslash and control characters), so none can break or forge a member.
// Value texts that parse to infinity or not-a-number count as non-numeric;
// numbers accepted in other spellings (hexadecimal, a leading "+") are
// written in decimal, so every dataset is valid JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tarvo::training {

struct TrainingRequest {
  std::string myjson;                // the window JSON
  std::string dependentvariable;     // "__placeholder" for a logistic request
  std::string independentvariables;  // names separated by ","
  std::string consumer;
  std::string producer;
  std::string hostport;
  std::string consumefrom;  // log lines only
  std::int64_t topicid = 0;
  std::int64_t partition = 0;  // debug line only
  int islogistic = 0;
  std::string transformtype;  // e.g. "log-log", "lin-log"; may be empty
};

struct TrainingDataset {
  std::string dataset;
  std::string identifier;  // may be empty
};

// Plain value records: values are each record's "hyperprediction" whose
// "Topic" is the variable's name, written "%.6f"; short streams are topped up
// with generated values up to MAXTRAININGROWS (read on every call).
std::expected<TrainingDataset, std::string> parsejsonfortraining(const TrainingRequest& request);

// Array-form records: values are the "hyperprediction" of each record's
// single "Row" entry whose "Topic" is the variable's name, kept as written in
// the window; no generated values; at least 10 rows.
std::expected<TrainingDataset, std::string> parsejsonfortrainingarray(
    const TrainingRequest& request);

// Who a peer-group dataset is for.
struct PeerGroupRequest {
  std::string independentvariables;  // names separated by ","
  std::string consumer;
  std::string producer;
  std::string hostport;
  std::string kkey;
};

// Who a re-aligned block is for and how many values per variable it keeps.
struct RealignRequest {
  std::string dependentvariable;
  std::string independentvariables;  // names separated by ","
  std::string consumer;
  std::string producer;
  std::string hostport;
  std::int64_t maxrows = 0;
  int islogistic = 0;
};

// The peer-group dataset: {"RowsAlignedData":[ {"Consumerid","Producerid",
// "Kafkakey","Hostport","TrainingData"}]} with one entry per listed stream
// that has values; numbers as their window texts, other values as cleaned
// strings ("," and blanks become "_"). No dependent, no alignment.
std::expected<std::string, std::string> parsejsonforanomaly(const std::string& myjson,
                                                            const PeerGroupRequest& r);
std::expected<std::string, std::string> parsejsonforanomaly(
    const std::string& myjson, const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, const std::string& kkey);

// The re-aligned block: at most `maxrows` values per variable, written as
// their window texts. Plain records, and array-form records ("Row" arrays).
std::expected<std::string, std::string> realign_training_data(const std::string& myjson,
                                                              const RealignRequest& r,
                                                              bool is_array);
std::expected<std::string, std::string> parsejsonfortrainingrealign(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows, int islogistic);
std::expected<std::string, std::string> parsejsonfortrainingrealignarray(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows, int islogistic);

}  // namespace tarvo::training
