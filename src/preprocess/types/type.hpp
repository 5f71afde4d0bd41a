// The preprocess types: request names, labels and the statistic behind each.
//
// type_table() lists the 39 types in matching order. A request's type text is
// lower-cased (never trimmed) and tried against the rows in order; the first
// match decides. Plain names match the whole text only; three families take
// parameters from the text:
// - AnomProb<suffix>: any text containing "anomprob" of 9 or more characters;
// - Outliers<suffix>: any text containing "outliers" of 9 or more characters;
//   the suffix is the text after its first 8 characters, in the caller's case,
//   split at "-" into the bounds a and b ("n" = 999, a non-number = 0; one
//   part: b = -1; more than two parts: both -1);
// - data age: any text containing "dataage_"; the label is the lower-cased
//   text, which must split at "_" into exactly three parts (word, UTC offset,
//   unit).
//
// A row's `compute` gives the record's value (and appended arrays) or nothing
// (no record). Rows whose statistic is not built into this engine yet have no
// `compute` and give no record; their names and labels are matched all the
// same, so adding the statistic is one function and one table entry.
// Adding a statistic: a new file in this folder with its compute function
// (declared in families.hpp) and one line in table.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algoutils/stats.hpp"
#include "preprocess/record.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {

enum class Match { exact, anomprob_suffix, outliers_suffix, dataage };
enum class RowKind {
  statistic,  // computed by `compute`
  raw,        // every number becomes a record of its own (the driver writes them)
  pending,    // matched and labelled; its statistic is not in this engine yet
};

// What a matched type text carries besides its row.
struct TypeParams {
  int a = -1;  // suffix bounds of the AnomProb / Outliers families
  int b = -1;
  bool dataage_well_formed = false;
  double dataage_offset = 0;  // hours from UTC
  std::string dataage_unit;
};

struct TypeArgs {
  const WindowLists& lists;
  const algoutils::RangeMap& bounds;  // empty: no range
  std::string_view topic;             // the name the bounds are looked up under
  const TypeParams& params;
  std::span<const double> latlonguid;   // the entity's latitude and longitude
  std::span<const double> latlonguser;  // the position to compare with
};

struct TypeValue {
  std::string value;
  std::vector<AppendedArray> arrays;
  std::optional<DataAgeTexts> dataage;
};

using ComputeFn = std::optional<TypeValue> (*)(const TypeArgs&);

struct TypeRow {
  std::string_view name;  // request name (lower case); family word for the families
  Match match = Match::exact;
  std::string_view label;  // the label; the families' fixed word
  RowKind kind = RowKind::statistic;
  ComputeFn compute = nullptr;
};

std::span<const TypeRow> type_table();

struct MatchedType {
  const TypeRow* row = nullptr;
  std::string label;
  TypeParams params;
};
// The row a request's type text selects, or nothing; `extra` rows (exact
// names) are tried after the table.
std::optional<MatchedType> match_type(std::string_view type_text,
                                      std::span<const TypeRow> extra = {});

// The type texts of a request that select no row (of the table, nor of
// `extra`), each once, in the order they first come: they give no record.
std::vector<std::string> unknown_types(std::span<const std::string> type_texts,
                                       std::span<const TypeRow> extra = {});

// The suffix bounds of the parameterised families ("5-10" -> 5, 10).
std::pair<int, int> suffix_bounds(std::string_view suffix);

}  // namespace tarvo::preprocess
