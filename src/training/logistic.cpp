/*
 * Turns a text rule of value ranges into a 0/1 label for the rows of a JSON dataset, then adds
 * artificial rows and shuffles. formatforlogistic parses the rule into a bounds map and hands it
 * to parselogisticfortraining, which checks the entries, labels the rows and passes them on for
 * balancing. The dataset stays a text edited at JSON paths, while a parsed copy of its entries
 * supplies names, values and the positions to write back to. Position 0 of the first element is
 * where the labels go, and rows are matched across variables purely by index.
 */
#include "training/logistic.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

#include "algoutils/judging.hpp"
#include "algoutils/randomness.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::training {

namespace {

// The open-side markers are compared as text, so a caller who writes -99999 as a low bound also
// gets an open side, while -99999.0 is an ordinary number.
constexpr std::string_view kOpenLow = "-99999";
constexpr std::string_view kOpenHigh = "99999";

// A debug value other than "0", the empty one included, lets the ordinary log lines through; the
// line per tested value needs "1" or "2".
bool quiet(const std::string& debug) {
  return debug == "0";
}
bool debugging(const std::string& debug) {
  return debug == "1" || debug == "2";
}

// A log line framed as usual but without its closing bracket (the lines that
// the values printed after them belong to).
void open_line(core::LogLevel level, std::string_view message) {
  std::string line = core::format_log_line(level, message, std::chrono::system_clock::now());
  line.pop_back();
  core::log_plain(line);
}

// A text read as a double; one that does not parse reads as 0.
double number_or_zero(std::string_view text) {
  return common::parse_float64(text).value_or(0.0);
}

// Numbers and numeric strings give their value; null, other types and texts such as "inf" give 0.
// The value keeps its slot in the list, because dropping it would shift later rows against the
// other variables.
double value_of(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto d = common::parse_float64(v.get_ref<const std::string&>());
    if (d && std::isfinite(*d)) return *d;
  }
  return 0.0;
}

// A missing or null name gives an empty string, which later means no bounds and no place in the
// name count. A name that is not a string is used as its JSON text.
std::string name_of(const json::Value& entry) {
  if (!entry.is_object()) return {};
  const auto it = entry.find("Independentvariable");
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::write(*it).value_or(std::string{});
}

// One variable entry of "RowsAlignedData": its element, position, name and values.
struct Entry {
  std::size_t element = 0;
  // Index within "TrainingData", later used as the JSON path for writing back. It counts unnamed
  // and malformed entries too, so it matches the text.
  std::size_t position = 0;
  std::string name;
  std::vector<double> values;
};

// A text that does not parse or lacks the expected arrays gives an empty list instead of an error;
// the labelling then reports an empty dataset. An entry without a "Values" array is kept with no
// values.
std::vector<Entry> entries_of(const std::string& dataset) {
  std::vector<Entry> out;
  const auto doc = json::parse(dataset);
  if (!doc || !doc->is_object()) return out;
  const auto rows = doc->find("RowsAlignedData");
  if (rows == doc->end() || !rows->is_array()) return out;
  for (std::size_t e = 0; e < rows->size(); ++e) {
    const auto& element = (*rows)[e];
    if (!element.is_object()) continue;
    const auto td = element.find("TrainingData");
    if (td == element.end() || !td->is_array()) continue;
    for (std::size_t p = 0; p < td->size(); ++p) {
      const auto& entry = (*td)[p];
      Entry x{e, p, name_of(entry), {}};
      if (entry.is_object()) {
        const auto vals = entry.find("Values");
        if (vals != entry.end() && vals->is_array()) {
          x.values.reserve(vals->size());
          for (const auto& v : *vals) x.values.push_back(value_of(v));
        }
      }
      out.push_back(std::move(x));
    }
  }
  return out;
}

// The bounds of one variable name, when both are stored and non-empty.
struct Bounds {
  std::string low_text, high_text;
  double low = 0, high = 0;
  bool low_open = false, high_open = false;
};

// The lookup is lower-cased because formatforlogistic stores lower-cased keys: "TopicId5_Temp"
// finds "topicid5_temp_low" and "topicid5_temp_high". With one side missing or empty the variable
// counts as unbounded.
std::optional<Bounds> bounds_of(const BoundsMap& map, const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string key = common::ascii_lower(name);
  const auto lo = map.find(key + "_low");
  const auto hi = map.find(key + "_high");
  if (lo == map.end() || hi == map.end() || lo->second.empty() || hi->second.empty()) {
    return std::nullopt;
  }
  // The initialisers follow the member order of Bounds, so reordering its fields means reordering
  // these.
  Bounds b{lo->second,
           hi->second,
           number_or_zero(lo->second),
           number_or_zero(hi->second),
           lo->second == kOpenLow,
           hi->second == kOpenHigh};
  return b;
}

// Both limits are inclusive: with 10 and 40, the values 10 and 40 are inside and 40.5 is not. Open
// sides are tested first because their stored numbers are markers, not limits.
bool inside(const Bounds& b, double v) {
  if (b.low_open && b.high_open) return true;
  if (b.low_open) return v <= b.high;
  if (b.high_open) return v >= b.low;
  return b.low <= v && v <= b.high;
}

// The class name (lower-cased already) in place of the first two
// placeholders: the dependent entries of both blocks. It goes in through the
// minimal escaper, so no class name can break the dataset's JSON.
std::string with_class_name(std::string text, const BoundsMap& map) {
  const auto it = map.find("classification_name");
  if (it == map.end()) return text;
  const std::string name = json::escape_text(it->second);
  constexpr std::string_view kPlaceholder = "__placeholder";
  std::size_t from = 0;
  for (int i = 0; i < 2; ++i) {
    const auto at = text.find(kPlaceholder, from);
    if (at == std::string::npos) break;
    text.replace(at, kPlaceholder.size(), name);
    // The search goes on behind the inserted name, so a class name that itself contains the
    // placeholder is not replaced again.
    from = at + name.size();
  }
  return text;
}

std::string joined(const std::vector<double>& values) {
  std::string out = "[";
  out.reserve(values.size() * 20 + 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    common::append_shortest_number(out, values[i]);
  }
  out += ']';
  return out;
}

std::string joined(const std::vector<int>& labels) {
  std::string out = "[";
  out.reserve(labels.size() * 2 + 2);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i] ? '1' : '0';
  }
  out += ']';
  return out;
}

std::string labels_line(const std::vector<int>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ' ';
    out += labels[i] ? '1' : '0';
  }
  return out + "] Size= " + std::to_string(labels.size());
}

// Paths lead into the first element of "RowsAlignedData"; array indexes are given as text keys.
json::Path entry_path(std::size_t position, const char* member) {
  return json::Path()
      .key("RowsAlignedData")
      .key("0")
      .key("TrainingData")
      .key(std::to_string(position))
      .key(member);
}

// Writes a list and its length at a position of the first block.
std::expected<std::string, json::Error> write_list(const std::string& text, std::size_t position,
                                                   const std::string& list, std::size_t rows) {
  // The values and their count must change together. If either step fails the error is returned
  // and the caller's text is untouched.
  auto with_values = json::set_in_text(text, entry_path(position, "Values"), list);
  if (!with_values) return with_values;
  return json::set_in_text(*with_values, entry_path(position, "rows"), std::to_string(rows));
}

// One synthetic value of a class. The drawn value keeps the usual formulas;
// a value that lands on the wrong side of a bounded variable's bounds is
// drawn again from the right side (open sides replaced by the variable's
// smallest or largest value), so a class-0 row never carries a class-1 value.
double synthetic(algoutils::Draws& draws, const Bounds* b, bool one, double vmin, double vmax) {
  // Without bounds both limits are 0, so the last branch below yields 0 for either class.
  const double low = b ? b->low : 0.0;
  const double high = b ? b->high : 0.0;
  const bool lo_open = b && b->low_open;
  const bool hi_open = b && b->high_open;
  // The second draw further down happens only for a rejected value, so how many draws a value uses
  // depends on the data.
  const double r = draws.uniform();
  double v;
  if (lo_open && hi_open) {
    v = one ? vmin + r * (vmax - vmin) : 0.5 * vmin + r * 0.3 * vmin;
  } else if (lo_open) {
    // With high 3.5 and r 0.5, class 0 gets 4.2 + 0.525 = 4.725, above the limit. With high -10 it
    // gets -12 - 1.5 = -13.5, which is inside and is drawn again below.
    v = one ? vmin + r * (high - vmin) : 1.2 * high + r * 0.3 * high;
  } else if (hi_open) {
    v = one ? low + r * (vmax + 0.5 * low) : 0.5 * low + r * 0.3 * low;
  } else {
    // With bounds 10 and 40 and r 0.5, class 1 gets 25 and class 0 gets 5 + 1.5 = 6.5.
    v = one ? low + r * (high - low) : 0.5 * low + r * 0.3 * low;
  }
  // The value fits when being inside agrees with the wanted class. With both sides open every
  // value is inside, so there is no class-0 region to draw from and the first value stands.
  if (b == nullptr || (lo_open && hi_open) || inside(*b, v) == one) return v;
  // The open side takes the data's extreme but is capped by the closed limit, so lo cannot pass hi
  // here: smallest value 8 with high 3.5 gives lo 3.5.
  const double lo = lo_open ? std::min(vmin, high) : low;
  const double hi = hi_open ? std::max(vmax, low) : high;
  const double r2 = draws.uniform();
  if (one) {
    if (lo > hi) return v;  // no class-1 region (lower bound above the upper)
    return lo + r2 * (hi - lo);
  }
  // The width is at least 1, which leaves room outside even when both bounds are equal. For bounds
  // -10 and 40 it is 50, so r2 0.2 gives -10 - 50 + 10 = -50.
  const double w = std::max({hi - lo, std::fabs(lo), 1.0});
  if (lo_open) return hi + w - r2 * w;  // (high, high + w]
  return lo - w + r2 * w;               // [low - w, low)
}

}  // namespace

namespace {

// The balancing over entries already read from the dataset (the labelling
// hands over what it read, so the text is parsed once).
std::string add_synthetic(const BoundsMap& bounds, const std::string& dataset,
                          std::vector<Entry> entries, const std::vector<int>& labels_in) {
  std::size_t ones = 0;
  for (int l : labels_in) ones += l == 1;
  const std::size_t zeros = labels_in.size() - ones;
  // Equal counts, also zero of both, return the text as it came, without added rows and without a
  // shuffle.
  if (ones == zeros) return dataset;
  // The smaller class gets the larger one's count plus 150, the larger class 150. With 90 ones and
  // 10 zeros, 150 ones and 240 zeros are added, giving 240 and 250.
  const std::size_t add1 = ones > zeros ? 150 : zeros + 150;
  const std::size_t add0 = ones > zeros ? ones + 150 : 150;

  // A later element's entry of a name replaces an earlier one.
  std::vector<Entry> vars;
  // A replaced entry keeps its slot in vars but brings its own position, so the draws below follow
  // the order in which names first appeared.
  for (auto& e : entries) {
    auto same = std::ranges::find(vars, e.name, &Entry::name);
    if (same != vars.end()) {
      *same = std::move(e);
    } else {
      vars.push_back(std::move(e));
    }
  }
  std::vector<int> labels = labels_in;
  algoutils::with_reseeded([&](algoutils::Draws& draws) {
    for (auto& var : vars) {
      const auto b = bounds_of(bounds, var.name);
      double vmin = -999, vmax = -999;
      if (!var.values.empty()) {
        // minmax needs a non-empty range, hence the check; an empty list keeps -999 for both
        // extremes.
        const auto [mn, mx] = std::ranges::minmax(var.values);
        vmin = mn;
        vmax = mx;
      }
      var.values.reserve(var.values.size() + add1 + add0);
      const Bounds* bp = b ? &*b : nullptr;
      // Class-1 values are appended before class-0 values, and the labels are extended in the same
      // order below. Swapping one without the other would give the new rows the wrong labels.
      for (std::size_t i = 0; i < add1; ++i) {
        var.values.push_back(synthetic(draws, bp, true, vmin, vmax));
      }
      for (std::size_t i = 0; i < add0; ++i) {
        var.values.push_back(synthetic(draws, bp, false, vmin, vmax));
      }
    }
    return 0;
  });
  labels.insert(labels.end(), add1, 1);
  labels.insert(labels.end(), add0, 0);

  // One permutation for the labels and every variable, so each row keeps its
  // label with its values.
  std::vector<int> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  algoutils::ShuffleSlice(order);
  // Order [2,0,1] turns [a,b,c] into [c,a,b]. The copy is needed because the list is overwritten
  // while it is read. A list of another length stays as it is, since the indexes would not fit it.
  auto reorder = [&order](auto& list) {
    if (list.size() != order.size()) return;
    const auto before = list;
    for (std::size_t j = 0; j < order.size(); ++j) list[j] = before[order[j]];
  };
  reorder(labels);

  auto out = write_list(dataset, 0, joined(labels), labels.size());
  if (!out) return dataset;
  std::string text = std::move(*out);
  for (auto& var : vars) {
    // Position 0 already holds the shuffled labels, so the values drawn for it are dropped.
    if (var.position == 0) continue;
    reorder(var.values);
    auto next = write_list(text, var.position, joined(var.values), var.values.size());
    if (next) text = std::move(*next);
  }
  return text;
}

}  // namespace

// Labels must be in the row order of the dataset, which is parsed here because the caller supplies
// no entries.
std::string addSyntheticData(const BoundsMap& bounds, const std::string& dataset,
                             const std::vector<int>& labels) {
  return add_synthetic(bounds, dataset, entries_of(dataset), labels);
}

std::pair<std::string, int> parselogisticfortraining(const BoundsMap& bounds,
                                                     const std::string& dataset,
                                                     const std::string& debug, std::int64_t topicid,
                                                     const std::vector<std::string>& names) {
  if (!quiet(debug)) {
    open_line(core::LogLevel::Info, "Here is map=");
    for (const auto& [k, v] : bounds) core::log_plain(v + " " + k);
  }
  // The class name goes in before any check, so the status 0 results below carry it as well.
  const std::string text = with_class_name(dataset, bounds);
  auto entries = entries_of(text);

  std::size_t named = 0;
  std::optional<std::size_t> common_length;
  bool unequal = false;
  std::vector<std::vector<int>> flags;
  for (const auto& e : entries) {
    if (!e.name.empty()) {
      ++named;
      // Comparing with the previous named entry is enough: if all neighbours agree, all lengths
      // agree, and the flag is never reset.
      if (common_length && *common_length != e.values.size()) unequal = true;
      common_length = e.values.size();
    }
    const auto b = bounds_of(bounds, e.name);
    if (!b) continue;
    auto& f = flags.emplace_back();
    f.reserve(e.values.size());
    for (double v : e.values) {
      if (debugging(debug)) {
        // A long bound text is cut to the buffer by snprintf; this affects the log line alone.
        char buf[512];
        std::snprintf(buf, sizeof buf, "Test Value=%.2f to see if between %s and %s", v,
                      b->low_open ? "no lowerbound" : b->low_text.c_str(),
                      b->high_open ? "no upperbound" : b->high_text.c_str());
        core::log_plain(buf);
      }
      f.push_back(inside(*b, v) ? 1 : 0);
    }
  }
  // Reached when no entry has bounds, which covers an unreadable dataset as well as a rule whose
  // names match no variable.
  if (flags.empty()) {
    const std::string line = "Training dataset is empty";
    if (!quiet(debug)) {
      core::log_error(line, core::LogGate::None, core::Ship::Stream);
    } else {
      core::ship_log_line(
          core::format_log_line(core::LogLevel::Error, line, std::chrono::system_clock::now()),
          false);
    }
    return {text, 0};
  }
  if (named != names.size()) {
    if (!quiet(debug)) {
      core::log_warn("Independent variable count does not match user model Data Count= " +
                     std::to_string(named) + " User model count= " + std::to_string(names.size()));
    }
    return {text, 0};
  }
  // Labels and the shuffle pair rows across variables by index: lists of
  // different lengths would pair values of different rows.
  if (unequal) {
    core::log_error("parselogisticfortraining Variables hold different numbers of values",
                    core::LogGate::None, core::Ship::Stream);
    return {text, 0};
  }
  // A row is 1 only if every bounded variable is inside. With temperature 10 to 40 and pressure up
  // to 3.5, the row (25, 3.0) gives 1 and (25, 4.0) gives 0. Unbounded variables have no say.
  std::vector<int> labels(flags.front().size(), 1);
  for (const auto& f : flags) {
    for (std::size_t i = 0; i < labels.size() && i < f.size(); ++i) {
      if (f[i] == 0) labels[i] = 0;
    }
  }
  // The result steers logging only; labelling continues in both branches.
  const auto [changes, share] = algoutils::CountDistinctvalsInt(labels);
  if (changes > 0) {
    if (!quiet(debug)) {
      open_line(core::LogLevel::Info, "Here is the Dependent variable=");
      core::log_plain(labels_line(labels));
    }
    const std::string line = "Topicid=" + std::to_string(topicid) + ":" + share;
    if (!quiet(debug)) {
      core::log_info(line, core::LogGate::None, core::Ship::Stream);
    } else {
      core::ship_log_line(
          core::format_log_line(core::LogLevel::Info, line, std::chrono::system_clock::now()),
          false);
    }
  } else {
    // One-sided labels are not refused, because balancing supplies both classes: 100 ones and no
    // zeros get 150 ones and 250 zeros added.
    open_line(core::LogLevel::Warn, "There are no distinct values in the dependent variables=");
    core::log_plain(labels_line(labels));
  }
  // The labels are written before balancing because add_synthetic hands the text back unchanged
  // when the classes are already equal.
  auto labelled = write_list(text, 0, joined(labels), labels.size());
  if (!labelled) {
    core::log_error("parselogisticfortraining Cannot write the labels: " + labelled.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return {text, 0};
  }
  // The dependent entries now hold the labels.
  std::vector<Entry> labelled_entries = std::move(entries);
  // The parsed copy is brought in line with the text just written, which saves parsing it again.
  for (auto& e : labelled_entries) {
    if (e.element == 0 && e.position == 0) {
      e.values.assign(labels.begin(), labels.end());
    }
  }
  return {add_synthetic(bounds, *labelled, std::move(labelled_entries), labels), 1};
}

std::pair<std::string, int> formatforlogistic(const std::string& dataset,
                                              const std::string& processlogic, std::int64_t topicid,
                                              const std::string& debug,
                                              const std::vector<std::string>& names) {
  if (!quiet(debug)) core::log_info("Logisticlogs:" + processlogic, core::LogGate::None);
  const std::string_view logic = common::trim_blanks(processlogic);
  BoundsMap map;
  std::optional<std::string> not_finite;
  for (const auto& part : common::split(logic, ':')) {
    const auto pieces = common::split(part, '=');
    // A part without exactly one "=" is skipped silently, so an empty rule leaves an empty map.
    if (pieces.size() != 2) continue;
    const std::string name = common::ascii_lower(pieces[0]);
    const std::string value = common::ascii_lower(pieces[1]);
    const auto sides = common::split(value, ',');
    // A class name holding one comma would look like a pair of bounds, so it is excluded by name
    // and stored whole.
    if (sides.size() != 2 || name == "classification_name") {
      map[name] = value;
      continue;
    }
    const std::string& low = sides[0];
    const std::string& high = sides[1];
    for (const auto* side : {&low, &high}) {
      if (*side == "-n" || *side == "n") continue;
      const auto d = common::parse_float64(*side);
      // Texts such as "inf" parse but are not finite. The first such part is remembered and the
      // loop goes on, so a class name later in the rule still reaches the map for the refusal
      // below.
      if (d && !std::isfinite(*d) && !not_finite) not_finite = part;
    }
    // For topic id 5, "Temperature=10,40" stores "topicid5_temperature_low" as "10" and
    // "topicid5_temperature_high" as "40".
    const std::string stem =
        topicid == -999 ? name : "topicid" + std::to_string(topicid) + "_" + name;
    // A variable open on both sides would accept everything, so it gets no bounds and takes no
    // part in the labelling.
    if (low == "-n" && high == "n") continue;
    map[stem + "_low"] = low == "-n" ? std::string(kOpenLow) : low;
    map[stem + "_high"] = high == "n" ? std::string(kOpenHigh) : high;
  }
  // Non-finite bounds would give draws that no JSON number can hold.
  if (not_finite) {
    core::log_error("formatforlogistic Bound is not a finite number: " + *not_finite,
                    core::LogGate::None, core::Ship::Stream);
    return {with_class_name(dataset, map), 0};
  }
  return parselogisticfortraining(map, dataset, debug, topicid, names);
}

}  // namespace tarvo::training
