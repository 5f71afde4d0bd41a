// The training dataset builder for plain value records.
#include <algorithm>

#include "algoutils/ordering.hpp"
#include "algoutils/randomness.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"
#include "training/window.hpp"

namespace tarvo::training {

namespace {

// What differs between the builder for plain records and the one for
// array-form records (rows inside each record's "Row").
struct Flavour {
  // Put at the head of log lines, so they tell which of the two builders ran.
  std::string_view fn;
  bool array;
};
constexpr Flavour kPlain{"parsejsonfortraining", false};
constexpr Flavour kArray{"parsejsonfortrainingarray", true};

// Which side of the model goes through Dolog; both default to no transform.
struct Transform {
  bool dependent = false;
  bool independent = false;
};

// Needs exactly one dash and ignores case: "log-lin" transforms the dependent, "lin-log" the
// independents, "Log-Log" both. "log" alone or "log-log-log" switches neither on, without an
// error.
Transform transform_switches(std::string_view transformtype) {
  const std::string lower = common::ascii_lower(transformtype);
  const auto dash = lower.find('-');
  if (dash == std::string::npos || lower.find('-', dash + 1) != std::string::npos) return {};
  return {lower.substr(0, dash) == "log", lower.substr(dash + 1) == "log"};
}

std::string fn_line(const Flavour& f, std::string_view message) {
  std::string line(f.fn);
  line += ' ';
  line += message;
  return line;
}

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Tops a short list up with generated values: M - n + 1 of them, so the list
// ends with M + 1 values.
void top_up(std::vector<double>& list) {
  // A setting that is no whole number counts as 0, which turns topping up off. With a setting of
  // 100 and 40 values, 61 are generated and the list ends at 101; a list of 100 or more is left
  // alone.
  const auto m = common::parse_whole(core::setting("MAXTRAININGROWS")).value_or(0);
  const auto n = static_cast<std::int64_t>(list.size());
  if (n < m) algoutils::Randomnormals(list, static_cast<int>(m - n + 1));
}

std::string joined_fixed6(const std::vector<double>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    detail::append_fixed6(out, list[i]);
  }
  return out;
}

// Array-form values keep their window texts unless they were transformed.

std::expected<TrainingDataset, std::string> build(const Flavour& f, const TrainingRequest& r) {
  core::log_info(f.fn);
  // Every element is scanned once for the dependent and all independents
  // (slot 0 is the dependent, slot 1 + i the i-th independent name).
  const auto names = common::split(r.independentvariables, ',');
  // With dependent "y" and independents "a,b" this is y, a, b. The same slot numbers index values
  // and row_identifier of every scanned element, so the order must not change.
  std::vector<std::string> wanted;
  wanted.reserve(names.size() + 1);
  wanted.push_back(r.dependentvariable);
  wanted.insert(wanted.end(), names.begin(), names.end());
  // Member by member when the text allows it; the debug dump shows the
  // whole document, so it reads the window whole.
  std::optional<std::vector<std::vector<detail::ElementScan>>> scanned;
  if (!core::gate_open(core::LogGate::Debug))
    scanned = detail::scan_window_text(r.myjson, wanted, f.array);
  // After a successful text scan this is just an empty object that marks success, so both error
  // branches below belong to the whole-window read. That read also runs when the text scan gave no
  // result.
  auto read = scanned ? std::expected<json::Value, detail::WindowError>(json::Value::object())
                      : detail::read_window(r.myjson);
  json::Value doc = json::Value::object();
  if (read) {
    doc = std::move(*read);
  } else if (read.error().kind == detail::WindowFailure::not_object) {
    core::log_error(fn_line(f, "Cannot parse JSON="), core::LogGate::None, core::Ship::Stream);
    core::log_plain(r.myjson);
    return fail("ERROR:Cannot parse json. Check if its a valid JSON.");
  } else {
    core::log_error(fn_line(f, "Cannot parse training data: " + read.error().message),
                    core::LogGate::None, core::Ship::Stream);
    return fail("ERROR:Cannot parse training data:" + read.error().message);
  }
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   fn_line(f,
                           "MAIN JSON OBJECT TO BUILD QEL TRAINING DATASET: Contains Dependent and "
                           "Independent variables in this JSON. Consuming from=" +
                               r.consumefrom + " Topicid=" + std::to_string(r.topicid) +
                               " Partition=" + std::to_string(r.partition)));
    core::log_plain(json::write(doc).value_or(std::string{}), core::LogGate::Debug);
  }
  const Transform transform = transform_switches(r.transformtype);
  // Both scans yield the same shape: an outer list of members, each with its elements in order.
  // The moved-from scan must not be used after this line.
  const auto members = scanned ? std::move(*scanned) : detail::scan_window(doc, wanted, f.array);
  const bool logistic = r.islogistic != 0;

  // Opens the text that append_entry extends by one entry per variable, the dependent first.
  // Consumer, producer and host are escaped because they land inside JSON strings.
  std::string block = "[ {\"Consumerid\":\"" + json::escape_text(r.consumer) +
                      "\",\"Topicid\":" + std::to_string(r.topicid) + ",\"Producerid\":\"" +
                      json::escape_text(r.producer) + "\",\"Hostport\":\"" +
                      json::escape_text(r.hostport) + "\",\"TrainingData\":[";
  std::string identifier;
  std::string last_message;
  core::LogLevel last_level = core::LogLevel::Info;
  // One count per entry in the block, used later for the minimum and for deciding whether rows
  // need aligning.
  std::vector<std::int64_t> row_counts;

  // The dependent: every element of every member.
  std::int64_t dep_found = 0;
  std::vector<double> dep;
  std::vector<std::string> dep_texts;
  for (const auto& elements : members) {
    for (const detail::ElementScan& element : elements) {
      for (const auto& text : element.values[0]) {
        // Counts non-numeric values as well, so it can exceed dep.size(). The plain builder skips
        // such values silently; the array builder warns about each.
        ++dep_found;
        if (const auto v = detail::numeric(text)) {
          dep.push_back(*v);
          dep_texts.push_back(detail::kept_number_text(text, *v));
        } else if (f.array) {
          last_message =
              fn_line(f, "- Dependentvariable String detected in topic: " + r.dependentvariable +
                             " - with value:" + text);
          last_level = core::LogLevel::Warn;
          core::log_warn(last_message);
        }
      }
      // Later elements overwrite earlier ones, so the last identifier found for the dependent
      // remains. A logistic run takes none from the dependent.
      if (!logistic && element.row_identifier[0]) identifier = *element.row_identifier[0];
    }
  }
  const bool dep_seen = !dep.empty();
  // Without a numeric dependent the block still gets an entry with 0 rows, and the build goes on
  // because a logistic run may lack one. Other runs are turned away further down, once the
  // independents have been read.
  if (!dep_seen) {
    detail::append_entry(block, true, r.dependentvariable, 0, "");
    row_counts.push_back(dep_found);
  } else {
    if (!f.array) top_up(dep);
    // Runs after the top-up, so generated values are transformed too. Dolog can drop values, which
    // is why the plain builder takes its row count afterwards.
    if (transform.dependent) dep = algoutils::Dolog(dep);
    bool differ = false;
    // Comparing neighbours is enough: 5,5,5 never differs and fails, while 5,5,6 stops at the
    // third value. A list of one value has no pair to compare and fails as well.
    for (std::size_t i = 1; i < dep.size() && !differ; ++i) differ = !(dep[i] == dep[i - 1]);
    if (!differ) return fail("ERROR:Dependent values are all the same");
    if (f.array) {
      // "rows" counts every result examined, numeric or not.
      detail::append_entry(block, true, r.dependentvariable, static_cast<std::size_t>(dep_found),
                           transform.dependent ? joined_fixed6(dep) : common::join(dep_texts, ","));
      row_counts.push_back(dep_found);
    } else {
      detail::append_entry(block, true, r.dependentvariable, dep.size(), joined_fixed6(dep));
      row_counts.push_back(static_cast<std::int64_t>(dep.size()));
    }
  }
  last_message = fn_line(f, "- Reading JSON objects in topic");
  core::log_info(last_message);

  // The independents: each read from the first element holding any of its
  // values (the found flag stays set across members).
  std::size_t independent_count = 0;
  for (std::size_t slot = 1; slot < wanted.size(); ++slot) {
    const std::string& name = wanted[slot];
    std::vector<double> list;
    std::vector<std::string> texts;
    bool found = false;
    for (const auto& elements : members) {
      for (const detail::ElementScan& element : elements) {
        if (f.array) {
          // The array builder lets each later row identifier replace the one before, while the
          // plain builder keeps the first that is not empty.
          if (element.row_identifier[slot]) identifier = *element.row_identifier[slot];
        } else if (identifier.empty()) {
          identifier = element.record_identifier;
        }
        for (const auto& text : element.values[slot]) {
          // Set by non-numeric text too, so an element holding only strings still ends the search
          // in its member.
          found = true;
          if (const auto v = detail::numeric(text)) {
            list.push_back(*v);
            texts.push_back(detail::kept_number_text(text, *v));
          } else {
            last_message =
                fn_line(f, "- String detected in topic: " + name + " - with value:" + text);
            last_level = core::LogLevel::Warn;
            core::log_warn(last_message);
          }
        }
        // Leaves only the element loop. If the first member has its values in its second element,
        // reading stops there; because found stays set, each later member then adds only what its
        // first element holds.
        if (found) break;
      }
    }
    // A name without numeric values gets no entry and no row count. It shows up only as a
    // shortfall in independent_count, which is checked after the loop.
    if (list.empty()) continue;
    if (f.array) {
      // "rows" counts the numeric values found, also those the transform drops.
      const std::size_t found_rows = list.size();
      const std::string joined =
          transform.independent ? joined_fixed6(algoutils::Dolog(list)) : common::join(texts, ",");
      detail::append_entry(block, false, name, found_rows, joined);
      row_counts.push_back(static_cast<std::int64_t>(found_rows));
    } else {
      // A logistic run keeps its independents at the length found, so too few rows are caught by
      // the minimum check and not hidden by generated values.
      if (!logistic) top_up(list);
      if (transform.independent) list = algoutils::Dolog(list);
      detail::append_entry(block, false, name, list.size(), joined_fixed6(list));
      row_counts.push_back(static_cast<std::int64_t>(list.size()));
    }
    ++independent_count;
  }
  // Drops the comma left by the last entry. There is one to drop, since the dependent adds an
  // entry in every case that reaches this point.
  block.pop_back();
  block += "]}]";
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   fn_line(f, "TARVODEBUG=" + core::tarvodebug()));
    core::log_plain(block, core::LogGate::Debug);
  }
  core::log_line(last_level, core::LogGate::Quiet, last_message);
  core::log_plain("dependentcount= " + std::string(dep_seen ? "1" : "0"), core::LogGate::Quiet);
  core::log_plain("independentvariablecount= " + std::to_string(independent_count) +
                      " , Count needed= " + std::to_string(names.size()),
                  core::LogGate::Quiet);

  // The first test matters when the name list is empty, where 0 >= 0 alone would pass.
  const bool all_named = independent_count > 0 && independent_count >= names.size();
  const auto count_line = [&](std::string_view message) {
    core::log_line(f.array ? core::LogLevel::Info : core::LogLevel::Warn, core::LogGate::Quiet,
                   fn_line(f, message));
  };
  // The array builder needs just one independent for a logistic model: with two of three names
  // found it goes on, where the plain builder fails in the next check.
  if (logistic && f.array && independent_count == 0) {
    count_line("- Independent variable(s) not found for logistic model");
    return fail("ERROR:Independent variable(s) are missing");
  }
  if (logistic && !f.array && !all_named) {
    count_line("- Independent variable(s) not found for logistic model");
    return fail(
        "ERROR:Independent variable(s) are missing or count of independent variables does not "
        "match count in the data stream");
  }
  if (!logistic && (!dep_seen || !all_named)) {
    count_line("- Dependent variable not found, or independent variables are missing");
    return fail("ERROR:Dependent variable not found, or independent variables are missing");
  }

  // Sorting brings the smallest count to the front and equal counts together, so one pass over
  // neighbours finds a difference: 40,38,40 becomes 38,40,40. From here on the counts no longer
  // follow the order of the entries.
  std::ranges::sort(row_counts);
  core::log_info(fn_line(f, "- Reading Re-aligning rows"));
  const bool unequal =
      std::ranges::adjacent_find(row_counts, std::ranges::not_equal_to{}) != row_counts.end();
  core::log_info(fn_line(f, "- Checking minimum rows"));
  // A logistic run with several counts passes over the smallest, so a missing dependent with count
  // 0 does not block it: 0,8,12 gives 8. The size test keeps index 1 in range.
  const std::size_t lowest_at = (logistic && row_counts.size() > 1) ? 1 : 0;
  const std::int64_t lowest = row_counts[lowest_at];
  const std::int64_t minimum = f.array ? 10 : 5;
  // A count equal to the minimum passes: 5 rows for plain records, 10 for array-form ones.
  if (lowest < minimum) {
    const std::string m = std::to_string(minimum);
    core::log_error(
        fn_line(f, "Cannot parse training data: Minimum rows must be greater or equal to " + m +
                       ".  Current rows=" + std::to_string(lowest) + ", Consume From Topic=" +
                       r.consumefrom + " Topicid=" + std::to_string(r.topicid)),
        core::LogGate::None, core::Ship::Stream);
    return fail("ERROR:Cannot parse training data: Minimum rows must be greater than or equal to " +
                m + ",current rows=" + std::to_string(lowest));
  }
  core::log_info(fn_line(f, "- Checking minimum rows - GOOD. Consuming From Topic=" +
                                r.consumefrom + " Topicid=" + std::to_string(r.topicid)));
  TrainingDataset out;
  // Realigning is handed the lowest count as its row figure, and the untouched block is kept
  // beside the result as "OriginalData".
  if (unequal) {
    core::log_warn("Rows not equal for machine learning - TARVO will try to align.");
    // The window passed the reading above, so the same scans serve.
    const std::string aligned = detail::realign_block(
        f.array ? "parsejsonfortrainingrealignarray" : "parsejsonfortrainingrealign", f.array,
        members,
        {r.dependentvariable, r.independentvariables, r.consumer, r.producer, r.hostport, lowest,
         r.islogistic});
    out.dataset = "{\"OriginalData\":" + block + ",\"RowsAlignedData\":" + aligned + "}";
    core::log_info(fn_line(f, "- Building dataset complete"));
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   fn_line(f, "Re-aligned JSON..uses lowest rows for alignment." + out.dataset));
  } else {
    // Equal counts need no aligning, so the block itself goes under "RowsAlignedData", the member
    // present in both forms. Both forms also end in a closing brace, which create_training_data
    // strips to append its own members.
    out.dataset = "{\"RowsAlignedData\":" + block + "}";
    core::log_info(fn_line(f, "- Building dataset complete"));
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   fn_line(f, "TARVODEBUG=" + core::tarvodebug() + out.dataset));
  }
  // Stays empty when no scanned element supplied an identifier; that is not an error.
  out.identifier = std::move(identifier);
  return out;
}

}  // namespace

std::expected<TrainingDataset, std::string> parsejsonfortraining(const TrainingRequest& request) {
  return build(kPlain, request);
}

std::expected<TrainingDataset, std::string> parsejsonfortrainingarray(
    const TrainingRequest& request) {
  return build(kArray, request);
}

}  // namespace tarvo::training
