// Settings: the tarvo.env reader and the process-wide settings values.
//
// Two layers, both in-process and guarded, so nothing ever calls setenv() after
// start-up (libc's environment is not safe to change while other threads read it):
//
//  1. The settings environment: a map seeded once from the real process
//     environment, then filled from tarvo.env. A key keeps the first value it
//     was given for the life of the process; a key already present (from the
//     real environment or an earlier read of the file) is never replaced.
//     DotEnvVariable() re-reads the file on every call, adds the keys it does
//     not have yet and answers from the map.
//
//  2. The settings variables: the values start-up stored (defaults applied) and
//     that every subsystem reads, e.g. setting("COMPRESSIONTYPE"). After
//     start-up only a few writers change them (BATCHTHREADS by the batch
//     endpoints, five Kafka keys by the configuration builder); they use
//     set_setting(). Start-up also keeps its process-wide values here:
//     MAINPRODUCTVERSION, MAINHOST, MAINPORT, TARVOHOST, TARVOPORT, MAINOS.
//
// Usage:
//   std::string v = tarvo::core::DotEnvVariable("MAILSERVER");   // per-use keys
//   std::string c = tarvo::core::setting("COMPRESSIONTYPE");     // start-up values
//
// Both INFO lines of DotEnvVariable are printed on every call; a protected key
// (secrets and certificate paths) shows twenty asterisks in place of its value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.hpp"

namespace tarvo::core {

// The mask printed (and written into tarvo.env by the secrets mover) in place
// of a protected value.
inline constexpr std::string_view kSecretMask = "********************";

// True for the keys whose values never appear in a log line (the protected
// rows of the settings table, core/settings_table.hpp).
bool is_protected_setting(std::string_view key);

// Reads a setting: loads tarvo.env (in the working directory) into the settings
// environment without replacing present keys, then returns the key's value.
// When the file cannot be opened or one of its lines has no separator, prints
// an ERROR line with the reason and returns "" (the environment is not
// consulted). Each skipped line gets one ERROR line for the life of the process.
std::string DotEnvVariable(const std::string& key);

// The value of a name in the settings environment only, without reading the
// file (for names that are not read through tarvo.env, e.g. TARVO_IP before the
// file was loaded, FULLPATHTOTRAININGDATA). "" when unset.
std::string environment_value(std::string_view name);

// Parses settings text by the tarvo.env syntax. Returns the key/value pairs in
// file order (a key given twice appears twice; the loader keeps the first) and
// the lines skipped, or the reason the whole text is unreadable (a line with
// neither "=" nor ":").
//
// A line that cannot give a setting but does not make the file unreadable is
// skipped and the rest is read: an empty key ("=x", ": x"), a line longer than
// kMaxDotEnvLineBytes, a line holding a NUL byte. Its reason names the line
// number and, when there is one, the key; never the value.
struct DotEnvEntry {
  std::string key;
  std::string value;
};
struct DotEnvText {
  std::vector<DotEnvEntry> entries;
  std::vector<std::string> skipped;  // one reason per skipped line
};
std::expected<DotEnvText, std::string> parse_dotenv(std::string_view text);

// The settings text with the value of `key` replaced by kSecretMask on every
// line the reader would read as key and `value`, in whichever form it is
// written ("K=v", "K = v", "K: v", quoted, after "export"). Everything else on
// the line and every other line is kept byte for byte.
std::string mask_dotenv_value(std::string_view text, std::string_view key, std::string_view value);

// Longest line tarvo.env may hold, in bytes (line end not counted).
inline constexpr std::size_t kMaxDotEnvLineBytes = 65536;

// The settings file's name and the backup's name, relative to the working directory.
inline constexpr std::string_view kSettingsFile = "tarvo.env";
inline constexpr std::string_view kSettingsBackupFile = "tarvo.env.bak";

// ---- settings variables --------------------------------------------------

// The value start-up stored for a settings variable ("" when never stored).
std::string setting(std::string_view name);
// Stores a settings variable (start-up, and the few writers allowed after it).
void set_setting(std::string_view name, std::string value);
// An integer view of a settings variable: "" or not a number gives fallback.
std::int64_t setting_int(std::string_view name, std::int64_t fallback = 0);

// The cluster a request names: "brokerhost:brokerport" when it gives a host,
// else the service's own KAFKA_CONNECT_BOOTSTRAP_SERVERS.
std::string cluster_address(std::string_view brokerhost, std::int64_t brokerport);

// common::parse_whole under its older name, kept for callers written against
// it; new code calls common::parse_whole.
inline std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  return common::parse_whole(text);
}

// ---- testing -------------------------------------------------------------

// Forgets the settings environment and the variables and seeds the
// environment again from the real process environment. Tests only.
void reset_settings_for_testing();

}  // namespace tarvo::core
