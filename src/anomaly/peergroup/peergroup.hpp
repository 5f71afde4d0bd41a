// Anomaly models through the prediction engine: the newest window of a raw
// topic, or of one topic id's sub-streams, becomes a peer-group dataset that
// the engine gets (as a Kafka message or as a file whose path it is sent);
// the engine's anomaly paths answer with peer groups (training) or scores
// (prediction), which go back to the caller unchanged.
//
// Safety rules on top of the engine client's (src/outbound/kolp/):
// - request-named folders must lie under the allowed roots; otherwise nothing
//   is read, written or sent;
// - a non-2xx answer or a body cut part-way is a failure: nothing is written
//   (an error page never replaces stored peer groups);
// - a send answered with partition or offset "-1" is a failed send.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::anomaly {

// The request record of /tarvoanomalytrain and /tarvoanomalypredict. Each
// endpoint binds its own layout; fields the other layout owns keep their
// defaults.
struct KafkaAnomaly {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topic;
  std::string topicidbatch;
  std::string token;  // form key tarvotoken
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  std::int64_t threshstring = 0;
  std::int64_t threshnumber = 0;
  std::string kolphost;
  std::int64_t kolpport = 0;
  std::int64_t timeout = 120;
  std::string streamstoanalyse;
  int delay = 100;
  std::int64_t enabletls = 0;
  int offset = -1;
  std::string companyname;
  std::string tarvoconfigfile;
  std::int64_t totmaxrows = 0;
  int partition = -1;
  // Training layout.
  std::string producepeergroupto;
  std::string produceridpeergroup;
  std::string consumeridproduceto;
  std::int64_t lag = 5;
  std::string zthresh = "3.5";
  std::string influence = "0.5";
  std::string flags;
  int topicid = -999;
  std::string maintopic;
  int rollbackoffsets = 0;
  std::string fullpathtotrainingdata;
  // Prediction layout.
  std::string consumeinputstream;
  std::string produceinputstreamtest;
  std::string produceridinputstreamtest;
  std::string consumeridinputstream;
  std::string fullpathtopeergroupdata;
};

// How a handler answers an outcome.
enum class AnomalyReply {
  body,    // the text as it is: the engine's body, or the builder's error text
  object,  // {"ERROR":"<text>"}
};
struct AnomalyOutcome {
  AnomalyReply kind = AnomalyReply::body;
  std::string text;
};

// `flags` without a leading "flags=" (any letter case) when more follows.
std::string cut_flags(const std::string& flags);

// The 22 keys of the training call, the 20 of the prediction call.
std::map<std::string, std::string> training_query(const KafkaAnomaly& r, const std::string& folder,
                                                  const std::string& trainingfile,
                                                  const std::string& partition,
                                                  const std::string& offset);
std::map<std::string, std::string> prediction_query(const KafkaAnomaly& r,
                                                    const std::string& peergroupfile,
                                                    const std::string& testfile,
                                                    const std::string& partition,
                                                    const std::string& offset);

// One /tarvoanomalytrain run (after the token and TLS checks);
// client_address goes into the usage records.
AnomalyOutcome anomaly_train(KafkaAnomaly r, const std::string& client_address);
// One /tarvoanomalypredict run (after the token and TLS checks).
AnomalyOutcome anomaly_predict(KafkaAnomaly r, const std::string& client_address);

}  // namespace tarvo::anomaly
