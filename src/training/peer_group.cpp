// The peer-group dataset that the anomaly endpoints hand to the engine.
#include "common/split.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"
#include "training/window.hpp"

namespace tarvo::training {

namespace {

constexpr std::string_view kFn = "parsejsonforanomaly";

std::string fn_line(std::string_view message) {
  std::string line(kFn);
  line += ' ';
  line += message;
  return line;
}

// A value that is not a number becomes a string: "," to a blank, then every
// blank to "_"; quotes, backslashes and control characters are escaped so the
// dataset stays valid JSON.
std::string cleaned(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ',' || c == ' ') c = '_';
  }
  return "\"" + json::escape_text(out) + "\"";
}

}  // namespace

std::expected<std::string, std::string> parsejsonforanomaly(
    const std::string& myjson, const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, const std::string& kkey) {
  return parsejsonforanomaly(myjson, {independentvariables, consumer, producer, hostport, kkey});
}

std::expected<std::string, std::string> parsejsonforanomaly(const std::string& myjson,
                                                            const PeerGroupRequest& r) {
  const std::string& independentvariables = r.independentvariables;
  const std::string& consumer = r.consumer;
  const std::string& producer = r.producer;
  const std::string& hostport = r.hostport;
  const std::string& kkey = r.kkey;
  core::log_info(kFn);
  auto read = detail::read_window(myjson);
  if (!read) {
    // Callers refuse non-objects before calling; refuse them here as well
    // rather than hand the engine a dataset built from nothing.
    if (read.error().kind == detail::WindowFailure::not_object) {
      core::log_error(fn_line("Cannot parse JSON="), core::LogGate::None, core::Ship::Stream);
      return std::unexpected("ERROR:Cannot parse json. Check if its a valid JSON.");
    }
    core::log_error(fn_line("Cannot parse training data: " + read.error().message),
                    core::LogGate::None, core::Ship::Stream);
    return std::unexpected("ERROR:Cannot parse training data:" + read.error().message);
  }
  // Every element is scanned once for all the stream names (slot i holds the
  // i-th name's values), instead of one pass over the window per name.
  const auto names = common::split(independentvariables, ',');
  const auto members = detail::scan_window(*read, names, false);

  std::string block = "[ {\"Consumerid\":\"" + json::escape_text(consumer) +
                      "\",\"Producerid\":\"" + json::escape_text(producer) + "\",\"Kafkakey\":\"" +
                      json::escape_text(kkey) + "\",\"Hostport\":\"" + json::escape_text(hostport) +
                      "\",\"TrainingData\":[";
  core::log_info(
      fn_line("- Reading JSON objects in topic for variables=" + independentvariables + "]"));
  bool any_entry = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string joined;
    std::size_t rows = 0;
    bool found = false;
    for (const auto& elements : members) {
      for (const detail::ElementScan& element : elements) {
        for (const auto& text : element.values[i]) {
          found = true;
          if (rows++) joined += ',';
          if (const auto v = detail::numeric(text)) {
            joined += detail::kept_number_text(text, *v);
          } else {
            joined += cleaned(text);
          }
        }
        if (found) break;
      }
    }
    if (rows == 0) continue;
    detail::append_entry(block, false, names[i], rows, joined);
    any_entry = true;
  }
  if (any_entry) block.pop_back();
  block += "]}]";
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                   fn_line("TARVODEBUG=" + core::tarvodebug()));
    core::log_plain(block, core::LogGate::Debug);
  }
  std::string dataset = "{\"RowsAlignedData\":" + block + "}";
  core::log_info(fn_line("- Building dataset complete"));
  core::log_line(core::LogLevel::Debug, core::LogGate::Debug,
                 fn_line("TARVODEBUG=" + core::tarvodebug() + dataset));
  return dataset;
}

}  // namespace tarvo::training
