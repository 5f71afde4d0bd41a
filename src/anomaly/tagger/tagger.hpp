// English part-of-speech tags and named entities for the text-search checks.
//
// Contract:
// - TextTagger::tag(text) splits text into tokens (Penn style: punctuation and
//   brackets apart, "n't" and the clitics 's 're 'll 've 'm 'd apart, "..."
//   whole, numbers with "," and "." whole, e-mail addresses and URLs whole),
//   gives every token one Penn Treebank tag ("NN", "VBD", "." for a sentence
//   end, "-LRB-", ...) and one IOB entity label ("B-PERSON", "I-PERSON", "O"),
//   and lists the named entities in text order (label PERSON, GPE or ORG).
// - Any text is accepted: invalid UTF-8 bytes become U+FFFD inside the token
//   texts, control characters separate tokens like blanks, an empty text gives
//   no tokens. Time is linear in the length of the text.
// - The only errors are those of the data files (missing folder, unreadable or
//   malformed file); a caller then has no tokens and goes on without tag and
//   entity hits.
// - Implementations are safe to call from many threads at once.
//
// The real tagger is a bigram hidden-Markov model decoded with Viterbi over the
// statistics files words.yml, tags.yml and unknown.yml of Debian's
// liblingua-en-tagger-perl package (GPL-3 data, read at run time, never
// shipped), plus a gazetteer labeller over the lists in data/ner/. Tests of
// callers replace it with a fixed table (tests/anomaly/fixed_table_tagger.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::anomaly {

struct TaggedToken {
  std::string text;
  std::string tag;  // Penn Treebank tag
  std::string iob;  // "O", "B-<label>" or "I-<label>"
};

struct NamedEntity {
  std::string text;   // the entity's tokens joined with single blanks
  std::string label;  // "PERSON", "GPE", "ORG"
};

struct TaggedText {
  std::vector<TaggedToken> tokens;
  std::vector<NamedEntity> entities;
};

enum class TaggerErrc {
  data_not_found,  // a data folder or one of its files is missing or unreadable
  data_malformed,  // a data file has a line that does not parse
};

struct TaggerError {
  TaggerErrc code;
  std::string message;  // e.g. "tagger data not found in /usr/share/..."
};

class TextTagger {
 public:
  virtual ~TextTagger() = default;
  virtual std::expected<TaggedText, TaggerError> tag(std::string_view text) const = 0;
};

// Settings naming the data folders, and their defaults.
inline constexpr std::string_view kTaggerDataDirSetting = "TAGGER_DATA_DIR";
inline constexpr std::string_view kDefaultTaggerDataDir = "/usr/share/perl5/Lingua/EN/Tagger";
inline constexpr std::string_view kNerDataDirSetting = "NER_DATA_DIR";
// NER_DATA_DIR's default: the folder "ner" next to the running binary, where
// the build places its copy of data/ner.
std::filesystem::path default_ner_data_dir();

struct TaggerDataPaths {
  std::filesystem::path tagger_dir;  // words.yml, tags.yml, unknown.yml
  std::filesystem::path ner_dir;     // the gazetteer lists
};

// Reads every data file now. Errors name the folder, or the file and line.
std::expected<std::unique_ptr<const TextTagger>, TaggerError> load_tagger(
    const TaggerDataPaths& paths);

// The process-wide tagger: the folders come from the settings above (empty:
// the defaults) and the files are read once, by the first call, under a lock.
// A failed read is kept: every tag() call then returns that error, so neither
// start-up nor a check ever fails because the data is missing.
const TextTagger& shared_tagger();

}  // namespace tarvo::anomaly
