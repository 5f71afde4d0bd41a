// MySQL connection handles for the table QELID.
//
// A Handle is used by one task. Opening only checks the settings (driver name,
// database name, host); the first ping or statement takes a connection from
// the process-wide pool of its server, user and database (or opens one), and
// the handle keeps it until it is closed or destroyed, so session state (a
// named lock, a transaction) holds across its statements. Every statement is a
// prepared statement; values travel only as bound parameters. The database
// name is the one text that is part of statements, always quoted as an
// identifier.
//
// The pool (MYSQLMAXCONN, MYSQLMAXIDLE, MYSQLMAXLIFETIMEMINUTES): at most
// max_open connections are open at once, handles waiting up to
// MysqlTimeouts::pool_wait for one to come back; at most max_idle are kept
// open when given back (each reset first, so no lock or transaction outlives
// its handle; checked with a ping before reuse); a connection older than
// max_lifetime is closed instead of reused, and before the next statement of
// a handle that holds it.
//
// Every connection has time bounds (connect, read, write), so a server that is
// down or does not answer ends each call with an error instead of holding it.
// Connection texts with the password are never built for logging; errors carry
// only the server's or client library's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::persist {

// Time bounds of one connection. The server's own waits (locks) are bounded
// separately where a statement can wait on them.
struct MysqlTimeouts {
  std::chrono::seconds connect{5};
  std::chrono::seconds read{30};
  std::chrono::seconds write{30};
  // Longest wait for a pooled connection while MYSQLMAXCONN are in use.
  std::chrono::seconds pool_wait{30};
};

// The MySQL settings as start-up read them (texts, no defaults).
struct MysqlConfig {
  std::string hostname;  // host, or host and port joined by ":"
  std::string user;
  std::string password;
  std::string database;    // MYSQLDB
  std::string drivername;  // only "mysql" opens
  std::string maxconn;
  std::string maxidle;
  std::string maxlifetimeminutes;
  MysqlTimeouts timeouts;
};

// Reads MYSQLHOSTNAME, MYSQLUSER, MYSQLPASS, MYSQLDB, MYSQLDRIVERNAME,
// MYSQLMAXCONN, MYSQLMAXIDLE and MYSQLMAXLIFETIMEMINUTES from the settings.
MysqlConfig mysql_config_from_settings();

// Limits of the connection pool. 0 means: no limit (open, lifetime) or none
// kept (idle).
struct PoolLimits {
  int max_open = 0;
  int max_idle = 0;
  std::chrono::nanoseconds max_lifetime{0};
};
PoolLimits pool_limits(const MysqlConfig& config);
// Makes every connection of the process older by `by` (tests of the lifetime).
void age_connections_for_testing(std::chrono::nanoseconds by);

// The connection text "user:password@tcp(host)/db" (without "db" for an empty
// argument). The client library takes the settings one by one, so nothing
// connects with this text; it holds the password and must never be logged.
std::string mysqldsn(const MysqlConfig& config, std::string_view arg);

// `name` with backticks doubled; an empty name or one holding NUL is refused.
std::expected<std::string, std::string> quote_identifier(std::string_view name);

// A bound parameter: a text or a 64-bit integer.
using Param = std::variant<std::string, std::int64_t>;
// One result row; a NULL value is nullopt.
using Row = std::vector<std::optional<std::string>>;

struct DbError {
  enum class Stage { open, connect, prepare, execute };
  Stage stage = Stage::execute;
  std::string text;
  unsigned code = 0;  // server or client error number, 0 when none
};

class Handle {
 public:
  // Checks the settings and makes a handle without connecting. With
  // select_database false the connection selects no database; statements name
  // the table with its database either way.
  static std::expected<Handle, DbError> open(const MysqlConfig& config, bool select_database);

  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  // Connects when not connected, then checks the connection.
  std::expected<void, DbError> ping();
  // Runs a statement that returns rows.
  std::expected<std::vector<Row>, DbError> query(std::string_view sql,
                                                 std::span<const Param> params = {});
  // Runs a statement without rows; gives the number of affected rows.
  std::expected<std::uint64_t, DbError> execute(std::string_view sql,
                                                std::span<const Param> params = {});

  // The database name as given, and quoted as an identifier.
  const std::string& database() const;
  const std::string& database_identifier() const;
  // The table QELID qualified with the database: `db`.`QELID`.
  const std::string& table() const;
  const PoolLimits& limits() const;
  // True while a connection is open.
  bool connected() const;
  // Closes the connection (a later statement connects again).
  void close();

 private:
  struct Impl;
  explicit Handle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::persist
