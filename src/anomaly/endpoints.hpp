// The HTTP edge of anomaly detection and text search.
#pragma once

namespace tarvo::anomaly {

// Binds /preprocessrtms.
void register_anomaly_routes();

}  // namespace tarvo::anomaly
