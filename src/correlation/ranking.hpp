// Ranking of correlation entries, cross-correlation of accepted pairs, and
// the small texts of the pair loop (display names, raw-data objects).
//
// Entries are ":"-separated texts: "A:B:r=0.800", "A:B:r=0.800:p=0.104",
// "A:B:p=0.030", "A:B_<text>:r=0.980:k=<text>". The ranking value is the
// number after the first "=" of the third field.
//
// Orders the callers can rely on: maps are walked in ascending key order,
// and entries with equal scores rank in ascending entry text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::correlation {

struct TopCorrs {
  std::string top;                  // first topnum entries, each quoted, joined by ","
  std::string all;                  // every ranked entry the same way
  std::vector<std::string> ranked;  // the ranked entries
};

// thetype: "ks" (ascending p) or "nlp", "pearson", "spearman", "kendall"
// (descending absolute score); any other type gives empty results. Entries
// with fewer than three fields, equal first two fields or no "=" in the third
// field are left out; repeats count once. A score that does not read (or is
// NaN) counts as 0.
TopCorrs gettopcorrs(const std::vector<std::string>& maincorrs, std::string_view thetype,
                     std::int64_t topnum);

using CrossMap = std::map<std::string, std::vector<double>>;
using CrossMapNlp = std::map<std::string, std::vector<std::string>>;
using CrossResult = std::map<std::string, std::vector<std::string>>;

// corrtype "Kendall", "Pearson" or "Spearman": every pair of keys both holding
// "<corrtype>_" and sharing no series name, whose coefficient over the
// product vectors (cut to the shorter) is a number above rthresh (signed,
// strictly); Spearman also needs p <= pthresh (p 0 stays 0). Returns
// {corrtype: entries}.
CrossResult docrosscorr(std::string_view corrtype, const CrossMap& crosscorrmap, double rthresh,
                        double pthresh);

// corrtype "NLP": every non-overlapping pair of keys, texts matched with
// algoutils::Nlpcorr; entry "<k1>:<k2>_<texts>:r=<mean>:k=<texts>".
CrossResult docrosscorrnlp(std::string_view corrtype, const CrossMapNlp& crosscorrmapnlp,
                           double rthresh, double pthresh);

// {"Var1":"<name1>","Data1":[...],"Var2":"<name2>","Data2":[...]}, (with the
// trailing comma). Names lose every ":" and are written as JSON strings;
// numbers "%.3f" (a non-finite value as null, so the object stays JSON).
std::string formatcorrdata(std::string_view cname1, std::string_view cname2,
                           const std::vector<double>& data1, const std::vector<double>& data2);
// The same with the texts written as JSON strings.
std::string formatcorrdatanlp(std::string_view cname1, std::string_view cname2,
                              const std::vector<std::string>& data1,
                              const std::vector<std::string>& data2);

// Display names of a pair from "~"-separated identifiers: the fields at the
// positions joined by "-", then "_" and the preprocess type when it is not
// empty. Without "~" in both (or an empty one), both come back unchanged.
std::pair<std::string, std::string> getidentifier(std::string_view identifier,
                                                  std::string_view identifier2,
                                                  const std::vector<std::int64_t>& identpos,
                                                  std::string_view preprocesstype1,
                                                  std::string_view preprocesstype2);

}  // namespace tarvo::correlation
