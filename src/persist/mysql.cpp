/*
 * Runs prepared MySQL statements over connections that handles borrow from process-wide pools.
 * Handle::open only checks the settings and picks a pool; the first ping, query or execute takes
 * an idle connection, or a slot in which a new one is opened. The handle keeps it until close,
 * destruction, age or a lost connection sends it back through Pool::put, which keeps or closes it.
 * Pools are guarded by mutexes, while a handle has no lock of its own, so one handle must not be
 * used by two threads at once.
 */
#include "persist/mysql.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "common/number_text.hpp"
#include "core/settings.hpp"

namespace tarvo::persist {
namespace {

// The client library must be initialised once before threads use it.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Whole numbers of the pool settings: empty or not a number counts as 0.
std::int64_t pool_number(const std::string& text) {
  return tarvo::common::parse_whole(text).value_or(0);
}

// Host, user and password reach the client library as C strings, which would end early at a NUL;
// pool_for also relies on NUL as the separator in its key.
bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Errors after which the connection cannot be used again.
bool connection_lost(unsigned code) {
  // Out-of-sync is listed although the link may still be up, because the connection's command
  // state is then unusable. Statement errors such as bad syntax are not listed, so they leave the
  // connection with the handle.
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST || code == CR_COMMANDS_OUT_OF_SYNC;
}

struct Target {
  std::string host;
  unsigned port = 3306;
};

// Splits the setting into host and port: "db:3307" gives db and 3307, "[::1]:3307" gives ::1 and
// 3307, and a bare "::1" keeps port 3306. An empty host before a port, as in ":3307", becomes
// 127.0.0.1.
std::expected<Target, std::string> parse_host(const std::string& hostname) {
  if (hostname.empty()) return std::unexpected(std::string("MySQL host name is empty"));
  if (has_nul(hostname))
    return std::unexpected(std::string("MySQL host name holds a NUL character"));
  Target t;
  std::string_view rest = hostname;
  std::string_view port_text;
  if (rest.front() == '[') {  // [v6-address]:port
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("MySQL host name has no closing bracket: " + hostname);
    t.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected("MySQL host name is malformed: " + hostname);
      port_text = rest.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    // Only a lone colon separates a port; first and last colon at the same place proves there is
    // just one.
    if (colon != std::string_view::npos && rest.find(':') == colon) {
      t.host = std::string(rest.substr(0, colon));
      port_text = rest.substr(colon + 1);
    } else {
      t.host = std::string(rest);  // a bare v6 address has several colons
    }
  }
  // A null data pointer means no port was given. "db:" yields an empty view with a non-null
  // pointer, so it enters this branch and is refused instead of falling back to 3306.
  if (port_text.data() != nullptr) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Requiring the parse to end at the last character refuses "33x", which from_chars alone would
    // accept as 33.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::unexpected("MySQL port is not a port number: " + hostname);
    t.port = port;
  }
  if (t.host.empty()) t.host = "127.0.0.1";
  return t;
}

using Clock = std::chrono::steady_clock;

// Connection ages are measured on this clock; tests move it forward.
std::atomic<std::int64_t> g_age_offset_ns{0};
Clock::time_point age_now() {
  return Clock::now() + std::chrono::nanoseconds(g_age_offset_ns.load());
}

// One open connection and when it was opened.
struct Pooled {
  MYSQL* conn = nullptr;
  Clock::time_point opened;
};

bool too_old(const Pooled& p, const PoolLimits& limits) {
  // A lifetime of 0 switches ageing off; otherwise a connection exactly at the limit already
  // counts as too old.
  return limits.max_lifetime.count() > 0 && age_now() - p.opened >= limits.max_lifetime;
}

// The connections of one server, user, password and database. `open` counts
// every connection that exists, idle or in use, and slots being connected.
class Pool {
 public:
  // An idle connection (to be checked by the caller), or nullopt: a slot the
  // caller fills by connecting (and gives back with give_back_slot() when
  // that fails). Waits while max_open connections exist.
  std::expected<std::optional<Pooled>, std::string> take(const PoolLimits& limits,
                                                         std::chrono::seconds wait) {
    std::unique_lock lk(mu_);
    const auto deadline = Clock::now() + wait;
    for (;;) {
      while (!idle_.empty()) {
        // The most recently returned connection is taken first. Connections past their lifetime
        // are dropped here, when they are reached, since no background task clears them.
        Pooled p = idle_.back();
        idle_.pop_back();
        if (!too_old(p, limits)) return p;
        // The count falls while the lock is still held, but the close runs without it so that
        // other callers need not wait for the network. The idle list may change meanwhile, which
        // is why the loop tests it again.
        --open_;
        lk.unlock();
        mysql_close(p.conn);
        lk.lock();
      }
      // The slot is counted before the connection exists, so callers connecting at the same moment
      // cannot exceed the limit. With max_open 2 and one in use, this caller raises open_ to 2 and
      // the next one waits. A limit of 0 means no limit.
      if (limits.max_open <= 0 || open_ < limits.max_open) {
        ++open_;
        return std::nullopt;
      }
      // A returned connection fills idle_ without changing open_, while a freed slot lowers open_
      // only, so the predicate checks both. After a wake-up the outer loop starts over, because
      // the idle connection may prove too old.
      if (!cv_.wait_until(lk, deadline, [&] { return !idle_.empty() || open_ < limits.max_open; }))
        return std::unexpected("no MySQL connection came free within " +
                               std::to_string(wait.count()) + " seconds (MYSQLMAXCONN " +
                               std::to_string(limits.max_open) + ")");
    }
  }

  void give_back_slot() {
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    cv_.notify_one();
  }

  // Takes a connection back: kept idle when the limits allow and it could be
  // reset, else closed.
  void put(Pooled p, const PoolLimits& limits, bool reusable) {
    // The reset needs a round trip to the server, so it comes last in the test and runs before the
    // lock is taken. It rolls back an open transaction and clears session state, so the next
    // borrower does not inherit them.
    if (reusable && limits.max_idle > 0 && !too_old(p, limits) &&
        mysql_reset_connection(p.conn) == 0) {
      std::unique_lock lk(mu_);
      // The connection stays counted in open_ while idle. When the list is full, control falls
      // through to the close below.
      if (idle_.size() < static_cast<std::size_t>(limits.max_idle)) {
        idle_.push_back(p);
        lk.unlock();
        cv_.notify_one();
        return;
      }
    }
    // Closing comes before the slot is freed, so a waiter that connects in its place does not
    // briefly add to the connections at the server.
    mysql_close(p.conn);
    give_back_slot();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  std::vector<Pooled> idle_;
};

// The pool of a target; pools live as long as the process (one per distinct
// server, user and database: a handful).
Pool& pool_for(const Target& target, const MysqlConfig& config, bool select_database) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Pool>> pools;
  // NUL separators keep different settings apart: user "a" with password "bc" and user "ab" with
  // password "c" would otherwise share a key. Handle::open has refused NUL in these parts
  // beforehand.
  std::string key = target.host;
  for (const std::string* part : {&config.user, &config.password, &config.database}) {
    key += '\0';
    key += *part;
  }
  // Connections with and without a default database must not mix, hence the suffix. The limits are
  // not part of the key; handles that share a pool each pass their own to take and put.
  key += '\0' + std::to_string(target.port) + (select_database ? "+db" : "-db");
  std::lock_guard lk(mu);
  auto& pool = pools[key];
  // Handles keep a plain pointer to the pool, so it lives behind a unique_ptr and the map entry
  // must not be erased.
  if (!pool) pool = std::make_unique<Pool>();
  return *pool;
}

}  // namespace

MysqlConfig mysql_config_from_settings() {
  MysqlConfig c;
  c.hostname = tarvo::core::setting("MYSQLHOSTNAME");
  c.user = tarvo::core::setting("MYSQLUSER");
  c.password = tarvo::core::setting("MYSQLPASS");
  c.database = tarvo::core::setting("MYSQLDB");
  c.drivername = tarvo::core::setting("MYSQLDRIVERNAME");
  c.maxconn = tarvo::core::setting("MYSQLMAXCONN");
  c.maxidle = tarvo::core::setting("MYSQLMAXIDLE");
  c.maxlifetimeminutes = tarvo::core::setting("MYSQLMAXLIFETIMEMINUTES");
  return c;
}

void age_connections_for_testing(std::chrono::nanoseconds by) {
  g_age_offset_ns += by.count();
}

// Turns the settings' texts into limits; empty, negative or non-numeric text gives 0. The zeros
// differ in meaning: no cap on open connections, no connection kept idle, and no ageing. Counts
// are capped at 1 << 30 so that the cast to int cannot overflow.
PoolLimits pool_limits(const MysqlConfig& config) {
  PoolLimits l;
  std::int64_t open = pool_number(config.maxconn);
  std::int64_t idle = pool_number(config.maxidle);
  std::int64_t minutes = pool_number(config.maxlifetimeminutes);
  l.max_open = open > 0 ? static_cast<int>(std::min<std::int64_t>(open, 1 << 30)) : 0;
  l.max_idle = idle > 0 ? static_cast<int>(std::min<std::int64_t>(idle, 1 << 30)) : 0;
  // Minutes times 60,000,000,000 ns, capped so a huge value cannot overflow.
  constexpr std::int64_t kMaxMinutes = INT64_MAX / 60'000'000'000LL;
  // The cap is 153,722,867 minutes; 30 minutes becomes 1,800,000,000,000 ns.
  l.max_lifetime = minutes > 0
                       ? std::chrono::nanoseconds(std::min(minutes, kMaxMinutes) * 60'000'000'000LL)
                       : std::chrono::nanoseconds(0);
  return l;
}

// A non-empty arg only switches the database name on; the name added is the configured one, not
// arg.
std::string mysqldsn(const MysqlConfig& config, std::string_view arg) {
  std::string out = config.user + ":" + config.password + "@tcp(" + config.hostname + ")/";
  if (!arg.empty()) out += config.database;
  return out;
}

std::expected<std::string, std::string> quote_identifier(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("the database name is empty"));
  if (has_nul(name)) return std::unexpected(std::string("the database name holds a NUL character"));
  std::string out = "`";
  for (char c : name) {
    // Doubling a backtick keeps it from ending the quoted name. A three-character name with one
    // backtick in the middle comes out six characters long, the outer quotes included.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

struct Handle::Impl {
  MysqlConfig config;
  Target target;
  bool select_database = true;
  std::string database_identifier;
  std::string table;
  PoolLimits limits;
  // Not owned: it points into the map of pool_for.
  Pool* pool = nullptr;
  MYSQL* conn = nullptr;
  // Travels with the connection into the pool and back, so reuse does not restart its age.
  Clock::time_point connected_at;

  ~Impl() { release(true); }

  // Gives the connection back to the pool; one that failed or is too old is
  // closed there.
  void release(bool reusable) {
    if (conn == nullptr) return;
    pool->put(Pooled{conn, connected_at}, limits, reusable);
    conn = nullptr;
  }
  void disconnect() { release(false); }

  std::expected<void, DbError> connect() {
    // Age is checked only here, before a statement or ping, so a running statement is never cut
    // off. The connection may therefore change between two calls, and callers cannot count on
    // session state lasting across them.
    if (conn != nullptr && too_old(Pooled{conn, connected_at}, limits))
      disconnect();  // retired for age; a fresh connection follows
    if (conn != nullptr) return {};
    init_library();
    for (;;) {
      auto taken = pool->take(limits, config.timeouts.pool_wait);
      if (!taken) return std::unexpected(DbError{DbError::Stage::connect, taken.error(), 0});
      // An empty optional is a reserved slot. From here on, every failure must give it back, or
      // the pool stays one connection smaller.
      if (!taken->has_value()) break;
      // An idle connection the server may have ended meanwhile.
      if (mysql_ping((*taken)->conn) == 0) {
        conn = (*taken)->conn;
        connected_at = (*taken)->opened;
        return {};
      }
      // Closes the dead connection and frees its slot before asking again, so the loop holds no
      // more than one slot.
      pool->put(**taken, limits, false);
    }
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) {
      pool->give_back_slot();
      return std::unexpected(DbError{DbError::Stage::connect, "out of memory", 0});
    }
    unsigned connect_s = static_cast<unsigned>(config.timeouts.connect.count());
    unsigned read_s = static_cast<unsigned>(config.timeouts.read.count());
    unsigned write_s = static_cast<unsigned>(config.timeouts.write.count());
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
    // Without this, the library on Unix would reach the host "localhost" through a socket file and
    // ignore the port.
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const char* db = select_database ? config.database.c_str() : nullptr;
    if (mysql_real_connect(m, target.host.c_str(), config.user.c_str(), config.password.c_str(), db,
                           target.port, nullptr, 0) == nullptr) {
      // The error is copied before mysql_close frees the object that holds it.
      DbError e{DbError::Stage::connect, mysql_error(m), mysql_errno(m)};
      mysql_close(m);
      pool->give_back_slot();
      return std::unexpected(std::move(e));
    }
    conn = m;
    // Uses the same shifted clock as too_old; the plain clock would make a new connection look as
    // old as the test offset.
    connected_at = age_now();
    return {};
  }

  DbError stmt_error(MYSQL_STMT* stmt, DbError::Stage stage) {
    DbError e{stage, mysql_stmt_error(stmt), mysql_stmt_errno(stmt)};
    // Some failures are recorded on the connection only, so an empty statement error falls back to
    // that one.
    if (e.text.empty()) {
      e.text = mysql_error(conn);
      e.code = mysql_errno(conn);
    }
    return e;
  }

  // Prepares, binds and runs one statement; fills rows when the statement has
  // a result set. On a lost connection the connection is dropped.
  std::expected<std::uint64_t, DbError> run(std::string_view sql, std::span<const Param> params,
                                            std::vector<Row>* rows) {
    if (auto c = connect(); !c) return std::unexpected(c.error());
    auto result = run_connected(sql, params, rows);
    // The statement handle is already closed when run_connected returns, so the connection can go
    // now. The failed statement is not repeated; the next call connects afresh.
    if (!result && connection_lost(result.error().code)) disconnect();
    return result;
  }

  std::expected<std::uint64_t, DbError> run_connected(std::string_view sql,
                                                      std::span<const Param> params,
                                                      std::vector<Row>* rows) {
    struct StmtCloser {
      void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
    };
    std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mysql_stmt_init(conn));
    if (!stmt)
      return std::unexpected(
          DbError{DbError::Stage::prepare, mysql_error(conn), mysql_errno(conn)});
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0)
      return std::unexpected(stmt_error(stmt.get(), DbError::Stage::prepare));
    // The bind call reads as many entries as the statement has placeholders, so a shorter array
    // would be read past its end.
    if (mysql_stmt_param_count(stmt.get()) != params.size())
      return std::unexpected(DbError{DbError::Stage::prepare,
                                     "statement expects " +
                                         std::to_string(mysql_stmt_param_count(stmt.get())) +
                                         " parameters, " + std::to_string(params.size()) + " given",
                                     0});
    std::vector<MYSQL_BIND> binds(params.size());
    // Sized once up front, because the binds keep pointers to its elements until the statement has
    // run.
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // The bind points at the caller's text without copying it, so params must stay unchanged
        // until execute returns. The const_cast only satisfies the library's type; parameters are
        // read, not written.
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        lengths[i] = s->size();
        b.length = &lengths[i];
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(params[i]));
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0)
      return std::unexpected(stmt_error(stmt.get(), DbError::Stage::prepare));
    my_bool update_max = 1;
    // Must be set before the result is stored, since storing is what then computes each column's
    // max_length for the buffers below.
    mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_execute(stmt.get()) != 0)
      return std::unexpected(stmt_error(stmt.get(), DbError::Stage::execute));

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
    // Without a result set the return value is the number of affected rows; with one it is the
    // number of rows fetched.
    if (meta == nullptr) return mysql_stmt_affected_rows(stmt.get());
    struct ResFree {
      void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
    };
    std::unique_ptr<MYSQL_RES, ResFree> meta_guard(meta);
    // Brings the whole result into client memory, so its size there grows with the number of rows.
    if (mysql_stmt_store_result(stmt.get()) != 0)
      return std::unexpected(stmt_error(stmt.get(), DbError::Stage::execute));
    unsigned ncols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(ncols);
    std::vector<std::vector<char>> buffers(ncols);
    std::vector<unsigned long> out_len(ncols);
    std::vector<my_bool> is_null(ncols), error(ncols);
    for (unsigned i = 0; i < ncols; ++i) {
      // A longest value of 200 bytes gets 201 bytes, one of 10 gets 65. The minimum also covers
      // columns for which max_length is 0.
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      std::memset(&out[i], 0, sizeof out[i]);
      // Every column is fetched as text, so the library converts numbers and dates.
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buffers[i].data();
      out[i].buffer_length = buffers[i].size();
      out[i].length = &out_len[i];
      out[i].is_null = &is_null[i];
      out[i].error = &error[i];
    }
    if (ncols > 0 && mysql_stmt_bind_result(stmt.get(), out.data()) != 0)
      return std::unexpected(stmt_error(stmt.get(), DbError::Stage::execute));
    std::uint64_t count = 0;
    for (;;) {
      int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      // A return of 1 is an error. A truncated row has its own code and passes on purpose, because
      // the length check below fetches the long value again.
      if (rc == 1) return std::unexpected(stmt_error(stmt.get(), DbError::Stage::execute));
      Row row(ncols);
      for (unsigned i = 0; i < ncols; ++i) {
        // SQL NULL leaves the element as Row's constructor made it.
        if (is_null[i]) continue;
        if (out_len[i] > buffers[i].size()) {  // longer than max_length said: fetch it whole
          std::string whole(out_len[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          unsigned long len = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = whole.data();
          b.buffer_length = whole.size();
          b.length = &len;
          if (mysql_stmt_fetch_column(stmt.get(), &b, i, 0) != 0)
            return std::unexpected(stmt_error(stmt.get(), DbError::Stage::execute));
          row[i] = std::move(whole);
        } else {
          row[i] = std::string(buffers[i].data(), out_len[i]);
        }
      }
      if (rows != nullptr) rows->push_back(std::move(row));
      ++count;
    }
    return count;
  }
};

Handle::Handle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Handle::Handle(Handle&&) noexcept = default;
// Defaulted here because Impl must be complete for its deletion. A moved-from handle has no Impl,
// so it may only be assigned to or destroyed.
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() = default;

// Checks everything that can be judged without the network; an unreachable server or wrong
// password shows up only at the first ping, query or execute.
std::expected<Handle, DbError> Handle::open(const MysqlConfig& config, bool select_database) {
  auto fail = [](std::string text) {
    return std::unexpected(DbError{DbError::Stage::open, std::move(text), 0});
  };
  if (config.drivername != "mysql")
    return fail("unknown SQL driver \"" + config.drivername +
                "\" (the one driver offered is \"mysql\")");
  auto quoted = quote_identifier(config.database);
  if (!quoted) return fail(quoted.error());
  if (has_nul(config.user) || has_nul(config.password))
    return fail("the MySQL user or password holds a NUL character");
  auto target = parse_host(config.hostname);
  if (!target) return fail(target.error());
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->target = *target;
  impl->select_database = select_database;
  impl->database_identifier = *quoted;
  impl->table = *quoted + ".`QELID`";
  impl->limits = pool_limits(config);
  impl->pool = &pool_for(impl->target, config, select_database);
  return Handle(std::move(impl));
}

std::expected<void, DbError> Handle::ping() {
  if (auto c = impl_->connect(); !c) return c;
  if (mysql_ping(impl_->conn) != 0) {
    // Copied before disconnect, which closes the connection the text belongs to.
    DbError e{DbError::Stage::connect, mysql_error(impl_->conn), mysql_errno(impl_->conn)};
    impl_->disconnect();
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<std::vector<Row>, DbError> Handle::query(std::string_view sql,
                                                       std::span<const Param> params) {
  std::vector<Row> rows;
  auto r = impl_->run(sql, params, &rows);
  // Rows read before a failure are discarded, so callers get the full result or an error.
  if (!r) return std::unexpected(r.error());
  return rows;
}

std::expected<std::uint64_t, DbError> Handle::execute(std::string_view sql,
                                                      std::span<const Param> params) {
  return impl_->run(sql, params, nullptr);
}

const std::string& Handle::database() const {
  return impl_->config.database;
}
const std::string& Handle::database_identifier() const {
  return impl_->database_identifier;
}
const std::string& Handle::table() const {
  return impl_->table;
}
const PoolLimits& Handle::limits() const {
  return impl_->limits;
}
bool Handle::connected() const {
  // Tells only that a connection is held, not that the server still answers on it.
  return impl_->conn != nullptr;
}
void Handle::close() {
  // The handle stays usable: its next statement takes a connection from the pool again.
  impl_->release(true);
}

}  // namespace tarvo::persist
