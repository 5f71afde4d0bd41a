// Series of a window: one `Tinfo` per stream (preprocessed records, this
// file) or per sub-topic value (raw records, raw_series.hpp).
//
// `getalltopics` reads the window wrapper {"Preprocessdata":[<stream
// element>...]} of preprocessed records. A where-condition on one field
// (path `wherekey`) selects streams: "[" equal, "(" contains, "{" excludes,
// anything else equal; empty or "n/a" (any case) no filter. The whole
// lower-cased condition, marker included, is compared with the lower-cased
// field text. One passing record selects its stream; the series then holds
// every record of that stream in the window (a second pass without filter).
// A stream whose records give no number gets no series but still counts in
// `Matrixsize`. Values pass through doubles; record times are whole
// nanoseconds, so the window's Unix times keep every digit.
//
// Errors (the map is then absent), with their log lines:
//   not a JSON object   ERROR "getalltopics Cannot parse JSON="
//                       -> "ERROR:Cannot parse json. Check if its a valid JSON."
//   not writable again  ERROR "getalltopics Cannot parse training data: <why>" (shipped)
//                       -> "ERROR:Cannot parse training data:<why>"
//   written not valid   ERROR "getalltopics Invalid JSON" (shipped) -> "invalid json"
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvo::correlation {

struct Tinfo {
  std::vector<double> Floatarr;          // values that read as numbers, record order
  std::vector<std::string> Floatarrstr;  // value texts (raw records only)
  std::vector<std::int64_t> Unixtime;    // record times (ns), sorted ascending
  std::string Identifier2;
  std::string Preprocesstype2;
  std::string Identifierarr;
  std::string Correlationtype;  // "processed" / "unprocessed"
  std::string Conditions2;
  std::string Topic;
  std::int64_t Topicid = 0;
  std::string Wherekey;
  std::string Wherecondition;
  std::string Rawbuf;
  std::string WindowStartTime;
  std::string WindowEndTime;
  std::string WindowStartUnixtime;
  std::string WindowEndUnixtime;
  std::string Matrixsize;
};

// Ascending key order: the pair loop, and so every result, is reproducible.
using SeriesMap = std::map<std::string, Tinfo>;

std::expected<SeriesMap, std::string> getalltopics(std::string_view myjson,
                                                   std::string_view wherekey,
                                                   std::string_view wherecond,
                                                   std::string_view streamstojoin,
                                                   std::int64_t topicid);

// ---- shared with the raw-record builder ----
// The window read and re-encoded, with getalltopics' errors and log lines.
std::expected<json::Value, std::string> read_series_window(std::string_view myjson);

enum class WhereMode { none, equal, contains, excludes };
struct Where {
  WhereMode mode = WhereMode::none;
  std::string condition;  // lower-cased, marker included
};
Where where_of(std::string_view wherecond);
// Whether a lower-cased field text passes.
bool where_passes(const Where& w, std::string_view lowered_field);

// Sorts the series' times and fills its four window fields from them.
void set_window(Tinfo& t);
// The "%d by %d" text.
std::string matrix_size(std::size_t n);
// The records of a stream element ("StreamTopicDetails"."TopicReads"), or
// nullptr when it holds no array.
const json::Value* topic_reads(const json::Value& element);
// The elements of "Preprocessdata" (none when absent or not an array).
std::vector<const json::Value*> window_elements(const json::Value& doc);
// A field of a record as text ("" when absent or not an object).
std::string field_text(const json::Value& record, std::string_view key);
// The text at a caller's path ("" for an empty or unreadable path).
std::string path_text(const json::Value& record, const std::optional<json::Path>& path);
std::optional<json::Path> caller_path(std::string_view text);

}  // namespace tarvo::correlation
