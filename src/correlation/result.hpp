// The /streamcorr result: ranked lists per label, the cross-correlations,
// one hand-built record in one of four layouts (topic id -999 or not, nlp 0
// or not), and the inputs of the two per-pair message tasks.
//
// The header (topic id, identifier, matrix size, windows, thresholds, names,
// raw data) comes from the last present label of NLP, Pearson, Spearman,
// Kolmogorov-Smirnov, Kendall. Every inserted text is cleaned (cleanData)
// and escaped for a JSON string; numbers are bare; lists are the ranked
// entries, each quoted, inside [ ].
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "correlation/messages.hpp"
#include "correlation/pairloop.hpp"
#include "correlation/request.hpp"

namespace tarvo::correlation {

struct StreamcorrResult {
  std::string record;      // the finished record
  std::string produceto;   // destination topic
  std::string key;         // message key ("kafkakey")
  std::string topic_name;  // the record's "Topic" (the disk file is this + ".json")
  PairMessages plain;      // ranked lists for the first per-pair task
  PairMessages cross;      // cross lists for the second
};

// Nothing when no label has an entry. `request.streamstojoin` is set to
// "all" when it is empty.
std::optional<StreamcorrResult> build_result(const CorrState& state, StreamcorrRequest& request,
                                             const Thresholds& thresholds, const Stamp& stamp);

}  // namespace tarvo::correlation
