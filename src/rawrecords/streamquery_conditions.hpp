// Stream-query conditions: "temp > 20 or hum < 80: temp > 20.5 and temp < 30".
//
// A condition is lower-cased, then cut at ":" into parts; each part is
// evaluated by itself on the document's elements and gives one match count
// and one results entry "<n> matches found for <key of its first
// comparison>;".
// - In a part " and " becomes "&" and " or " becomes "|"; a part holding both
//   is not evaluated (ERROR "queryjson Unable to process query - you can only
//   do AND/OR, not both."), nor one of more than three comparisons (ERROR
//   "queryjson Too many streams to query: MAX is 3 and/or.  You can do
//   additional conditions just separate with semi-colon."), nor one with a
//   comparison in which no operator is found (ERROR "queryjson Unable to
//   process query - no operator found in: <part>"). An empty condition
//   evaluates nothing (ERROR "queryjson Unable to process query - no
//   conditions found").
// - Operators, tested in this order on each comparison: ">" (without ">="),
//   "<" (without "<="), "=" (without "<=" or ">="), "<=", ">=". The comparison
//   is cut at its operator: name, value.
// - Key: "topicid<id>_" (none for -999) and the trimmed name, trimmed again
//   and lower-cased: "temp > 20: hum < 80" names topicid5_hum in its second
//   part. Value: the trimmed value read as a number in every part ("20.5"
//   is 20.5), 0 when it is no number.
// - The first comparison is a where clause; the others are where clauses of
//   an "&" part, or-where clauses of a "|" part (JSON query engine).
// - allfound: 1 when every evaluated part matched at least one element, also
//   when no part was evaluated.
// The ERROR lines are always printed and never shipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvo::rawrecords {

struct ConditionOutcome {
  int allfound = 1;
  std::string resultsq;
  std::vector<std::size_t> counts;  // one per evaluated part
};

// Evaluates one condition on the elements of a document (as the engine
// reads the lower-cased document text). TARVODEBUG "2" prints the matches.
ConditionOutcome evaluate_condition(std::span<const json::Value* const> elements,
                                    std::string_view condition, std::int64_t topicid,
                                    std::string_view TARVODEBUG);

// The same on a document text; a text the engine cannot read has no
// elements, so every evaluated part finds no match.
ConditionOutcome queryjson(std::string_view jsonb, std::string_view conditions,
                           std::int64_t topicid, std::string_view TARVODEBUG);

}  // namespace tarvo::rawrecords
