// Internal: byte-level scanning of JSON text shared by the reader, the
// validator, the compactor and the text setter. Not part of the public API.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::json::detail {

struct NumberScan {
  std::size_t end;  // one past the last byte taken
  bool complete;    // the bytes taken form a whole JSON number
  bool integer;     // no fraction and no exponent
};

// Scans the JSON number grammar -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)? from pos.
NumberScan scan_number(std::string_view text, std::size_t pos) noexcept;

// "character 'x'", "byte 0xNN" or "end of input", for error messages.
std::string describe_byte(std::string_view text, std::size_t at);

std::size_t skip_ws(std::string_view text, std::size_t pos) noexcept;

// Checks one strict JSON value starting exactly at pos and returns the
// position after it. Strings may hold ill-formed UTF-8 (reading repairs it);
// numbers are checked for grammar only.
std::expected<std::size_t, Error> skip_value(std::string_view text, std::size_t pos,
                                             std::size_t depth = 0);

// Checks a JSON string starting at pos (the opening quote); returns the
// position after the closing quote.
std::expected<std::size_t, Error> skip_string(std::string_view text, std::size_t pos);

}  // namespace tarvo::json::detail
