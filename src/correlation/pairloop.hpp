// The pair loop of /streamcorr: every unordered pair of series once per
// requested type; accepted pairs become entries of that type's `Corrinfo`.
//
// Numeric mode (nlp 0): both series cut to the shorter length; pairs shorter
// than mincorrvectorlen are skipped; display names from getidentifier; the
// product vector of each pair accepted by Kendall, Pearson or Spearman goes
// into `crosscorrmap` under "<label>_<entry>". Text mode (nlp 1): only the
// first type name runs, labelled "NLP"; texts matched with Nlpcorr; every
// pair's merged texts go into `crosscorrmapnlp` under "<A>:<B>". Other nlp
// values correlate nothing.
//
// The series map is walked in ascending key order, so the entries and the
// reference series (the last first member: its window, identifier text and
// topic id) are reproducible. Names inserted into raw-data objects are
// cleaned (cleanData) before they are escaped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "correlation/pairs.hpp"
#include "correlation/ranking.hpp"
#include "correlation/request.hpp"
#include "correlation/series.hpp"

namespace tarvo::correlation {

struct Corrinfo {
  std::vector<std::string> Topicnames;  // distinct names, first occurrence first
  std::string Identifier;
  std::string Rawbuf;
  std::string WindowStartTime;
  std::string WindowEndTime;
  std::string WindowStartUnixtime;
  std::string WindowEndUnixtime;
  double Corrthreshold = 0;
  double Corrpvalue = 0;
  std::string Identifierposition;
  std::string Correlationtype;
  std::int64_t Topicid = 0;
  std::vector<std::string> Maincorrvals;
  std::string Matrixsize;
  std::string NLPCorrelationtype;
};

struct CorrState {
  std::map<std::string, Corrinfo> corrmap;  // by label
  CrossMap crosscorrmap;
  CrossMapNlp crosscorrmapnlp;
};

// The pieces of identifierextractpos that read as whole numbers, in order.
std::vector<std::int64_t> position_list(const std::string& identifierextractpos);
// The requested type names (lower-cased, split at ","), or the four types.
std::vector<std::string> type_list(const std::string& correlationtype);

CorrState run_pair_loops(const SeriesMap& series, const StreamcorrRequest& request,
                         const Thresholds& thresholds);

}  // namespace tarvo::correlation
