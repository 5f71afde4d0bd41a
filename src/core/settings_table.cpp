/*
 * Holds one constexpr table with a row per known setting, and the code that loads values by it.
 * load_settings walks the rows of one start-up group and hands each to load_setting, which reads
 * the value with DotEnvVariable, puts the row's fallback in place of an empty or out-of-range
 * value, and stores the result with set_setting for later setting() calls. find_setting gives
 * single rows, also to is_protected_setting in settings.cpp, which decides what a log line may
 * show. The *_text functions turn a row's fields into words. The table never changes, so reading
 * it needs no lock.
 */
#include "core/settings_table.hpp"

#include <array>

#include "common/number_text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"

namespace tarvo::core {
namespace {

using K = SettingKind;
using W = SettingWhen;

// The largest signed 32-bit value, the upper bound of the row-count and message-count settings.
constexpr std::int64_t kInt32Max = 2147483647;
// 10 * 365 * 24 * 60 minutes, leap days left out.
constexpr std::int64_t kTenYearsOfMinutes = 5256000;

// The row keeps views, not copies, so the helpers must be given text that lives as long as the
// table, such as string literals.
constexpr SettingRow text(std::string_view name, W when, std::string_view reader,
                          std::string_view fallback = {}) {
  return {.name = name, .fallback = fallback, .kind = K::text, .when = when, .reader = reader};
}
// Both bounds are inclusive. The fallback is text and may be empty, which means "no value" and is
// stored as "" without a range check.
constexpr SettingRow whole(std::string_view name, std::string_view fallback, std::int64_t min,
                           std::int64_t max, W when, std::string_view reader) {
  return {.name = name,
          .fallback = fallback,
          .kind = K::whole,
          .min = min,
          .max = max,
          .when = when,
          .reader = reader};
}
// `choices` is for display through range_text: load_setting checks whole numbers only, and stores
// any other text for the reader to judge.
constexpr SettingRow choice(std::string_view name, std::string_view fallback,
                            std::string_view choices, W when, std::string_view reader) {
  return {.name = name,
          .fallback = fallback,
          .kind = K::choice,
          .choices = choices,
          .when = when,
          .reader = reader};
}
constexpr SettingRow of_kind(std::string_view name, K kind, W when, std::string_view reader,
                             std::string_view fallback = {}) {
  return {.name = name, .fallback = fallback, .kind = kind, .when = when, .reader = reader};
}
// Takes no fallback, so an unset secret stays "". Protection also keeps the row out of
// load_settings: a protected value reaches setting() only when other code calls load_setting or
// set_setting for it.
constexpr SettingRow secret(std::string_view name, K kind, std::string_view reader) {
  return {
      .name = name, .kind = kind, .is_protected = true, .when = W::credentials, .reader = reader};
}
// Changes only what when_text says. The row is still loaded at start-up with its `when` group.
constexpr SettingRow per_use_too(SettingRow row) {
  row.also_per_use = true;
  return row;
}

// Row order matters in two ways: load_settings reads and logs a group in this order, and
// find_setting returns the first match, so a second row of the same name would be ignored by
// lookups. Protected rows may stand among plain ones of the same group, since load_settings tests
// each row by itself. A numeric fallback should lie within its own bounds, because load_setting
// accepts the fallback text without checking it.
constexpr std::array kTable{
    whole("POLLING_ALERTS", "0", 0, 525600, W::before_arguments, "alert poller"),

    of_kind("KAFKA_CONNECT_BOOTSTRAP_SERVERS", K::hosts, W::brokers,
            "default cluster of every endpoint, producers, log topic"),
    of_kind("KAFKA_ROOT", K::path, W::brokers, "/tarvostats"),

    choice("ONPREM", "", "0, 1", W::general, "Kafka configurations, start-up producers"),
    text("MINFORECASTACCURACY", W::general, "training", "0"),
    choice("COMPRESSIONTYPE", "NONE", "NONE, GZIP, SNAPPY, LZ4", W::general,
           "Kafka configurations, produced records"),
    whole("MAXOPENREQUESTS", "5", 1, 1000000, W::general, "Kafka configurations"),
    choice("SASLMECHANISM", "PLAIN", "PLAIN, SCRAM256, SCRAM512", W::general,
           "Kafka configurations, produced records"),
    per_use_too(whole("BATCHTHREADS", "1", 0, 100000, W::general, "batch endpoints")),
    text("LOGSENDTOEMAILS", W::general, "log mails"),
    text("LOGSENDTOEMAILSSUBJECT", W::general, "log mails"),
    text("LOGSENDTOEMAILFOOTER", W::general, "log mails"),
    per_use_too(text("COMPANYNAME", W::general, "mail subjects")),

    secret("SSL_CLIENT_CERT_FILE", K::path, "Kafka TLS, TLS guard, HTTPS"),
    whole("RTMSMAXWINDOWS", "1000", 1, 100000000, W::credentials, "RTMS text search"),
    secret("SSL_CLIENT_KEY_FILE", K::path, "Kafka TLS, HTTPS"),
    secret("SSL_SERVER_CERT_FILE", K::path, "Kafka TLS, TLS guard"),
    secret("CLOUD_USERNAME", K::text, "Kafka configurations"),
    secret("CLOUD_PASSWORD", K::text, "Kafka configurations"),
    text("MYSQLHOSTNAME", W::credentials, "MySQL connections"),
    choice("MYSQLDRIVERNAME", "", "mysql", W::credentials, "MySQL connections"),
    text("MYSQLDB", W::credentials, "MySQL connections, raw records"),
    text("MYSQLUSER", W::credentials, "MySQL connections"),
    secret("MYSQLPASS", K::text, "MySQL connections"),
    whole("MYSQLMAXLIFETIMEMINUTES", "", 0, kTenYearsOfMinutes, W::credentials,
          "MySQL connection pool"),
    whole("MYSQLMAXCONN", "", 0, 100000, W::credentials, "MySQL connection pool"),
    whole("MYSQLMAXIDLE", "", 0, 100000, W::credentials, "MySQL connection pool"),
    secret("SMTP_USERNAME", K::text, "mail sender"),
    secret("SMTP_PASSWORD", K::text, "mail sender"),
    secret("SERVICE_USERNAME", K::text, "ServiceNow sender"),
    whole("MAXPERCMESSAGES", "", 0, kInt32Max, W::credentials, "none in this build"),
    secret("SERVICE_PASSWORD", K::text, "ServiceNow sender"),

    of_kind("ZUNDA_ALGORITHM_SERVER", K::url, W::algorithm_servers, "algorithm-server list"),
    text("ZUNDA_ALGORITHM_SERVER_PORT", W::algorithm_servers, "algorithm-server list"),
    text("ZUNDA_ALGORITHM_SERVER_MICROSERVICE", W::algorithm_servers, "algorithm-server list"),
    whole("ZUNDA_TIMEOUT_SECONDS", "60", 1, 86400, W::algorithm_servers, "algorithm-server calls"),

    whole("DATARETENTIONINMINUTES", "", 0, kTenYearsOfMinutes, W::stream, "none (see README)"),
    choice("USEHTTP", "", "0, 1", W::stream, "start-up: HTTP or HTTPS"),
    text("LOGSTREAMTOPIC", W::stream, "log lines, every subsystem"),
    whole("LOGSTREAMTOPICPARTITIONS", "1", 1, 100000, W::stream, "log-topic creation"),
    whole("LOGSTREAMTOPICREPLICATIONFACTOR", "3", 1, 32767, W::stream, "log-topic creation"),
    choice("WRITELASTCOMMIT", "", "0, 1", W::stream, "window reader, last commits"),
    choice("NOWINDOWOVERLAP", "", "0, 1", W::stream, "window reader, last commits"),
    choice("KUBERNETES", "", "0, 1", W::stream, "preprocessing, raw records, text search"),

    text("TARVO_IP", W::host_port, "host-and-port rule"),
    text("TARVO_PORT", W::host_port, "host-and-port rule"),

    per_use_too(text("MAILSERVER", W::mail, "mail sender, log mails")),
    per_use_too(whole("MAILPORT", "", 1, 65535, W::mail, "mail sender, log mails")),
    per_use_too(text("FROMADDR", W::mail, "mail sender, log mails")),
    per_use_too(choice("SMTP_SSLTLS", "", "true, false", W::mail, "mail sender")),

    whole("MAXURLQUERYSTRINGBYTES", "20000", 1, 104857600, W::limits, "prediction calls"),
    choice("WRITETOTARVODB", "", "0, 1", W::limits, "usage records, pollers"),
    choice("TARVODEBUG", "", "0, 1, 2", W::limits, "every log line"),
    whole("MAXTRAININGROWS", "", 0, kInt32Max, W::limits, "window reader, training"),
    whole("MAXPREDICTIONROWS", "", 0, kInt32Max, W::limits, "window reader"),
    whole("NUMWINDOWSFORDUPLICATECHECK", "", 0, kInt32Max, W::limits, "raw records"),
    whole("MAXPREPROCESSMESSAGES", "", 0, kInt32Max, W::limits, "window reader"),
    whole("MAXCONSUMEMESSAGES", "", 0, kInt32Max, W::limits, "window reader"),
    whole("MAXPARTITIONREADS", "0", 0, 4096, W::limits, "window reader"),
    whole("STOPDELIVERYSECONDS", "5", 0, 3600, W::limits, "producers at a stop"),

    of_kind("KOLPALLOWEDHOSTS", K::hosts, W::outside, "prediction-engine client"),
    of_kind("TARVOPATHROOTS", K::path_list, W::outside, "request-named files"),
    whole("KOLPTIMEOUTSECONDS", "600", 1, 2592000, W::outside, "prediction-engine client"),
    whole("KOLPTRAININGTIMEOUTSECONDS", "21600", 1, 2592000, W::outside,
          "prediction-engine client"),
    whole("KOLPMAXPARALLEL", "16", 1, 1024, W::outside, "prediction-engine client"),
    whole("STREAMWRITERMAXPARTITIONS", "5000", 0, 1000000, W::outside, "topic copies"),
    whole("STREAMWRITERSENDSECONDS", "60", 1, 86400, W::outside, "topic copies"),
    of_kind("LLM_BASE_URL", K::url, W::outside, "language-model client",
            "https://api.openai.com/v1"),

    whole("HTTPHEADERSECONDS", "10", 1, 86400, W::listener, "HTTP edge"),
    whole("HTTPBODYSECONDS", "60", 1, 86400, W::listener, "HTTP edge"),
    whole("HTTPBODYMINRATE", "32768", 0, 1099511627776, W::listener, "HTTP edge"),
    whole("HTTPMAXCONNECTIONS", "0", 0, 1000000, W::listener, "HTTP edge"),
    whole("HTTPMAXPERADDRESS", "0", 0, 1000000, W::listener, "HTTP edge"),

    of_kind("SERVICE_FORM_FIELDS", K::json, W::per_use, "ServiceNow sender"),
    text("SERVICE_ASSIGNEE", W::per_use, "ServiceNow sender"),
    text("SERVICE_CONTENTTYPE", W::per_use, "ServiceNow sender", "application/json"),
    of_kind("SERVICE_CAFILE", K::path, W::per_use, "ServiceNow sender"),
    of_kind("SMTP_CAFILE", K::path, W::per_use, "mail sender"),
    text("KAFKA_ZOOKEEPER_CONNECT", W::per_use, "topic and consumer records"),
    of_kind("TAGGER_DATA_DIR", K::path, W::per_use, "English tagger"),
    of_kind("NER_DATA_DIR", K::path, W::per_use, "entity labeller"),

    of_kind("FULLPATHTOTRAININGDATA", K::path, W::environment, "training files"),
    of_kind("PATHTOALGOS", K::path, W::environment, "algorithm folders"),
};

// A value may be repeated in a log line only when it is short and plain.
bool showable(std::string_view v) {
  // Counts bytes, and an empty value passes.
  if (v.size() > 64) return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the test for the wrong reason. Only printable ASCII passes, so a value cannot break the log
  // line with a newline.
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

// The span points at static storage, so it and its rows stay valid for the life of the process.
std::span<const SettingRow> settings_table() {
  return kTable;
}

// A linear search with an exact, case-sensitive match. The pointer is null for an unlisted name,
// and callers must test it; otherwise it refers to the static table and is not to be freed.
const SettingRow* find_setting(std::string_view name) {
  for (const SettingRow& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

// Gives nullopt both for text that is not a whole number and for one outside the bounds. The row's
// kind is not tested here, so ask this only for whole-number rows; the others have no bounds set
// by their helpers.
std::optional<std::int64_t> whole_in_range(const SettingRow& row, std::string_view value) {
  auto n = common::parse_whole(value);
  if (!n || *n < row.min || *n > row.max) return std::nullopt;
  return n;
}

// Reads the file again on every call through DotEnvVariable. If the file is unreadable that gives
// "", so the row's fallback is stored even when the process environment holds the key.
std::string load_setting(std::string_view name) {
  const std::string key(name);
  std::string value = DotEnvVariable(key);
  const SettingRow* row = find_setting(name);
  // A name without a row has no fallback and no range: it is stored exactly as read.
  if (row == nullptr) {
    set_setting(key, value);
    return value;
  }
  if (value.empty()) value = std::string(row->fallback);
  // An empty value here means the fallback is empty too, which is allowed. MAILPORT=70000 is
  // outside 1 to 65535, so a warning is logged and its empty fallback is stored, leaving the
  // setting without a value.
  if (row->kind == K::whole && !value.empty() && value != row->fallback &&
      !whole_in_range(*row, value)) {
    // A protected, long or unprintable value is described by its size alone, such as "KEY (80
    // bytes)".
    const std::string shown = !row->is_protected && showable(value)
                                  ? key + "=" + value
                                  : key + " (" + std::to_string(value.size()) + " bytes)";
    log_warn(shown + " is not a whole number from " + std::to_string(row->min) + " to " +
             std::to_string(row->max) + ": " +
             (row->fallback.empty() ? std::string("no value") : std::string(row->fallback)) +
             " is used");
    value = std::string(row->fallback);
  }
  // Stores the text as it was written, not the parsed number, so readers parse it again, for
  // example with setting_int.
  set_setting(key, value);
  return value;
}

// Stores into the shared settings variables, one file read per row, so a group of ten rows reads
// tarvo.env ten times.
void load_settings(SettingWhen when) {
  for (const SettingRow& row : kTable) {
    if (row.when != when || row.is_protected) continue;
    // These three groups are never stored from here, so calling with one of them does nothing.
    // Per-use and environment values are left to their readers, and host and port to a rule of
    // their own.
    if (when == W::host_port || when == W::per_use || when == W::environment) continue;
    load_setting(row.name);
  }
}

// The return after the switch only serves a value outside the enum. The switch has no default, so
// compilers that warn about unhandled enum values can point out a new kind.
std::string_view kind_text(SettingKind kind) {
  switch (kind) {
    case K::text:
      return "text";
    case K::whole:
      return "whole number";
    case K::choice:
      return "one of";
    case K::path:
      return "path";
    case K::path_list:
      return "folders joined by \":\"";
    case K::hosts:
      return "host:port list joined by \",\"";
    case K::url:
      return "http(s) URL";
    case K::json:
      return "JSON object";
  }
  return "text";
}

// Kinds without bounds or a list give "". POLLING_ALERTS gives "0 to 525600", and ONPREM gives "0,
// 1".
std::string range_text(const SettingRow& row) {
  if (row.kind == K::whole) return std::to_string(row.min) + " to " + std::to_string(row.max);
  if (row.kind == K::choice) return std::string(row.choices);
  return "";
}

// also_per_use counts only for the start-up groups; the per-use and environment groups are named
// before it is looked at.
std::string_view when_text(const SettingRow& row) {
  switch (row.when) {
    case W::per_use:
      return "per use";
    case W::environment:
      return "process environment";
    default:
      return row.also_per_use ? "start-up and per use" : "start-up";
  }
}

}  // namespace tarvo::core
