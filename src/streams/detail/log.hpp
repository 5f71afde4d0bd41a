// Log lines of the streams library: thin names over the service's log module
// (server/logline.hpp), which owns the gates and the log stream.
#pragma once

#include <string>

#include "server/logline.hpp"

namespace tarvo::streams::detail {

using Level = tarvo::LogLevel;
using Gate = tarvo::LogGate;

inline bool gate_open(Gate gate, const std::string& /*tarvodebug*/) { return tarvo::gate_open(gate); }
inline void log(Level level, Gate gate, const std::string& /*tarvodebug*/, const std::string& text,
                tarvo::Ship ship = tarvo::Ship::No) {
  tarvo::log_line(level, gate, text, ship);
}
// An output line without the log-line frame (continuations of a log line).
inline void print_raw(const std::string& text, Gate gate = Gate::None) { tarvo::log_plain(text, gate); }

}  // namespace tarvo::streams::detail
