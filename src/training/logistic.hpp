// Logistic labelling: 0/1 labels from the caller's process logic, synthetic
// rows for both classes, and one shuffle of all rows.
//
// Process logic: parts separated by ":", each "name=value", lower-cased:
//   temperature=10,40:pressure=-n,3.5:classification_name=alarm
// A bound part stores "topicid<t>_<name>_low" and "_high" (the name alone for
// topic id -999); "-n" / "n" are the open sides, held as "-99999" / "99999".
// Everything else is stored whole under its name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::training {

using BoundsMap = std::map<std::string, std::string>;

// The labelled, balanced and shuffled dataset and status 1; status 0 when the
// rows could not be labelled (the text then holds only the class name).
// `debug` is the value of TARVODEBUG; `names` the request's independent names.
std::pair<std::string, int> formatforlogistic(const std::string& dataset,
                                              const std::string& processlogic, std::int64_t topicid,
                                              const std::string& debug,
                                              const std::vector<std::string>& names);

std::pair<std::string, int> parselogisticfortraining(const BoundsMap& bounds,
                                                     const std::string& dataset,
                                                     const std::string& debug, std::int64_t topicid,
                                                     const std::vector<std::string>& names);

std::string addSyntheticData(const BoundsMap& bounds, const std::string& dataset,
                             const std::vector<int>& labels);

}  // namespace tarvo::training
