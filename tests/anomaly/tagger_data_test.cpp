// The statistics files: the line parser, load errors, and the decoder on a
// small model written by the test, so the decoding rules are checked on
// numbers we chose (the real files are covered by tagger_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "anomaly/tagger/model.hpp"
#include "anomaly/tagger/tagger.hpp"
#include "support/fixtures.hpp"

namespace tarvo::anomaly {
namespace {

namespace fs = std::filesystem;

const fs::path kNerDir = fs::path(TARVO_SOURCE_DIR) / "data" / "ner";

void write(const fs::path& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
}

const char* kTags =
    "--- #YAML:1.0\n"
    "det: { nn: 0.9, vb: 0.01, vbg: 0.09 }\n"
    "nn: { pp: 0.5, vb: 0.5 }\n"
    "pp: { det: 0.4, nn: 0.3, vb: 0.3 }\n"
    "prp: { vb: 0.9, nn: 0.01, vbg: 0.09 }\n"
    "vb: { pp: 0.5, det: 0.5 }\n"
    "vbg: { pp: 1 }\n";
const char* kWords =
    "--- #YAML:1.0\n"
    "\".\": { pp: 10 }\n"
    "the: { det: 10 }\n"
    "we: { prp: 10 }\n"
    "run: { nn: 10, vb: 10 }\n"
    "x: { nn: 108, vb: 7 }\n"
    "saw: { nn: 6, vb: 4 }\n"
    "block: { nn: 200 }\n";
const char* kUnknown =
    "--- #YAML:1.0\n"
    "\"-ing-\": { vbg: 5 }\n"
    "\"-ed-\": { nn: 6, vb: 4 }\n"
    "\"-unknown-\": { nn: 5 }\n";

struct SmallModel : test::TempDir {
  SmallModel() {
    write(path(), "tags.yml", kTags);
    write(path(), "words.yml", kWords);
    write(path(), "unknown.yml", kUnknown);
  }
};

std::string tags_of(const TextTagger& t, std::string_view text) {
  auto r = t.tag(text);
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& tok : r->tokens) {
    if (!out.empty()) out += ' ';
    out += tok.tag;
  }
  return out;
}

TEST(TaggerData, FlowLinesParseOrSayWhy) {
  auto ok = detail::parse_flow_line("run: { vbp: 24, vb: 98, nn: 37 }");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->key, "run");
  ASSERT_EQ(ok->values.size(), 3u);
  EXPECT_EQ(ok->values[1].first, "vb");
  EXPECT_EQ(ok->values[1].second, 98);

  auto quoted = detail::parse_flow_line("\"'s\": { pos: 10023, vbz: 1489 }");
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_EQ(quoted->key, "'s");
  auto colon = detail::parse_flow_line("\":\": { pps: 1664 }");
  ASSERT_TRUE(colon) << colon.error();
  EXPECT_EQ(colon->key, ":");
  auto escaped = detail::parse_flow_line(R"("a\"b": { nn: 1 })");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->key, "a\"b");
  auto prob = detail::parse_flow_line("cc: { ls: 6.7891e-05, nn: 0.118639 }");
  ASSERT_TRUE(prob) << prob.error();
  EXPECT_DOUBLE_EQ(prob->values[0].second, 6.7891e-05);
  EXPECT_TRUE(detail::parse_flow_line("x: {}"));

  for (const char* bad : {"run", "run: { vb: 98", "run: { vb: 98, ", "run: { vb: }",
                          "run: { vb: -1 }", "run: { vb: 1x }", "run: { vb: 1 } tail",
                          "\"run: { vb: 1 }", "run: vb", ": { vb: 1 }", "run: { vb 1 }"}) {
    auto r = detail::parse_flow_line(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << bad;
    }
  }
}

TEST(TaggerData, PennNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"det", "DT"},    {"prps", "PRP$"}, {"wps", "WP$"},   {"pp", "."},    {"ppc", ","},
      {"pps", ":"},     {"ppl", "``"},    {"ppr", "''"},    {"ppd", "$"},   {"lrb", "-LRB-"},
      {"rrb", "-RRB-"}, {"nn", "NN"},     {"nnps", "NNPS"}, {"wp", "WP"},   {"jjs", "JJS"},
      {"uh", "UH"},     {"md", "MD"},     {"vbd", "VBD"},   {"pos", "POS"}, {"to", "TO"},
      {"prp", "PRP"},   {"sym", "SYM"},   {"cd", "CD"},     {"wdt", "WDT"}, {"ex", "EX"},
  };
  for (const auto& [data, penn] : cases) EXPECT_EQ(detail::penn_tag(data), penn) << data;
}

TEST(TaggerData, DecodingFollowsTheStatistics) {
  SmallModel dir;
  auto tagger = load_tagger({dir.path(), kNerDir});
  ASSERT_TRUE(tagger) << tagger.error().message;
  const TextTagger& t = **tagger;
  struct Case {
    const char* text;
    const char* tags;
  };
  const Case cases[] = {
      // The transitions choose between a word's tags.
      {"the run .", "DT NN ."},
      {"we run .", "PRP VB ."},
      // Equal scores: the tag first in tag order wins ("x" is a third of all
      // nouns and a third of all verbs).
      {"x .", "NN ."},
      // A word's count is weighed against its tag's total, P(word | tag):
      // "saw" is 4 of 21 verbs but only 6 of 324 nouns.
      {"saw .", "VB ."},
      // The whole sentence decides: "x" is a verb because a verb leads into
      // "the" and a noun hardly ever does.
      {"x the .", "VB DT ."},
      // The lower-cased form stands in for an unseen form with capitals, a
      // form in capitals throughout included.
      {"The run .", "DT NN ."},
      {"we Run .", "PRP VB ."},
      {"we RUN .", "PRP VB ."},
      // Unseen words take their shape class, or "-unknown-" when the file has
      // no entry for their class.
      {"we zorbing .", "PRP VBG ."},
      {"we Quandor .", "PRP NN ."},
      // A class line's shares weigh its tags as they stand: "-ed-" words are
      // nouns 6 times in 10, though against all verbs their verb share would
      // weigh more.
      {"zorbed .", "NN ."},
      // Transitions the statistics never saw still decode.
      {"the the the .", "DT DT DT ."},
      // Each sentence starts afresh after its end.
      {"the run . we run .", "DT NN . PRP VB ."},
      {"we run", "PRP VB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_of(t, c.text), c.tags) << c.text;
}

TEST(TaggerData, MissingDataIsAnError) {
  test::TempDir empty;
  const fs::path nowhere = empty.path() / "nowhere";
  auto r = load_tagger({nowhere, kNerDir});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TaggerErrc::data_not_found);
  EXPECT_EQ(r.error().message, "tagger data not found in " + nowhere.string());

  for (const char* missing : {"tags.yml", "words.yml", "unknown.yml"}) {
    SmallModel dir;
    fs::remove(dir.path() / missing);
    auto m = load_tagger({dir.path(), kNerDir});
    ASSERT_FALSE(m) << missing;
    EXPECT_EQ(m.error().message, "tagger data not found in " + dir.path().string()) << missing;
  }

  SmallModel dir;
  auto n = load_tagger({dir.path(), nowhere});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, TaggerErrc::data_not_found);
  EXPECT_EQ(n.error().message, "entity data not found in " + nowhere.string());
}

TEST(TaggerData, MalformedFilesNameFileAndLine) {
  struct Case {
    const char* file;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"words.yml", std::string(kWords) + "apple: { nn: 2", "words.yml line 9: missing ',' or '}'"},
      {"words.yml", std::string(kWords) + "appl", "words.yml line 9: missing \"key: {\""},
      {"words.yml", std::string(kWords) + "apple: { xx: 2 }\n",
       "words.yml line 9: tag \"xx\" not in tags.yml"},
      {"words.yml", "--- #YAML:1.0\n", "words.yml has no entries"},
      {"tags.yml", std::string(kTags) + "nn: { vb: 1.5 }\n",
       "tags.yml line 8: probability above 1"},
      {"tags.yml", "det: { nn: 1 }\nnn: { det: 1 }\n", "tags.yml has no sentence-end tag pp"},
      {"unknown.yml", "\"-ing-\": { vbg: 5 }\n", "unknown.yml has no \"-unknown-\" class"},
      {"unknown.yml", "\"-ing-\": { zz: 5 }\n", "unknown.yml line 1: tag \"zz\" not in tags.yml"},
  };
  for (const auto& c : cases) {
    SmallModel dir;
    write(dir.path(), c.file, c.text);
    auto r = load_tagger({dir.path(), kNerDir});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, TaggerErrc::data_malformed) << c.message;
    EXPECT_EQ(r.error().message, std::string("tagger data malformed: ") + c.message);
  }
}

}  // namespace
}  // namespace tarvo::anomaly
