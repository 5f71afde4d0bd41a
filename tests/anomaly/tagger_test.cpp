// The tagger over the real statistics files of liblingua-en-tagger-perl:
// tags fixed once from the Perl tagger of the same package (golden file),
// entities, and bad input. Skipped, with the reason, where the files are
// missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/fixed_table_tagger.hpp"
#include "anomaly/tagger/tagger.hpp"
#include "common/utf8.hpp"
#include "support/fixtures.hpp"

namespace tarvo::anomaly {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TARVO_SOURCE_DIR;
const fs::path kNerDir = kSourceDir / "data" / "ner";

fs::path tagger_data_dir() {
  const char* dir = std::getenv("TAGGER_DATA_DIR");
  return dir && *dir ? fs::path(dir) : fs::path(kDefaultTaggerDataDir);
}

// One tagger for the whole program: the files are read once.
const TextTagger* real_tagger() {
  static const auto loaded = load_tagger({tagger_data_dir(), kNerDir});
  return loaded ? loaded->get() : nullptr;
}

#define REQUIRE_REAL_TAGGER()                                                                     \
  if (!fs::exists(tagger_data_dir() / "words.yml"))                                               \
    GTEST_SKIP() << "statistics files missing in " << tagger_data_dir()                           \
                 << " (install liblingua-en-tagger-perl or set TAGGER_DATA_DIR)";                 \
  ASSERT_NE(real_tagger(), nullptr) << load_tagger({tagger_data_dir(), kNerDir}).error().message; \
  const TextTagger& tagger = *real_tagger()

std::string tagged_line(const TaggedText& t) {
  std::string out;
  for (const auto& tok : t.tokens) {
    if (!out.empty()) out += ' ';
    out += tok.text + "/" + tok.tag;
  }
  return out;
}

// Tokens where this tagger knowingly differs from the Perl tagger, with the tag
// it gives. "hummed" is unseen and read by its "-ed-" class; decoded with the
// whole sentence it is the sentence's verb, past tense, where the Perl tagger
// says NN. "3,000.50" is a number with a thousands separator, read through the
// statistics' number entry (CD), where the Perl tagger says NNP.
struct Departure {
  const char* sentence;
  std::size_t token;
  const char* tag;
};
constexpr Departure kDepartures[] = {
    {"The zorbling machine hummed quietly.", 3, "VBD"},
    {"The bill of 3,000.50 dollars was paid at 10:30.", 3, "CD"},
};

std::string with_departures(const std::string& sentence, const std::string& golden) {
  std::vector<std::string> tokens;
  std::istringstream in(golden);
  for (std::string t; in >> t;) tokens.push_back(t);
  for (const auto& d : kDepartures) {
    if (sentence != d.sentence || d.token >= tokens.size()) continue;
    auto& t = tokens[d.token];
    t = t.substr(0, t.rfind('/') + 1) + d.tag;
  }
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

TEST(Tagger, SentencesAgreeWithTheGoldenTags) {
  REQUIRE_REAL_TAGGER();
  // Made by tests/anomaly/golden/make_tagger_golden.sh from the Perl tagger.
  std::ifstream in(kSourceDir / "tests/anomaly/golden/tagger_sentences.golden");
  ASSERT_TRUE(in);
  std::string sentence;
  std::string expected;
  std::set<std::string> tags_seen;
  int sentences = 0;
  while (std::getline(in, sentence) && std::getline(in, expected)) {
    ++sentences;
    auto r = tagger.tag(sentence);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(tagged_line(*r), with_departures(sentence, expected)) << sentence;
    for (const auto& tok : r->tokens) tags_seen.insert(tok.tag);
  }
  EXPECT_GE(sentences, 10);
  // The kinds the search checks read all occur.
  for (const char* kind : {"WP", "WP$", "JJS", "UH", "VBD", "MD", "NNP", "NN", "NNS", "VB", "VBN",
                           "VBP", "VBZ", "RB", "IN", "DT", "JJ", "."}) {
    EXPECT_TRUE(tags_seen.contains(kind)) << kind;
  }
}

// Tags that hang on the words around them, of the kinds the search checks
// read or that choosing each tag from the one before alone got wrong:
// participles after a noun, relative "that", adjectives before a noun,
// imperatives and superlatives at the start of a query, adverbs.
TEST(Tagger, TagsFollowTheWholeSentence) {
  REQUIRE_REAL_TAGGER();
  struct Case {
    const char* text;
    const char* word;  // its first token with this text
    const char* tag;
  };
  const Case cases[] = {
      {"The rights granted to users are listed below.", "granted", "VBN"},
      {"All permissions granted by this licence end when you break it.", "granted", "VBN"},
      {"Keep the key that opens the back door.", "that", "WDT"},
      {"Any message that arrives late is dropped.", "that", "WDT"},
      {"Any message that arrives late is dropped.", "late", "RB"},
      {"The program reads lines from the standard input.", "standard", "JJ"},
      {"The program reads lines from the standard input.", "input", "NN"},
      {"print the report", "print", "VB"},
      {"display all open tickets", "display", "VB"},
      {"best hotels in paris", "best", "JJS"},
      {"best price for a new laptop", "best", "JJS"},
      {"print the invoice again", "again", "RB"},
      {"how to quickly delete old files", "quickly", "RB"},
      // Shouted words keep the tags of the words; acronyms the statistics
      // hold as written stay proper nouns.
      {"PRINT THE REPORT", "PRINT", "VB"},
      {"THERE IS NO WARRANTY FOR THE PROGRAM.", "WARRANTY", "NN"},
      {"BEST HOTELS IN ROME", "BEST", "JJS"},
      {"NASA launched a probe.", "NASA", "NNP"},
  };
  for (const auto& c : cases) {
    auto r = tagger.tag(c.text);
    ASSERT_TRUE(r) << r.error().message;
    auto it = std::find_if(r->tokens.begin(), r->tokens.end(),
                           [&](const TaggedToken& t) { return t.text == c.word; });
    ASSERT_NE(it, r->tokens.end()) << c.text << ": no token " << c.word;
    EXPECT_EQ(it->tag, c.tag) << c.word << " in " << tagged_line(*r);
  }
}

TEST(Tagger, EntitiesAndIobLabels) {
  REQUIRE_REAL_TAGGER();
  struct Case {
    const char* text;
    const char* labels;    // IOB label per token
    const char* entities;  // text/LABEL, in order
  };
  const Case cases[] = {
      {"John Smith flew to Paris yesterday.", "B-PERSON I-PERSON O O B-GPE O O",
       "John Smith/PERSON Paris/GPE"},
      {"Acme Corp. hired Mary.", "B-ORG I-ORG O B-PERSON O", "Acme Corp./ORG Mary/PERSON"},
      {"Mr. Quandor visited New York and Japan.", "B-PERSON I-PERSON O B-GPE I-GPE O B-GPE O",
       "Mr. Quandor/PERSON New York/GPE Japan/GPE"},
      // Lower-cased, nothing is a proper noun, so nothing is an entity.
      {"john smith flew to paris yesterday.", "O O O O O O O", ""},
      // "corp." is no known abbreviation in lower case, so its dot ends a sentence.
      {"acme corp. hired mary.", "O O O O O O", ""},
  };
  for (const auto& c : cases) {
    auto r = tagger.tag(c.text);
    ASSERT_TRUE(r) << r.error().message;
    std::string labels;
    for (const auto& tok : r->tokens) labels += (labels.empty() ? "" : " ") + tok.iob;
    std::string entities;
    for (const auto& e : r->entities) {
      entities += (entities.empty() ? "" : " ") + e.text + "/" + e.label;
    }
    EXPECT_EQ(labels, c.labels) << c.text << "\n" << tagged_line(*r);
    EXPECT_EQ(entities, c.entities) << c.text << "\n" << tagged_line(*r);
  }
}

// Every token has a tag and a label, and the texts are valid UTF-8.
void expect_well_formed(const TaggedText& t, std::size_t tokens) {
  ASSERT_EQ(t.tokens.size(), tokens);
  for (const auto& tok : t.tokens) {
    ASSERT_FALSE(tok.text.empty());
    ASSERT_FALSE(tok.tag.empty()) << tok.text;
    ASSERT_FALSE(tok.iob.empty()) << tok.text;
    ASSERT_TRUE(common::is_valid_utf8(tok.text));
  }
}

TEST(Tagger, BadInputGivesOneTagPerToken) {
  REQUIRE_REAL_TAGGER();
  auto empty = tagger.tag("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tokens.empty());
  EXPECT_TRUE(empty->entities.empty());

  auto blanks = tagger.tag(" \t\n\x01\x02\x7f ");
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->tokens.empty());

  auto controls = tagger.tag(
      "the\x01"
      "engine\x1b"
      "runs\x07hot.");
  ASSERT_TRUE(controls);
  EXPECT_EQ(tagged_line(*controls), "the/DT engine/NN runs/VBZ hot/JJ ./.");

  // Invalid bytes become U+FFFD; the words around them keep their tags.
  auto invalid = tagger.tag("the \xff\xfe engine runs \xc3 hot.");
  ASSERT_TRUE(invalid);
  expect_well_formed(*invalid, 7);
  EXPECT_EQ(invalid->tokens[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(invalid->tokens[0].tag, "DT");
  EXPECT_EQ(invalid->tokens[2].tag, "NN");

  auto capitals = tagger.tag("JOHN SMITH FLEW TO PARIS YESTERDAY.");
  ASSERT_TRUE(capitals);
  expect_well_formed(*capitals, 7);

  std::string no_blanks(1 << 20, 'x');
  auto huge = tagger.tag(no_blanks);
  ASSERT_TRUE(huge);
  expect_well_formed(*huge, 1);

  std::string long_sentence;
  for (int i = 0; i < 25000; ++i) long_sentence += "the engine runs hot ";
  auto hundred_k = tagger.tag(long_sentence);
  ASSERT_TRUE(hundred_k);
  expect_well_formed(*hundred_k, 100000);
  // The long sentence decodes like a short one.
  EXPECT_EQ(hundred_k->tokens[99996].tag, "DT");
  EXPECT_EQ(hundred_k->tokens[99997].tag, "NN");
  EXPECT_EQ(hundred_k->tokens[99998].tag, "VBZ");
}

TEST(Tagger, ThreadsShareOneTagger) {
  REQUIRE_REAL_TAGGER();
  const std::string text = "Mr. Quandor visited New York. Who ate the biggest apple? Wow!";
  auto line_of = [&](const std::expected<TaggedText, TaggerError>& r) {
    return r ? tagged_line(*r) + " entities=" + std::to_string(r->entities.size()) : "error";
  };
  const std::string expected = line_of(tagger.tag(text));
  std::vector<std::string> first_difference(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < first_difference.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200 && first_difference[t].empty(); ++i) {
          std::string line = line_of(tagger.tag(text));
          if (line != expected) first_difference[t] = line;
        }
      });
    }
  }
  for (const auto& d : first_difference) EXPECT_EQ(d, "");
}

TEST(Tagger, CallersCanUseAFixedTable) {
  test::FixedTableTagger fake;
  fake.add("Mary left", {{"Mary", "NNP", "B-PERSON"}, {"left", "VBD", "O"}}, {{"Mary", "PERSON"}});
  const TextTagger& tagger = fake;
  auto r = tagger.tag("Mary left");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->tokens.size(), 2u);
  EXPECT_EQ(r->tokens[1].tag, "VBD");
  ASSERT_EQ(r->entities.size(), 1u);
  EXPECT_EQ(r->entities[0].label, "PERSON");
  EXPECT_TRUE(tagger.tag("unknown text")->tokens.empty());
  fake.fail_with({TaggerErrc::data_not_found, "tagger data not found in /nowhere"});
  EXPECT_EQ(tagger.tag("Mary left").error().message, "tagger data not found in /nowhere");
}

TEST(Tagger, RealWordsFileCutMidLineNamesTheLine) {
  if (!fs::exists(tagger_data_dir() / "words.yml")) {
    GTEST_SKIP() << "statistics files missing in " << tagger_data_dir();
  }
  test::TempDir temp;
  const fs::path& dir = temp.path();
  for (const char* f : {"tags.yml", "unknown.yml"}) fs::copy_file(tagger_data_dir() / f, dir / f);
  {
    std::ifstream in(tagger_data_dir() / "words.yml");
    std::ofstream out(dir / "words.yml");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (n == 1000) {
        out << line.substr(0, line.size() - 3);  // cut inside the mapping
        break;
      }
      out << line << '\n';
    }
  }
  auto r = load_tagger({dir, kNerDir});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TaggerErrc::data_malformed);
  EXPECT_TRUE(r.error().message.starts_with("tagger data malformed: words.yml line 1000: "))
      << r.error().message;
}

}  // namespace
}  // namespace tarvo::anomaly
