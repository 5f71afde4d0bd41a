// Predictions for one request: the model details from the registry, from the
// engine's algorithm-key records on `consumefrom`, or from the model-info files
// of every topic id found on `maintopic`; input rows from the caller or the
// newest window; one engine call per row, each record produced to `produceto`.
#pragma once

#include <string>
#include <vector>

#include "prediction/predictsend.hpp"
#include "training/request.hpp"

namespace tarvo::prediction {

using training::KafkaCreateTrainingData;

// The cluster text of a prediction request; without `brokerhost` it is the
// bootstrap setting, and `brokerhost`/`brokerport` take that text and the
// number after its first colon (0 when there is none).
std::string prediction_cluster(KafkaCreateTrainingData& r);

// The engine call of a request for one model and topic id: the model's
// details, the request's engine, ids and topics, and the cluster text; no
// input row yet.
PredictSend prediction_call(const KafkaCreateTrainingData& r, const Inputstruct& model,
                            const std::string& cluster, std::int64_t topicid);

// Runs a checked request (token, required fields and TLS guard done; the
// batch id already in `topicid`). Returns the error texts of the reply, one
// per failed engine call or the one failure that ended the request, in order;
// empty when every call succeeded.
std::vector<std::string> run_prediction(KafkaCreateTrainingData& r);

}  // namespace tarvo::prediction
