// Reading a window: the wrapper {"Preprocessdata":[<stream details>...]}
// that the window reader's text is wrapped in.
//
// A window is parsed once per pass (numbers through a double, exactly as
// re-encoding the text would leave them) and then queried for every topic and
// type of the pass. Queries compare the records' "Topic" with the caller's
// text as data (typed paths), never by building query text.
//
// Lists of one topic (records whose "Topic" equals the topic exactly), filled
// independently in record order over all stream-details elements:
// - value_texts: every non-empty "hyperprediction" as text (a string's
//   contents, a number's canonical text, true/false; null gives nothing);
// - numbers: those value texts that read as a floating-point number
//   (common::parse_float64: decimal or hexadecimal, optional sign, nan/inf);
// - unix_times: every "Unixtime" that reads as a finite number;
// - time_texts: every "TimeStamp" as text (null and "" kept as "");
// - identifier: the first "Identifier" of the last element that has one;
// - window: the first and last of the Unix times.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algoutils/timewindow.hpp"
#include "json/json.hpp"

namespace tarvo::preprocess {

enum class WindowErrorCode {
  not_an_object,  // the text is not a JSON object
  not_encodable,  // parsed, but cannot be encoded again (too deep, out of range)
};
struct WindowError {
  WindowErrorCode code = WindowErrorCode::not_an_object;
  std::string reason;  // the JSON layer's sentence
};

// The error texts callers return for these failures.
inline constexpr std::string_view kCannotParseJson =
    "ERROR:Cannot parse json. Check if its a valid JSON.";
inline constexpr std::string_view kCannotParseTrainingData = "ERROR:Cannot parse training data:";
std::string error_text(const WindowError& e);

std::expected<json::Value, WindowError> parse_window(std::string_view text);

// The numbers of a list in ascending order (algoutils::sort_values), sorted
// on first use by whichever thread asks first and then shared by every
// statistic of order over the list (median, quartiles, deviation, outliers,
// anomaly probability), instead of a sort per statistic. A copied, moved or
// assigned list sorts again for itself; the numbers must not change once the
// sorted copy was asked for.
class SortedNumbers {
 public:
  SortedNumbers() = default;
  SortedNumbers(const SortedNumbers&) noexcept {}
  SortedNumbers(SortedNumbers&&) noexcept {}
  SortedNumbers& operator=(const SortedNumbers&) noexcept;
  SortedNumbers& operator=(SortedNumbers&&) noexcept;
  std::span<const double> of(std::span<const double> numbers) const;

 private:
  mutable std::mutex mutex_;
  mutable bool ready_ = false;
  mutable std::vector<double> sorted_;
};

struct WindowLists {
  std::vector<std::string> value_texts;
  std::vector<double> numbers;
  std::vector<double> unix_times;
  // The same times as whole nanoseconds, for the window bounds: a record's
  // "Unixtime" comes back in "WindowStartUnixTime" / "WindowEndUnixTime"
  // with every digit.
  std::vector<std::int64_t> unix_nanos;
  std::vector<std::string> time_texts;
  std::string identifier;
  // The first and last Unix time (algoutils::Gettimewindow), taken once
  // the lists are complete.
  algoutils::TimeWindow window;

  // The numbers sorted, once for all statistics of the list.
  std::span<const double> sorted_numbers() const { return sorted_.of(numbers); }

 private:
  SortedNumbers sorted_;
};

// The lists of each topic, in the order given (one scan of each element).
std::vector<WindowLists> collect_lists(const json::Value& window,
                                       std::span<const std::string> topics);
WindowLists collect_lists(const json::Value& window, std::string_view topic);

// The same lists read straight from the window text, without building a
// document, when the JSON layer can view it (json/view.hpp) and it holds an
// object; nullopt otherwise, and then parse_window and collect_lists give the
// lists (or the window's error) exactly as before.
std::optional<std::vector<WindowLists>> collect_lists_viewed(std::string_view text,
                                                             std::span<const std::string> topics);

// A JSON value as the lists read it (see above); null gives "".
std::string value_text(const json::Value& v);

// The member `key` of an object, or nullptr (not an object, no such member).
const json::Value* member(const json::Value& v, std::string_view key);
// The "StreamTopicDetails"."TopicReads" array of one stream-details element,
// or nullptr.
const json::Value* topic_reads(const json::Value& element);

}  // namespace tarvo::preprocess
