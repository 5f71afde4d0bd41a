// /streamcluster after its request steps: read the newest window, and when
// it holds anything mark the server busy and hand the wrapped window to a
// cluster task that reads the records and runs the clustering.
#pragma once

#include <functional>
#include <string>

#include "correlation/clustering/request.hpp"
#include "correlation/clustering/run.hpp"
#include "correlation/streamcorr.hpp"

namespace tarvo::correlation::clustering {

struct StreamclusterServices {
  std::function<std::string(const WindowRead&)> read;
  // Runs the cluster task without waiting for it.
  std::function<void(std::function<void()>)> spawn;
  std::function<void()> mark_busy;
  std::string cluster_setting;  // KAFKA_CONNECT_BOOTSTRAP_SERVERS
  ClusterServices run;
};

void streamcluster(const ClusterRequest& r, const StreamclusterServices& s);

// The cluster task: the records of the wrapped window, then the run.
void cluster_task(const std::string& wrapped, const ClusterRequest& r, const std::string& cluster,
                  const ClusterServices& services);

}  // namespace tarvo::correlation::clustering
