// Alert rules: the uploaded rule document, the two rule files and the rule
// records the checks work through.
//
// Rule files. consumeralerts.json holds the consumer rules, produceralerts.json
// the producer rules; an upload writes the same text to each file whose list it
// carries. The text is the uploaded object less its "Token", written by the
// JSON layer's canonical writer: no blanks, keys in byte order at every depth,
// numbers in their shortest form (30.0 as 30), "<", ">" and "&" as \u003c,
// \u003e and \u0026. Files are replaced whole (a temporary file in the same
// folder, 0644, renamed into place) under one process-wide upload lock, so a
// reader sees the old rules or the new ones, never a mixture.
//
// Rule records. A rule is an object with "Action" (compared exactly), "Days"
// and "MB" (a whole number written as a number or as text; the text is kept as
// written for the mail texts, and text that is no whole number counts as 0),
// "Email" (recipients separated by ",") and "Url" (the ServiceNow form
// address). A value of another type ("Days" as an object, "Email" as a
// number) is not guessed at: the rule records the key in `wrong_keys` and the
// checks that read that key skip the rule with a WARN line.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvo::alerts {

enum class Side { consumer, producer };

inline constexpr std::string_view kConsumerRuleFile = "consumeralerts.json";
inline constexpr std::string_view kProducerRuleFile = "produceralerts.json";
inline constexpr std::string_view kConsumerRuleList = "ConsumerAlerts";
inline constexpr std::string_view kProducerRuleList = "ProducerAlerts";

// Largest rule document an upload may carry.
inline constexpr std::size_t kMaxRuleDocumentBytes = 1u << 20;

inline constexpr std::string_view kActionSendEmail = "Send email";
inline constexpr std::string_view kActionAutoDisable = "Auto disable";
inline constexpr std::string_view kActionServicenow = "Servicenow Post";
inline constexpr std::string_view kActionEgress = "Egress";
inline constexpr std::string_view kActionIngress = "Ingress";

struct Rule {
  std::size_t position = 0;  // 1-based place in its list, for log lines
  std::string action;
  std::string days_text;  // as written ("" when missing)
  std::int64_t days = 0;
  std::string email;
  std::string url;
  std::string mb_text;
  std::int64_t mb = 0;
  std::vector<std::string> wrong_keys;  // keys holding a value of the wrong type
};

// Why a rule cannot be worked by a check that reads the keys `used`: e.g.
// "\"Days\" has a value of the wrong type"; "" when it can.
std::string wrong_type_text(const Rule& rule, std::initializer_list<std::string_view> used);

struct RuleFile {
  std::string dashurl;                // the "Dashurl" text ("" when missing)
  std::vector<Rule> rules;            // the side's list, in order
  std::vector<std::string> warnings;  // list entries that are no rule objects
};

enum class RuleFileError {
  missing,     // the file cannot be read
  not_object,  // its text is not a JSON object
};

// The rule file of a side in the working directory.
std::string_view rule_file_name(Side side);
std::expected<RuleFile, RuleFileError> read_rule_file(Side side);
// The same from a text (no file).
std::expected<RuleFile, RuleFileError> parse_rule_file(std::string_view text, Side side);

// A whole number as "Days" and "MB" are read: optional sign and digits that
// fit 64 bits, else 0.
std::int64_t whole_or_zero(std::string_view text);

// ---- uploads -------------------------------------------------------------------

struct Upload {
  json::Value document;  // the object as uploaded (with "Token")
  std::string token;     // the "Token" text: a string's content, a number's digits, or ""
};

enum class UploadErrorKind {
  not_object,    // the body is not a JSON object (an empty body included)
  too_large,     // the body exceeds kMaxRuleDocumentBytes
  not_writable,  // the document cannot be written as JSON text
};
struct UploadError {
  UploadErrorKind kind;
  std::string message;
};

// Reads an upload body: the object and its token.
std::expected<Upload, UploadError> read_upload(std::string_view body);

// The rule-file text of an uploaded object: the object less "Token", written
// canonically.
std::expected<std::string, UploadError> rule_file_text(const json::Value& document);

// Which files an upload writes: a list present and neither null nor "".
bool carries_list(const json::Value& document, std::string_view list);

enum class StoreErrorKind { not_writable, write_failed };
struct StoreError {
  StoreErrorKind kind;
  std::string message;
};

// Stores an upload under the upload lock: writes each file whose list the
// document carries. Every new text is written to its temporary file first,
// so a failure to create or write one leaves both rule files as they were.
std::expected<void, StoreError> store_rules(const json::Value& document);

}  // namespace tarvo::alerts
