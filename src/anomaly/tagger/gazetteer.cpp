/*
 * Loads word lists into hash sets and uses them to name entities in already tagged tokens. Loading
 * stops at the first list that cannot be read, so a caller gets either a full Gazetteer or an
 * error. Labelling cuts the tokens into unbroken runs of proper nouns and hands each run to one
 * decision step, which writes IOB labels into the tokens and appends the matching entities. Both
 * kinds of output are written together, so they stay in step.
 */
#include "anomaly/tagger/gazetteer.hpp"

#include <algorithm>
#include <fstream>
#include <string_view>

#include "common/text.hpp"

namespace tarvo::anomaly::detail {
namespace {

// Adds entries to the set, dropping duplicates, and returns the word count of the longest one, at
// least 1.
std::expected<std::size_t, TaggerError> read_list(const std::filesystem::path& folder,
                                                  const char* name, Gazetteer::Set& into) {
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) {
    return std::unexpected(
        TaggerError{TaggerErrc::data_not_found, "entity data not found in " + folder.string()});
  }
  std::size_t longest = 1;
  std::string line;
  while (std::getline(in, line)) {
    // A line written with CR LF ends in a carriage return.
    const std::string_view entry = common::trim_left(common::trim_right(line, " \t\r"), " \t");
    if (entry.empty() || entry.front() == '#') continue;
    // Words are counted by their blanks: "New York City" has two, so it counts as 3.
    longest = std::max<std::size_t>(longest, 1 + std::count(entry.begin(), entry.end(), ' '));
    into.emplace(entry);
  }
  // getline also stops on a read error; without this check a half-read list would pass as
  // complete.
  if (in.bad()) {
    return std::unexpected(
        TaggerError{TaggerErrc::data_not_found, "entity data not found in " + folder.string()});
  }
  return longest;
}

bool is_proper_noun(const TaggedToken& t) {
  return t.tag == "NNP" || t.tag == "NNPS";
}

std::string join(const std::vector<TaggedToken>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += tokens[i].text;
  }
  return out;
}

// Needs from < to. "New York" as GPE gives B-GPE, I-GPE and one entity.
void mark(std::vector<TaggedToken>& tokens, std::size_t from, std::size_t to,
          std::string_view label, std::vector<NamedEntity>& entities) {
  for (std::size_t i = from; i < to; ++i) {
    tokens[i].iob = (i == from ? "B-" : "I-") + std::string(label);
  }
  entities.push_back(NamedEntity{join(tokens, from, to), std::string(label)});
}

void label_run(const Gazetteer& g, std::vector<TaggedToken>& tokens, std::size_t from,
               std::size_t to, std::vector<NamedEntity>& entities) {
  const std::size_t n = to - from;
  // A suffix standing alone is no ORG and falls through to the later checks.
  if (n >= 2 && g.org_suffixes.contains(tokens[to - 1].text)) {
    mark(tokens, from, to, "ORG", entities);
    return;
  }
  if (g.given_names.contains(tokens[from].text) ||
      (n >= 2 && g.titles.contains(tokens[from].text))) {
    mark(tokens, from, to, "PERSON", entities);
    return;
  }
  // Longest listed sub-runs, left to right; the whole run is the first tried.
  std::size_t i = from;
  while (i < to) {
    std::size_t found = 0;
    // Longer candidates go first, so "New York" wins over a listed "York". The cap avoids joins
    // that no entry could match.
    for (std::size_t len = std::min(to - i, g.longest_place); len >= 1; --len) {
      if (g.places.contains(join(tokens, i, i + len))) {
        found = len;
        break;
      }
    }
    if (found == 0) {
      ++i;
      continue;
    }
    mark(tokens, i, i + found, "GPE", entities);
    i += found;
  }
}

}  // namespace

std::expected<Gazetteer, TaggerError> load_gazetteer(const std::filesystem::path& folder) {
  Gazetteer g;
  for (auto [name, set] :
       {std::pair{"given_names.txt", &g.given_names}, std::pair{"titles.txt", &g.titles},
        std::pair{"org_suffixes.txt", &g.org_suffixes}}) {
    auto r = read_list(folder, name, *set);
    if (!r) return std::unexpected(r.error());
  }
  for (const char* name : {"countries.txt", "places.txt"}) {
    auto r = read_list(folder, name, g.places);
    if (!r) return std::unexpected(r.error());
    // Both files fill the same set, so the bound must cover the longer of the two.
    g.longest_place = std::max(g.longest_place, *r);
  }
  return g;
}

void label_entities(const Gazetteer& g, std::vector<TaggedToken>& tokens,
                    std::vector<NamedEntity>& entities) {
  // label_run writes only on a match, so unmatched tokens rely on this reset.
  for (auto& t : tokens) t.iob = "O";
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (!is_proper_noun(tokens[i])) {
      ++i;
      continue;
    }
    // Takes at least token i, so label_run never gets an empty run.
    std::size_t end = i;
    while (end < tokens.size() && is_proper_noun(tokens[end])) ++end;
    label_run(g, tokens, i, end, entities);
    i = end;
  }
}

}  // namespace tarvo::anomaly::detail
