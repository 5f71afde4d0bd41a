// The HTTP edge of anomaly detection and text search.
#pragma once

#include "http/routes.hpp"

namespace tarvo::anomaly {

// /tarvoanomalytrain and /tarvoanomalypredict (any valid token).
void tarvoanomalytrain(http::CounterStore& store, const http::Request& request, http::Reply& reply);
void tarvoanomalypredict(http::CounterStore& store, const http::Request& request,
                         http::Reply& reply);
// /tarvoanomalytrainbatch and /tarvoanomalypredictbatch (any valid token).
void tarvoanomalytrainbatch(http::CounterStore& store, const http::Request& request,
                            http::Reply& reply);
void tarvoanomalypredictbatch(http::CounterStore& store, const http::Request& request,
                              http::Reply& reply);
// Binds the anomaly engine endpoints (register_anomaly_routes calls it).
void register_peergroup_routes();

// Binds /preprocessrtms and the text-search routes.
void register_anomaly_routes();
// Binds /nlpsearchanomaly and /chatgptstream (endpoints_textsearch.cpp).
void register_textsearch_routes();

}  // namespace tarvo::anomaly
