// The HTTP side of training: /createtrainingdata and /tarvokolptraining.
#pragma once

#include "http/routes.hpp"

namespace tarvo::training {

// /createtrainingdata (administrators only).
void createtrainingdata(http::CounterStore& store, const http::Request& request,
                        http::Reply& reply);

// /tarvokolptraining (any valid token).
void tarvokolptraining(http::CounterStore& store, const http::Request& request, http::Reply& reply);

// Binds the training handlers to their paths.
void register_training_routes();

}  // namespace tarvo::training
