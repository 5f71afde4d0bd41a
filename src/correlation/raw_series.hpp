// Series of a window of raw JSON records, steered by the caller's criteria
// ("~"-separated: the uid/filter part, then sub-topics, values, identifiers,
// date-time, message id, lat/long, and an optional "joinidentifiers=" part).
//
// One series per sub-topic value: the values of that sub-topic in the
// records of one subject (uid), with one time per counted record, the
// subject's attributes and joined identifiers in `Identifierarr`. A
// sub-topic value found for several subjects keeps the series of the last
// subject in uid order (and of the last window element that has records).
//
// Record times: a date-time text of 19 or more characters is read as
// YYYY-MM-DDTHH:MM:SS in UTC (a blank as the eleventh character stands for
// the "T"; a zone offset, a fraction and a "Z" are cut); a 10-character
// text is that day's midnight UTC; a whole number is Unix seconds; anything
// else (missing, empty, an array) is the current time, with a WARN line. A
// text that does not read is the current time, with an ERROR line. Unix
// seconds and "now" are the instants themselves.
//
// Errors: criteria or a window that the entity-id or sub-topic readers
// refuse give "ERROR:Cannot parse json or filter criteria. Check if its a
// valid JSON."; an entity-id database of usemysql 1 that cannot be asked
// gives "ERROR:" and the text of its ERROR line ("Problem Opening MySQL DB:
// <error> - Aborting."); JSON that does not read gives getalltopics' errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "correlation/series.hpp"
#include "persist/mysql.hpp"

namespace tarvo::correlation {

struct RawSeriesCall {
  std::string_view myjson;  // the window wrapper
  std::string_view wherekey;
  std::string_view wherecond;
  std::string_view jsoncriteria;  // "?" already turned into "#"
  std::int64_t usemysql = 0;
  std::string_view qelfilepath;  // accepted, not used
  std::string_view pathtoqelattrs;
  std::int64_t nlp = 0;
  std::vector<std::string> streamstojoin;  // the request's list split at ","
  // The entity-id database of usemysql 1; nullptr: the start-up settings.
  const persist::MysqlConfig* mysql = nullptr;
  // The clock of the "now" fallbacks; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

std::expected<SeriesMap, std::string> getalltopicsunprocessed(const RawSeriesCall& call);

inline constexpr std::string_view kCriteriaError =
    "ERROR:Cannot parse json or filter criteria. Check if its a valid JSON.";

// The time of one record's date-time value, in Unix nanoseconds (the
// reading rules above); `at` is the value found (nullptr when missing).
double raw_record_time(const json::Value* at, std::chrono::system_clock::time_point now);

}  // namespace tarvo::correlation
