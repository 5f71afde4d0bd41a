#include "anomaly/tagger/tagger.hpp"

#include <unistd.h>

#include <limits>
#include <mutex>

#include "anomaly/tagger/gazetteer.hpp"
#include "anomaly/tagger/model.hpp"
#include "anomaly/tagger/tokenizer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/settings.hpp"

namespace tarvo::anomaly {
namespace {

using detail::Emission;
using detail::EmissionRange;
using detail::Model;
using detail::TagId;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// "3", "-4.5", "3,000.50", ".5", "10:30": digits with inner ",", "." or ":".
bool is_number(std::string_view w) {
  std::size_t i = (!w.empty() && (w[0] == '-' || w[0] == '+')) ? 1 : 0;
  if (i < w.size() && w[i] == '.') ++i;
  if (i >= w.size() || !is_digit(w[i])) return false;
  for (; i < w.size(); ++i) {
    if (is_digit(w[i])) continue;
    if ((w[i] == ',' || w[i] == '.' || w[i] == ':') && i + 1 < w.size() && is_digit(w[i + 1])) {
      continue;
    }
    return false;
  }
  return true;
}

// "1st", "22nd", "3rd", "4th".
bool is_ordinal(std::string_view w) {
  if (w.size() < 3) return false;
  std::string_view digits = w.substr(0, w.size() - 2);
  std::string_view suffix = w.substr(w.size() - 2);
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  return suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th";
}

// The written form looked up in the statistics: brackets and quotes have
// their own keys there, and U+2019 stands for the apostrophe.
std::string lookup_key(std::string_view w, bool& double_quote_open) {
  if (w == "\"") {
    double_quote_open = !double_quote_open;
    return double_quote_open ? "``" : "''";
  }
  if (w == "(" || w == "[") return "*LRB*";
  if (w == ")" || w == "]") return "*RRB*";
  if (w == "{") return "*LCB*";
  if (w == "}") return "*RCB*";
  if (w == "\xE2\x80\x9C") return "``";
  if (w == "\xE2\x80\x9D") return "''";
  if (w == "\xE2\x80\x98") return "`";
  if (w == "\xE2\x80\xA6") return "...";
  std::string key;
  key.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w.substr(i, 3) == "\xE2\x80\x99") {
      key += '\'';
      i += 2;
    } else {
      key += w[i];
    }
  }
  if (is_number(key)) return "*NUM*";
  if (is_ordinal(key)) return "*ORD*";
  return key;
}

// The shape class of a word the statistics never saw.
const char* shape_class(const Model& m, std::string_view w) {
  bool letter = false;
  bool digit = false;
  bool all_upper = true;
  int letters = 0;
  for (char c : w) {
    if (is_lower(c) || is_upper(c) || static_cast<unsigned char>(c) >= 0x80) {
      letter = true;
      ++letters;
      if (!is_upper(c)) all_upper = false;
    } else if (is_digit(c)) {
      digit = true;
    }
  }
  if (!letter && !digit) return "-sym-";
  std::size_t hyphen = w.find('-', 1);
  if (hyphen != std::string_view::npos && hyphen + 1 < w.size()) {
    std::string_view last = w.substr(w.rfind('-') + 1);
    // A compound whose last part reads as an adjective or participle
    // ("well-known", "long-lasting") is most likely an adjective itself.
    for (std::string_view s : {"ed", "ing", "like", "ful", "less", "able", "ible", "ive", "ous",
                               "al", "ic", "est", "er", "y"}) {
      if (last.size() > s.size() && ends_with(last, s)) return "-hyp-adj-";
    }
    if (const EmissionRange* r = m.find_word(last)) {
      for (std::uint32_t i = r->first; i < r->first + r->count; ++i) {
        const std::string& t = m.tag_names[m.emissions[i].tag];
        if (t == "jj" || t == "vbn" || t == "vbg") return "-hyp-adj-";
      }
    }
    return "-hyp-";
  }
  if (letter && ((w.size() > 1 && w.back() == '.') || (all_upper && letters >= 2))) {
    return "-abr-";
  }
  if (is_upper(w[0])) return "-cap-";
  if (ends_with(w, "tion") || ends_with(w, "sion")) return "-tion-";
  if (ends_with(w, "ing")) return "-ing-";
  if (ends_with(w, "ed")) return "-ed-";
  if (ends_with(w, "ly")) return "-ly-";
  if (w.size() > 2 && ends_with(w, "s") && !ends_with(w, "ss")) return "-s-";
  return "-unknown-";
}

// A word the statistics hold as written, else (for a word with capitals, as
// at the start of a sentence, in a title or in a heading in capitals
// throughout) in lower case, else its shape class. A shouted ordinary word
// ("WARRANTY", "HELP") keeps the tags of the word; acronyms the statistics
// know ("NASA", "US") are found as written first.
EmissionRange emissions_of(const Model& m, std::string_view token, bool& double_quote_open) {
  std::string key = lookup_key(token, double_quote_open);
  if (const EmissionRange* r = m.find_word(key)) return *r;
  if (key.size() <= m.longest_word) {
    std::string lowered = common::ascii_lower(key);
    if (lowered != key) {
      if (const EmissionRange* r = m.find_word(lowered)) return *r;
    }
  }
  auto it = m.classes.find(shape_class(m, key));
  if (it == m.classes.end()) it = m.classes.find("-unknown-");
  return it->second;
}

// Viterbi over the tokens' candidate tags in log space: a sentence's tags are
// chosen together, so a tag can hang on the words after it ("granted" after a
// noun is a participle when the sentence's verb follows; "print" opening a
// query is a verb because "the" follows). Choosing each tag from the one
// before alone measured less accurate on the hand-tagged sample of the tagger
// benchmark. Decoding starts after a sentence end; a token that can only be a
// sentence end closes a sentence, so each sentence is decoded on its own and
// scores stay small. Ties go to the tag that comes first in tag order.
std::vector<TagId> decode(const Model& m, const std::vector<EmissionRange>& cands) {
  const std::size_t n = m.tag_count();
  std::vector<TagId> best(cands.size(), m.sentence_end);
  struct State {
    TagId tag;
    double score;
  };
  std::vector<State> prev;
  std::vector<State> cur;
  std::vector<std::uint32_t> back_offset(cands.size());
  std::vector<std::uint8_t> back;  // per candidate: index into the previous token's states
  std::size_t sentence_start = 0;

  auto finish = [&](std::size_t end) {
    if (end == sentence_start) return;
    std::size_t arg = 0;
    for (std::size_t k = 1; k < cur.size(); ++k) {
      if (cur[k].score > cur[arg].score) arg = k;
    }
    for (std::size_t t = end; t-- > sentence_start;) {
      const EmissionRange& r = cands[t];
      best[t] = m.emissions[r.first + arg].tag;
      arg = back[back_offset[t] + arg];
    }
    back.clear();
  };

  prev.assign(1, State{m.sentence_end, 0.0});
  for (std::size_t t = 0; t < cands.size(); ++t) {
    const EmissionRange& r = cands[t];
    cur.clear();
    back_offset[t] = static_cast<std::uint32_t>(back.size());
    for (std::uint32_t k = 0; k < r.count; ++k) {
      const Emission& e = m.emissions[r.first + k];
      double top = -std::numeric_limits<double>::infinity();
      std::uint8_t arg = 0;
      for (std::size_t j = 0; j < prev.size(); ++j) {
        double s = prev[j].score + m.log_transition[prev[j].tag * n + e.tag];
        if (s > top) {
          top = s;
          arg = static_cast<std::uint8_t>(j);
        }
      }
      cur.push_back(State{e.tag, top + e.log_p});
      back.push_back(arg);
    }
    if (r.count == 1 && m.emissions[r.first].tag == m.sentence_end) {
      finish(t + 1);
      sentence_start = t + 1;
      prev.assign(1, State{m.sentence_end, 0.0});
      continue;
    }
    std::swap(prev, cur);
  }
  if (sentence_start < cands.size()) {
    std::swap(prev, cur);
    finish(cands.size());
  }
  return best;
}

class HmmTagger final : public TextTagger {
 public:
  HmmTagger(Model model, detail::Gazetteer gazetteer)
      : model_(std::move(model)), gazetteer_(std::move(gazetteer)) {}

  std::expected<TaggedText, TaggerError> tag(std::string_view text) const override {
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
      repaired = common::to_valid_utf8(text);
      text = repaired;
    }
    const Model& m = model_;
    std::vector<std::string> words =
        detail::tokenize(text, [&m](std::string_view w) { return m.find_word(w) != nullptr; });
    std::vector<EmissionRange> cands;
    cands.reserve(words.size());
    bool double_quote_open = false;
    for (const auto& w : words) cands.push_back(emissions_of(m, w, double_quote_open));
    std::vector<TagId> tags = decode(m, cands);

    TaggedText out;
    out.tokens.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      out.tokens.push_back(TaggedToken{std::move(words[i]), m.penn[tags[i]], {}});
    }
    detail::label_entities(gazetteer_, out.tokens, out.entities);
    return out;
  }

 private:
  Model model_;
  detail::Gazetteer gazetteer_;
};

// Stands in for the tagger when its data could not be read.
class FailedTagger final : public TextTagger {
 public:
  explicit FailedTagger(TaggerError error) : error_(std::move(error)) {}
  std::expected<TaggedText, TaggerError> tag(std::string_view) const override {
    return std::unexpected(error_);
  }

 private:
  TaggerError error_;
};

}  // namespace

std::filesystem::path default_ner_data_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "ner";
  return exe.parent_path() / "ner";
}

std::expected<std::unique_ptr<const TextTagger>, TaggerError> load_tagger(
    const TaggerDataPaths& paths) {
  auto model = detail::load_model(paths.tagger_dir);
  if (!model) return std::unexpected(model.error());
  auto gazetteer = detail::load_gazetteer(paths.ner_dir);
  if (!gazetteer) return std::unexpected(gazetteer.error());
  return std::make_unique<const HmmTagger>(std::move(*model), std::move(*gazetteer));
}

const TextTagger& shared_tagger() {
  static const std::unique_ptr<const TextTagger> tagger = [] {
    TaggerDataPaths paths;
    std::string dir = core::DotEnvVariable(std::string(kTaggerDataDirSetting));
    paths.tagger_dir =
        std::filesystem::path(dir.empty() ? kDefaultTaggerDataDir : std::string_view(dir));
    std::string ner = core::DotEnvVariable(std::string(kNerDataDirSetting));
    paths.ner_dir = ner.empty() ? default_ner_data_dir() : std::filesystem::path(ner);
    auto loaded = load_tagger(paths);
    if (loaded) return std::move(*loaded);
    return std::unique_ptr<const TextTagger>(std::make_unique<const FailedTagger>(loaded.error()));
  }();
  return *tagger;
}

}  // namespace tarvo::anomaly
