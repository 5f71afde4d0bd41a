// The re-aligned block: the same window read again, at most `maxrows` values
// per variable, written as their window texts.
#include <functional>

#include "core/logline.hpp"
#include "training/dataset.hpp"
#include "training/window.hpp"

namespace tarvo::training {

namespace {

using detail::WindowFailure;
using ValuesOf = std::function<std::vector<std::string>(const json::Value&, std::string_view)>;

std::expected<std::string, std::string> realign(
    std::string_view fn, const ValuesOf& values_of, const std::string& myjson,
    const std::string& dependentvariable, const std::string& independentvariables,
    const std::string& consumer, const std::string& producer, const std::string& hostport,
    std::int64_t maxrows, int islogistic) {
  const std::string name(fn);
  core::log_info(name);
  json::Value doc = json::Value::object();
  if (auto read = detail::read_window(myjson); read) {
    doc = std::move(*read);
  } else if (read.error().kind == WindowFailure::not_object) {
    core::log_warn(name + " cannot parse JSON");
  } else {
    core::log_error(name + " Cannot parse training data " + read.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return std::unexpected("ERROR:Cannot parse training data: " + read.error().message);
  }
  const auto members = detail::window_members(doc);

  std::string block = "[ {\"Consumerid\":\"" + detail::esc(consumer) + "\",\"Producerid\":\"" +
                      detail::esc(producer) + "\",\"Hostport\":\"" + detail::esc(hostport) +
                      "\",\"TrainingData\":[";

  auto append_value = [](std::string& joined, std::string_view text, double v) {
    if (!joined.empty()) joined += ',';
    joined += detail::kept_number_text(text, v);
  };

  std::string dep_values;
  std::int64_t dep_rows = 0;
  if (islogistic == 0) {
    for (const auto& elements : members) {
      for (const json::Value* element : elements) {
        for (const auto& text : values_of(*element, dependentvariable)) {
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

  for (const auto& var : detail::split_names(independentvariables)) {
    std::string joined;
    std::size_t rows = 0;
    bool found = false;
    for (const auto& elements : members) {
      for (const json::Value* element : elements) {
        std::int64_t taken = 0;
        for (const auto& text : values_of(*element, var)) {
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
    if (rows > 0) detail::append_entry(block, false, var, rows, joined);
  }
  block.pop_back();  // the "," after the last entry
  block += "]}]";
  core::log_line(core::LogLevel::Debug, core::LogGate::Debug, name + " TARVODEBUG=");
  core::log_plain(block, core::LogGate::Debug);
  return block;
}

}  // namespace

std::expected<std::string, std::string> parsejsonfortrainingrealign(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows,
    int islogistic) {
  return realign("parsejsonfortrainingrealign", detail::plain_values, myjson, dependentvariable,
                 independentvariables, consumer, producer, hostport, maxrows, islogistic);
}

std::expected<std::string, std::string> parsejsonfortrainingrealignarray(
    const std::string& myjson, const std::string& dependentvariable,
    const std::string& independentvariables, const std::string& consumer,
    const std::string& producer, const std::string& hostport, std::int64_t maxrows,
    int islogistic) {
  return realign("parsejsonfortrainingrealignarray", detail::array_values, myjson,
                 dependentvariable, independentvariables, consumer, producer, hostport, maxrows,
                 islogistic);
}

}  // namespace tarvo::training
