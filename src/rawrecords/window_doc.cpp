#include "rawrecords/window_doc.hpp"

#include <string>

#include "core/logline.hpp"
#include "json/writable.hpp"

namespace tarvo::rawrecords {

std::expected<json::Value, WindowRefusal> read_window_checked(std::string_view caller,
                                                              std::string_view text,
                                                              bool ship_not_object) {
  using Kind = WindowRefusal::Kind;
  const std::string name(caller);
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) {
    core::log_error(name + " Cannot parse JSON=", core::LogGate::None,
                    ship_not_object ? core::Ship::Stream : core::Ship::No);
    return std::unexpected(WindowRefusal{Kind::not_object, {}});
  }
  // Whether the document writes back, without writing it: a window of
  // thousands of records written out only to be checked and thrown away cost
  // more than reading it. What the writer accepts comes out as valid JSON, so
  // the "Invalid JSON" refusal cannot follow a successful check.
  if (const auto writable = json::check_writable(*doc); !writable) {
    core::log_error(name + " Cannot parse training data: " + writable.error().message,
                    core::LogGate::None, core::Ship::Stream);
    return std::unexpected(WindowRefusal{Kind::not_writable, writable.error().message});
  }
  return std::move(*doc);
}

std::string window_refusal_error(const WindowRefusal& refusal) {
  switch (refusal.kind) {
    case WindowRefusal::Kind::not_object:
      return "ERROR:Cannot parse json. Check if its a valid JSON.";
    case WindowRefusal::Kind::not_writable:
      return "ERROR:Cannot parse training data:" + refusal.reason;
    case WindowRefusal::Kind::invalid:
      break;
  }
  return "invalid json";
}

std::optional<json::Value> read_window(std::string_view caller, std::string_view text,
                                       bool ship_not_object) {
  auto doc = read_window_checked(caller, text, ship_not_object);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace tarvo::rawrecords
