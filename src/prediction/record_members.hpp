// Pieces the prediction and optimisation records and their log lines share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cleandata.hpp"
#include "core/logline.hpp"

namespace tarvo::prediction::detail {

// A request text inside a hand-built record: cleaned, then escaped only as
// far as a JSON string needs. `first` leaves out the leading comma.
inline void add_text(std::string& out, std::string_view key, std::string_view value,
                     bool first = false) {
  core::append_text_member(out, first ? "" : ",", key, value);
}

inline void add_number(std::string& out, std::string_view key, std::int64_t value,
                       bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

// The engine's reply without its closing brace, ready for more members;
// `empty` tells that no member precedes them.
inline std::string open_object(std::string_view compacted, bool& empty) {
  std::string out(compacted.substr(0, compacted.size() - 1));
  empty = out == "{";
  return out;
}

// Shipped to the log stream without a printed line.
inline void ship_only(core::LogLevel level, const std::string& message) {
  core::ship_log_line(core::format_log_line(level, message, std::chrono::system_clock::now()),
                      false);
}

}  // namespace tarvo::prediction::detail
