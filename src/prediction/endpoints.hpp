// The HTTP side of prediction: /tarvokolppredict.
#pragma once

#include "http/routes.hpp"

namespace tarvo::prediction {

// /tarvokolppredict (any valid token).
void tarvokolppredict(http::CounterStore& store, const http::Request& request, http::Reply& reply);

// Binds the prediction handlers to their paths.
void register_prediction_routes();

}  // namespace tarvo::prediction
