// The /streamcorr request record: 38 form keys, each with its default.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::correlation {

// Values are held without range checks, so the code reading them applies its own limits.
// build_result also writes here: an empty streamstojoin becomes "all".
struct StreamcorrRequest {
  std::string topicidbatch;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t usemysql = 0;
  std::int64_t nlp = 0;
  // In build_result 1 alone turns cross-correlations on.
  std::int64_t docrosscorr = 0;
  std::string correlationtype;
  std::int64_t mincorrvectorlen = 5;
  std::int64_t outputtopicnames = 0;
  std::string jsoncriteria;
  std::string writecorrstotopic;
  std::string qelfilepath;
  std::string pathtoqelattrs;
  std::int64_t threshhold = 0;
  std::int64_t pvalue = 0;
  // Zero or less leaves the record's Top lists empty, while the full lists stay complete.
  std::int64_t topcorrnum = 5;
  std::string identifierextractpos;
  std::string topic;  // form key topicname
  std::string tarvotoken;
  std::string producerid;
  std::string wherecondition;
  std::string wheresearchkey;
  std::int64_t offset = 0;
  std::int64_t maxrows = 100;
  std::int64_t enabletls = 0;
  std::int64_t delay = 100;
  std::int64_t rawdataoutput = 0;
  std::int64_t array = 0;
  std::int64_t saveasarray = 0;
  std::int64_t partition = -1;
  std::string mainstreamtopic;
  std::string streamstojoin;
  std::string preprocesslogic;
  std::string preprocessconditions;
  std::string identifier;
  std::string preprocesstopic;
  std::string description;
  // build_result tests for the same -999, but on the id held in Corrinfo, not on this field.
  std::int64_t topicid = -999;
};

}  // namespace tarvo::correlation
