// Topic ids of a window.
//
// A record belongs to topic id N when its "Topic" is "topicid", N, "_" and a
// stream name. topic_ids lists the ids of a parsed window in order of first
// appearance (every element of "Preprocessdata", every record of its
// "StreamTopicDetails.TopicReads"); a Topic is lower-cased, must contain
// "topicid", and the text of its first "_"-piece after seven characters must
// be a decimal integer with an optional sign (else the record is skipped).
// records_of_id gives the records of the first element whose Topic begins
// with "topicid<N>_" (case-sensitive), as a JSON array text in canonical form;
// "" when there is no first element or it has no records, "[]" when none
// matches.
//
// parsetopicids / parsetopicidsextractjsons take the window text, log their
// failures (printed always, shipped to the log stream) and return the result
// with an error text ("" for none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace tarvo::preprocess {

std::vector<std::int64_t> topic_ids(const json::Value& window);
std::string records_of_id(const json::Value& window, std::int64_t tid);

std::pair<std::vector<std::int64_t>, std::string> parsetopicids(std::string_view myjson);
std::pair<std::string, std::string> parsetopicidsextractjsons(std::string_view myjson,
                                                              std::int64_t tid);

}  // namespace tarvo::preprocess
