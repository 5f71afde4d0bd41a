/*
 * Evaluates a condition text against a list of JSON elements and reports how many match. The text
 * is lowered and cut at ":" into parts, each holding up to three comparisons joined by AND or by
 * OR, never both. A part that parses becomes one query run over all elements, adding a count and a
 * sentence to the outcome; one that does not is logged and skipped. The counts together then
 * decide allfound. A second entry point takes JSON text and feeds its records through the same
 * evaluation.
 */
#include "rawrecords/streamquery_conditions.hpp"

#include <chrono>
#include <optional>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "rawrecords/streamquery_filter.hpp"

namespace tarvo::rawrecords {
namespace {

using Compare = json::Query::Compare;

struct Comparison {
  std::string key;
  Compare op = Compare::equal;
  double value = 0;
};

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or it would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

bool holds(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

struct Operator {
  std::string_view text;
  Compare op;
};

// The operator of a comparison, tested in the fixed order.
std::optional<Operator> operator_of(std::string_view c) {
  // The two-character forms are found first because they contain the shorter ones: in "a>=5" both
  // ">" and "=" occur, and only `ge` keeps them from being chosen.
  const bool ge = holds(c, ">=");
  const bool le = holds(c, "<=");
  if (holds(c, ">") && !ge) return Operator{">", Compare::greater};
  if (holds(c, "<") && !le) return Operator{"<", Compare::less};
  if (holds(c, "=") && !le && !ge) return Operator{"=", Compare::equal};
  if (le) return Operator{"<=", Compare::less_equal};
  if (ge) return Operator{">=", Compare::greater_equal};
  return std::nullopt;
}

// With the prefix "topicid7_", "temp>=5" gives the key "topicid7_temp", the operator ">=" and the
// value 5. Without an operator there is no comparison, and the caller drops the whole part.
std::optional<Comparison> comparison_of(std::string_view c, std::string_view prefix) {
  const auto op = operator_of(c);
  if (!op) return std::nullopt;
  const std::size_t at = c.find(op->text);
  const std::string_view name = c.substr(0, at);
  std::string_view value = c.substr(at + op->text.size());
  // Cuts at a second occurrence of the operator, so "a=5=6" compares with 5. A value that is not a
  // number becomes 0.
  value = value.substr(0, value.find(op->text));
  Comparison out;
  out.key = common::ascii_lower(
      common::trim_white_space(std::string(prefix) + std::string(common::trim_white_space(name))));
  out.op = op->op;
  out.value = common::parse_float64(common::trim_white_space(value)).value_or(0.0);
  return out;
}

void print_matches(std::span<const std::vector<const json::Value*>> lists) {
  std::string line = core::format_log_line(
      core::LogLevel::Info,
      "queryjson Here is the stream query output: ", std::chrono::system_clock::now());
  if (!line.empty() && line.back() == ']') line.pop_back();
  core::log_plain(line);
  // Empty means that no part was accepted. A part that matched nothing still has its own list and
  // prints as "[]".
  if (lists.empty()) {
    core::log_plain("**** No results match your query.  Try modifying your conditions. ****");
    return;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) text += ',';
    text += '[';
    for (std::size_t j = 0; j < lists[i].size(); ++j) {
      if (j > 0) text += ',';
      text += json::write(*lists[i][j]).value_or("null");
    }
    text += ']';
  }
  core::log_plain(text + "]");
}

}  // namespace

ConditionOutcome evaluate_condition(std::span<const json::Value* const> elements,
                                    std::string_view condition, std::int64_t topicid,
                                    std::string_view TARVODEBUG) {
  ConditionOutcome out;
  // Lowering lets " AND " and " OR " work in any case, and it means that keys are looked up in
  // lower case.
  const std::string whole = common::ascii_lower(condition);
  const std::string prefix = topicid == kNoTopicId ? "" : "topicid" + std::to_string(topicid) + "_";
  std::vector<std::vector<const json::Value*>> lists;
  if (whole.empty()) {
    core::log_error("queryjson Unable to process query - no conditions found");
  } else {
    for (const std::string_view part_text : common::split_views(whole, ':')) {
      // The blanks belong to the pattern, so a name such as "brand" is left whole. "a>1 and b<2"
      // becomes "a>1&b<2"; a typed "&" or "|" works too.
      const std::string part =
          replace_all(replace_all(std::string(part_text), " and ", "&"), " or ", "|");
      const bool all = holds(part, "&");
      const bool any = holds(part, "|");
      if (all && any) {
        core::log_error("queryjson Unable to process query - you can only do AND/OR, not both.");
        continue;
      }
      const std::vector<std::string_view> pieces = all || any
                                                       ? common::split_views(part, all ? '&' : '|')
                                                       : std::vector<std::string_view>{part};
      if (pieces.size() > 3) {
        core::log_error(
            "queryjson Too many streams to query: MAX is 3 and/or.  You can do additional "
            "conditions just separate with semi-colon.");
        continue;
      }
      std::vector<Comparison> comparisons;
      for (const std::string_view piece : pieces) {
        auto c = comparison_of(piece, prefix);
        if (!c) break;
        comparisons.push_back(std::move(*c));
      }
      // The loop above stops at the first piece without an operator, so a shorter list means that
      // the part is incomplete.
      if (comparisons.size() != pieces.size()) {
        core::log_error("queryjson Unable to process query - no operator found in: " +
                        std::string(part_text));
        continue;
      }
      json::Query query;
      for (std::size_t i = 0; i < comparisons.size(); ++i) {
        const json::Path key = json::Path().key(comparisons[i].key);
        // The first comparison opens the query in both modes; only later ones differ between AND
        // and OR.
        if (i == 0 || all) {
          query.where(key, comparisons[i].op, comparisons[i].value);
        } else {
          query.or_where(key, comparisons[i].op, comparisons[i].value);
        }
      }
      std::vector<const json::Value*> matched;
      for (const json::Value* e : elements)
        if (query.matches(*e)) matched.push_back(e);
      // Only the first key is named, even for a joined part: 4 matches of "a>1&b<2" without a
      // topic id read "4 matches found for a;".
      out.resultsq +=
          std::to_string(matched.size()) + " matches found for " + comparisons.front().key + ";";
      out.counts.push_back(matched.size());
      lists.push_back(std::move(matched));
    }
  }
  out.allfound = parseQresults(out.counts);
  if (TARVODEBUG == "2") print_matches(lists);
  return out;
}

// The whole text is lowered, string values included, so that its member names agree with the
// lowered condition keys.
ConditionOutcome queryjson(std::string_view jsonb, std::string_view conditions,
                           std::int64_t topicid, std::string_view TARVODEBUG) {
  const auto doc = json::parse(common::ascii_lower(jsonb));
  // Points into `doc`, which outlives the evaluation. Text that does not parse or has no
  // "topicreads" array leaves this empty, and every accepted part then counts 0.
  std::vector<const json::Value*> elements;
  if (doc && doc->is_object()) {
    if (const auto it = doc->find("topicreads"); it != doc->end() && it->is_array())
      for (const json::Value& e : *it) elements.push_back(&e);
  }
  return evaluate_condition(elements, conditions, topicid, TARVODEBUG);
}

}  // namespace tarvo::rawrecords
