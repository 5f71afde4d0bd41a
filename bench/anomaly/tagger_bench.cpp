// Tagger accuracy, speed and agreement.
//
//   build/bench/anomaly/tagger_bench
//
// BM_TagSample: tags the hand-tagged sample of bench/anomaly/data/ (prose and
// search-like queries written for this benchmark); BM_PerlSample: the Perl
// tagger on the same items. At the end, for prose and queries apart: the
// share of hand-tagged tokens each tagger tags right, F1 of the kinds the
// search checks read, our errors by kind, and how often the two taggers
// agree. Agreement is a second figure only: it says how alike they are, not
// how right.
// BM_LoadData: reading words.yml, tags.yml, unknown.yml and the entity lists
// (target: under 200 ms).
// BM_TagMegabyte: tokenise + tag + label one megabyte of English (the GPL-3
// text of /usr/share/common-licenses/GPL-3, repeated); tokens per second.
// BM_TagOneLongSentence: one sentence of 10^4, 10^5 and 10^6 tokens (linear).
// BM_PerlTagger: Lingua::EN::Tagger->new->add_tags on the same text and data,
// timed inside Perl around add_tags only; tokens per second.
// After the last two, a summary gives both rates and their ratio (target: 20
// times the Perl rate), then the agreement on the megabyte with the
// differences by kind: our tag and the Perl tag with their count and most
// frequent words, and the places where the token texts part.
//
// Settings: TAGGER_DATA_DIR (default /usr/share/perl5/Lingua/EN/Tagger),
// NER_DATA_DIR (default data/ner of the source tree).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../loadavg.hpp"
#include "anomaly/tagger/tagger.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::anomaly::TaggedText;
using tarvo::anomaly::TaggerDataPaths;

TaggerDataPaths data_paths() {
  const char* t = std::getenv("TAGGER_DATA_DIR");
  const char* n = std::getenv("NER_DATA_DIR");
  return {t && *t ? fs::path(t) : fs::path(tarvo::anomaly::kDefaultTaggerDataDir),
          n && *n ? fs::path(n) : fs::path(TARVO_SOURCE_DIR) / "data" / "ner"};
}

const std::string& megabyte_text() {
  static const std::string text = [] {
    std::ifstream in("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string one = ss.str();
    std::string out;
    if (one.empty()) return out;
    while (out.size() < (1u << 20)) out += one;
    return out;
  }();
  return text;
}

struct Results {
  double our_rate = 0;
  double perl_rate = 0;
  TaggedText ours;
  std::vector<std::pair<std::string, std::string>> perl;  // text, Penn tag
} results;

void BM_LoadData(benchmark::State& state) {
  for (auto _ : state) {
    auto t = tarvo::anomaly::load_tagger(data_paths());
    if (!t) {
      state.SkipWithError(t.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadData)->Unit(benchmark::kMillisecond);

void BM_TagMegabyte(benchmark::State& state) {
  auto tagger = tarvo::anomaly::load_tagger(data_paths());
  if (!tagger) {
    state.SkipWithError(tagger.error().message.c_str());
    return;
  }
  const std::string& text = megabyte_text();
  if (text.empty()) {
    state.SkipWithError("/usr/share/common-licenses/GPL-3 is missing");
    return;
  }
  std::size_t tokens = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = (*tagger)->tag(text);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tokens += r->tokens.size();
    results.ours = std::move(*r);
  }
  state.counters["tokens"] = static_cast<double>(results.ours.tokens.size());
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  results.our_rate = static_cast<double>(tokens) / seconds;
}
BENCHMARK(BM_TagMegabyte)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One sentence of n tokens with no sentence end: time should grow linearly.
void BM_TagOneLongSentence(benchmark::State& state) {
  auto tagger = tarvo::anomaly::load_tagger(data_paths());
  if (!tagger) {
    state.SkipWithError(tagger.error().message.c_str());
    return;
  }
  std::string text;
  for (std::int64_t i = 0; i < state.range(0) / 4; ++i) text += "the engine runs hot ";
  for (auto _ : state) {
    auto r = (*tagger)->tag(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TagOneLongSentence)
    ->Unit(benchmark::kMillisecond)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Complexity(benchmark::oN);

std::string penn(const std::string& t) {
  static const std::map<std::string, std::string> kSpecial = {
      {"det", "DT"}, {"prps", "PRP$"}, {"wps", "WP$"},  {"pp", "."},
      {"ppc", ","},  {"pps", ":"},     {"ppl", "``"},   {"ppr", "''"},
      {"ppd", "$"},  {"lrb", "-LRB-"}, {"rrb", "-RRB-"}};
  if (auto it = kSpecial.find(t); it != kSpecial.end()) return it->second;
  std::string out = t;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void BM_PerlTagger(benchmark::State& state) {
  const std::string& text = megabyte_text();
  const fs::path dir =
      fs::temp_directory_path() / ("tarvo-tagger-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.txt", std::ios::binary) << text;
  const std::string cmd =
      "perl -MLingua::EN::Tagger -MTime::HiRes=time -e '"
      "my ($in, $out) = @ARGV; open(my $f, \"<:utf8\", $in) or die; local $/; my $t = <$f>;"
      "my $p = Lingua::EN::Tagger->new; my $t0 = time; my $r = $p->add_tags($t);"
      "my $dt = time - $t0; open(my $o, \">:utf8\", $out) or die; print $o $r; close $o;"
      "print \"$dt\\n\";' " +
      (dir / "in.txt").string() + " " + (dir / "out.txt").string() + " 2>/dev/null";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &seconds) != 1) {
      if (p) pclose(p);
      fs::remove_all(dir);
      state.SkipWithError("the Perl tagger did not run (liblingua-en-tagger-perl installed?)");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
    std::ifstream in(dir / "out.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string out = ss.str();
    static const std::regex kToken("<([a-z]+)>(.*?)</\\1>");
    results.perl.clear();
    for (std::sregex_iterator it(out.begin(), out.end(), kToken), end; it != end; ++it) {
      results.perl.emplace_back((*it)[2].str(), penn((*it)[1].str()));
    }
    results.perl_rate = static_cast<double>(results.perl.size()) / seconds;
  }
  fs::remove_all(dir);
  state.counters["tokens"] = static_cast<double>(results.perl.size());
  state.counters["tokens_per_second"] = results.perl_rate;
}
BENCHMARK(BM_PerlTagger)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Walks two token lists side by side and calls same(i, j) for each pair of
// tokens with the same text. The Perl tagger writes a double quote as `` or ''
// and leaves out text in angle brackets, so where the texts part, the walk
// looks ahead on both sides for the nearest place where two tokens in a row
// meet again; part(i, j) is called where they part. Returns the tokens of the
// first list that found no partner.
bool same_text(const std::string& ours, const std::string& perl) {
  if (ours == perl) return true;
  return ours == "\"" && (perl == "``" || perl == "''");
}

template <typename Same, typename Part>
std::size_t align(const std::vector<std::string>& ours, const std::vector<std::string>& perl,
                  Same same, Part part) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t unaligned = 0;
  constexpr std::size_t kLookAhead = 64;
  auto meet = [&](std::size_t a, std::size_t b) {
    if (a >= ours.size() || b >= perl.size() || !same_text(ours[a], perl[b])) return false;
    // Two in a row, or one at the end of both lists.
    if (a + 1 == ours.size() && b + 1 == perl.size()) return true;
    return a + 1 < ours.size() && b + 1 < perl.size() && same_text(ours[a + 1], perl[b + 1]);
  };
  while (i < ours.size() && j < perl.size()) {
    if (same_text(ours[i], perl[j])) {
      same(i, j);
      ++i;
      ++j;
      continue;
    }
    part(i, j);
    bool moved = false;
    for (std::size_t d = 1; d <= kLookAhead && !moved; ++d) {
      for (std::size_t a = 0; a <= d && !moved; ++a) {
        if (meet(i + a, j + d - a)) {
          unaligned += a;
          i += a;
          j += d - a;
          moved = true;
        }
      }
    }
    if (!moved) {
      ++unaligned;
      ++i;
      ++j;
    }
  }
  return unaligned + (ours.size() - i);
}

// Kinds of difference: one tag against another, with the words that showed it.
struct Kinds {
  struct Kind {
    std::size_t count = 0;
    std::map<std::string, std::size_t> words;
  };
  std::map<std::pair<std::string, std::string>, Kind> by_tags;

  void add(const std::string& a, const std::string& b, const std::string& word) {
    Kind& k = by_tags[{a, b}];
    ++k.count;
    ++k.words[word];
  }
  // The kinds, most frequent first, each with its six most frequent words;
  // at most `limit` kinds.
  void print(std::size_t limit) const {
    std::vector<std::pair<std::size_t, const decltype(by_tags)::value_type*>> order;
    for (const auto& k : by_tags) order.emplace_back(k.second.count, &k);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t n = 0; n < order.size() && n < limit; ++n) {
      const auto& [count, k] = order[n];
      std::vector<std::pair<std::size_t, std::string>> words;
      for (const auto& [w, c] : k->second.words) words.emplace_back(c, w);
      std::stable_sort(words.begin(), words.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      std::string list;
      for (std::size_t w = 0; w < words.size() && w < 6; ++w)
        list += (w ? ", " : "") + words[w].second + " " + std::to_string(words[w].first);
      std::printf("  %-5s -> %-5s %6zu  %s\n", k->first.first.c_str(), k->first.second.c_str(),
                  count, list.c_str());
    }
  }
};

std::vector<std::string> texts_of(const std::vector<tarvo::anomaly::TaggedToken>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

std::vector<std::string> texts_of(const std::vector<std::pair<std::string, std::string>>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(t.first);
  return out;
}

void print_speed_and_agreement() {
  const auto& ours = results.ours.tokens;
  const auto& perl = results.perl;
  std::printf("our tagger:  %.0f tokens/s (%zu tokens)\n", results.our_rate, ours.size());
  std::printf("Perl tagger: %.0f tokens/s (%zu tokens)\n", results.perl_rate, perl.size());
  const double ratio = results.our_rate / results.perl_rate;
  std::printf("check: %.1f times the Perl rate (target at least 20): %s; load: %s\n", ratio,
              ratio >= 20.0 ? "yes" : "NO", tarvo::bench::loadavg().c_str());
  // Agreement says how alike the two taggers are, not how right either is:
  // the hand-tagged sample below measures that.
  std::size_t aligned = 0;
  std::size_t agree = 0;
  Kinds kinds;
  std::map<std::string, std::size_t> parted;  // "our token | Perl token" where they part
  std::size_t places = 0;
  align(
      texts_of(ours), texts_of(perl),
      [&](std::size_t i, std::size_t j) {
        ++aligned;
        if (ours[i].tag == perl[j].second) {
          ++agree;
        } else {
          kinds.add(ours[i].tag, perl[j].second, ours[i].text);
        }
      },
      [&](std::size_t i, std::size_t j) {
        ++places;
        ++parted[ours[i].text + " | " + perl[j].first];
      });
  if (ours.empty()) return;
  std::printf(
      "agreement with the Perl tagger (a second figure, not accuracy): same tag on %.1f%% of our "
      "tokens; tokens aligned with the Perl tokens: %.1f%% (same tag on %.1f%% of those)\n",
      100.0 * static_cast<double>(agree) / static_cast<double>(ours.size()),
      100.0 * static_cast<double>(aligned) / static_cast<double>(ours.size()),
      aligned ? 100.0 * static_cast<double>(agree) / static_cast<double>(aligned) : 0.0);
  std::printf("differences by kind (ours -> Perl: tokens, most frequent words), %zu in all:\n",
              ours.size() - agree);
  std::vector<std::pair<std::size_t, std::string>> where_list;
  for (const auto& [where, n] : parted) where_list.emplace_back(n, where);
  std::stable_sort(where_list.begin(), where_list.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string where;
  for (std::size_t w = 0; w < where_list.size() && w < 6; ++w)
    where += (w ? ", " : "") + where_list[w].second + " " + std::to_string(where_list[w].first);
  std::printf("  token texts part (tokenised differently): %zu places (ours | Perl: %s)\n", places,
              where.c_str());
  kinds.print(12);
}

// The hand-tagged sample: prose and queries written for this benchmark,
// tagged token by token (bench/anomaly/data/; the files say how).
struct SampleToken {
  std::string text;
  std::string tag;
};
struct SampleItem {
  std::size_t line = 0;  // of the text in its file, from 1
  std::string text;
  std::vector<SampleToken> tokens;
};
struct Sample {
  std::string name;
  std::vector<SampleItem> items;
  std::size_t tokens = 0;
};

// Reads one sample file; a malformed file ends the program with the line at
// fault, since its figures would mean nothing.
Sample read_sample(const std::string& name, const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(2);
  }
  Sample s{name, {}, 0};
  std::string line;
  std::size_t number = 0;
  SampleItem* open = nullptr;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.starts_with("#")) {
      if (open != nullptr) {
        std::fprintf(stderr, "%s line %zu: a text without its tagged line\n", file.c_str(),
                     open->line);
        std::exit(2);
      }
      continue;
    }
    if (open == nullptr) {
      s.items.push_back(SampleItem{number, line, {}});
      open = &s.items.back();
      continue;
    }
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      const std::size_t slash = w.rfind('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == w.size()) {
        std::fprintf(stderr, "%s line %zu: \"%s\" is not text/TAG\n", file.c_str(), number,
                     w.c_str());
        std::exit(2);
      }
      open->tokens.push_back(SampleToken{w.substr(0, slash), w.substr(slash + 1)});
    }
    s.tokens += open->tokens.size();
    open = nullptr;
  }
  if (open != nullptr) {
    std::fprintf(stderr, "%s line %zu: a text without its tagged line\n", file.c_str(), open->line);
    std::exit(2);
  }
  return s;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    const fs::path dir = fs::path(TARVO_TAGGER_SAMPLE_DIR);
    return std::vector<Sample>{read_sample("prose", dir / "tagger_prose.txt"),
                               read_sample("queries", dir / "tagger_queries.txt")};
  }();
  return all;
}

// What each tagger gave on each sample item: token text and Penn tag.
using Tagged = std::vector<std::pair<std::string, std::string>>;
struct SampleRun {
  std::vector<std::vector<Tagged>> ours;  // [sample][item]
  std::vector<std::vector<Tagged>> perl;
} sample_run;

void BM_TagSample(benchmark::State& state) {
  auto tagger = tarvo::anomaly::load_tagger(data_paths());
  if (!tagger) {
    state.SkipWithError(tagger.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    sample_run.ours.clear();
    for (const auto& s : samples()) {
      auto& out = sample_run.ours.emplace_back();
      for (const auto& item : s.items) {
        auto r = (*tagger)->tag(item.text);
        auto& tagged = out.emplace_back();
        if (r) {
          for (const auto& t : r->tokens) tagged.emplace_back(t.text, t.tag);
        }
      }
    }
  }
}
BENCHMARK(BM_TagSample)->Unit(benchmark::kMillisecond)->Iterations(1);

// The Perl tagger tags each sample item on its own, one output line per item.
void BM_PerlSample(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarvo-tagger-sample-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "in.txt", std::ios::binary);
    for (const auto& s : samples()) {
      for (const auto& item : s.items) in << item.text << '\n';
    }
  }
  const std::string cmd =
      "perl -MLingua::EN::Tagger -e '"
      "my ($in, $out) = @ARGV; open(my $f, \"<:utf8\", $in) or die;"
      "open(my $o, \">:utf8\", $out) or die; my $p = Lingua::EN::Tagger->new;"
      "while (my $l = <$f>) { chomp $l; my $r = $p->add_tags($l); $r = \"\" unless defined $r;"
      "print $o \"$r\\n\"; } close $o; print \"done\\n\";' " +
      (dir / "in.txt").string() + " " + (dir / "out.txt").string() + " 2>/dev/null";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    char done[8] = {};
    if (p == nullptr || std::fscanf(p, "%4s", done) != 1) {
      if (p) pclose(p);
      fs::remove_all(dir);
      state.SkipWithError("the Perl tagger did not run (liblingua-en-tagger-perl installed?)");
      return;
    }
    pclose(p);
    std::ifstream out(dir / "out.txt", std::ios::binary);
    static const std::regex kToken("<([a-z]+)>(.*?)</\\1>");
    sample_run.perl.clear();
    std::string line;
    for (const auto& s : samples()) {
      auto& tagged = sample_run.perl.emplace_back();
      for (std::size_t n = 0; n < s.items.size(); ++n) {
        auto& one = tagged.emplace_back();
        if (!std::getline(out, line)) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), kToken), end; it != end; ++it) {
          one.emplace_back((*it)[2].str(), penn((*it)[1].str()));
        }
      }
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PerlSample)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<std::string> texts_of(const std::vector<SampleToken>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

// Hand tags against a tagger's tags, item by item: tokens tagged right,
// tokens the tagger split differently (counted wrong), and the errors by kind
// (hand tag -> the tagger's tag). F1 of the kinds the search checks read.
struct Score {
  std::size_t right = 0;
  std::size_t unaligned = 0;
  Kinds errors;
  std::map<std::string, std::array<std::size_t, 3>> per_tag;  // hits, hand count, tagger count

  double f1(const std::string& tag) const {
    auto it = per_tag.find(tag);
    if (it == per_tag.end() || it->second[1] + it->second[2] == 0) return 0;
    return 200.0 * static_cast<double>(it->second[0]) /
           static_cast<double>(it->second[1] + it->second[2]);
  }
};

Score score(const Sample& s, const std::vector<Tagged>& tagged) {
  Score out;
  for (std::size_t n = 0; n < s.items.size(); ++n) {
    const auto& hand = s.items[n].tokens;
    const Tagged& got = n < tagged.size() ? tagged[n] : Tagged{};
    for (const auto& t : hand) ++out.per_tag[t.tag][1];
    for (const auto& t : got) ++out.per_tag[t.second][2];
    out.unaligned += align(
        texts_of(hand), texts_of(got),
        [&](std::size_t i, std::size_t j) {
          if (hand[i].tag == got[j].second) {
            ++out.right;
            ++out.per_tag[hand[i].tag][0];
          } else {
            out.errors.add(hand[i].tag, got[j].second, hand[i].text);
          }
        },
        [](std::size_t, std::size_t) {});
  }
  return out;
}

// Our tokens and the hand tokens must be the same: the sample follows the
// tokenizer. Items where they part are listed so the sample can be mended.
void check_sample_tokens(const Sample& s, const std::vector<Tagged>& tagged) {
  for (std::size_t n = 0; n < s.items.size(); ++n) {
    const auto& hand = s.items[n].tokens;
    const Tagged& got = tagged[n];
    bool same = hand.size() == got.size();
    for (std::size_t i = 0; same && i < hand.size(); ++i) same = hand[i].text == got[i].first;
    if (same) continue;
    std::string line;
    for (const auto& [text, tag] : got) line += (line.empty() ? "" : " ") + text + "/" + tag;
    std::printf("  %s item at line %zu is split otherwise by the tagger: %s\n", s.name.c_str(),
                s.items[n].line, line.c_str());
  }
}

void print_sample_accuracy() {
  const auto& all = samples();
  std::printf("accuracy on the hand-tagged sample (tokens tagged right / hand-tagged tokens):\n");
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Sample& s = all[k];
    const double total = static_cast<double>(s.tokens);
    std::string line = "  " + s.name + " (" + std::to_string(s.items.size()) + " items, " +
                       std::to_string(s.tokens) + " tokens):";
    Score ours;
    Score perl;
    const bool have_ours = k < sample_run.ours.size();
    const bool have_perl = k < sample_run.perl.size();
    char buf[256];
    if (have_ours) {
      ours = score(s, sample_run.ours[k]);
      std::snprintf(buf, sizeof buf, " ours %.1f%% (%zu)", 100.0 * ours.right / total, ours.right);
      line += buf;
    }
    if (have_perl) {
      perl = score(s, sample_run.perl[k]);
      std::snprintf(buf, sizeof buf, ", Perl %.1f%% (%zu)", 100.0 * perl.right / total, perl.right);
      line += buf;
    }
    std::printf("%s\n", line.c_str());
    if (have_ours) {
      std::printf("    ours: F1 RB %.1f, JJS %.1f, VB %.1f, VBN %.1f, WDT %.1f\n", ours.f1("RB"),
                  ours.f1("JJS"), ours.f1("VB"), ours.f1("VBN"), ours.f1("WDT"));
    }
    if (have_perl) {
      std::printf("    Perl: F1 RB %.1f, JJS %.1f, VB %.1f, VBN %.1f, WDT %.1f\n", perl.f1("RB"),
                  perl.f1("JJS"), perl.f1("VB"), perl.f1("VBN"), perl.f1("WDT"));
    }
    if (have_ours && have_perl) {
      // Agreement again, on the sample: our tokens with the Perl tag.
      std::size_t agree = 0;
      std::size_t ours_total = 0;
      for (std::size_t n = 0; n < s.items.size(); ++n) {
        const Tagged& a = sample_run.ours[k][n];
        const Tagged& b = sample_run.perl[k][n];
        ours_total += a.size();
        align(
            texts_of(a), texts_of(b),
            [&](std::size_t i, std::size_t j) { agree += a[i].second == b[j].second ? 1 : 0; },
            [](std::size_t, std::size_t) {});
      }
      std::printf(
          "    agreement with the Perl tagger (a second figure, not accuracy): %.1f%% of our "
          "tokens\n",
          ours_total ? 100.0 * static_cast<double>(agree) / static_cast<double>(ours_total) : 0.0);
    }
    if (have_ours) {
      check_sample_tokens(s, sample_run.ours[k]);
      std::printf("    our errors by kind (hand -> ours: tokens, words):\n");
      ours.errors.print(10);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (results.our_rate > 0 && results.perl_rate > 0) print_speed_and_agreement();
  if (!sample_run.ours.empty() || !sample_run.perl.empty()) print_sample_accuracy();
  benchmark::Shutdown();
  return 0;
}
