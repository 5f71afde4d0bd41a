// Custom-JSON processing of one window of raw JSON records.
//
// The window's entities (uids) get their ids and attributes (getqelid), the
// criteria give the sub-topic spec lines (parsesubtopics); then either
// - statistics: per uid, window element, uid path and spec line, the records
//   of the entity and sub-topic give series, and each preprocess type one
//   preprocessed record (dopreprocessingcustomjson) sent to the output topic;
//   records are handed to the producer together at the end of the call; or
// - conditions ("custom:" in the condition): per uid, element and uid path
//   the custom condition is evaluated over the entity's records, each hit
//   written once (rawrecords/conditionhits.hpp: the stored keys are read
//   once per call, one hit set serves the whole call), and afterwards the
//   marks of the output topic are trimmed to
//   NUMWINDOWSFORDUPLICATECHECK x GLOBALMAXROWS (x the partition count when
//   it is above 0). The trim waits for the call's sends and marks.
//
// Entities are found in one pass over each element (records grouped by the
// text at each uid path), never by a query per uid over the whole window.
//
// Stops, each with a log line and an error whose text the endpoint answers:
// no id map or no spec list ("Cannot parse json or filter criteria. Check if
// its a valid JSON."; with TARVODEBUG "2" an empty spec list too), a window
// that is not a JSON object ("Cannot parse json. Check if its a valid
// JSON."), and a MySQL server that does not answer, for the entity ids of
// usemysql 1 or for conditions ("Problem Opening MySQL DB: <error> -
// Aborting."; a failed id lookup on an open connection: "Error querying QELID
// table: the lookup failed - Aborting."): nothing is evaluated or written then.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persist/mysql.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/driver.hpp"
#include "rawrecords/customjson_series.hpp"

namespace tarvo::rawrecords {

// The arguments of parsecustomjson.
struct CustomJsonRequest {
  std::string myjson;  // { "Preprocessdata":[<stream elements>]}
  std::string jsoncriteria;
  std::string maintopic;  // output topic
  std::string preprocesslogic;
  std::string condition;
  int enabletls = 0;
  int rawdataoutput = 0;
  int usemysql = 0;
  std::string qelfilepath;  // passed on, read by nobody
  std::string pathtoqelattrs;
  std::vector<std::string> joincriteria;
  std::string customidentifier;
  std::vector<std::string> streamstojoin;
  std::string rawtopic;
  int numpartitions = -1;
  std::string mainsourcetopic;
};

struct CustomJsonServices {
  // Records and hits go here; nullptr: the request producer of enabletls.
  std::shared_ptr<preprocess::RecordSink> sink;
  std::optional<persist::MysqlConfig> mysql;  // nullopt: the settings of start-up
  preprocess::RecordEnv env;
  std::string TARVODEBUG;
  std::string cluster;                      // KAFKA_CONNECT_BOOTSTRAP_SERVERS
  std::string NUMWINDOWSFORDUPLICATECHECK;  // empty: marks are not trimmed
  std::function<int()> maxrows;             // GLOBALMAXROWS
  std::function<std::chrono::system_clock::time_point()> now;
  // Wait for the condition hits' sends, marks and the trim before returning.
  bool wait = false;
  // The process's settings, producers and clock.
  static CustomJsonServices process();
};

struct CustomJsonError {
  std::string message;  // the log line's text after "parsecustomjson "
  std::string part;     // the error text callers of the plain form get
};

struct CustomJsonOutcome {
  std::size_t records = 0;  // statistics records handed to the producer
  std::size_t failed_sends = 0;
  std::size_t evaluations = 0;   // condition evaluations started
  std::optional<int> retention;  // the trim's retention, when one ran
};

std::expected<CustomJsonOutcome, CustomJsonError> parsecustomjson(
    const CustomJsonRequest& request, const CustomJsonServices& services);

// The argument list of the endpoint; the returned error text is empty on success.
std::string parsecustomjson(
    const std::string& myjson, const std::string& jsoncriteria, const std::string& maintopic,
    const std::string& preprocesslogic, const std::string& condition, int enabletls,
    int rawdataoutput, int usemysql, const std::string& qelfilepath,
    const std::string& pathtoqelattrs, const std::vector<std::string>& joincriteria,
    const std::string& customidentifier, const std::vector<std::string>& streamstojoin,
    const std::string& rawtopic, int numpartitions, const std::string& mainsourcetopic);

// Marks kept after a condition call: nullopt for an empty setting (no trim)
// and for a setting that is not a non-negative whole number (WARN line).
std::optional<int> duplicate_retention(std::string_view numwindows, int maxrows, int numpartitions);

// The position mode of a call: by attributes when the fallback attribute map
// exists, by uid when at most two position rows were found, else none.
PositionMode position_mode(std::size_t position_rows, bool have_fallback_attributes);

}  // namespace tarvo::rawrecords
