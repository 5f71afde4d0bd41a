/*
 * Compares each series with those after it in the map and gathers the accepted pairs of one
 * correlation type in a TypeRun, which finish_type turns into a Corrinfo. run_pair_loops either
 * calls numeric_type once per requested type or text_type once. The numeric types share one cache
 * of prepared full-length series. A type without accepted entries gets no place in corrmap, while
 * the cross maps are filled during the loops for the later cross-correlation step.
 */
#include "correlation/pairloop.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "algoutils/similarity.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/cleandata.hpp"

namespace tarvo::correlation {

// "0,x,2" gives {0, 2}. The range is not checked here, because getidentifier skips negative
// positions and those past the last field.
std::vector<std::int64_t> position_list(const std::string& identifierextractpos) {
  std::vector<std::int64_t> out;
  for (const auto& piece : common::split(identifierextractpos, ','))
    if (auto v = common::parse_whole(piece)) out.push_back(*v);
  return out;
}

// Unknown names stay in the list; corr_type maps them to CorrType::unknown, for which numeric_type
// accepts no pair.
std::vector<std::string> type_list(const std::string& correlationtype) {
  if (correlationtype.empty()) return {"kendall", "pearson", "spearman", "ks"};
  return common::split(common::ascii_lower(correlationtype), ',');
}

namespace {

std::string without_apostrophes(std::string s) {
  std::erase(s, '\'');
  return s;
}

std::vector<std::string> cleaned(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) out.push_back(core::cleanData(s));
  return out;
}

// Results of one type while its loops run. `reference` points into the series map, which must
// outlive the run, and stays null when the map is empty. `raw` ends with a comma after each
// object.
struct TypeRun {
  std::vector<std::string> entries;
  std::vector<std::string> names;
  std::string raw;
  const Tinfo* reference = nullptr;
};

void finish_type(TypeRun& run, const std::string& label, const StreamcorrRequest& r,
                 const Thresholds& t, bool text_mode, CorrState& state) {
  // Entries exist only once the outer loop has set the reference, so this return also keeps a null
  // reference from being dereferenced below.
  if (run.entries.empty()) return;
  Corrinfo info;
  std::unordered_set<std::string> seen;
  for (auto& n : run.names)
    if (seen.insert(n).second) info.Topicnames.push_back(n);
  info.Matrixsize = matrix_size(info.Topicnames.size());
  // Drops the comma after the last object, so that the text reads as objects with commas between
  // them.
  if (!run.raw.empty()) run.raw.pop_back();
  info.Rawbuf = std::move(run.raw);
  const Tinfo& ref = *run.reference;
  info.Identifier = ref.Identifierarr;
  info.WindowStartTime = ref.WindowStartTime;
  info.WindowEndTime = ref.WindowEndTime;
  info.WindowStartUnixtime = ref.WindowStartUnixtime;
  info.WindowEndUnixtime = ref.WindowEndUnixtime;
  info.Topicid = ref.Topicid;
  info.Corrthreshold = t.corr;
  info.Corrpvalue = t.p;
  info.Identifierposition = r.identifierextractpos;
  info.Correlationtype = label;
  info.Maincorrvals = std::move(run.entries);
  if (text_mode) info.NLPCorrelationtype = "Text Correlation and Cross-Correlations";
  // Keyed by label, so a type requested twice replaces its first result instead of adding to it.
  state.corrmap[label] = std::move(info);
}

void numeric_type(CorrType type, const SeriesMap& series, const StreamcorrRequest& r,
                  const Thresholds& t, const std::vector<std::int64_t>& positions,
                  std::map<std::string, Prepared>& prepared, CorrState& state) {
  TypeRun run;
  const std::string label(corr_label(type));
  // Prepares a series on first use and returns the cached result afterwards. std::map keeps
  // references valid across inserts, which matters because the pair_entry call below holds two of
  // them at once.
  auto full = [&](const std::string& key, const Tinfo& s) -> const Prepared& {
    auto it = prepared.find(key);
    if (it == prepared.end()) it = prepared.emplace(key, prepare(s.Floatarr)).first;
    return it->second;
  };
  for (auto a = series.begin(); a != series.end(); ++a) {
    const std::string name_a = without_apostrophes(a->second.Identifier2);
    // Set for every A, whether or not a pair is accepted, so after the loop it points at the last
    // series of the map.
    run.reference = &a->second;
    // Keys after A are exactly those neither A nor visited before.
    for (auto b = std::next(a); b != series.end(); ++b) {
      const auto& xa = a->second.Floatarr;
      const auto& xb = b->second.Floatarr;
      const std::size_t n = std::min(xa.size(), xb.size());
      if (static_cast<std::int64_t>(n) < r.mincorrvectorlen) continue;
      if (type == CorrType::unknown) continue;
      const std::string name_b = without_apostrophes(b->second.Identifier2);
      const auto [disp_a, disp_b] = getidentifier(
          name_a, name_b, positions, a->second.Preprocesstype2, b->second.Preprocesstype2);
      std::optional<std::string> entry;
      // The cache covers whole series, so it fits only when neither side is cut. With lengths 120
      // and 100 the other branch prepares the first 100 values of both afresh.
      if (n == xa.size() && n == xb.size()) {
        entry = pair_entry(type, disp_a, disp_b, full(a->first, a->second),
                           full(b->first, b->second), t);
      } else {
        entry =
            pair_entry(type, disp_a, disp_b, std::span(xa.data(), n), std::span(xb.data(), n), t);
      }
      if (!entry) continue;
      // The element-wise product, {1, 2} and {3, 4} giving {3, 8}, is what docrosscorr later
      // correlates between pairs. It does not handle Kolmogorov-Smirnov, so no product is stored
      // for that type.
      if (type != CorrType::ks) {
        std::vector<double> product(n);
        for (std::size_t i = 0; i < n; ++i) product[i] = xa[i] * xb[i];
        // The key needs the entry text, so this must come before the entry is moved into
        // run.entries.
        state.crosscorrmap[label + "_" + *entry] = std::move(product);
      }
      run.entries.push_back(std::move(*entry));
      run.names.push_back(a->first + "=" + disp_a);
      if (r.rawdataoutput == 1)
        run.raw += formatcorrdata(core::cleanData(disp_a), core::cleanData(disp_b),
                                  std::vector<double>(xa.begin(), xa.begin() + n),
                                  std::vector<double>(xb.begin(), xb.begin() + n));
    }
  }
  finish_type(run, label, r, t, false, state);
}

void text_type(const SeriesMap& series, const StreamcorrRequest& r, const Thresholds& t,
               CorrState& state) {
  TypeRun run;
  for (auto a = series.begin(); a != series.end(); ++a) {
    const std::string name_a = without_apostrophes(a->second.Identifier2);
    run.reference = &a->second;
    for (auto b = std::next(a); b != series.end(); ++b) {
      const std::string name_b = without_apostrophes(b->second.Identifier2);
      const auto& ta = a->second.Floatarrstr;
      const auto& tb = b->second.Floatarrstr;
      const auto matched = algoutils::Nlpcorr(ta, tb);
      // Joins both text lists without duplicates, A's first: {x, y} and {y, z} become {x, y, z}.
      // The result is stored before any match is judged, so pairs without a match reach
      // docrosscorrnlp too.
      std::vector<std::string> merged;
      std::unordered_set<std::string> seen;
      for (const auto* list : {&ta, &tb})
        for (const auto& s : *list)
          if (seen.insert(s).second) merged.push_back(s);
      state.crosscorrmapnlp[name_a + ":" + name_b] = std::move(merged);
      bool accepted = false;
      for (const auto& [text, sim] : matched) {
        run.names.push_back(text);
        // Every match whose similarity is a number becomes an entry such as
        // "A:B_text:r=0.870:k=text"; the thresholds are only passed on to finish_type.
        if (std::isnan(sim)) continue;
        run.entries.push_back(name_a + ":" + name_b + "_" + text + ":r=" + fixed3(sim) +
                              ":k=" + text);
        accepted = true;
      }
      // Written once per pair, however many texts matched.
      if (accepted && r.rawdataoutput == 1)
        run.raw += formatcorrdatanlp(core::cleanData(name_a), core::cleanData(name_b), cleaned(ta),
                                     cleaned(tb));
    }
  }
  finish_type(run, "NLP", r, t, true, state);
}

}  // namespace

CorrState run_pair_loops(const SeriesMap& series, const StreamcorrRequest& r, const Thresholds& t) {
  CorrState state;
  const auto positions = position_list(r.identifierextractpos);
  const auto types = type_list(r.correlationtype);
  // Shared by all types of the request, so a series is prepared at most once at full length.
  std::map<std::string, Prepared> prepared;
  if (r.nlp == 1) {
    if (!types.empty()) text_type(series, r, t, state);
    return state;
  }
  if (r.nlp != 0) return state;
  for (const auto& name : types)
    numeric_type(corr_type(name), series, r, t, positions, prepared, state);
  return state;
}

}  // namespace tarvo::correlation
