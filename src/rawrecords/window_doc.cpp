#include "rawrecords/window_doc.hpp"

#include <string>

#include "core/logline.hpp"

namespace tarvo::rawrecords {

std::optional<json::Value> read_window(std::string_view caller, std::string_view text,
                                       bool ship_not_object) {
  const std::string name(caller);
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) {
    core::log_error(name + " Cannot parse JSON=", core::LogGate::None,
                    ship_not_object ? core::Ship::Stream : core::Ship::No);
    return std::nullopt;
  }
  const auto written = json::write(*doc);
  if (!written) {
    core::log_error(name + " Cannot parse training data: " + written.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return std::nullopt;
  }
  if (!json::is_valid(*written)) {
    core::log_error(name + " Invalid JSON", core::LogGate::None, core::Ship::Stream);
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace tarvo::rawrecords
