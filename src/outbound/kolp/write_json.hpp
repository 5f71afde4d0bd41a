// Files handed to the prediction engine, and the disk fallback of results
// that Kafka refused: a text written as one JSON string.
//
// WriteJsontodisk(path, text) writes the text encoded as one JSON string
// (quotes, JSON escapes, "<" ">" "&" as \u003c \u003e \u0026) to the path
// (relative to the working directory when relative), through a temporary
// file in the same folder renamed over it, mode 0644, so a reader never sees
// half a file. Returns the path, or the error with the ERROR line
// "WriteJsontodisk: Writing to file:<path>, Error=<error>" (shipped to the
// log stream). Success logs the INFO line "WriteJsontodisk: Path to training
// dataset is here:<path>.  Will send the file path to KOLP" (shipped).
//
// write_json_here(name, text) is the same for a bare file name in the
// working directory; a name holding "/" or NUL, or equal to "." or "..", is
// refused with the same ERROR line and no file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarvo::outbound {

std::expected<std::string, std::string> WriteJsontodisk(const std::string& path,
                                                        std::string_view text);
std::expected<std::string, std::string> write_json_here(const std::string& name,
                                                        std::string_view text);

}  // namespace tarvo::outbound
