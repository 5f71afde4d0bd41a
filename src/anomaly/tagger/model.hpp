// The tagger's statistics, read from words.yml, tags.yml and unknown.yml.
//
// Each file is YAML with one flow mapping per line after the "---" header:
//   key: { tag: number, tag: number }
// where key is bare or double-quoted. tags.yml gives P(next tag | tag) per
// tag, words.yml how often each word was seen with each tag, unknown.yml the
// shares (per thousand) of the tags of unseen words by shape class ("-cap-",
// "-ing-", ...).
//
// The model keeps log probabilities: emission log P(word | tag) =
// log(count(word, tag) / count(tag)), count(tag) summed over words.yml; for a
// shape class its line's shares, log(share(class, tag) / sum of its shares);
// and transitions mixed with a small uniform share so that no tag sequence has
// probability 0. Tags are numbered in byte order of their names, which is also
// the order that breaks ties during decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "anomaly/tagger/tagger.hpp"

namespace tarvo::anomaly::detail {

// One parsed line: the key and its name/number pairs in written order.
struct FlowLine {
  std::string key;
  std::vector<std::pair<std::string, double>> values;
};

// Parses one flow-mapping line; the error says what is wrong with it.
std::expected<FlowLine, std::string> parse_flow_line(std::string_view line);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using TagId = std::uint8_t;

struct Emission {
  TagId tag;
  double log_p;  // log P(word | tag) for a word, log P(tag | class) for a class
};

// A word's emissions: a range of Model::emissions, sorted by tag id.
struct EmissionRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct Model {
  std::vector<std::string> tag_names;  // the data's names ("nn", "det", "pp")
  std::vector<std::string> penn;       // the Penn Treebank tag of each
  std::vector<double> log_transition;  // [from * tag_count + to]
  TagId sentence_end = 0;              // "pp": decoding starts after it
  std::unordered_map<std::string, EmissionRange, StringHash, std::equal_to<>> words;
  std::unordered_map<std::string, EmissionRange, StringHash, std::equal_to<>> classes;
  std::vector<Emission> emissions;
  std::size_t longest_word = 0;  // bytes; longer texts are never in `words`

  std::size_t tag_count() const { return tag_names.size(); }
  const EmissionRange* find_word(std::string_view w) const {
    if (w.size() > longest_word) return nullptr;
    auto it = words.find(w);
    return it == words.end() ? nullptr : &it->second;
  }
};

// The Penn Treebank name of a tag of the data files.
std::string penn_tag(std::string_view data_tag);

// Reads the three files of folder. Missing folder or file: data_not_found with
// "tagger data not found in <folder>"; a bad line: data_malformed naming the
// file and line number.
std::expected<Model, TaggerError> load_model(const std::filesystem::path& folder);

}  // namespace tarvo::anomaly::detail
