// The HTTP side of prediction: /tarvokolppredict, /tarvokolpoptimize and their batches.
#pragma once

#include "http/routes.hpp"

namespace tarvo::prediction {

// /tarvokolppredict (any valid token).
void tarvokolppredict(http::CounterStore& store, const http::Request& request, http::Reply& reply);

// /tarvokolppredictbatch (any valid token): /tarvokolppredict re-run per
// topic id of `topicid`, each run handed the batch's `pathtoalgos`, until a
// newer call takes over.
void tarvokolppredictbatch(http::CounterStore& store, const http::Request& request,
                           http::Reply& reply);

// /tarvokolppredictprocess (any valid token): every model of `pathtoalgos`
// predicts the same rows; one combined record per row.
void tarvokolppredictprocess(http::CounterStore& store, const http::Request& request,
                             http::Reply& reply);

// /tarvokolpoptimize (any valid token) and its batch.
void tarvokolpoptimize(http::CounterStore& store, const http::Request& request, http::Reply& reply);
void tarvokolpoptimizebatch(http::CounterStore& store, const http::Request& request,
                            http::Reply& reply);

// Binds the prediction handlers to their paths.
void register_prediction_routes();

}  // namespace tarvo::prediction
