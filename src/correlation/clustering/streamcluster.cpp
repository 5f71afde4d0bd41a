/*
 * Connects a request to the clustering run in two halves. streamcluster plans and reads a window,
 * stops at an empty one, and otherwise spawns a task. cluster_task translates the request into
 * input names and settings, parses the window and calls performclustering. Neither half returns a
 * result, so trouble found in the task shows up in the log and not in the reply.
 */
#include "correlation/clustering/streamcluster.hpp"

#include <memory>

#include "core/logline.hpp"
#include "correlation/clustering/input.hpp"

namespace tarvo::correlation::clustering {

void cluster_task(const std::string& wrapped, const ClusterRequest& r, const std::string& cluster,
                  const ClusterServices& services) {
  InputNames names;
  names.filterkey = r.filterkey;
  names.valuekey = r.valuekey;
  names.datetimekey = r.datetimekey;
  names.identifier = r.identifier;
  names.groupkey = r.groupkey;
  names.valueidentifier = r.valueidentifier;
  names.msgid = r.msgid;
  names.valuecondition = r.valuecondition;
  names.identifierextractpos = r.identifierextractpos;
  names.latitude_pos = r.identifierextractposlatitude;
  names.longitude_pos = r.identifierextractposlongitude;
  names.location_pos = r.identifierextractposlocation;
  names.joined_pos = r.identifierextractjoinedidentifiers;
  ClusterInput in;
  const std::string error = parsejsonforclusters(wrapped, names, in);
  // A parse error and a window without usable values end alike, before any file is written or mail
  // considered.
  if (!error.empty() || in.valuearr.empty()) {
    core::log_warn("streamcluster No data for clustering", core::LogGate::Quiet);
    return;
  }
  ClusterSettings s;
  s.topicname = r.topic;
  s.preprocesstopic = r.preprocesstopic;
  s.iterations = r.iterations;
  s.numclusters = r.numclusters;
  s.distancealgo = r.distancealgo;
  s.enabletls = r.enabletls;
  // The cluster chosen by the planned read, so the report names the brokers the window came from.
  s.brokers = cluster;
  s.filterkey = r.filterkey;
  s.description = r.description;
  s.valuecondition = r.valuecondition;
  s.identifier = r.identifier;
  s.alertonclustersize = r.alertonclustersize;
  s.sendalertemailsto = r.sendalertemailsto;
  s.emailfrequencyinseconds = r.emailfrequencyinseconds;
  s.companyname = r.companyname;
  s.analysisdescription = r.analysisdescription;
  s.pdfformat = r.pdfformat;
  s.alertonsubjectpercentage = r.alertonsubjectpercentage;
  s.minimumsubjects = r.minimumsubjects;
  performclustering(std::move(in), s, services);
}

void streamcluster(const ClusterRequest& r, const StreamclusterServices& s) {
  // Arguments go by position and several neighbours are strings, so a swapped pair would still
  // compile.
  const WindowRead w =
      plan_window_read({"streamcluster", r.brokerhost, r.brokerport, r.topic, r.streamstojoin,
                        r.topicid, r.topicidbatch, r.offset, r.delay, r.maxrows, r.enabletls},
                       s.cluster_setting);
  const std::string window = s.read(w);
  if (window.empty()) return;
  // Shared, so copies of the task do not copy the window text.
  auto wrapped = std::make_shared<const std::string>("{ \"Preprocessdata\":[" + window + "]}");
  // An empty function is allowed and skipped.
  if (s.mark_busy) s.mark_busy();
  // The task owns copies of everything it reads; the handler returns at once.
  s.spawn(
      [wrapped, r, cluster = w.cluster, run = s.run] { cluster_task(*wrapped, r, cluster, run); });
}

}  // namespace tarvo::correlation::clustering
