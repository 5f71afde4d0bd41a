// Reading a window or stream element: it must be a JSON object that writes
// back to valid JSON. Each refusal logs "<caller> Cannot parse JSON=",
// "<caller> Cannot parse training data: <reason>" or "<caller> Invalid JSON"
// (the last two shipped; the first when ship_not_object). Whether it writes
// back is checked without writing it (json/writable.hpp); a value that writes
// is valid JSON, so "Invalid JSON" is kept for callers that name every refusal
// but is not reached.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::rawrecords {

std::optional<json::Value> read_window(std::string_view caller, std::string_view text,
                                       bool ship_not_object);

// The same, telling callers that answer each refusal differently which one it
// was: not_object, not_writable (with the writer's reason) or invalid.
struct WindowRefusal {
  enum class Kind { not_object, not_writable, invalid };
  Kind kind = Kind::not_object;
  std::string reason;
};
std::expected<json::Value, WindowRefusal> read_window_checked(std::string_view caller,
                                                              std::string_view text,
                                                              bool ship_not_object);

// The error the window's callers return for a refusal: "ERROR:Cannot parse
// json. Check if its a valid JSON.", "ERROR:Cannot parse training data:<reason>"
// or "invalid json".
std::string window_refusal_error(const WindowRefusal& refusal);

}  // namespace tarvo::rawrecords
