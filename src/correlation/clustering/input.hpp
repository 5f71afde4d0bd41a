// The input of a clustering run: records of one stream window turned into
// eleven aligned lists (one entry per accepted record, in read order).
//
// Reading rules (`parsejsonforclusters`):
// - The window wrapper {"Preprocessdata":[...]} must be a JSON object; each
//   element's "StreamTopicDetails.TopicReads" records are read in order,
//   filtered by `filterkey` ("path=text"; without "=" no filter).
// - A record is accepted when the text at `valuekey` reads as a finite
//   number and passes the value condition. An infinite or not-a-number value
//   is skipped like text: it could be neither clustered nor written as JSON.
// - Date-times are cut to the seconds and read as UTC; one that does not read
//   costs one ERROR line and the current time stands in for it.
// - Subjects and the latitude, longitude, location and extended-information
//   picks come from the "~"-separated parts of the identifier; missing texts
//   hold "n/a" or "not-defined".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::correlation::clustering {

struct ValueCondition {
  enum class Kind { None, Greater, Less, GreaterEqual, LessEqual, Equal };
  Kind kind = Kind::None;
  double threshold = -999;
  // A threshold of exactly -999 means no condition, whatever the kind.
  bool passes(double v) const;
};

ValueCondition parse_value_condition(std::string_view text);

struct ClusterInput {
  std::vector<double> unixtimearr;
  std::vector<std::string> identifierarr;
  std::vector<double> valuearr;
  std::vector<std::string> grouparr;
  std::vector<std::string> valueidarr;
  std::vector<std::string> msgidarr;
  std::vector<std::string> datetimearr;
  std::vector<std::string> latarr;
  std::vector<std::string> longarr;
  std::vector<std::string> locarr;
  std::vector<std::string> joinedarr;
};

struct InputNames {
  std::string filterkey = "Preprocesstype=Kendall";
  std::string valuekey = "hyperprediction";
  std::string datetimekey = "TimeStamp";
  std::string identifier = "Identifier";
  std::string groupkey = "Topicid";
  std::string valueidentifier = "VariablesCorrelated";
  std::string msgid = "kafkakey";
  std::string valuecondition;
  std::string identifierextractpos;
  std::int64_t latitude_pos = -1;
  std::int64_t longitude_pos = -1;
  std::int64_t location_pos = -1;
  std::int64_t joined_pos = -1;
};

// The date-time text as kept in `datetimearr`.
std::string cut_datetime(std::string_view text);

struct IdentifierPicks {
  std::string subject, latitude, longitude, location, joined;
};
IdentifierPicks pick_identifier(std::string_view identifier, const InputNames& names);

// The error text (empty on success) and the lists; on an error all lists are
// empty.
std::string parsejsonforclusters(std::string_view wrapped, const InputNames& names,
                                 ClusterInput& out);

}  // namespace tarvo::correlation::clustering
