// Queries over the cluster text of a clustering run (a JSON array of cluster
// rows): subject and factor counts, the factor map and one count row per
// factor.
//
// Contract:
// - Subjects are the "Subject" texts; rows without one are left out of every
//   subject count. A condition on "Correlation" holds only where it is a
//   number. A text that is not a JSON array gives no rows; elements that are
//   not objects are passed over. Values of another type than expected (a
//   text where a number belongs, true, null) count as missing.
// - Count row (twelve texts): [0] distinct subjects of the factor, [1] Valuex
//   and [2] Valuey of the group's last row ("%.2f"), [3] the group's subjects
//   joined by "," in double quotes, [4] the factor in double quotes, [5]
//   Latitude, [6] Longitude, [7] Datetime, [8] Extendedinfo, [9] Correlation
//   ("%.2f"), [10] Topicid ("%.2f"), [11] Location. The group keeps each
//   subject's first row with the factor, in row order.
// - Summary entries are the five texts in double quotes; the share is written
//   with two decimals, "NaN" when there is no subject at all.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::algoutils::report {

using TextListMap = std::map<std::string, std::vector<std::string>>;

struct DataQuery {
  TextListMap factor_map;  // "summary" and "Subject=<s>" keys
  double share = 0;        // subjects with a very high correlation / subjects
  TextListMap count_map;   // factor -> count row
  std::int64_t subjects = 0;
};

DataQuery Dodataquery(std::string_view jsonb, std::int64_t minimumsubjects);

TextListMap Countgrouping(std::string_view jsonb);

// "%.2f" as the reports print it ("NaN", "+Inf", "-Inf" for the others).
std::string two_decimals(double v);

// A list of numbers as "[a b ...]", each number in its shortest exact
// decimal form, in exponent form (1e+06, 2.5e-05) when its decimal exponent
// is below -4 or at least 6.
std::string point_text(const std::vector<double>& point);
std::string short_number(double v);

}  // namespace tarvo::algoutils::report
