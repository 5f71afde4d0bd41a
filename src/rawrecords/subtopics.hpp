// Sub-topic spec lines of a window of raw records, and two helpers of their
// callers.
//
// Criteria parts (the caller's criteria text split at "~"): part 1 is the
// uid/filter part; every later part is "<key>=<value>" with the keys
// subtopics, values, identifiers (comma-separated JSON paths, one per
// sub-topic, in the same order), datetime, msgid and latlong (texts passed
// on; "-na-" by default), each accepted in exactly three letter-case forms
// (all lower, first capital, all capitals) after trimming blanks. The value
// is the text after the first "=" up to a second "=", untrimmed; a later part
// with the same key replaces an earlier one; other keys are ignored.
//
// A spec line is "<index>~<sub-topic path>~<value path>~<identifier path>~
// <datetime>~<found text>~<msgid>~<latlong>", where the found text is the
// text of the sub-topic field found in a selected record, or the sub-topic
// path itself when it equals the value path. Lines are distinct over the
// whole window, in the order first found.
//
// Every found value feeds the data-flow watchdog (rawrecords/watchdog.hpp):
// a non-empty text is a hit, an empty one a miss, and a sub-topic without any
// selected value a miss.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvo::rawrecords {

class RecordTable;

struct SubtopicsCall {
  std::string_view myjson;  // {"Preprocessdata":[<stream element>...]}
  std::vector<std::string> filterarr;
  // The record filter from the uid/filter part: records whose text at jkey
  // equals one of the "|"-separated texts of jvalue ("allrecords" in any
  // letter case, or no key, selects every record).
  std::optional<json::Path> jkey;
  std::string jvalue;
  // When in force (first element non-empty) only found texts equal to one
  // of its elements count.
  std::vector<std::string> streamstojointopics;
  std::string maintopic;        // named in log texts only
  std::string mainsourcetopic;  // named in log texts only
  // The window already read as a JSON object by the caller (myjson is then
  // not read again); nullptr: myjson is read and checked here.
  const json::Value* window = nullptr;
  // The window's records as the caller walked them (rawrecords/
  // customjson_series.hpp): a sub-topic path of one key whose key was walked
  // is read from it. nullptr: every path is read with the path reader.
  const RecordTable* table = nullptr;
};

// The paths the criteria parts (as parsesubtopics reads them) name, as
// texts: sub-topic, value and identifier paths, the datetime path and each
// message-id and position path. Nothing is logged; none when the criteria
// are refused.
std::vector<std::string> criteria_path_texts(const std::vector<std::string>& filterarr);

// The spec lines, an empty list when nothing is found, or nothing when the
// criteria or the window are refused (with an ERROR line).
std::optional<std::vector<std::string>> parsesubtopics(const SubtopicsCall& call);

// Whether a streams-to-join list restricts the uids.
bool joins_in_force(const std::vector<std::string>& streamstojointopics);

// The non-empty texts at each join path (all values of the first path before
// those of the second), repeats removed, joined with "-"; "" when none.
std::string getjoinedidentifiers(const json::Value& myjson,
                                 const std::vector<json::Path>& joincriteria);

// addarray with the text of each value appended (string contents, JSON text
// of other values), every "[" and "]" removed from it.
std::vector<std::string> ParseJsonarray(std::vector<std::string> addarray,
                                        const std::vector<json::Value>& jsonarray);

}  // namespace tarvo::rawrecords
