// Stream-query record filtering: the records of the joined streams that pass
// their where conditions, the document the conditions are evaluated on, the
// window of the kept records and the raw data of the result record.
//
// A request parses its window once and indexes it once (QueryWindow); every
// task of the request (one per condition and topic id) filters from that
// shared, read-only index, so a hundred tasks cost little more than the parse.
//
// Stream key: the stream name for topic id -999, else "topicid<id>_<stream>".
// A record belongs to a stream when its "Topic" equals the key exactly.
//
// Where conditions (lower-cased, t; v the lower-cased text of the record's
// `wherekey` field, "" when missing): "[..." equal, "(..." contains, "{..."
// neither equal nor contains, "n/a" or "" every record, anything else equal.
// The marker stays part of t.
//
// The document {"topicreads":[...]}:
// - plain form: one element per kept record, keys in this order: the stream
//   key (the value), "unixtime", "numberofmessages", then the quoted texts
//   "identifier", "kafkakey", "preprocesstype", "timestamp",
//   "windowstarttime", "windowendtime", "windowstartunixtime",
//   "windowendunixtime", "conditions" ("," in identifier and conditions as
//   ";"). The first three are inserted as their own text when that text is a
//   JSON number literal within the range of a double ("25.500" stays
//   25.500), else as a JSON string (NaN, "+Inf", "1.2,3.4,5.6", ""), which
//   fails every numeric clause while the other elements still count. Texts
//   are cleaned and escaped minimally, so no record can break the document.
// - array form: one element per stream with a finite numeric kept value:
//   {"<stream key lower-cased>":<mean, "%.2f">}. An array message that the
//   window reader copied into several streams' elements counts once (by its
//   "kafkakey"). Values that are not finite numbers are not averaged.
//
// Each element also has a parsed view (`elements`): the members the
// conditions can compare, as the JSON query engine reads the lower-cased
// document text (a later duplicate key wins, as in reading the text).
//
// Raw data: plain form, the document's elements joined by ","; array form,
// per kept row the quoted text
// "kafkakey:<k>;<wherekey>:<w>;Topic:<stream key>;hyperprediction:<v>;unixtime:<u>;identifier:<i>".
//
// Failures: the window's own (logged when it is read; see read_query_window)
// and "invalid parameters" when nothing is kept or no kept record has a
// usable Unix time (not logged).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algoutils/timewindow.hpp"
#include "json/json.hpp"

namespace tarvo::rawrecords {

inline constexpr std::int64_t kNoTopicId = -999;
inline constexpr std::string_view kInvalidParameters = "invalid parameters";

// "topicid<id>_<stream>", or the stream itself for kNoTopicId.
std::string stream_key(std::int64_t topicid, std::string_view stream);

// One record of the window as the stream query reads it.
struct QueryRecord {
  const json::Value* record = nullptr;   // into the parsed window
  std::string where_text;                // lower-cased wherekey field
  json::Value element;                   // plain form: the parsed view of its element
  std::optional<double> value;           // array form: a finite "hyperprediction"
  std::optional<std::int64_t> unixtime;  // "Unixtime" as whole nanoseconds
};

// The parsed window of one request, its records grouped by "Topic" in window
// order. Only the given stream keys are indexed.
class QueryWindow {
 public:
  QueryWindow(json::Value window, std::span<const std::string> stream_keys,
              std::string_view wherekey, bool array);
  const std::vector<QueryRecord>* records_of(const std::string& key) const;
  std::string_view wherekey() const { return wherekey_; }

 private:
  json::Value window_;
  std::string wherekey_;
  std::unordered_map<std::string, std::vector<QueryRecord>> by_topic_;
};

// Reads the window wrapper (numbers through a double, as re-encoding leaves
// them) after the INFO line "<caller>"; logs the failures with the caller's
// name: "<caller> Cannot parse JSON=", "<caller> Cannot parse training data:
// <reason>" (shipped), "<caller> Invalid JSON" (shipped).
struct WindowFailure {
  enum class Code { not_an_object, not_encodable, invalid_json } code = Code::not_an_object;
  std::string reason;  // the JSON layer's sentence (not_encodable)
};
std::expected<json::Value, WindowFailure> read_query_window(std::string_view caller,
                                                            std::string_view myjson);
// The error text a failure returns, e.g. "ERROR:Cannot parse json. Check if its a valid JSON.".
std::string failure_text(const WindowFailure& f);

struct FilterResult {
  std::int64_t nummessages = 0;
  algoutils::TimeWindow window;  // whole Gettimewindow texts
  std::string document;          // built when asked (with_text)
  std::string rawdata;           // built when asked (with_text)
  // The parsed view of the document's elements (point into the QueryWindow
  // or into owned).
  std::vector<const json::Value*> elements;
  std::vector<json::Value> owned;
};

struct FilterRequest {
  std::span<const std::string> topics;  // the streams to join
  std::int64_t topicid = kNoTopicId;
  std::span<const std::string> where;  // one per stream
  bool array = false;
  bool with_text = true;  // build the document and raw data texts
};

// The error is kInvalidParameters.
std::expected<FilterResult, std::string> filter_records(const QueryWindow& window,
                                                        const FilterRequest& request);

// The filtering on a window text, with its results in the order callers read
// them (error, document, window start and end as Unix texts and as time
// texts, records kept, raw data). On an error every text is empty.
struct QueryFormat {
  std::string error;
  std::string document;
  std::string u1, u2;
  std::string w1, w2;
  std::int64_t nummessages = 0;
  std::string rawdata;
};
QueryFormat queryjsonformat(std::string_view myjson, const std::vector<std::string>& topics,
                            std::int64_t topicid, const std::vector<std::string>& where,
                            std::string_view wherekey);
QueryFormat queryjsonformatarray(std::string_view myjson, const std::vector<std::string>& topics,
                                 std::int64_t topicid, const std::vector<std::string>& where,
                                 std::string_view wherekey);

// 1 when no list is empty (also for no lists), else 0.
int parseQresults(std::span<const std::size_t> match_counts);

}  // namespace tarvo::rawrecords
