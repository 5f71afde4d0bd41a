// The request record of the training, prediction, optimisation and batch
// endpoints. Each endpoint makes a new record, sets its own defaults and
// binds its own form table; fields it does not bind keep those defaults.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::training {

struct KafkaCreateTrainingData {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string consumefrom;
  std::string processtype;
  std::string produceto;
  std::string wherecondition;
  std::string wheresearchkey;
  std::string pathtoalgos;
  std::int64_t rawdataoutput = 0;
  int array = 0;
  std::string token;  // form key tarvotoken
  std::string topicidbatch;
  std::string companyname;
  std::string dependentvariable;
  std::string independentvariables;
  std::string consumerid;
  std::string producerid;
  int offset = 0;
  std::int64_t deploy = 0;
  int totmaxrows = 0;  // form key maxrows of /createtrainingdata
  std::string kolphost;
  std::int64_t kolpport = 0;
  std::int64_t timeout = 0;
  int islogistic = 0;
  std::int64_t modelruns = 0;
  std::int64_t usedeploy = 0;
  std::string constraints;
  std::int64_t stretchbounds = 0;
  std::int64_t constrainttype = 0;
  std::int64_t epsilon = 0;
  std::int64_t ismin = 0;
  std::int64_t enabletls = 0;
  int delay = 0;
  std::string tarvoconfigfile;
  int partition = 0;
  std::string algokey;
  std::string inputdata;
  std::int64_t modelsearchtuner = 0;
  int maxrows = 0;
  std::string filter;
  int topicid = 0;
  std::string topicids;  // form key topicid of the batch endpoints
  std::string maintopic;
  std::string streamstojoin;
  int rollbackoffsets = 0;
  std::string fullpathtotrainingdata;
  std::string logisticlogic;  // form key processlogic
  std::string identifier;
  std::int64_t timedelay = 0;
  std::string transformtype;
  std::string sendcoefto;
  std::string coeftoprocess;
  std::string coefsubtopicnames;
};

// The Kafka cluster of a request: brokerhost ":" brokerport when brokerhost
// is set, else KAFKA_CONNECT_BOOTSTRAP_SERVERS.
std::string request_cluster(const KafkaCreateTrainingData& r);

// "topicid<t>_<name>" for the dependent; each part of the independent list
// (split at ",", not trimmed) prefixed the same way, joined by ",".
std::string prefixed_name(std::int64_t topicid, const std::string& name);
std::string prefixed_names(std::int64_t topicid, const std::string& names);

}  // namespace tarvo::training
