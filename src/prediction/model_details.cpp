/*
 * Turns a model's JSON description, either a model-info file on disk or an algorithm-key record
 * from a topic, into a ModelDetails of plain texts. The folder reader checks the folder against
 * the allowed roots, lists it, settles the topic ids, then parses one file per id and indexes the
 * results by id and by Fieldnames. The record reader cuts the first object out of a window text,
 * supplies a missing closing brace and parses it leniently. Both take members through text_of, so
 * an absent member becomes an empty text and not an error.
 */
#include "prediction/model_details.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/number_text.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "outbound/kolp/kolp.hpp"

namespace tarvo::prediction {

namespace {

// A model-info file is a small JSON object; anything far larger is not one
// and is not read into memory.
constexpr std::uintmax_t kMaxInfoFileBytes = 16u << 20;

// A value as the readers take it: a string's contents, a number's decimal
// text, true/false, the JSON text of arrays and objects, "" for null or absent.
std::string text_of(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A string is returned bare, because writing it as JSON would put quotes around it; other kinds
  // have no such difference and go through the writer.
  if (it->is_string()) return it->get<std::string>();
  return json::write(*it).value_or(std::string{});
}

std::string model_folder(std::string folder) {
  if (folder.empty()) return "./models";
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return folder;
}

// "%.0f" of a number; other kinds as text.
std::string constant_term(const json::Value& obj) {
  const auto it = obj.find("HasConstantTerm");
  if (it != obj.end() && it->is_number()) {
    // The longest finite double has 309 digits before the point, so with a sign and the terminator
    // it still fits. 1.0 comes out as "1".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", it->get<double>());
    return buf;
  }
  return text_of(obj, "HasConstantTerm");
}

// Unlike the record reader, this one works out Islogistic from the algorithm's name and prints a
// numeric HasConstantTerm without decimals. An "Islogistic" member in the file is not looked at.
ModelDetails from_info_file(const json::Value& obj) {
  ModelDetails d;
  d.Algokey = text_of(obj, "Algokey");
  d.Fieldnames = text_of(obj, "Fieldnames");
  d.DependentVariable = text_of(obj, "DependentVariable");
  d.Fullpathtomodels = model_folder(text_of(obj, "Fullpathtomodels"));
  d.Algo = text_of(obj, "Algo");
  d.MachineLearningAlgorithm = text_of(obj, "MachineLearningAlgorithm");
  d.Islogistic = d.MachineLearningAlgorithm == "Logistic Regression" ? "1" : "0";
  d.Identifier = text_of(obj, "Identifier");
  d.Minmax = text_of(obj, "Minmax");
  d.ParameterEstimates = text_of(obj, "ParameterEstimates");
  d.HasConstantTerm = constant_term(obj);
  d.Transformtype = text_of(obj, "Transformtype");
  return d;
}

// The id of a model-info file name: its second "_" part must be "topicid"
// followed by decimal digits.
std::optional<std::int64_t> id_of_name(std::string_view name) {
  // "StreamConsumer_topicid42_json_.info" leaves "topicid42_json_.info" after the first "_", then
  // the part "topicid42", then the digits "42". A minus sign is not a digit, so a name with
  // "topicid-999" yields no id.
  const auto first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = name.substr(first + 1);
  const std::string_view part = rest.substr(0, rest.find('_'));
  if (!part.starts_with("topicid")) return std::nullopt;
  const std::string_view digits = part.substr(7);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return common::parse_whole(digits);
}

// The ids 3 and 7 give "[3 7]"; an empty list gives "[]".
std::string id_list_text(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path) {
  // The size is asked before the file is opened, so an oversized file is refused without reading a
  // byte; one of exactly 16777216 bytes still passes. The error code turns a missing file into a
  // returned text where the other overload would throw.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("open " + path.string() + ": " + ec.message());
  if (size > kMaxInfoFileBytes) {
    return std::unexpected("read " + path.string() + ": larger than " +
                           std::to_string(kMaxInfoFileBytes) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path.string() + ": cannot be opened");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first record of a window text: up to its closing brace, or, when that
// brace is missing, up to the start of the next record or the end.
std::string first_record(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  const std::size_t start = i;
  // Braces and brackets share one depth count, and those inside strings are ignored: {"a":"}"}
  // ends at its second closing brace. The caller has checked that the text opens with "{", so the
  // depth is at least 1 before a closing character is met.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // A record starting where a member name is due is the next record.
      if (depth == 1 && c == '{') {
        // Looks back past spaces and newlines for a comma. In {"a":1,{"b":2} the second "{"
        // follows one directly inside the first object, so the result is {"a":1}. After a ":" the
        // brace opens a member's value and only raises the depth.
        std::size_t back = i;
        while (back > start && (text[back - 1] == ' ' || text[back - 1] == '\n')) --back;
        if (back > start && text[back - 1] == ',') {
          return std::string(text.substr(start, back - 1 - start)) + "}";
        }
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return std::string(text.substr(start, i + 1 - start));
    }
  }
  // The text ended with the object still open. Trailing commas and blanks must go before the brace
  // is added, or the result would not be valid JSON: {"a":1, becomes {"a":1}.
  std::string_view open = text.substr(start);
  while (!open.empty() && (open.back() == ',' || open.back() == ' ' || open.back() == '\n'))
    open.remove_suffix(1);
  return std::string(open) + "}";
}

}  // namespace

// Copies the details under the names used here, DependentVariable as Depvar and Algo as Mainalgo.
// Inputsstream stays empty for the caller to fill.
Inputstruct input_struct(const ModelDetails& d) {
  Inputstruct s;
  s.Algokey = d.Algokey;
  s.Fieldnames = d.Fieldnames;
  s.Depvar = d.DependentVariable;
  s.Fullpathtomodels = d.Fullpathtomodels;
  s.Mainalgo = d.Algo;
  s.Islogistic = d.Islogistic;
  s.Identifier = d.Identifier;
  s.Minmax = d.Minmax;
  s.Transformtype = d.Transformtype;
  s.MachineLearningAlgorithm = d.MachineLearningAlgorithm;
  s.ParameterEstimates = d.ParameterEstimates;
  s.HasConstantTerm = d.HasConstantTerm;
  return s;
}

// id_of_name expects "topicid" and the digits as the second "_" part, so the two must change
// together.
std::string model_info_file_name(std::int64_t topicid) {
  return "StreamConsumer_topicid" + std::to_string(topicid) + "_json_.info";
}

AlgoKeyTids tarvokolpgetalgokeytids(const std::string& pathtoalgos,
                                    const std::vector<std::int64_t>& topicids) {
  constexpr std::string_view kFn = "tarvokolpgetalgokeytids";
  core::log_info(kFn);
  AlgoKeyTids out;
  // The log gets the precise reason while the caller's error names only the folder. It is used
  // before any id is collected, so the returned result holds nothing but the error.
  const auto unreadable = [&](const std::string& why) {
    core::log_error(std::string(kFn) + " " + why, core::LogGate::None, core::Ship::Stream);
    out.error = "Cannot read directory: " + pathtoalgos;
    return out;
  };
  // Request-named folders are read only inside the allowed roots.
  const auto folder = outbound::kolp::allowed_folder(pathtoalgos);
  if (!folder) return unreadable("open " + pathtoalgos + ": " + folder.error());
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) return unreadable("open " + pathtoalgos + ": " + ec.message());
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the order of the ids repeatable, and with it
  // which id wins in `fieldnames`. The order is by text, so topicid10 comes before topicid9.
  std::sort(names.begin(), names.end());

  // Given ids are taken as they are, without checking them against the listed names; a missing
  // file shows up only when it is read below.
  if (!topicids.empty()) {
    out.ids = topicids;
  } else {
    for (const auto& name : names) {
      if (name.find("_json_.info") == std::string::npos) continue;
      if (auto id = id_of_name(name)) {
        out.ids.push_back(*id);
      } else {
        core::log_warn(std::string(kFn) + " Skipping " + name + ": no topic id in its name");
      }
    }
  }
  if (out.ids.empty()) {
    core::log_warn(std::string(kFn) + " NO TIDS FOUND");
  } else if (core::gate_open(core::LogGate::Quiet)) {
    core::log_info(std::string(kFn) + " FOUND TIDS:");
    core::log_plain(id_list_text(out.ids), core::LogGate::Quiet);
  }
  for (const auto id : out.ids) {
    const auto path =
        (std::filesystem::path(pathtoalgos + "/" + model_info_file_name(id))).lexically_normal();
    const auto content = read_small_file(path);
    if (!content) {
      // A bad file costs only its own id. That id stays in `ids` without an entry in `models`, so
      // look an id up in `models` before using it.
      core::log_warn(std::string(kFn) + " " + content.error());
      continue;
    }
    const auto doc = json::parse(*content, json::Numbers::exact_integers);
    if (!doc || !doc->is_object()) {
      core::log_warn(std::string(kFn) + " " + path.string() + ": not a JSON object");
      continue;
    }
    ModelDetails d = from_info_file(*doc);
    // Models with the same Fieldnames overwrite each other here, the later id winning. This must
    // come before the move below, which empties `d`.
    out.fieldnames[d.Fieldnames] = id;
    out.models[id] = std::move(d);
  }
  // Also reached when no ids were found at all. The lists are cleared so that an error never comes
  // with ids that have no details.
  if (out.models.empty()) {
    out.error = "No files found: " + pathtoalgos;
    out.ids.clear();
    out.fieldnames.clear();
  }
  return out;
}

// `topicid` is only logged; it does not select a record. An empty first member of the pair means
// success, even if single details are empty.
std::pair<std::string, ModelDetails> tarvokolpgetalgokey(std::string_view jsonb,
                                                         std::int64_t topicid) {
  core::log_info("tarvokolpgetalgokey Topicid=" + std::to_string(topicid));
  // Skips the same four blank characters as first_record, which therefore starts at this very
  // brace.
  const auto begins = jsonb.find_first_not_of(" \t\r\n");
  if (begins == std::string_view::npos || jsonb[begins] != '{') {
    return {"ERROR parsing json", {}};
  }
  // Of a key given twice the first counts, as in the lenient reading.
  const auto doc = json::parse_lenient(first_record(jsonb), json::Numbers::exact_integers);
  if (!doc || !doc->is_object()) return {"ERROR parsing json", {}};
  ModelDetails d;
  d.Algokey = text_of(*doc, "Algokey");
  d.Algo = text_of(*doc, "Algo");
  // Taken as the record states it, not derived from MachineLearningAlgorithm as for files;
  // HasConstantTerm below is likewise kept as written.
  d.Islogistic = text_of(*doc, "Islogistic");
  d.Identifier = text_of(*doc, "Identifier");
  d.Fieldnames = text_of(*doc, "Fieldnames");
  d.DependentVariable = text_of(*doc, "DependentVariable");
  d.Fullpathtomodels = model_folder(text_of(*doc, "Fullpathtomodels"));
  d.Minmax = text_of(*doc, "Minmax");
  d.MachineLearningAlgorithm = text_of(*doc, "MachineLearningAlgorithm");
  d.ParameterEstimates = text_of(*doc, "ParameterEstimates");
  d.HasConstantTerm = text_of(*doc, "HasConstantTerm");
  d.Transformtype = text_of(*doc, "Transformtype");
  return {"", std::move(d)};
}

}  // namespace tarvo::prediction
