// Search criteria and the per-uid search records of one window of text records.
//
// parsejsoncriteriasearch reads the "~"-separated criteria items of a request
// (filter:PATH=VALUE, uid=, searchfields=, identifiers=, datetime=, msgid=,
// latitude=, longitude=, location=; joinidentifiers= and testtopicpath= are
// accepted and unused). parsesearchanomaly takes the window wrapper
// {"Preprocessdata":[...]} apart and fills one Deviceinfosearch per uid.
//
// Search texts are stored enclosed in double quotes (a text that already
// begins with one is kept as it is), distinct, in the order first met.
// Records are read through doubles, so integers beyond 2^53 lose precision.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::anomaly::textsearch {

// Criteria key to its list of paths ("filter": path and value).
using CriteriaMap = std::map<std::string, std::vector<std::string>>;

CriteriaMap parsejsoncriteriasearch(std::string_view jsoncriteria);

// Placeholder of a latitude, longitude or location without a path.
inline constexpr std::string_view kNotAvailable = "n/a";

struct Deviceinfosearch {
  std::vector<std::string> Testterms;
  std::vector<std::string> Usersearchesarr;
  std::vector<std::string> Datearr;
  std::vector<std::int64_t> Unixtimearr;  // whole nanoseconds
  std::vector<std::string> Msgidarr;
  std::string Identifier;
};

// Uids in ascending byte order, so every check visits them the same way.
using SearchMap = std::map<std::string, Deviceinfosearch>;

// The error is the text callers end their analysis on; each is logged here.
std::expected<SearchMap, std::string> parsesearchanomaly(std::string_view myjson,
                                                         std::string_view jsoncriteria);

}  // namespace tarvo::anomaly::textsearch
