// The preprocessed record: the text written for one statistic over one
// topic's or one tagged stream's window.
//
// Layout (members in this order, no blanks except one before
// "WindowStartTime" and one before "WindowStartUnixTime"):
//   {"hyperprediction":"<v>",["Maintopic":"<main>",]"Topic":"<t>","Type":"External",
//    "ProducerId":"<p>","TimeStamp":"<local>","Unixtime":<ns>,"kafkakey":"<k>",
//    "Preprocesstype":"<label>", "WindowStartTime":"<l>","WindowEndTime":"<l>",
//    "WindowStartUnixTime":"<ns>","WindowEndUnixTime":"<ns>","Conditions":"<c>",
//    "Identifier":"<id>","PreprocessIdentifier":"<pid>","Numberofmessages":<n>
//    [,"Dataage_LatestTime":"..","Dataage_Current_Localtime":".."]}
// followed, inside the closing brace, by the appended arrays that are not
// empty: ,"<name>":[item,item] each, in the order given.
// "Maintopic" is present in the tagged layout (any topic id but -999).
//
// Every text that can come from a caller or from the window (topics, label,
// producer id, conditions, identifiers, data-age texts) is cleaned and then
// escaped minimally (preprocess/text.hpp); the finished record is never
// cleaned again. Array items are JSON item texts already (numbers, or strings
// made with string_item()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algoutils/timewindow.hpp"

namespace tarvo::preprocess {

struct AppendedArray {
  std::string name;                // "AnomalyData", "DiffRawData", "RawData"
  std::vector<std::string> items;  // JSON item texts
};

struct DataAgeTexts {
  std::string latest_time;
  std::string current_localtime;
};

// The members from "WindowStartTime" to "Numberofmessages", which the
// records of every type over one list share: a caller that writes several
// records over the same lists and request texts passes one, and they are
// cleaned, escaped and written once. They are written again whenever the
// texts they come from differ from the last ones (compared by content).
struct SharedMembers {
  std::string text;  // the members as written
  algoutils::TimeWindow window;
  std::string conditions, identifier, preprocess_identifier;
  std::size_t number_of_messages = 0;
  bool written = false;
};

struct RecordParts {
  std::string_view value;                     // hyperprediction (our own number text)
  std::optional<std::string_view> maintopic;  // tagged layout only
  std::string_view topic;                     // input topic, or the sub-topic name
  std::string_view producer_id;
  std::string_view timestamp;  // "YYYY-MM-DD HH:MM:SS"
  std::int64_t unixtime = 0;   // nanoseconds
  std::string_view key;
  std::string_view label;
  const algoutils::TimeWindow* window = nullptr;
  std::string_view conditions;
  std::string_view identifier;
  std::string_view preprocess_identifier;
  std::size_t number_of_messages = 0;
  const DataAgeTexts* dataage = nullptr;
  std::span<const AppendedArray> arrays;
  SharedMembers* shared = nullptr;  // nullptr: written for this record only
};

std::string preprocessed_record(const RecordParts& parts);

// A record with everything but its value, Unix time and key already written
// (cleaning and escaping done once): the raw type writes one record per
// number from one template. The value and key are this service's own texts
// (number texts, key alphabet) and are inserted as they are.
struct RecordTemplate {
  std::string head;            // up to the value
  std::string after_value;     // up to the Unix time
  std::string after_unixtime;  // up to the key
  std::string tail;            // the rest
};
RecordTemplate record_template(const RecordParts& parts);
std::string fill_record(const RecordTemplate& t, std::string_view value, std::int64_t unixtime,
                        std::string_view key);

// A caller's or window's text as a JSON string item: quoted, cleaned, escaped.
std::string string_item(std::string_view text);
// Whether a window's value text goes into a record bare: a JSON number as it
// stands, within the range of a double. Every other text is a string_item.
bool bare_json_number(std::string_view text);

// Number texts: fixed-point with `decimals` decimals; NaN as "NaN" and
// infinities as "+Inf" / "-Inf".
std::string fixed(double x, int decimals);

// The sub-topic name of the tagged layout: topic + "_preprocessed_" + label.
std::string subtopic_name(std::string_view topic, std::string_view label);

}  // namespace tarvo::preprocess
