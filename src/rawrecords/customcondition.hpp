// The custom condition of raw JSON records: per entity, an aggregate test or
// a test of each record, and a hit handed on for every record (or entity)
// that meets it.
//
// Condition text: seven "~" parts, "custom:<path>~condition:<spec>~
// toplevelarray:~returnarray:~customattrs:~customarray:~chatgpt:"; of the
// first two only the text between the first and the second ":" is read. In
// the path every "0" stands for "#" (data.0.temp reads data.#.temp). A text
// with another number of parts, a first or second part without ":", or a path
// that does not read (empty, over 1,000 characters or 32 segments) is not
// evaluated: the "Incorrect condition specified" ERROR line is printed
// (TARVODEBUG not "0") and always shipped.
//
// Spec: items split at ",". Aggregate when the first item contains
// "timediff_", "sum" or "avg" (in that order), per record otherwise.
// - Aggregate "<process>,<comparator>,<threshold>[,count,<kind>,<n>]" or
//   "[,<field word>,<field path>,<test value>...]": the mean gap of the
//   records' times (one record: its age), or the sum / mean of the values
//   that read as numbers; comparators greaterthan (>=), lessthan (<=),
//   equalto (=), each also needing a count above 0. A count test (time test
//   only, n not 0) that fails is never met, whatever the comparator and the
//   value: it is told from the kind, n and the count, never from the value
//   (a mean gap of -1 from out-of-order times is a value). A field test must
//   hold too.
// - Per record: "equalor", "equaland", "containsor", "containsand" (value in
//   its case contains the lower-cased test value), "greaterthan", "lessthan",
//   "equalto" (both numbers), or "dataage_<offset>_<unit>,<comparator>,
//   <threshold>". A record whose value is missing or empty is not tested. A
//   time that does not read is never met (age -1 is not an age).
// Hits: aggregate, one for the entity (its first record, all its records,
// the computed value); per record, one per record met (computed value -999,
// or the age).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvo::rawrecords {

inline constexpr std::size_t kMaxConditionPathLength = 1000;
inline constexpr std::size_t kMaxConditionPathSegments = 32;
inline constexpr double kNoComputedValue = -999;

struct ConditionHit {
  const json::Value* record = nullptr;  // the record the duplicate key comes from
  std::string record_text;              // its JSON text (aggregate; per record: empty,
                                        // write *record when the hit is kept)
  std::vector<std::string> records;     // aggregate: every record's text, in order
  double computed = kNoComputedValue;
};

// What one evaluation found (the aggregate, or one record).
struct Evaluation {
  bool met = false;
  double value = kNoComputedValue;
  std::int64_t count = 0;
};

struct ConditionCall {
  std::string_view uvid;       // the entity's uid (logged only)
  std::string_view ukaid;      // the uid path (logged only)
  const json::Value* records;  // the entity's records in one window element
  std::string_view condition;  // the whole condition text
  std::string_view TARVODEBUG;
  std::chrono::system_clock::time_point now;
  // Runs each record test (per-record mode); the call waits for all of them.
  // Empty: run inline.
  std::function<void(std::function<void()>)> run_task;
  // Receives each hit, always in the calling thread (per-record hits once
  // every record test has finished).
  std::function<void(const ConditionHit&)> on_hit;
  // Receives each evaluation, hit or not (for the caller's log and tests).
  std::function<void(const Evaluation&)> on_evaluation;
};

// false when the condition is not evaluated (the error line is logged).
bool evaluate_custom_condition(const ConditionCall& call);

// The parsed first two parts; nullopt when refused (nothing logged).
struct ParsedCondition {
  json::Path path;
  std::string spec;
  std::vector<std::string> items;
  bool aggregate = false;
};
std::optional<ParsedCondition> parse_custom_condition(std::string_view condition);

}  // namespace tarvo::rawrecords
