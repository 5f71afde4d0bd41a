// The pair loop and the result record: the four layouts as golden texts,
// the header rules, the extensions and the per-pair task inputs.
#include "correlation/result.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "correlation/pairloop.hpp"
#include "json/json.hpp"
#include "support/golden.hpp"

namespace c = tarvo::correlation;

namespace {

// A fixed stamp in place of the clock, so the records can be compared with stored texts. The
// number is the same instant in nanoseconds (1709633100 s is 10:05:00 UTC), one minute after the
// window that series() writes ends.
const c::Stamp kStamp{"2024-03-05 10:05:00", 1709633100000000000, "ZEK-RESULTKEY"};

// Numeric tests fill Floatarr and leave texts empty; text tests do the reverse. The window is
// given twice, as text and as Unix nanoseconds, and both must name the same instants, 10:00 and
// 10:04 UTC, if either is changed.
c::Tinfo series(const std::string& name, std::vector<double> values, std::int64_t topicid,
                std::vector<std::string> texts = {}) {
  c::Tinfo t;
  t.Floatarr = std::move(values);
  t.Floatarrstr = std::move(texts);
  t.Identifier2 = name;
  t.Topicid = topicid;
  t.Identifierarr = "id-" + name;
  t.WindowStartTime = "2024-03-05 10:00:00 +0000 UTC";
  t.WindowEndTime = "2024-03-05 10:04:00 +0000 UTC";
  t.WindowStartUnixtime = "1709632800000000000";
  t.WindowEndUnixtime = "1709633040000000000";
  return t;
}

// Three tie-free orders of 1 to 5, so the coefficients can be checked by hand: Pearson is 0.8 for
// a and b, -0.9 for a and c, and -0.6 for b and c. With -999 the keys carry no topicid prefix.
c::SeriesMap numeric(std::int64_t topicid) {
  const std::string p = topicid == -999 ? "" : "topicid" + std::to_string(topicid) + "_";
  return {{p + "a", series("a", {1, 2, 3, 4, 5}, topicid)},
          {p + "b", series("b", {2, 1, 4, 3, 5}, topicid)},
          {p + "c", series("c", {5, 4, 3, 1, 2}, topicid)}};
}

// The keys have no topicid prefix for any id; only the Topicid field changes. The two series share
// "heart rate" and differ in their other text, and both have an empty Floatarr.
c::SeriesMap texts(std::int64_t topicid) {
  return {{"heart", series("a", {}, topicid, {"heart rate", "pulse high"})},
          {"steps", series("b", {}, topicid, {"heart rate", "walking"})}};
}

// topcorrnum is 2 while numeric() yields three pairs, so the cut of the top lists can show beside
// the full lists. The topic id also selects the topic name, "sensors" for -999 and "main7"
// otherwise.
c::StreamcorrRequest request(std::int64_t topicid) {
  c::StreamcorrRequest r;
  r.topic = topicid == -999 ? "sensors" : "main7";
  r.preprocesstopic = "corrout";
  r.topicid = topicid;
  r.description = "pumps";
  r.wherecondition = "temp > 20";
  r.wheresearchkey = "Identifier";
  r.topcorrnum = 2;
  return r;
}

// Runs the whole chain with one set of thresholds, used both for accepting pairs and for writing
// the record. An empty result becomes "<nothing>", which is not JSON, so a validity check fails
// with a readable text and no empty optional is dereferenced.
std::string record_of(const c::SeriesMap& s, c::StreamcorrRequest r) {
  const auto t = c::thresholds(r.threshhold, r.pvalue);
  const auto state = c::run_pair_loops(s, r, t);
  const auto out = c::build_result(state, r, t, kStamp);
  return out ? out->record : "<nothing>";
}

}  // namespace

TEST(CorrelationResult, FourLayouts) {
  struct Case {
    const char* golden;
    c::SeriesMap series;
    std::int64_t topicid, nlp;
  };
  // Two choices give the four layouts: topic id -999 or a real id, and numeric (nlp 0) or text
  // (nlp 1) correlation.
  for (auto& k : std::vector<Case>{{"record_all_numeric.json", numeric(-999), -999, 0},
                                   {"record_all_text.json", texts(-999), -999, 1},
                                   {"record_topicid_numeric.json", numeric(7), 7, 0},
                                   {"record_topicid_text.json", texts(7), 7, 1}}) {
    auto r = request(k.topicid);
    r.nlp = k.nlp;
    r.docrosscorr = 1;
    const std::string rec = record_of(k.series, r);
    // Checked apart from the golden text, since a match only proves that the record equals the
    // stored one, not that the stored one is JSON.
    EXPECT_TRUE(tarvo::json::is_valid(rec)) << rec;
    EXPECT_TRUE(tarvo::test::matches_golden("correlation", k.golden, rec)) << k.golden;
  }
}

TEST(CorrelationResult, ExtensionsAndTopicNames) {
  auto r = request(7);
  r.outputtopicnames = 1;
  r.rawdataoutput = 1;
  // With no preprocesstopic, Produceto takes the request's main topic, as checked below, while
  // Topic is built from the topic id.
  r.preprocesstopic = "";
  r.correlationtype = "kendall";
  const std::string rec = record_of(numeric(7), r);
  EXPECT_TRUE(tarvo::test::matches_golden("correlation", "record_extensions.json", rec));
  const auto doc = tarvo::json::parse(rec);
  ASSERT_TRUE(doc.has_value()) << rec;
  EXPECT_EQ((*doc)["Topic"], "topicid7__preprocessed_streamcorrelation");
  EXPECT_EQ((*doc)["Maintopic"], "main7");
  EXPECT_EQ((*doc)["Produceto"], "main7");
  // The record ends with the names and then the raw data.
  EXPECT_NE(
      rec.find(R"(],"Topicscorrelated":["topicid7_a=a","topicid7_b=b"],"RawData":[{"Var1":"a")"),
      std::string::npos)
      << rec;
  // The three characters close the last raw object, the RawData array and the record, so nothing
  // may be written after the raw data.
  EXPECT_EQ(rec.substr(rec.size() - 3), "}]}");
}

TEST(CorrelationResult, OddNamesKeepTheRecordValid) {
  // The awkward characters sit in the series names, not in the map keys, which stay plain. They
  // reach the record through several routes, as topic names and raw data are switched on too.
  c::SeriesMap s{{"q", series("say \"hi\"", {1, 2, 3, 4, 5}, 7)},
                 {"r", series("back\\slash\nline~tilde", {2, 1, 4, 3, 5}, 7)}};
  auto r = request(7);
  r.outputtopicnames = 1;
  r.rawdataoutput = 1;
  r.description = "quote \" and \\ and \n";
  // Position junk is dropped, not refused: position_list keeps only the 0 here.
  r.identifierextractpos = "0,junk";
  const std::string rec = record_of(s, r);
  ASSERT_NE(rec, "<nothing>");
  EXPECT_TRUE(tarvo::json::is_valid(rec)) << rec;
  EXPECT_EQ(rec.find("nan"), std::string::npos);
}

TEST(CorrelationResult, OnlyPearsonWithSevenEntries) {
  // The state is filled by hand, without the pair loop, so the number and order of entries are
  // known exactly.
  c::CorrState state;
  c::Corrinfo info;
  info.Topicid = 7;
  info.Correlationtype = "Pearson";
  // The entries rise from r=0.2 to r=0.8, the reverse of the ranking. The first top entry must
  // therefore be the one added last, s6:t6:r=0.8, which an unsorted copy would not give.
  for (int i = 0; i < 7; ++i)
    info.Maincorrvals.push_back("s" + std::to_string(i) + ":t" + std::to_string(i) + ":r=0." +
                                std::to_string(i + 2));
  state.corrmap["Pearson"] = info;
  auto r = request(7);
  // Five is below the seven entries, so the cut applies to the top list alone: the total and the
  // full list still report 7.
  r.topcorrnum = 5;
  const auto out = c::build_result(state, r, {}, kStamp);
  ASSERT_TRUE(out.has_value());
  const auto doc = tarvo::json::parse(out->record);
  ASSERT_TRUE(doc.has_value()) << out->record;
  EXPECT_EQ((*doc)["TotalPearsonCorrelations"], 7);
  EXPECT_EQ((*doc)["TopPearsonCorrelations"].size(), 5u);
  EXPECT_EQ((*doc)["TopPearsonCorrelations"][0], "s6:t6:r=0.8");
  EXPECT_EQ((*doc)["PearsonCorrelation"].size(), 7u);
  for (const char* total : {"TotalKendallCorrelations", "TotalSpearmanCorrelations",
                            "TotalKolmogorov-SmirnovTests", "TotalPearsonCrossCorrelations"})
    EXPECT_EQ((*doc)[total], 0) << total;
  for (const char* list :
       {"TopKendallCorrelations", "TopSpearman", "KendallCorrelation", "PearsonCrossCorrelation"})
    EXPECT_TRUE((*doc)[list].empty()) << list;
  // The key for Spearman's top list is "TopSpearman", unlike its Pearson and Kendall neighbours.
  // Readers of the record depend on the exact key, so the regular spelling must not appear.
  EXPECT_EQ(out->record.find("\"TopSpearmanCorrelations\""), std::string::npos);
  EXPECT_EQ(r.streamstojoin, "all");
  // The per-pair inputs: the ranked Pearson list, nothing in the cross lists.
  EXPECT_EQ(out->plain.pearson.size(), 7u);
  EXPECT_TRUE(out->cross.pearson.empty());
}

TEST(CorrelationResult, HeaderFromTheLastPresentLabel) {
  c::CorrState state;
  c::Corrinfo pearson, kendall;
  // The ids 3 and 4 both differ from the request's 7, so the assertion shows which source the
  // header used. Kendall must win although it sorts before Pearson by name; taking the last key in
  // alphabetical order would give 3.
  pearson.Topicid = 3;
  pearson.Matrixsize = "5 by 5";
  pearson.Maincorrvals = {"a:b:r=0.5"};
  kendall.Topicid = 4;
  kendall.Matrixsize = "2 by 2";
  kendall.Maincorrvals = {"a:b:r=0.4"};
  state.corrmap["Pearson"] = pearson;
  state.corrmap["Kendall"] = kendall;
  auto r = request(7);
  const auto out = c::build_result(state, r, {}, kStamp);
  ASSERT_TRUE(out.has_value());
  const auto doc = tarvo::json::parse(out->record);
  EXPECT_EQ((*doc)["Topicid"], 4);
  EXPECT_EQ((*doc)["Matrixsize"], "2 by 2");
  // No label with entries: nothing at all.
  EXPECT_FALSE(c::build_result(c::CorrState{}, r, {}, kStamp).has_value());
}

TEST(CorrelationPairLoop, NamesLengthsAndTypes) {
  auto r = request(7);
  // Lengths 12 and 8 are cut to 8; with mincorrvectorlen 9 the pair is skipped.
  c::SeriesMap s{{"x", series("x", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 7)},
                 {"y", series("y", {2, 1, 4, 3, 6, 5, 8, 7}, 7)}};
  r.correlationtype = "pearson";
  r.mincorrvectorlen = 9;
  EXPECT_TRUE(c::run_pair_loops(s, r, {}).corrmap.empty());
  r.mincorrvectorlen = 8;
  const auto cut = c::run_pair_loops(s, r, {});
  ASSERT_EQ(cut.corrmap.count("Pearson"), 1u);
  ASSERT_EQ(cut.crosscorrmap.size(), 1u);
  // The cross entry holds one product per shared position, so it has the cut length 8 and not 12.
  EXPECT_EQ(cut.crosscorrmap.begin()->second.size(), 8u);

  // Only first members are named: three pairs accepted give two names.
  r.mincorrvectorlen = 5;
  // numeric() has exactly five values per series, so a length equal to the minimum is accepted, as
  // with 8 above.
  r.correlationtype = "ks";
  const auto three = c::run_pair_loops(numeric(7), r, {});
  ASSERT_EQ(three.corrmap.count("Kolmogorov-Smirnov"), 1u);
  const auto& ks = three.corrmap.at("Kolmogorov-Smirnov");
  EXPECT_EQ(ks.Maincorrvals.size(), 3u);
  EXPECT_EQ(ks.Matrixsize, "2 by 2");
  EXPECT_TRUE(three.crosscorrmap.empty());  // no product vectors for ks

  // "Pearson, KS": the blank keeps the second name from matching.
  EXPECT_EQ(c::type_list("Pearson, KS"), (std::vector<std::string>{"pearson", " ks"}));
  r.correlationtype = "Pearson, KS";
  const auto odd = c::run_pair_loops(numeric(7), r, {});
  EXPECT_EQ(odd.corrmap.size(), 1u);
  // An entry survives only if it reads as a whole number from its first character: "x" and " 3"
  // are dropped, while -1 is kept.
  EXPECT_EQ(c::position_list("0,x,2,-1, 3"), (std::vector<std::int64_t>{0, 2, -1}));

  // nlp 2 correlates nothing; text mode with preprocessed series finds no texts.
  r.correlationtype = "";
  r.nlp = 2;
  EXPECT_TRUE(c::run_pair_loops(numeric(7), r, {}).corrmap.empty());
  r.nlp = 1;
  EXPECT_TRUE(c::run_pair_loops(numeric(7), r, {}).corrmap.empty());
}

// Names holding ":", quotes, backslashes and line breaks, a 10,000-character
// identifier, series of only NaN or infinite values, an empty series and
// position junk: the record and every per-pair message stay JSON, and no
// entry carries "nan" or "inf".
TEST(CorrelationResult, HostileNamesAndValuesThroughTheWholeRun) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::string long_name(10000, 'x');
  // k1 to k3 are finite and must still give entries when the other three give none. k4 has no
  // usable value, k5 has one infinity among good numbers, and k6 has length zero.
  c::SeriesMap s{
      {"k1", series("a:b", {1, 2, 3, 4, 5, 6}, 7)},
      {"k2", series("say \"hi\"\\\nnow", {2, 1, 4, 3, 6, 5}, 7)},
      {"k3", series(long_name, {6, 5, 4, 3, 1, 2}, 7)},
      {"k4", series("only:bad", {nan, nan, nan, nan, nan, nan}, 7)},
      {"k5", series("with~huge", {1, inf, 3, 4, 5, 6}, 7)},
      {"k6", series("empty", {}, 7)},
  };
  // No positions, a mix of good and bad ones, only junk, and a number too large for 64 bits (about
  // 1e20 against 9.2e18).
  for (const char* positions : {"", "0,junk,-1", "x", "99999999999999999999"}) {
    auto r = request(7);
    r.outputtopicnames = 1;
    r.rawdataoutput = 1;
    r.docrosscorr = 1;
    r.identifierextractpos = positions;
    r.writecorrstotopic = "pairs";
    const auto t = c::thresholds(r.threshhold, r.pvalue);
    const auto state = c::run_pair_loops(s, r, t);
    const auto out = c::build_result(state, r, t, kStamp);
    ASSERT_TRUE(out.has_value()) << positions;
    ASSERT_TRUE(tarvo::json::is_valid(out->record)) << positions;
    const auto doc = tarvo::json::parse(out->record);
    for (const char* list : {"KendallCorrelation", "PearsonCorrelation", "SpearmanCorrelation",
                             "Kolmogorov-SmirnovTests", "PearsonCrossCorrelation",
                             "KendallCrossCorrelation", "SpearmanCrossCorrelation"}) {
      // The search covers the entire entry, names included, so a new test series must not have
      // "nan" or "inf" in its name.
      for (const auto& e : (*doc)[list]) {
        const auto text = e.get<std::string>();
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
      }
    }
    // Both per-pair tasks: every message they would send is JSON.
    std::size_t sent = 0;
    c::MessageServices services;
    // Stamp and sender are both supplied here, so the tasks run without a broker or a clock. The
    // sender captures locals by reference, so services must not outlive this pass of the loop.
    services.stamp = [] { return kStamp; };
    services.send = [&](std::int64_t, const std::string&, const std::string&,
                        const std::string& value) {
      ++sent;
      // Only the first 200 characters are printed on failure, because one identifier alone has
      // 10,000.
      EXPECT_TRUE(tarvo::json::is_valid(value)) << value.substr(0, 200);
      tarvo::kafka::SendResult ok;
      ok.partition = "0";
      ok.offset = "1";
      return ok;
    };
    c::writecorrstotopic(out->plain, services);
    c::writecorrstotopic(out->cross, services);
    // Without this check the test could pass with no message at all, as the JSON check above runs
    // only inside the sender.
    EXPECT_GT(sent, 0u) << positions;
  }
}
