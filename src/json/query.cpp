/*
 * Selects array elements by numeric tests on values found at paths. The clauses inside one
 * alternative are joined by "and", the alternatives by "or". The builders append to that list and
 * return the query for chaining; run then calls matches per element, which looks up keys with get
 * and stops at the first alternative that holds.
 */
#include "json/query.hpp"

namespace tarvo::json {

Query& Query::where(const Path& key, Compare op, double number) {
  if (alternatives_.empty()) alternatives_.emplace_back();
  alternatives_.back().push_back(Clause{key, op, number});
  return *this;
}

Query& Query::or_where(const Path& key, Compare op, double number) {
  alternatives_.emplace_back();
  alternatives_.back().push_back(Clause{key, op, number});
  return *this;
}

bool Query::matches(const Value& element) const {
  for (const auto& alternative : alternatives_) {
    bool all = true;
    for (const auto& c : alternative) {
      const Result r = get(element, c.key);
      // A path ending in "#" gives a count, not a value, so its clause fails although a count is
      // numeric.
      if (r.kind() != Result::Kind::value || !r.value()->is_number()) {
        all = false;
        break;
      }
      // Integers beyond 2^53 may round here: 9007199254740993 equals 9007199254740992.
      const double x = r.value()->get<double>();
      bool holds = false;
      switch (c.op) {
        case Compare::less:
          holds = x < c.number;
          break;
        case Compare::less_equal:
          holds = x <= c.number;
          break;
        case Compare::equal:
          holds = x == c.number;
          break;
        case Compare::greater_equal:
          holds = x >= c.number;
          break;
        case Compare::greater:
          holds = x > c.number;
          break;
      }
      if (!holds) {
        all = false;
        break;
      }
    }
    if (all && !alternative.empty()) return true;
  }
  return false;
}

std::vector<const Value*> Query::run(const Value& array) const {
  std::vector<const Value*> out;
  if (!array.is_array()) return out;
  for (const auto& e : array.get_ref<const Value::array_t&>()) {
    if (matches(e)) out.push_back(&e);
  }
  return out;
}

}  // namespace tarvo::json
