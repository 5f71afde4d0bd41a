// Reading one window for the dataset builders: normalising it, walking its
// members and elements, and the per-element queries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "training/dataset.hpp"

namespace tarvo::training::detail {

enum class WindowFailure { not_object, not_encodable };

struct WindowError {
  WindowFailure kind;
  std::string message;  // the reader's reason (not_encodable)
};

// Lenient reading of a text that must hold a JSON object (first character that
// is not white space "{"); integers stay exact, so ids and times that reach a
// dataset keep their digits.
std::expected<json::Value, WindowError> read_window(std::string_view myjson);

// The elements of every member of "TopicReads", member by member.
std::vector<std::vector<const json::Value*>> window_members(const json::Value& doc);

// Value texts of NAME in an element: per matching record its "hyperprediction"
// (plain records), or per record carrying "Row" the text of its matching
// rows' values (array records).
std::vector<std::string> plain_values(const json::Value& element, std::string_view name);
std::vector<std::string> array_values(const json::Value& element, std::string_view name);

// What one element holds for each wanted name, found in one scan over its
// records (and their rows): one lookup per record or row, however many names
// are wanted, where a path query per name rescans the element each time.
// Results agree with the path queries
//   values (plain)  StreamTopicDetails.TopicReads.#(Topic=="NAME")#.hyperprediction
//   values (array)  StreamTopicDetails.TopicReads.#.Row.#(Topic=="NAME")#.hyperprediction
//   row identifier  StreamTopicDetails.TopicReads.#.Row.#(Topic=="NAME")#.Identifier
//   record ids      StreamTopicDetails.TopicReads.#.Identifier
struct ElementScan {
  // Per name: the value texts (the plain_values / array_values rules above).
  std::vector<std::vector<std::string>> values;
  // Per name: the JSON text of the first row-identifier result (none when
  // no record carries a "Row" array; both builders ask for it).
  std::vector<std::optional<std::string>> row_identifier;
  // The first non-empty record "Identifier" ("" when none).
  std::string record_identifier;
};
ElementScan scan_element(const json::Value& element, std::span<const std::string> names,
                         bool array);

// Every element of the window scanned once, member by member.
std::vector<std::vector<ElementScan>> scan_window(const json::Value& doc,
                                                  std::span<const std::string> names, bool array);

// The same scans as scan_window over read_window's document, taken from the
// text member by member: each member of "TopicReads" is read on its own and
// let go once scanned, so a large window never stands whole in memory.
// Nothing when that would not give exactly what reading the whole text gives
// (not one strict JSON object, a repeated key at the levels split here, a
// member that does not read): the caller then reads it whole, and reports
// what it finds.
std::optional<std::vector<std::vector<ElementScan>>> scan_window_text(
    std::string_view myjson, std::span<const std::string> names, bool array);

// The JSON text of the first row-identifier result of NAME in an element.
std::optional<std::string> first_row_identifier(const json::Value& element, std::string_view name);
// The first non-empty record "Identifier" of an element ("" when none).
std::string first_record_identifier(const json::Value& element);

// A value text as a finite double (infinity and not-a-number are refused).
std::optional<double> numeric(std::string_view text);
// The text kept for a numeric value: clean JSON number texts as they are,
// other accepted spellings in shortest decimal form.
std::string kept_number_text(std::string_view text, double value);

// "%.6f"
void append_fixed6(std::string& out, double v);

// Appends one variable entry followed by ",".
void append_entry(std::string& out, bool dependent, std::string_view name, std::size_t rows,
                  std::string_view values_joined);

// The re-aligned block from an already read window (the builders read the
// window once for both blocks). `start_logged`: the opening line was printed.
std::string realign_block(std::string_view fn, bool is_array,
                          const std::vector<std::vector<ElementScan>>& members,
                          const RealignRequest& r, bool start_logged = false);

}  // namespace tarvo::training::detail
