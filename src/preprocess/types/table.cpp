// The registration table of the preprocess types, in matching order.
#include <algorithm>
#include <array>
#include <charconv>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess {
namespace {

using enum Match;
using enum RowKind;
namespace t = types;

// Row order decides ties, because match_type stops at the first hit. A text holding both
// "anomprob" and "outliers" therefore goes to the AnomProb suffix row, and one that also holds
// "dataage_" never reaches the data age row. Matches hand out pointers to these rows, so the table
// must keep static storage.
constexpr std::array kTable = {
    TypeRow{"max", exact, "Max", statistic, t::max},
    TypeRow{"raw", exact, "Raw", raw, nullptr},
    TypeRow{"min", exact, "Min", statistic, t::min},
    TypeRow{"sum", exact, "Sum", statistic, t::sum},
    TypeRow{"avg", exact, "Avg", statistic, t::avg},
    TypeRow{"count", exact, "Count", statistic, t::count},
    TypeRow{"countstr", exact, "Countstr", statistic, t::countstr},
    TypeRow{"diff", exact, "Diff", statistic, t::diff},
    TypeRow{"diffmargin", exact, "DiffMargin", statistic, t::diffmargin},
    TypeRow{"variance", exact, "Variance", statistic, t::variance},
    TypeRow{"median", exact, "Median", statistic, t::median},
    TypeRow{"entropy", exact, "Entropy", statistic, t::entropy},
    TypeRow{"autocorr", exact, "Autocorrelation", statistic, t::autocorr},
    TypeRow{"trend", exact, "Trend", statistic, t::trend},
    TypeRow{"varied", exact, "Varied", statistic, t::varied},
    TypeRow{"anomprob", exact, "AnomProb", statistic, t::anomprob},
    TypeRow{"anomprob", anomprob_suffix, "AnomProb", statistic, t::anomprobx},
    TypeRow{"outliers", exact, "Outliers", statistic, t::outliers},
    TypeRow{"outliers", outliers_suffix, "Outliers", statistic, t::outliersx},
    TypeRow{"trimean", exact, "Trimean", statistic, t::trimean},
    TypeRow{"consistency", exact, "Consistency", statistic, t::consistency},
    TypeRow{"midhinge", exact, "Midhinge", statistic, t::midhinge},
    // The median absolute deviation keeps the label stored records carry.
    TypeRow{"mad", exact, "MeanAbsoluteDev", statistic, t::mad},
    TypeRow{"hm", exact, "HarmonicMean", statistic, t::hm},
    TypeRow{"gm", exact, "GeometricMean", statistic, t::gm},
    TypeRow{"iqr", exact, "InterQuartileRange", statistic, t::iqr},
    TypeRow{"cv", exact, "CoefficientVariation", statistic, t::cv},
    TypeRow{"spikedetect", exact, "SpikeDetect", statistic, t::spikedetect},
    TypeRow{"kurtosis", exact, "Kurtosis", statistic, t::kurtosis},
    TypeRow{"meanci95", exact, "Meanci95", statistic, t::meanci95},
    TypeRow{"meanci99", exact, "Meanci99", statistic, t::meanci99},
    TypeRow{"timediff", exact, "Timediff", statistic, t::timediff},
    TypeRow{"dataage_", dataage, "", statistic, t::dataage},
    TypeRow{"avgtimediff", exact, "Avgtimediff", statistic, t::avgtimediff},
    TypeRow{"skewness", exact, "Skewness", statistic, t::skewness},
    TypeRow{"unique", exact, "Unique", statistic, t::unique},
    TypeRow{"uniquestr", exact, "Uniquestr", statistic, t::uniquestr},
    TypeRow{"uniquecount", exact, "Uniquecount", statistic, t::uniquecount},
    TypeRow{"uniquestrcount", exact, "Uniquestrcount", statistic, t::uniquestrcount},
};
// Adding or removing a row must change this number in the same edit, or the build stops here.
static_assert(kTable.size() == 39);

// 999 for "n" (any case), the decimal integer, or 0 for anything else.
int suffix_part(std::string_view part) {
  // The lower-casing is needed here because match_type passes the suffix in the caller's case.
  if (common::ascii_lower(part) == "n") return 999;
  std::string_view digits = part;
  // std::from_chars accepts a leading minus but no leading plus, so the plus is taken off by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Without the second test "+-5" would lose its plus and then read as -5; it gives 0 instead.
  if (digits.empty() || (digits.front() == '-' && part.front() == '+')) return 0;
  int v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole part must be consumed: "5x" gives 0, not 5, and a number too large for an int gives
  // 0 as well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

// Expects text that is already lower-cased, since the row names are lower case and are compared
// byte by byte.
bool row_matches(const TypeRow& row, std::string_view lowered) {
  switch (row.match) {
    case exact:
      return lowered == row.name;
    case anomprob_suffix:
    case outliers_suffix:
      // Both family words have 8 letters, so the bare word fails the length test and is left to
      // its exact row. The word may stand anywhere in the text.
      return lowered.size() >= 9 && lowered.find(row.name) != std::string_view::npos;
    case dataage:
      return lowered.find(row.name) != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::span<const TypeRow> type_table() {
  return kTable;
}

// Worked cases: "5" gives {5, -1}, "5-n" gives {5, 999}, and "1-2-3" gives {-1, -1}.
std::pair<int, int> suffix_bounds(std::string_view suffix) {
  const std::vector<std::string_view> parts = common::split_views(suffix, '-');
  if (parts.size() == 1) return {suffix_part(parts[0]), -1};
  if (parts.size() == 2) return {suffix_part(parts[0]), suffix_part(parts[1])};
  return {-1, -1};
}

// The returned row pointer refers either to the static table or to the caller's `extra` storage,
// which must then outlive the result. A table row wins over an extra row of the same name.
std::optional<MatchedType> match_type(std::string_view type_text, std::span<const TypeRow> extra) {
  const std::string lowered = common::ascii_lower(type_text);
  for (const TypeRow& row : kTable) {
    if (!row_matches(row, lowered)) continue;
    MatchedType m{&row, std::string(row.label), {}};
    if (row.match == anomprob_suffix || row.match == outliers_suffix) {
      // row_matches has already required 9 characters, so at least one is left after the cut.
      // "Outliers5-N" gives the suffix "5-N", the label "Outliers5-N" and the bounds 5 and 999.
      const std::string_view suffix = type_text.substr(8);
      m.label += suffix;
      std::tie(m.params.a, m.params.b) = suffix_bounds(suffix);
    } else if (row.match == dataage) {
      m.label = lowered;
      const std::vector<std::string_view> parts = common::split_views(lowered, '_');
      // "dataage_2_hour" splits into three parts and gives offset 2 and unit "hour". With another
      // number of parts the row still matches, but the flag stays false and offset and unit keep
      // their defaults.
      if (parts.size() == 3) {
        m.params.dataage_well_formed = true;
        // An offset that is not a number becomes 0, and the text still counts as well formed.
        m.params.dataage_offset = common::parse_float64(parts[1]).value_or(0);
        m.params.dataage_unit = std::string(parts[2]);
      }
    }
    return m;
  }
  // Extra rows of the family kinds are skipped, because the parsing of their parameters happens
  // only in the loop above.
  for (const TypeRow& row : extra)
    if (row.match == exact && row_matches(row, lowered))
      return MatchedType{&row, std::string(row.label), {}};
  return std::nullopt;
}

std::vector<std::string> unknown_types(std::span<const std::string> type_texts,
                                       std::span<const TypeRow> extra) {
  std::vector<std::string> out;
  for (const std::string& text : type_texts) {
    if (match_type(text, extra)) continue;
    // Duplicates are compared as written, so two spellings that differ only in case are both
    // listed.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace tarvo::preprocess
