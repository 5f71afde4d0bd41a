/*
 * Ranks entry texts by the score inside them, correlates whole pairs with one another, and formats
 * raw data and display names. gettopcorrs and docrosscorr read names and scores back out of the
 * texts and map keys that the pair loop wrote, so those formats must change together. docrosscorr
 * works on the product vectors of numeric pairs and docrosscorrnlp on the merged texts of text
 * pairs. The functions share no state and leave their inputs unchanged.
 */
#include "correlation/ranking.hpp"

#include <algorithm>
#include <cmath>

#include "algoutils/ordering.hpp"
#include "algoutils/similarity.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "correlation/pairs.hpp"
#include "correlation/statistics.hpp"
#include "json/json.hpp"

namespace tarvo::correlation {

namespace {

void append_quoted_list(std::string& out, const std::string& entry) {
  if (!out.empty()) out += ',';
  out += '"';
  out += entry;
  out += '"';
}

// Strips the type label from a cross map key: "Kendall_pump_1" gives "pump_1". Cutting at the
// first underscore keeps those in the name, as the labels themselves contain none.
std::string_view after_first_underscore(std::string_view s) {
  const auto u = s.find('_');
  return u == std::string_view::npos ? s : s.substr(u + 1);
}

std::string without_colons(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ':') out += c;
  return out;
}

std::string colons_to_underscores(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

}  // namespace

// Parses a score out of each entry, sorts the entries by it and builds two comma-separated lists
// of quoted entries, one of all and one of the first topnum. thetype is the lower-case request
// name or "nlp"; other values give an empty result.
TopCorrs gettopcorrs(const std::vector<std::string>& maincorrs, std::string_view thetype,
                     std::int64_t topnum) {
  core::log_info("gettopcorrs");
  TopCorrs out;
  if (thetype != "ks" && thetype != "nlp" && thetype != "pearson" && thetype != "spearman" &&
      thetype != "kendall")
    return out;
  // Keyed by the whole entry text, so a repeated entry is ranked once.
  std::map<std::string, double> scores;
  for (const auto& e : maincorrs) {
    const auto fields = common::split_views(e, ':');
    // Entries with too few fields, or with the same name on both sides, are left out of the
    // ranking.
    if (fields.size() < 3 || fields[0] == fields[1]) continue;
    const auto pieces = common::split_views(fields[2], '=');
    if (pieces.size() < 2) continue;
    // "a:b:r=0.912:p=0.010" scores 0.912, so Spearman entries rank by rho and not by p.
    const auto score = common::parse_float64(pieces[1]);
    // A NaN score would leave the order undefined; it ranks as 0 like an
    // unreadable one.
    scores[e] = score && !std::isnan(*score) ? *score : 0.0;
  }
  // The ks scores are p-values, where a small one is the stronger result, while the other types
  // score by correlation or similarity; hence the separate flag.
  out.ranked = algoutils::SortMap(scores, thetype == "ks" ? 0 : 1);
  for (std::size_t i = 0; i < out.ranked.size(); ++i) {
    append_quoted_list(out.all, out.ranked[i]);
    // The sign is tested before the cast, because a negative topnum would turn into a huge
    // unsigned number. Zero or less leaves `top` empty, and a topnum beyond the end takes all
    // entries.
    if (topnum > 0 && i < static_cast<std::size_t>(topnum))
      append_quoted_list(out.top, out.ranked[i]);
  }
  return out;
}

// Correlates the product vectors of two pairs at a time. corrtype is the label, such as "Pearson",
// not the lower-case request name that gettopcorrs takes.
CrossResult docrosscorr(std::string_view corrtype, const CrossMap& crosscorrmap, double rthresh,
                        double pthresh) {
  core::log_info("docrosscorr");
  CrossResult result;
  // Creates the list at once, so the result holds the corrtype key even when nothing qualifies or
  // the type is not handled.
  auto& entries = result[std::string(corrtype)];
  const CorrType type = corrtype == "Pearson"    ? CorrType::pearson
                        : corrtype == "Spearman" ? CorrType::spearman
                        : corrtype == "Kendall"  ? CorrType::kendall
                                                 : CorrType::unknown;
  if (type == CorrType::unknown) return result;
  const std::string prefix = std::string(corrtype) + "_";
  // One map key split up once, before the quadratic loop. The pointers refer into crosscorrmap,
  // which outlives this call.
  struct Key {
    const std::string* key;
    const std::vector<double>* values;
    std::string first, second, label;
  };
  std::vector<Key> keys;
  for (const auto& [k, v] : crosscorrmap) {
    if (k.find(prefix) == std::string::npos) continue;
    // "Pearson_a:b:r=0.912" gives first "a", second "b" and label "a_b".
    const auto fields = common::split_views(k, ':');
    Key key{&k,
            &v,
            std::string(after_first_underscore(fields[0])),
            fields.size() > 1 ? std::string(fields[1]) : std::string(),
            {}};
    key.label = key.first + "_" + key.second;
    keys.push_back(std::move(key));
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      const Key& a = keys[i];
      const Key& b = keys[j];
      // Pairs that share a series say nothing about two separate movements.
      if (a.first == b.first || a.first == b.second || a.second == b.first || a.second == b.second)
        continue;
      // Products of different pairs can differ in length, so both are cut to the shorter one.
      const std::size_t n = std::min(a.values->size(), b.values->size());
      const std::span<const double> x(a.values->data(), n);
      const std::span<const double> y(b.values->data(), n);
      double r = 0, p = 0;
      if (type == CorrType::spearman) {
        const auto s = spearman(x, y);
        r = s.rho;
        p = s.p;
        // The negated comparisons also drop a NaN p. A threshold of 0 is a real bound here, not a
        // switch as in pair_entry: rthresh 0 still drops an r of 0 or below.
        if (std::isnan(r) || !(r > rthresh) || !(p <= pthresh)) continue;
        entries.push_back(a.label + ":" + b.label + ":r=" + fixed3(r) + ":p=" + fixed3(p));
      } else {
        r = type == CorrType::pearson ? pearson(x, y) : kendall(x, y);
        if (std::isnan(r) || !(r > rthresh)) continue;
        entries.push_back(a.label + ":" + b.label + ":r=" + fixed3(r));
      }
    }
  }
  return result;
}

// Text counterpart of docrosscorr: matches the merged texts of two pairs and reports the mean
// similarity together with the texts that exceeded rthresh. The p-value threshold plays no part.
CrossResult docrosscorrnlp(std::string_view corrtype, const CrossMapNlp& crosscorrmapnlp,
                           double rthresh, double /*pthresh*/) {
  core::log_info("docrosscorrnlp");
  CrossResult result;
  auto& entries = result[std::string(corrtype)];
  if (corrtype != "NLP") return result;
  // Two pairs overlap when a name of one occurs in the key of the other. Both directions are
  // tested, because containment is not symmetric.
  auto overlap = [](const std::string& k1, const std::string& k2) {
    const auto f1 = common::split_views(k1, ':');
    const auto f2 = common::split_views(k2, ':');
    if (f1.size() != 2 || f2.size() != 2) return false;
    return k1.find(f2[0]) != std::string::npos || k1.find(f2[1]) != std::string::npos ||
           k2.find(f1[0]) != std::string::npos || k2.find(f1[1]) != std::string::npos;
  };
  for (auto a = crosscorrmapnlp.begin(); a != crosscorrmapnlp.end(); ++a) {
    for (auto b = std::next(a); b != crosscorrmapnlp.end(); ++b) {
      if (overlap(a->first, b->first)) continue;
      const auto matched = algoutils::Nlpcorr(a->second, b->second);
      double sum = 0;
      std::string keylist;
      // The sum covers all matches, the key list only those above rthresh. Similarities 0.9 and
      // 0.3 with rthresh 0.5 list the first text but give a mean of 0.6. One NaN makes the mean
      // NaN, which drops the pair below.
      for (const auto& [text, sim] : matched) {
        sum += sim;
        if (!std::isnan(sim) && sim > rthresh) keylist += text + "-";
      }
      // Guards the division by the number of matches and the pop_back of the trailing "-".
      if (matched.empty() || keylist.empty()) continue;
      keylist.pop_back();
      const double mean = sum / static_cast<double>(matched.size());
      if (std::isnan(mean)) continue;
      // The colons inside the keys become underscores so that they do not add fields: "A:B" and
      // "C:D" yield "A_B:C_D_text:r=0.600:k=text".
      entries.push_back(colons_to_underscores(a->first) + ":" + colons_to_underscores(b->first) +
                        "_" + keylist + ":r=" + fixed3(mean) + ":k=" + keylist);
    }
  }
  return result;
}

namespace {

// Writes one object such as {"Var1":"a","Data1":[1.000],"Var2":"b","Data2":[3.000]} followed by a
// comma, so that results can be appended directly; finish_type removes the last comma. `write`
// must append exactly one JSON value.
template <typename T, typename Write>
std::string raw_object(std::string_view cname1, std::string_view cname2, const std::vector<T>& d1,
                       const std::vector<T>& d2, Write write) {
  std::string out = "{\"Var1\":";
  out += json::quote_text(without_colons(cname1));
  out += ",\"Data1\":[";
  for (std::size_t i = 0; i < d1.size(); ++i) {
    if (i) out += ',';
    write(out, d1[i]);
  }
  out += "],\"Var2\":";
  out += json::quote_text(without_colons(cname2));
  out += ",\"Data2\":[";
  for (std::size_t i = 0; i < d2.size(); ++i) {
    if (i) out += ',';
    write(out, d2[i]);
  }
  out += "]},";
  return out;
}

}  // namespace

std::string formatcorrdata(std::string_view cname1, std::string_view cname2,
                           const std::vector<double>& data1, const std::vector<double>& data2) {
  // JSON has no NaN or infinity. Writing null instead of skipping the value keeps Data1 and Data2
  // aligned by position.
  return raw_object(cname1, cname2, data1, data2, [](std::string& out, double v) {
    out += std::isfinite(v) ? fixed3(v) : std::string("null");
  });
}

std::string formatcorrdatanlp(std::string_view cname1, std::string_view cname2,
                              const std::vector<std::string>& data1,
                              const std::vector<std::string>& data2) {
  return raw_object(cname1, cname2, data1, data2,
                    [](std::string& out, const std::string& v) { out += json::quote_text(v); });
}

// Builds display names from chosen "~" fields. "a~temp~x" and "b~temp~y" with positions {0, 1} and
// type "avg" on both sides give "a-temp_avg" and "b-temp_avg". If either name lacks a "~", both
// come back whole and without a type.
std::pair<std::string, std::string> getidentifier(std::string_view identifier,
                                                  std::string_view identifier2,
                                                  const std::vector<std::int64_t>& identpos,
                                                  std::string_view preprocesstype1,
                                                  std::string_view preprocesstype2) {
  core::log_info("getidentifier IDentifier=" + std::string(identifier) +
                     ", Identifier2=" + std::string(identifier2),
                 core::LogGate::Debug2);
  if (identifier.empty() || identifier2.empty() || identifier.find('~') == std::string_view::npos ||
      identifier2.find('~') == std::string_view::npos)
    return {std::string(identifier), std::string(identifier2)};
  const auto f1 = common::split_views(identifier, '~');
  const auto f2 = common::split_views(identifier2, '~');
  std::string n1, n2;
  for (const auto pos : identpos) {
    if (pos < 0) continue;
    const auto p = static_cast<std::size_t>(pos);
    // A position must exist in both names, so that the two display names are made of the same
    // fields.
    if (p >= f1.size() || p >= f2.size()) continue;
    n1.append(f1[p]).append("-");
    n2.append(f2[p]).append("-");
  }
  auto finish = [](std::string& name, std::string_view type) {
    // No position may have applied, and pop_back needs a character to remove.
    if (name.empty()) return;
    name.pop_back();
    if (!type.empty()) name.append("_").append(type);
  };
  finish(n1, preprocesstype1);
  finish(n2, preprocesstype2);
  return {n1, n2};
}

}  // namespace tarvo::correlation
