// Numeric where / or-where selection over the elements of an array.
// Included by json/json.hpp.
//
// A Query holds alternatives; each alternative is a list of clauses that must
// all hold. `where` adds a clause to the current alternative (the first one
// when there is none yet); `or_where` starts a new alternative with its
// clause. An element matches when every clause of at least one alternative
// holds for it. A clause holds when the element has a value at the clause's
// key path and that value is a JSON number comparing with the clause's
// number as the operator says; a missing key, a text, or any other kind of
// value fails the clause. `run` returns the matching elements in array order
// (pointers into the array: keep it alive and unchanged); a value that is not
// an array gives none.
#pragma once

#include <vector>

#include "json/json.hpp"

namespace tarvo::json {

class Query {
 public:
  enum class Compare { less, less_equal, equal, greater_equal, greater };

  Query& where(const Path& key, Compare op, double number);
  Query& or_where(const Path& key, Compare op, double number);

  bool matches(const Value& element) const;
  std::vector<const Value*> run(const Value& array) const;

 private:
  struct Clause {
    Path key;
    Compare op;
    double number;
  };
  std::vector<std::vector<Clause>> alternatives_;
};

}  // namespace tarvo::json
