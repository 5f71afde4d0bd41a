// Log lines of the Kafka and streams code: thin names over the log module
// (core/logline.hpp), which owns the gates and the log stream.
#pragma once

#include <string>

#include "core/logline.hpp"

namespace tarvo::kafka::detail {

using Level = tarvo::core::LogLevel;
using Gate = tarvo::core::LogGate;

inline bool gate_open(Gate gate, const std::string& /*tarvodebug*/) {
  return tarvo::core::gate_open(gate);
}
inline void log(Level level, Gate gate, const std::string& /*tarvodebug*/, const std::string& text,
                tarvo::core::Ship ship = tarvo::core::Ship::No) {
  tarvo::core::log_line(level, gate, text, ship);
}
// An output line without the log-line frame (continuations of a log line).
inline void print_raw(const std::string& text, Gate gate = Gate::None) {
  tarvo::core::log_plain(text, gate);
}

}  // namespace tarvo::kafka::detail
