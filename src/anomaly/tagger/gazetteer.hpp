// Named entities from word lists (a gazetteer) over tagged tokens.
//
// The lists live in one folder, one entry per line ("#" starts a comment line,
// blank lines are skipped, an entry of several words has single blanks):
//   given_names.txt  titles.txt  countries.txt  places.txt (cities, regions)
//   org_suffixes.txt
// Matching is exact, capitals included: a lower-cased text has no entities.
//
// Candidates are runs of tokens tagged NNP or NNPS. A run is, in this order:
//   ORG     when it has two or more tokens and ends with an organisation suffix
//           ("Acme Corp.");
//   PERSON  when it starts with a given name, or with a title followed by more
//           of the run ("Mr. Smith");
//   GPE     when the run is a listed country or place; otherwise each longest
//           listed sub-run, left to right, is a GPE of its own;
//   nothing otherwise.
// The suffix is checked first because it is the surest sign: "John Deere Inc."
// is a company, not a person.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "anomaly/tagger/model.hpp"
#include "anomaly/tagger/tagger.hpp"

namespace tarvo::anomaly::detail {

struct Gazetteer {
  using Set = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  Set given_names;
  Set titles;
  Set places;  // countries, cities and regions
  Set org_suffixes;
  std::size_t longest_place = 1;  // in tokens
};

// Missing folder or list: data_not_found ("entity data not found in <folder>").
std::expected<Gazetteer, TaggerError> load_gazetteer(const std::filesystem::path& folder);

// Sets every token's IOB label and appends the entities in text order.
void label_entities(const Gazetteer& g, std::vector<TaggedToken>& tokens,
                    std::vector<NamedEntity>& entities);

}  // namespace tarvo::anomaly::detail
