// The re-aligned block: the same window read again, at most `maxrows` values
// per variable, written as their window texts.
#include "common/split.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"
#include "training/window.hpp"

namespace tarvo::training {

namespace {

// The dependent, then each independent name.
std::vector<std::string> wanted_names(const RealignRequest& r) {
  // The order is a contract: slot 0 is the dependent, later slots the independents, and each scan
  // files its values under the same slots.
  const auto names = common::split(r.independentvariables, ',');
  std::vector<std::string> wanted;
  wanted.reserve(names.size() + 1);
  wanted.push_back(r.dependentvariable);
  wanted.insert(wanted.end(), names.begin(), names.end());
  return wanted;
}

// Text that is not a JSON object is no error here: doc stays an empty object, the scan yields no
// members, and the caller still gets a block whose dependent entry has 0 rows. Text that opens
// like an object but cannot be parsed returns an error.
std::expected<std::string, std::string> realign(std::string_view fn, bool is_array,
                                                const std::string& myjson,
                                                const RealignRequest& r) {
  const std::string name(fn);
  json::Value doc = json::Value::object();
  auto read = detail::read_window(myjson);
  if (read) {
    doc = std::move(*read);
  } else if (read.error().kind == detail::WindowFailure::not_object) {
    core::log_info(name);
    core::log_warn(name + " cannot parse JSON");
  } else {
    core::log_info(name);
    core::log_error(name + " Cannot parse training data " + read.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return std::unexpected("ERROR:Cannot parse training data: " + read.error().message);
  }
  const auto members = detail::scan_window(doc, wanted_names(r), is_array);
  // After a failed read the name line is already logged, so !read keeps realign_block from logging
  // it again.
  return detail::realign_block(fn, is_array, members, r, !read);
}

}  // namespace

// Needs members scanned with the names wanted_names gives for this same request, because
// element.values is indexed by those slots unchecked. Plain and array windows were told apart in
// that scan.
std::string detail::realign_block(std::string_view fn, bool /*is_array*/,
                                  const std::vector<std::vector<ElementScan>>& members,
                                  const RealignRequest& r, bool start_logged) {
  const std::string& dependentvariable = r.dependentvariable;
  const std::string& consumer = r.consumer;
  const std::string& producer = r.producer;
  const std::string& hostport = r.hostport;
  const std::int64_t maxrows = r.maxrows;
  const int islogistic = r.islogistic;
  const std::string name(fn);
  if (!start_logged) core::log_info(name);
  const std::vector<std::string> wanted = wanted_names(r);

  std::string block = "[ {\"Consumerid\":\"" + json::escape_text(consumer) +
                      "\",\"Producerid\":\"" + json::escape_text(producer) + "\",\"Hostport\":\"" +
                      json::escape_text(hostport) + "\",\"TrainingData\":[";

  // A text that is already a valid JSON number keeps its spelling, so "1.50" stays 1.50.
  auto append_value = [](std::string& joined, std::string_view text, double v) {
    if (!joined.empty()) joined += ',';
    joined += detail::kept_number_text(text, v);
  };

  std::string dep_values;
  std::int64_t dep_rows = 0;
  // One counter caps the dependent over the whole window: with maxrows 3, elements holding 1,2 and
  // 3,4 give 1,2,3. A non-zero islogistic takes no values, yet the entry is still written with 0
  // rows.
  if (islogistic == 0) {
    for (const auto& elements : members) {
      for (const detail::ElementScan& element : elements) {
        for (const auto& text : element.values[0]) {
          const auto v = detail::numeric(text);
          if (!v || dep_rows >= maxrows) continue;
          append_value(dep_values, text, *v);
          ++dep_rows;
        }
      }
    }
  }
  detail::append_entry(block, true, dependentvariable, static_cast<std::size_t>(dep_rows),
                       dep_values);

  for (std::size_t slot = 1; slot < wanted.size(); ++slot) {
    const std::string& var = wanted[slot];
    std::string joined;
    std::size_t rows = 0;
    bool found = false;
    for (const auto& elements : members) {
      for (const detail::ElementScan& element : elements) {
        // For independents the cap restarts at each element, and refused texts do not use it up:
        // with maxrows 2, the texts 5, x, 6, 7 give 5,6.
        std::int64_t taken = 0;
        for (const auto& text : element.values[slot]) {
          // Set before the numeric test, so an element with only non-numeric texts also ends the
          // walk of its member. The flag stays set across members: later ones are read no further
          // than their first element.
          found = true;
          const auto v = detail::numeric(text);
          if (!v || taken >= maxrows) continue;
          append_value(joined, text, *v);
          ++taken;
          ++rows;
        }
        if (found) break;
      }
    }
    // An independent without a usable number gets no entry, whereas the dependent's is
    // unconditional.
    if (rows > 0) detail::append_entry(block, false, var, rows, joined);
  }
  // There is a comma to remove even when no independent was written, since the dependent entry
  // always precedes this.
  block.pop_back();  // the "," after the last entry
  block += "]}]";
  core::log_line(core::LogLevel::Debug, core::LogGate::Debug, name + " TARVODEBUG=");
  core::log_plain(block, core::LogGate::Debug);
  return block;
}

std::expected<std::string, std::string> realign_training_data(const std::string& myjson,
                                                              const RealignRequest& r,
                                                              bool is_array) {
  return realign(is_array ? "parsejsonfortrainingrealignarray" : "parsejsonfortrainingrealign",
                 is_array, myjson, r);
}

std::expected<std::string, std::string> parsejsonfortrainingrealign(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows,
    int islogistic) {
  // The braces fill RealignRequest by position, and neighbouring strings swapped by mistake would
  // still compile.
  return realign_training_data(
      myjson,
      {dependentvariable, independentvariables, consumer, producer, hostport, maxrows, islogistic},
      false);
}

std::expected<std::string, std::string> parsejsonfortrainingrealignarray(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows,
    int islogistic) {
  return realign_training_data(
      myjson,
      {dependentvariable, independentvariables, consumer, producer, hostport, maxrows, islogistic},
      true);
}

}  // namespace tarvo::training
