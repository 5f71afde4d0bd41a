#include "anomaly/tagger/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace tarvo::anomaly::detail {
namespace {

// Share of probability spread evenly over all transitions, so that a
// transition the statistics never saw still has a small, non-zero chance.
constexpr double kUniformTransitionShare = 1e-5;

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// A double-quoted YAML text starting at s[i] == '"'; only \" and \\ and the
// common one-letter escapes appear in practice.
std::expected<std::string, std::string> read_quoted(std::string_view s, std::size_t& i) {
  std::string out;
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) break;
    char e = s[i++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        return std::unexpected(std::string("unsupported escape \\") + e);
    }
  }
  return std::unexpected(std::string("unterminated quoted key"));
}

std::expected<double, std::string> read_number(std::string_view s, std::size_t& i) {
  std::size_t end = i;
  while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ' ') ++end;
  std::string_view text = s.substr(i, end - i);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(v) ||
      v < 0) {
    return std::unexpected("bad number \"" + std::string(text) + "\"");
  }
  i = end;
  return v;
}

}  // namespace

std::expected<FlowLine, std::string> parse_flow_line(std::string_view s) {
  FlowLine line;
  std::size_t i = 0;
  if (s.empty()) return std::unexpected(std::string("empty line"));
  if (s[0] == '"') {
    auto key = read_quoted(s, i);
    if (!key) return std::unexpected(key.error());
    line.key = std::move(*key);
    if (i >= s.size() || s[i] != ':') return std::unexpected(std::string("missing ':' after key"));
  } else {
    std::size_t colon = s.find(": {");
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(std::string("missing \"key: {\""));
    }
    line.key = std::string(s.substr(0, colon));
    i = colon;
  }
  ++i;  // ':'
  skip_blanks(s, i);
  if (i >= s.size() || s[i] != '{') return std::unexpected(std::string("missing '{'"));
  ++i;
  skip_blanks(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::size_t colon = s.find(':', i);
      if (colon == std::string_view::npos) {
        return std::unexpected(std::string("missing ':' in pair"));
      }
      std::string_view name = s.substr(i, colon - i);
      if (name.empty() || name.find_first_of(" ,{}") != std::string_view::npos) {
        return std::unexpected("bad tag name \"" + std::string(name) + "\"");
      }
      i = colon + 1;
      skip_blanks(s, i);
      auto v = read_number(s, i);
      if (!v) return std::unexpected(v.error());
      line.values.emplace_back(std::string(name), *v);
      skip_blanks(s, i);
      if (i < s.size() && s[i] == ',') {
        ++i;
        skip_blanks(s, i);
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::unexpected(std::string("missing ',' or '}'"));
    }
  }
  skip_blanks(s, i);
  if (i != s.size()) return std::unexpected(std::string("text after '}'"));
  return line;
}

std::string penn_tag(std::string_view t) {
  static const std::map<std::string_view, std::string_view> kSpecial = {
      {"det", "DT"}, {"prps", "PRP$"}, {"wps", "WP$"},  {"pp", "."},
      {"ppc", ","},  {"pps", ":"},     {"ppl", "``"},   {"ppr", "''"},
      {"ppd", "$"},  {"lrb", "-LRB-"}, {"rrb", "-RRB-"}};
  if (auto it = kSpecial.find(t); it != kSpecial.end()) return std::string(it->second);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

TaggerError not_found(const std::filesystem::path& folder) {
  return TaggerError{TaggerErrc::data_not_found, "tagger data not found in " + folder.string()};
}

TaggerError bad_data(const std::string& why) {
  return TaggerError{TaggerErrc::data_malformed, "tagger data malformed: " + why};
}

struct FileLines {
  std::string name;
  std::vector<FlowLine> lines;
  std::vector<std::size_t> numbers;  // line number of each entry, from 1
};

std::expected<FileLines, TaggerError> read_file(const std::filesystem::path& folder,
                                                const std::string& name) {
  std::ifstream in(folder / name, std::ios::binary);
  if (!in) {
    return std::unexpected(not_found(folder));
  }
  FileLines out{name, {}, {}};
  std::string text;
  std::size_t number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text.starts_with("---") || text.starts_with("#")) continue;
    auto line = parse_flow_line(text);
    if (!line) {
      return std::unexpected(
          bad_data(name + " line " + std::to_string(number) + ": " + line.error()));
    }
    out.lines.push_back(std::move(*line));
    out.numbers.push_back(number);
  }
  if (in.bad()) {
    return std::unexpected(not_found(folder));
  }
  // A file cut in the middle of its last line has no final line feed; the
  // line parser has already refused it when the cut fell inside the mapping.
  if (out.lines.empty()) {
    return std::unexpected(bad_data(name + " has no entries"));
  }
  return out;
}

TaggerError malformed(const FileLines& f, std::size_t index, const std::string& why) {
  return bad_data(f.name + " line " + std::to_string(f.numbers[index]) + ": " + why);
}

}  // namespace

std::expected<Model, TaggerError> load_model(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(not_found(folder));
  }
  auto tags = read_file(folder, "tags.yml");
  if (!tags) return std::unexpected(tags.error());
  auto words = read_file(folder, "words.yml");
  if (!words) return std::unexpected(words.error());
  auto unknown = read_file(folder, "unknown.yml");
  if (!unknown) return std::unexpected(unknown.error());

  // The tag set is every name tags.yml uses, as a row or as a column.
  std::set<std::string, std::less<>> names;
  for (const auto& l : tags->lines) {
    names.insert(l.key);
    for (const auto& [to, p] : l.values) names.insert(to);
  }
  if (names.size() > std::numeric_limits<TagId>::max()) {
    return std::unexpected(bad_data("tags.yml has too many tags"));
  }
  Model m;
  m.tag_names.assign(names.begin(), names.end());
  for (const auto& n : m.tag_names) m.penn.push_back(penn_tag(n));
  auto id_of = [&](std::string_view n) -> int {
    auto it = std::lower_bound(m.tag_names.begin(), m.tag_names.end(), n);
    if (it == m.tag_names.end() || *it != n) return -1;
    return static_cast<int>(it - m.tag_names.begin());
  };
  const int pp = id_of("pp");
  if (pp < 0) {
    return std::unexpected(bad_data("tags.yml has no sentence-end tag pp"));
  }
  m.sentence_end = static_cast<TagId>(pp);

  const std::size_t n = m.tag_count();
  std::vector<double> p(n * n, 0.0);
  for (std::size_t li = 0; li < tags->lines.size(); ++li) {
    const auto& l = tags->lines[li];
    const auto from = static_cast<std::size_t>(id_of(l.key));
    double sum = 0;
    for (const auto& [to, v] : l.values) {
      if (v > 1.0) return std::unexpected(malformed(*tags, li, "probability above 1"));
      p[from * n + static_cast<std::size_t>(id_of(to))] = v;
      sum += v;
    }
    if (sum > 1.0 + 1e-3) return std::unexpected(malformed(*tags, li, "probabilities sum above 1"));
  }
  m.log_transition.resize(n * n);
  for (std::size_t i = 0; i < n * n; ++i) {
    m.log_transition[i] = std::log(p[i] * (1.0 - kUniformTransitionShare) +
                                   kUniformTransitionShare / static_cast<double>(n));
  }

  // A word's line in words.yml holds how often it was seen with each tag:
  // divided by count(tag), summed over the whole file, they are P(word | tag).
  std::vector<double> tag_total(n, 0.0);
  std::vector<std::vector<std::pair<TagId, double>>> word_counts(words->lines.size());
  for (std::size_t li = 0; li < words->lines.size(); ++li) {
    for (const auto& [t, c] : words->lines[li].values) {
      int id = id_of(t);
      if (id < 0) {
        return std::unexpected(malformed(*words, li, "tag \"" + t + "\" not in tags.yml"));
      }
      tag_total[static_cast<std::size_t>(id)] += c;
      word_counts[li].emplace_back(static_cast<TagId>(id), c);
    }
  }
  // A shape class's line in unknown.yml holds shares per thousand of the tags
  // an unseen word of that shape has, not counts from the same text: divided
  // by count(tag) they would weigh a rare tag's share far above a frequent
  // one's and make unseen names such as "systemd" or "gcc" adjectives. Divided
  // by their own sum they weigh the tags of an unseen word as often as such
  // words have them, which measured more accurate on the hand-tagged sample
  // and on the tokens the two readings tag differently.
  enum class Weights { per_tag_total, per_line_total };
  auto add_entry = [&](auto& map, const std::string& key,
                       std::vector<std::pair<TagId, double>> counts, Weights weights) {
    std::sort(counts.begin(), counts.end());
    double line_total = 0;
    for (const auto& [id, c] : counts) line_total += c;
    EmissionRange r{static_cast<std::uint32_t>(m.emissions.size()), 0};
    for (const auto& [id, c] : counts) {
      if (c <= 0) continue;  // a zero count says the word never has that tag
      const double total =
          weights == Weights::per_line_total ? line_total : std::max(tag_total[id], 1.0);
      m.emissions.push_back(Emission{id, std::log(c / total)});
      ++r.count;
    }
    if (r.count > 0) map.insert_or_assign(key, r);
  };
  m.words.reserve(words->lines.size());
  for (std::size_t li = 0; li < words->lines.size(); ++li) {
    const auto& key = words->lines[li].key;
    add_entry(m.words, key, std::move(word_counts[li]), Weights::per_tag_total);
    m.longest_word = std::max(m.longest_word, key.size());
  }
  for (std::size_t li = 0; li < unknown->lines.size(); ++li) {
    std::vector<std::pair<TagId, double>> counts;
    for (const auto& [t, c] : unknown->lines[li].values) {
      int id = id_of(t);
      if (id < 0) {
        return std::unexpected(malformed(*unknown, li, "tag \"" + t + "\" not in tags.yml"));
      }
      counts.emplace_back(static_cast<TagId>(id), c);
    }
    add_entry(m.classes, unknown->lines[li].key, std::move(counts), Weights::per_line_total);
  }
  if (!m.classes.contains("-unknown-")) {
    return std::unexpected(bad_data("unknown.yml has no \"-unknown-\" class"));
  }
  return m;
}

}  // namespace tarvo::anomaly::detail
