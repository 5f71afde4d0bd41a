// Internals shared by the operation files: the parsed argument object, the
// log lines an operation collects, and the helpers every operation uses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::tarvodb {

// ---- arguments --------------------------------------------------------------

enum class ArgType { kText, kInt, kNumber };
struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The keys an operation reads; empty for codes that take no argument.
std::span<const ArgSpec> arg_spec(std::int64_t code);

// The argument object. Keys were type-checked against the operation's spec,
// so a present key has the right type; missing and null keys read as empty
// text or 0.
class Args {
 public:
  Args() = default;
  explicit Args(nlohmann::json obj, bool is_object) : obj_(std::move(obj)), is_object_(is_object) {}

  bool is_object() const { return is_object_; }
  std::string text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  // The integer when the key holds one; nullopt when missing or null.
  std::optional<std::int64_t> integer_if_given(std::string_view key) const;
  double number(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json obj_;
  bool is_object_ = false;
};

// Parses alginfo and checks the keys of spec. Empty text and "null" give an
// empty argument object. Text that is not a JSON object is an error when
// `object_required`.
std::expected<Args, std::string> parse_args(std::string_view alginfo, std::span<const ArgSpec> spec,
                                            bool object_required);

// ---- log lines ----------------------------------------------------------------

enum class LineKind { kInfo, kWarn, kError, kPlain };

// Lines an operation writes, held until its transaction has ended so that a
// transaction run again (after the map grew) does not print them twice.
class Lines {
 public:
  void info(std::string text) { add(LineKind::kInfo, std::move(text)); }
  void warn(std::string text) { add(LineKind::kWarn, std::move(text)); }
  void error(std::string text) { add(LineKind::kError, std::move(text)); }
  void plain(std::string text) { add(LineKind::kPlain, std::move(text)); }
  std::size_t mark() const { return lines_.size(); }
  void truncate(std::size_t mark) { lines_.resize(mark); }
  void flush();

 private:
  void add(LineKind kind, std::string text) { lines_.push_back({kind, std::move(text)}); }
  struct Line {
    LineKind kind;
    std::string text;
  };
  std::vector<Line> lines_;
};

// Writes one line at once (gate none: printed whatever TARVODEBUG says).
void write_line(LineKind kind, const std::string& text);

// ---- operation context ------------------------------------------------------

using OpResult = std::expected<OpendbResult, RegistryError>;

struct OpContext {
  StoreFile& store;
  const std::string& bkname;
  const Args& args;
  Lines& lines;
  // Set when the operation runs inside a batch's one write transaction:
  // read() and write() then run their callback in it, and the batch commits.
  Txn* batch = nullptr;

  // One read or write transaction of the operation; lines added by fn are
  // dropped when the transaction has to run again (a failed one keeps the
  // lines of its last run). A failure is logged
  // ("Opendb tarvodb - " and the store's text, at `level`) and returned.
  std::expected<void, RegistryError> read(const std::function<void(Txn&)>& fn);
  std::expected<void, RegistryError> write(const std::function<void(Txn&)>& fn,
                                           LineKind failure_level = LineKind::kError);
};

OpResult op_create(std::int64_t code, OpContext& ctx);  // 1, 2, 3, 4, 5, 51, 52, 511
OpResult op_update(std::int64_t code, OpContext& ctx);  // 6 to 39, 999 (not walks)
OpResult op_walk(std::int64_t code, OpContext& ctx);    // 8, 81, 82, 83, 84, 9, 32, 321
bool is_create_code(std::int64_t code);
bool is_walk_code(std::int64_t code);

// ---- helpers ---------------------------------------------------------------

inline OpendbResult no_bytes() {
  return {};
}
inline OpendbResult reply(std::string bytes) {
  return {std::nullopt, std::move(bytes)};
}

// A stored value, "" when the key (or the bucket) is missing.
std::string value_or_empty(const Txn& txn, std::string_view bucket, std::string_view key);
// True when the record's Isactive is exactly "1".
bool is_active(const Txn& txn, std::string_view bucket);

// Stored text read as a number the way the counters read it: not a number is 0.
double parse_double_or_zero(std::string_view text);
std::int64_t parse_int_or_zero(std::string_view text);
// A stored number placed bare into a JSON reply; a value that is not a JSON
// number is quoted instead, so the reply stays JSON.
std::string bare_value(std::string_view value);
// "%.1f".
std::string one_decimal(double v);

// Id generation (producer and consumer ids): prefix + "ZEK-" + 30 characters,
// or nullopt when the random source failed.
std::optional<std::string> new_id(std::string_view prefix);
// The setting KAFKA_ZOOKEEPER_CONNECT, read through the settings reader.
std::string zookeeper_setting();
// The hook of testing::set_after_put_hook, or nothing.
void after_put(std::string_view bucket, std::string_view key);

}  // namespace tarvo::tarvodb
