// Tagger speed and agreement.
//
//   build/bench/anomaly/tagger_bench
//
// BM_LoadData: reading words.yml, tags.yml, unknown.yml and the entity lists
// (target: under 200 ms).
// BM_TagMegabyte: tokenise + tag + label one megabyte of English (the GPL-3
// text of /usr/share/common-licenses/GPL-3, repeated); tokens per second.
// BM_TagOneLongSentence: one sentence of 10^4, 10^5 and 10^6 tokens (linear).
// BM_PerlTagger: Lingua::EN::Tagger->new->add_tags on the same text and data,
// timed inside Perl around add_tags only; tokens per second.
// At the end a summary gives both rates, their ratio (target: 20 times the
// Perl rate), the share of our tokens on which the two taggers agree (same
// token text, same Penn tag), and the differences left, by kind: our tag and
// the Perl tag with their count and most frequent words, and the places where
// the token texts part.
//
// Settings: TAGGER_DATA_DIR (default /usr/share/perl5/Lingua/EN/Tagger),
// NER_DATA_DIR (default data/ner of the source tree).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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

// Walks both token lists. The Perl tagger writes a double quote as `` or ''
// and leaves out text in angle brackets, so where the texts part, the walk
// looks ahead on both sides for the nearest place where two tokens in a row
// meet again.
bool same_text(const std::string& ours, const std::string& perl) {
  if (ours == "\"") return perl == "``" || perl == "''";
  return ours == perl;
}

void print_agreement() {
  const auto& ours = results.ours.tokens;
  const auto& perl = results.perl;
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t aligned = 0;
  std::size_t agree = 0;
  constexpr std::size_t kLookAhead = 64;
  auto meet = [&](std::size_t a, std::size_t b) {
    return a + 1 < ours.size() && b + 1 < perl.size() && same_text(ours[a].text, perl[b].first) &&
           same_text(ours[a + 1].text, perl[b + 1].first);
  };
  // Differences by kind: our tag and the Perl tag of aligned tokens that
  // differ, with a few of the words; tokens whose texts part count apart.
  struct Kind {
    std::size_t count = 0;
    std::map<std::string, std::size_t> words;
  };
  std::map<std::pair<std::string, std::string>, Kind> kinds;
  std::size_t unaligned = 0;
  std::map<std::string, std::size_t> parted;  // "our token | Perl token" where they part
  while (i < ours.size() && j < perl.size()) {
    if (same_text(ours[i].text, perl[j].first)) {
      ++aligned;
      if (ours[i].tag == perl[j].second) {
        ++agree;
      } else {
        Kind& k = kinds[{ours[i].tag, perl[j].second}];
        ++k.count;
        ++k.words[ours[i].text];
      }
      ++i;
      ++j;
      continue;
    }
    ++unaligned;
    ++parted[ours[i].text + " | " + perl[j].first];
    bool moved = false;
    for (std::size_t d = 1; d <= kLookAhead && !moved; ++d) {
      for (std::size_t a = 0; a <= d && !moved; ++a) {
        if (meet(i + a, j + d - a)) {
          i += a;
          j += d - a;
          moved = true;
        }
      }
    }
    if (!moved) {
      ++i;
      ++j;
    }
  }
  std::printf("our tagger:  %.0f tokens/s (%zu tokens)\n", results.our_rate, ours.size());
  std::printf("Perl tagger: %.0f tokens/s (%zu tokens)\n", results.perl_rate, perl.size());
  if (results.perl_rate > 0) {
    std::printf("ratio: %.1f times the Perl rate (target: 20)\n",
                results.our_rate / results.perl_rate);
  }
  if (!ours.empty()) {
    const double share = 100.0 * static_cast<double>(agree) / static_cast<double>(ours.size());
    std::printf("check: same tag on %.1f%% of our tokens (target at least 98%%): %s; load: %s\n",
                share, share >= 98.0 ? "yes" : "NO", tarvo::bench::loadavg().c_str());
    std::printf(
        "tokens aligned with the Perl tokens: %.1f%%; same tag on %.1f%% of our tokens "
        "(%.1f%% of the aligned ones)\n",
        100.0 * static_cast<double>(aligned) / static_cast<double>(ours.size()),
        100.0 * static_cast<double>(agree) / static_cast<double>(ours.size()),
        aligned ? 100.0 * static_cast<double>(agree) / static_cast<double>(aligned) : 0.0);
  }
  std::vector<std::pair<std::size_t, const decltype(kinds)::value_type*>> order;
  for (const auto& k : kinds) order.emplace_back(k.second.count, &k);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::printf("differences by kind (ours -> Perl: tokens, most frequent words), %zu in all:\n",
              ours.size() - agree);
  std::vector<std::pair<std::size_t, std::string>> places;
  for (const auto& [where, n] : parted) places.emplace_back(n, where);
  std::sort(places.begin(), places.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string where;
  for (std::size_t w = 0; w < places.size() && w < 6; ++w)
    where += (w ? ", " : "") + places[w].second + " " + std::to_string(places[w].first);
  std::printf("  token texts part (tokenised differently): %zu places (ours | Perl: %s)\n",
              unaligned, where.c_str());
  for (const auto& [count, k] : order) {
    std::vector<std::pair<std::size_t, std::string>> words;
    for (const auto& [w, n] : k->second.words) words.emplace_back(n, w);
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string list;
    for (std::size_t w = 0; w < words.size() && w < 6; ++w)
      list += (w ? ", " : "") + words[w].second + " " + std::to_string(words[w].first);
    std::printf("  %-5s -> %-5s %6zu  %s\n", k->first.first.c_str(), k->first.second.c_str(), count,
                list.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (results.our_rate > 0 && results.perl_rate > 0) print_agreement();
  benchmark::Shutdown();
  return 0;
}
