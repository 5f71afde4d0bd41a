// The table of settings: every key an operator may write in tarvo.env (or the
// process environment), with its default, kind, range, whether it is
// protected, who reads it and when.
//
// Start-up loads its settings from this table, group by group in the order of
// its steps (load_settings), so a setting in the table cannot be forgotten by
// start-up; docs/settings.md is checked against it by a test, so a setting
// cannot be documented and unread, nor read and undocumented.
//
// The one rule for numbers: a whole-number setting whose value is not a whole
// number from `min` to `max` keeps its default and says so with one WARN line
// naming the key (the value is shown only when it is short and not protected),
// so a typo neither switches a protection off nor stops the service.
//
// Usage:
//   core::load_settings(core::SettingWhen::general);       // start-up step
//   std::string v = core::load_setting("ZUNDA_TIMEOUT_SECONDS");
//   const core::SettingRow* row = core::find_setting("KOLPMAXPARALLEL");
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::core {

enum class SettingKind : std::uint8_t {
  text,       // free text
  whole,      // a whole number from min to max
  choice,     // one of the texts in `choices`
  path,       // a file or folder path
  path_list,  // folders separated by ":"
  hosts,      // host:port entries separated by ","
  url,        // an http or https URL
  json,       // a JSON object
};

// When a setting is read. Start-up groups come in the order start-up reads them.
enum class SettingWhen : std::uint8_t {
  before_arguments,   // before the command line is handled
  brokers,            // right after the command line; start-up ends without brokers
  general,            // first group
  credentials,        // by the credentials step (protected values go to the registry)
  algorithm_servers,  // by the algorithm-server list after the credentials
  stream,             // second group
  host_port,          // the host-and-port rule (process environment first)
  mail,               // mail server settings, before the producers open
  limits,             // third group
  outside,            // outside services and copies, after the third group
  listener,           // the HTTP edge, just before serving
  per_use,            // read from tarvo.env again on every use, never at start-up
  environment,        // the process environment only, never tarvo.env
};

struct SettingRow {
  std::string_view name;
  std::string_view fallback;  // the value used when the setting is empty; "" = none
  SettingKind kind = SettingKind::text;
  std::int64_t min = 0;  // whole numbers only
  std::int64_t max = 0;
  std::string_view choices;  // choice only: the accepted texts, separated by ", "
  bool is_protected = false;
  SettingWhen when = SettingWhen::per_use;
  bool also_per_use = false;  // start-up loads it and some readers read it again per use
  std::string_view reader;
};

// Every setting, in the order start-up reads them.
std::span<const SettingRow> settings_table();
// The row of a setting, or nullptr.
const SettingRow* find_setting(std::string_view name);

// Reads one setting through DotEnvVariable, applies its default and, for a
// whole number, the range rule; stores the result as the setting's value
// (core::setting) and returns it. A name not in the table is read and stored
// as it stands.
std::string load_setting(std::string_view name);
// Loads every setting of a start-up group, in table order. Protected
// settings, the host-and-port pair and the per-use and environment rows are
// left to their own readers.
void load_settings(SettingWhen when);

// The whole number of a value by the row's rule: nullopt when the value is
// empty, not a whole number, or outside the row's range.
std::optional<std::int64_t> whole_in_range(const SettingRow& row, std::string_view value);

// Texts of a row as docs/settings.md shows them.
std::string_view kind_text(SettingKind kind);
std::string range_text(const SettingRow& row);
std::string_view when_text(const SettingRow& row);

}  // namespace tarvo::core
