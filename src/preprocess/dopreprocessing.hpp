// One statistic over one topic of a window text, for builders that take the
// window one call at a time (the driver parses a window once per pass
// instead).
//
// preprocess_window reads the wrapper, takes the topic's lists and computes
// the record (preprocess/compute.hpp). A window that does not read gives the
// error text and an ERROR line: "ERROR:Cannot parse json. Check if its a valid
// JSON." for a text that is no JSON object, "ERROR:Cannot parse training
// data:" and the reason for one that cannot be encoded again. Records of the
// raw type come back in `raw` for the caller to write on the producer its
// request selects.
//
// dopreprocessing is the same call with the argument list the callers of the
// other builders use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "preprocess/compute.hpp"

namespace tarvo::preprocess {

struct DopreprocessingResult {
  std::string error;
  std::string record;
  std::string key;
  std::string subtopic;
  std::vector<RawRecord> raw;
};

DopreprocessingResult preprocess_window(std::string_view myjson, const ComputeRequest& request,
                                        std::string_view TARVODEBUG, const RecordEnv& env);

// The steps every one-topic builder shares: reads the wrapper (the error text
// and ERROR lines above on failure), computes the record from the parsed
// window with `compute`, and logs a malformed dataage type (TARVODEBUG not
// "0"). Lines start with `fn`, the builder's name.
DopreprocessingResult compute_window(std::string_view fn, std::string_view myjson,
                                     const ComputeRequest& request, std::string_view TARVODEBUG,
                                     const RecordEnv& env,
                                     const std::function<Computed(const json::Value&)>& compute);

// The request of the argument lists the builders' callers use; the views
// point into the arguments.
ComputeRequest compute_request(std::string_view topic, std::string_view preprocesstype,
                               std::string_view maintopic, std::string_view proid,
                               std::int64_t topicid, std::string_view condition,
                               std::string_view identifier, int rawdataoutput);

DopreprocessingResult dopreprocessing(std::string_view myjson, std::string_view topic,
                                      std::string_view preprocesstype, std::string_view maintopic,
                                      std::string_view proid, std::int64_t topicid,
                                      std::string_view TARVODEBUG, std::string_view condition,
                                      std::string_view identifier, int rawdataoutput);

}  // namespace tarvo::preprocess
