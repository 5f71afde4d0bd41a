/*
 * Gathers the route registration of eleven subsystems in one function, which calls them one after
 * another and keeps no state of its own.
 */
#include "server/all_routes.hpp"

#include "admin/endpoints.hpp"
#include "alerts/endpoints.hpp"
#include "anomaly/endpoints.hpp"
#include "correlation/endpoints.hpp"
#include "persist/endpoints.hpp"
#include "prediction/endpoints.hpp"
#include "preprocess/endpoints.hpp"
#include "rawrecords/endpoints.hpp"
#include "server/endpoints.hpp"
#include "streams/endpoints.hpp"
#include "training/endpoints.hpp"

namespace tarvo::server {

// A subsystem's routes are bound here through its own call: including its header is not enough, so
// a new folder needs both.
void register_all_routes() {
  persist::register_persist_routes();
  streams::register_streams_routes();
  admin::register_admin_routes();
  register_server_routes();
  preprocess::register_preprocess_routes();
  alerts::register_alerts_routes();
  training::register_training_routes();
  prediction::register_prediction_routes();
  correlation::register_correlation_routes();
  anomaly::register_anomaly_routes();
  rawrecords::register_rawrecords_routes();
}

}  // namespace tarvo::server
