// Every subsystem's handlers bound to their paths: what the service binary
// registers before serving, and what the endpoint reference is checked against.
#pragma once

namespace tarvo::server {

// Calls each folder's register_<folder>_routes() (tarvo::http::bind_route).
void register_all_routes();

}  // namespace tarvo::server
