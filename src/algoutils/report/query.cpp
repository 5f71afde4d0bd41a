/*
 * Turns the JSON rows of a clustering run into the text lists that the PDF report prints.
 * Dodataquery counts subjects and factors, stops early when there are too few subjects, and
 * otherwise combines Countgrouping's row per factor with one entry per highly correlated subject
 * and a summary. Both functions parse the text themselves through rows_of, and the small readers
 * below it turn absent or unsuitable fields into empty optionals or empty texts.
 */
#include "algoutils/report/query.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::algoutils::report {
namespace {

// The parsed cluster text and its object rows (pointers into doc).
struct Rows {
  // Owns the values that rows points to, so it must live as long as those pointers are used; a
  // copied Rows would still point into the original's doc.
  json::Value doc;
  std::vector<const json::Value*> rows;
};

Rows rows_of(std::string_view jsonb) {
  Rows out;
  auto parsed = json::parse(jsonb);
  out.doc = parsed && parsed->is_array() ? std::move(*parsed) : json::Value::array();
  for (const json::Value& v : out.doc)
    if (v.is_object()) out.rows.push_back(&v);
  return out;
}

std::optional<std::string> text_of(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Numbers are accepted as texts too, so a numeric Subject or Factor counts. If writing fails,
  // the result is a present but empty text, not a missing one.
  if (it->is_number()) return json::write(*it).value_or(std::string{});
  return std::nullopt;
}

std::optional<double> number_of(const json::Value& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string decimals_of(const json::Value& row, const char* key) {
  const auto n = number_of(row, key);
  return n ? two_decimals(*n) : std::string{};
}

std::string in_quotes(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The condition is tested per row, and a subject counts once if at least one of its rows passes. A
// subject with rows at 0.3 and 0.9 is therefore in both the low and the high count.
std::size_t distinct_subjects(const std::vector<const json::Value*>& rows, auto&& keep) {
  std::set<std::string> seen;
  for (const json::Value* r : rows)
    if (auto s = text_of(*r, "Subject"); s && keep(*r)) seen.insert(*s);
  return seen.size();
}

}  // namespace

std::string two_decimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double needs 309 digits before the point, so with sign, point, two decimals and
  // terminator it still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string short_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string s(sci, r.ptr);
  const auto e = s.find('e');
  const int exponent = std::stoi(s.substr(e + 1));
  // The shortest scientific form supplies the exponent: 1234567 gives 1.234567e+06 and stays in
  // exponent form, while 123456 has exponent 5 and is printed in full. Exponents of one digit are
  // padded to two.
  if (exponent < -4 || exponent >= 6) {
    std::string out = s.substr(0, e) + "e" + (exponent < 0 ? "-" : "+");
    const std::string digits = std::to_string(std::abs(exponent));
    if (digits.size() < 2) out += "0";
    return out + digits;
  }
  char fixed[400];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

std::string point_text(const std::vector<double>& point) {
  std::string out = "[";
  for (std::size_t i = 0; i < point.size(); ++i) out += (i ? " " : "") + short_number(point[i]);
  return out + "]";
}

TextListMap Countgrouping(std::string_view jsonb) {
  const Rows parsed = rows_of(jsonb);
  const auto& rows = parsed.rows;
  std::map<std::string, std::vector<const json::Value*>> by_factor;
  for (const json::Value* r : rows)
    if (auto f = text_of(*r, "Factor")) by_factor[*f].push_back(r);
  TextListMap out;
  for (const auto& [factor, frows] : by_factor) {
    std::set<std::string> seen;
    std::vector<const json::Value*> group;
    std::string subjects;
    for (const json::Value* r : frows) {
      const auto s = text_of(*r, "Subject");
      // Rows without a Subject skip the duplicate test and all join the group, adding nothing to
      // the count or the subject list. For subjects A, B, A the group is the first two rows, so
      // the values below come from B's row and the list reads A,B.
      if (s && !seen.insert(*s).second) continue;  // a later row of a known subject
      group.push_back(r);
      if (s) subjects += (seen.size() > 1 ? "," : "") + *s;
    }
    // The group cannot be empty: each factor has at least one row, and its first row is always
    // kept.
    const json::Value& last = *group.back();
    out[factor] = {std::to_string(seen.size()),
                   decimals_of(last, "Valuex"),
                   decimals_of(last, "Valuey"),
                   in_quotes(subjects),
                   in_quotes(factor),
                   text_of(last, "Latitude").value_or(""),
                   text_of(last, "Longitude").value_or(""),
                   text_of(last, "Datetime").value_or(""),
                   text_of(last, "Extendedinfo").value_or(""),
                   decimals_of(last, "Correlation"),
                   decimals_of(last, "Topicid"),
                   text_of(last, "Location").value_or("")};
  }
  return out;
}

DataQuery Dodataquery(std::string_view jsonb, std::int64_t minimumsubjects) {
  const Rows parsed = rows_of(jsonb);
  const auto& rows = parsed.rows;
  auto any = [](const json::Value&) { return true; };
  auto low = [](const json::Value& r) {
    const auto c = number_of(r, "Correlation");
    return c && *c < 0.5;
  };
  auto high = [](const json::Value& r) {
    const auto c = number_of(r, "Correlation");
    return c && *c > 0.8;
  };
  const auto n = static_cast<std::int64_t>(distinct_subjects(rows, any));
  std::set<std::string> factors;
  for (const json::Value* r : rows)
    if (auto f = text_of(*r, "Factor")) factors.insert(*f);
  const auto h = static_cast<std::int64_t>(distinct_subjects(rows, high));
  std::vector<std::string> summary{
      in_quotes("Total Subjects: " + std::to_string(n)),
      in_quotes("Total Factors: " + std::to_string(factors.size())),
      in_quotes("Number of Subjects With Low Correlations (< 50%): " +
                std::to_string(distinct_subjects(rows, low))),
      in_quotes("Number of Subjects With Very High Correlations (> 80%): " + std::to_string(h))};
  if (n < minimumsubjects) {
    core::log_warn("Dodataquery Total subjects less than minimum subjects: Total subjects: " +
                   std::to_string(n) + ", Minimum subjects: " + std::to_string(minimumsubjects));
    // The caller gets an empty result, with subjects at 0 rather than the count found; that count
    // appears only in the warning.
    return {};
  }
  DataQuery out;
  out.subjects = n;
  out.share = static_cast<double>(h) / static_cast<double>(n);
  out.count_map = Countgrouping(jsonb);
  summary.push_back(
      in_quotes("Percentage of High Correlation Subjects: " + two_decimals(out.share)));
  std::set<std::string> done;
  for (const json::Value* r : rows) {
    const auto s = text_of(*r, "Subject");
    // The order of these tests matters: a subject is marked done only once a row passes the high
    // test. With correlations 0.3, 0.9 and 0.95 the entry comes from the 0.9 row.
    if (!s || !high(*r) || !done.insert(*s).second) continue;
    std::vector<std::string> entry;
    if (auto f = text_of(*r, "Factor")) entry.push_back("Factor=" + *f);
    entry.push_back("Subject=" + *s);
    entry.push_back("Correlation=" + decimals_of(*r, "Correlation"));
    if (auto x = text_of(*r, "Extendedinfo")) entry.push_back("Extendedinfo=" + *x);
    out.factor_map["Subject=" + *s] = std::move(entry);
  }
  // Cannot overwrite a subject's entry, because those keys all begin with "Subject=".
  out.factor_map["summary"] = std::move(summary);
  return out;
}

}  // namespace tarvo::algoutils::report
