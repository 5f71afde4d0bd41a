// Windows of array-form messages: one message per topic id and moment, its
// values listed under "Row".
//
// Lists of one topic (same shapes as preprocess/window.hpp), over every
// stream-details element in order:
// - values: per window message with a "Row" list, the "hyperprediction"
//   values of its Row objects whose "Topic" equals the topic, as the JSON text
//   of that list unwrapped (one quoted value gives its text, one bare number
//   its digits, two values give the text between the outer brackets/quotes,
//   e.g. 1","2, which is no number). Each message adds at most one value text;
//   one that reads as a number is also a number. Rows that are not objects,
//   messages without "Row" and Rows without the topic add nothing.
// - times, time texts and identifier: from every message whose "Topicid"
//   equals the topic id (a bare number compared as a number, a text compared
//   with the decimal id), also when its Row holds nothing of the topic, so the
//   window spans every message of the id.
// - identifier: the first "Identifier" among those messages; with several
//   elements, that of the last element that has one.
// - An array message that stands in several elements (the reader copies the
//   array messages into every stream's element) counts once: a later copy
//   with the same "kafkakey" is skipped, so a window read for two streams
//   does not double its values and times.
//
// The array form lacks four types (entropy, autocorr, trend, varied: no
// record, no error) and gives no record for a median of exactly -999;
// everything else is computed as for value records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/dopreprocessing.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {

std::vector<WindowLists> collect_array_lists(const json::Value& window,
                                             std::span<const std::string> topics,
                                             std::int64_t topicid);

// compute_record with the array form's differences.
Computed compute_array_record(const WindowLists& lists, const ComputeRequest& request,
                              const RecordEnv& env);

// One topic over one array-form window text, as preprocess_window
// (preprocess/dopreprocessing.hpp) does for value records; log lines name
// dopreprocessingarray.
DopreprocessingResult preprocess_array_window(std::string_view myjson,
                                              const ComputeRequest& request,
                                              std::string_view TARVODEBUG, const RecordEnv& env);

DopreprocessingResult dopreprocessingarray(std::string_view myjson, std::string_view topic,
                                           std::string_view preprocesstype,
                                           std::string_view maintopic, std::string_view proid,
                                           std::int64_t topicid, std::string_view TARVODEBUG,
                                           std::string_view condition, std::string_view identifier,
                                           int rawdataoutput);

}  // namespace tarvo::preprocess
