// Model details: what the prediction engine tells about a trained model, read
// from its model-info files (one per topic id, in the request's algorithm
// folder) or from its algorithm-key record on a topic. Both readers give the
// same twelve texts; TARVO never writes either source.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::prediction {

// The twelve details, in the order the readers return them.
struct ModelDetails {
  std::string Algokey;
  std::string Fieldnames;         // dependent variable first, then the independents
  std::string DependentVariable;  //
  std::string Fullpathtomodels;   // "./models" when empty; "\" written as "/"
  std::string Algo;
  std::string Islogistic;  // "1" or "0"
  std::string Identifier;
  std::string Minmax;
  std::string MachineLearningAlgorithm;
  std::string ParameterEstimates;
  std::string HasConstantTerm;
  std::string Transformtype;
  friend bool operator==(const ModelDetails&, const ModelDetails&) = default;
};

// A model's details together with the input rows sent with them.
struct Inputstruct {
  std::vector<std::string> Inputsstream;
  std::string Algokey;
  std::string Fieldnames;
  std::string Depvar;
  std::string Fullpathtomodels;
  std::string Mainalgo;
  std::string Islogistic;
  std::string Identifier;
  std::string Minmax;
  std::string Transformtype;
  std::string MachineLearningAlgorithm;
  std::string ParameterEstimates;
  std::string HasConstantTerm;
};
Inputstruct input_struct(const ModelDetails& d);

// The name of a topic id's model-info file.
std::string model_info_file_name(std::int64_t topicid);

struct AlgoKeyTids {
  std::string error;  // "" when at least one file was read
  std::map<std::int64_t, ModelDetails> models;
  std::vector<std::int64_t> ids;  // the ids given, or those of the file names in name order
  std::map<std::string, std::int64_t> fieldnames;  // Fieldnames -> the id read last with it
};

// Reads the model-info files of `pathtoalgos` for the ids given (or, when
// none, for every "..._topicid<N>_json_.info" in the folder). A folder outside
// the allowed roots is not listed ("Cannot read directory: <folder>"). Files
// that cannot be read, are too large or hold no JSON object are skipped with a
// WARN line.
AlgoKeyTids tarvokolpgetalgokeytids(const std::string& pathtoalgos,
                                    const std::vector<std::int64_t>& topicids);

// The details of the first algorithm-key record of `jsonb` (a closing brace
// the newest-message reads drop is supplied). Error "ERROR parsing json" and
// empty details when the text does not start with an object.
std::pair<std::string, ModelDetails> tarvokolpgetalgokey(std::string_view jsonb,
                                                         std::int64_t topicid);

}  // namespace tarvo::prediction
