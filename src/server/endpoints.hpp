// The algorithm-server endpoints:
//   /tarvozundaoptimize (admin token): asks the algorithm servers, with
//     fail-over, for an optimisation, writes the answer as a record to a Kafka
//     topic and replies with the record, its partition and its offset;
//   /getzundaalgos (any valid token): relays the algorithm list of one of the
//     configured algorithm servers (any other server is refused).
#pragma once

#include <cstdint>
#include <string>

#include "http/routes.hpp"

namespace tarvo::server {

// Request record of /tarvozundaoptimize, in binding order.
struct Tarvozundaoptimize {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string topic;
  std::string tarvotoken;
  std::string zundatoken;
  std::string producerid;
  std::int64_t ismin = 0;
  std::string algo1, algo2, algo3;
  std::string perc;
  std::string a1cons, a2cons, a3cons;
  std::int64_t forceupdate = 0;
  std::string blimits;
  std::int64_t step = 0;
  std::int64_t rowlen = 0;
  std::string microservice;
  std::string objeq;
  std::int64_t enabletls = 0;
  std::int64_t delay = 100;
};

// Request record of /getzundaalgos.
struct Zundaalgos {
  std::string zundaalgoserver;
  std::int64_t zundaport = 0;
  std::string tarvotoken;
  std::string zundamicroservice;
  std::string zundatoken;
};

// The optimisation query (token in clear) and the same with the token masked.
std::string zunda_optimize_query(const Tarvozundaoptimize& rec, bool mask_token);

void tarvozundaoptimize(http::CounterStore& store, const http::Request& req, http::Reply& reply);
void getzundaalgos(http::CounterStore& store, const http::Request& req, http::Reply& reply);

// Binds subsystem 1's handlers (the two above) to their paths (start-up, before serving).
void register_server_routes();

}  // namespace tarvo::server
