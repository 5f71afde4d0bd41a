// The /streamcluster request record: 40 form keys, each with its default.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::correlation::clustering {

// Values only, no references into the request: the cluster task keeps its own copy and reads it
// after the handler has returned.
struct ClusterRequest {
  std::string topicidbatch;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t iterations = 1000;
  std::int64_t distancealgo = 1;
  // Capped at 20 by cluster_records: a request for 50 runs with k = 20.
  std::int64_t numclusters = 8;
  std::int64_t identifierextractjoinedidentifiers = -1;
  std::string pdfformat;
  std::int64_t identifierextractposlatitude = -1;
  std::int64_t identifierextractposlongitude = -1;
  std::int64_t identifierextractposlocation = -1;
  // A whole percent, compared as a fraction: 50 becomes 0.50, and a share of exactly 0.50 already
  // raises the alert.
  std::int64_t alertonsubjectpercentage = 50;
  std::int64_t minimumsubjects = 2;
  // Sizes strictly above this raise an alert. The default 0 therefore reports each cluster holding
  // a point; -1 switches the size alert off.
  std::int64_t alertonclustersize = 0;
  std::int64_t emailfrequencyinseconds = 0;
  std::string sendalertemailsto;
  std::string analysisdescription;
  std::string valuekey = "hyperprediction";
  std::string filterkey = "Preprocesstype=Kendall";
  std::string groupkey = "Topicid";
  std::string identifier = "Identifier";
  std::string datetimekey = "TimeStamp";
  std::string valueidentifier = "VariablesCorrelated";
  std::string msgid = "kafkakey";
  std::string valuecondition;
  std::string identifierextractpos;
  std::string topic;  // form key topicname
  std::string tarvotoken;
  std::string producerid;
  std::int64_t offset = 0;
  std::int64_t maxrows = 100;
  std::int64_t enabletls = 0;
  std::int64_t delay = 100;
  std::int64_t rawdataoutput = 0;
  std::int64_t partition = -1;
  std::string mainstreamtopic;
  std::string preprocesstopic;
  std::string description;
  std::int64_t topicid = -999;
  std::string companyname;
  std::string streamstojoin;  // no form key: stays empty
};

}  // namespace tarvo::correlation::clustering
