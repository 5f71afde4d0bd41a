#include "persist/qeltable.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/fnv.hpp"
#include "common/number_text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"

namespace tarvo::persist {
namespace {

// Entity ids count from 1. Duplicate marks keep Unix-nanosecond times in the
// same column (above 10^18 for any date after 2001) and last-commit rows -1, so
// the largest entity id is the largest QELID in [1, kEntityIdCeiling].
constexpr std::int64_t kEntityIdCeiling = 1'000'000'000'000'000LL;  // 10^15

// Id assignment reads the largest id and inserts in separate statements; one
// assignment at a time keeps two requests from taking the same id.
std::mutex& assignment_mutex() {
  static std::mutex m;
  return m;
}

// The same assignment across processes on one database: a MariaDB named lock
// held by the assigning connection from the read of the largest id to the
// last insert (a connection that dies releases it). The name is per database
// and at most the server's 64 characters.
std::string assignment_lock_name(const Handle& db) {
  std::string name = "tarvo_qelid_" + db.database();
  return name.size() <= 64 ? name : "tarvo_qelid_" + common::fnv1a64_hex(db.database());
}

class AssignmentLock {
 public:
  explicit AssignmentLock(Handle& db) : db_(db), name_(assignment_lock_name(db)) {}
  AssignmentLock(const AssignmentLock&) = delete;
  AssignmentLock& operator=(const AssignmentLock&) = delete;
  // Empty when taken; else why not (a wait over kAssignmentLockWaitSeconds
  // or a failed statement).
  std::string take() {
    std::vector<Param> params{name_, std::int64_t{kAssignmentLockWaitSeconds}};
    auto rows = db_.query("SELECT GET_LOCK(?, ?)", params);
    // A connection the server ended since the last call fails once; the
    // handle connects again for the next statement.
    if (!rows) rows = db_.query("SELECT GET_LOCK(?, ?)", params);
    if (!rows) return rows.error().text;
    if (rows->empty() || rows->front().empty() ||
        rows->front()[0] != std::optional<std::string>("1"))
      return "another task held the lock for more than " +
             std::to_string(kAssignmentLockWaitSeconds) + " seconds";
    held_ = true;
    return {};
  }
  ~AssignmentLock() {
    if (!held_) return;
    std::vector<Param> params{name_};
    (void)db_.query("SELECT RELEASE_LOCK(?)", params);
  }

 private:
  Handle& db_;
  std::string name_;
  bool held_ = false;
};

void info(const std::string& op, const std::string& text = {}) {
  tarvo::core::log_info(text.empty() ? op : op + " " + text, core::LogGate::Quiet);
}
void error(const std::string& op, const std::string& text, core::Ship ship = core::Ship::No) {
  tarvo::core::log_error(op + " " + text, core::LogGate::None, ship);
}

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

std::string insert_statement(const Handle& db, std::size_t rows) {
  std::string sql = "INSERT INTO " + db.table() +
                    " (`DSN`,`OEM`,`IDENTIFIER`,`QELID`,`LATITUDE`,`LONGITUDE`,`LOCATION`) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
  return sql;
}

// Without DISTINCT: rows that repeat every column give the same map entries
// twice, and collapsing them made the server sort long text columns into a
// temporary table on every lookup.
std::string lookup_statement(const Handle& db, std::size_t n) {
  return "SELECT `DSN`,`QELID`,`OEM`,`IDENTIFIER`,`LATITUDE`,`LONGITUDE`,`LOCATION` "
         "FROM " +
         db.table() + " WHERE `DSN` IN (" + placeholders(n) + ")";
}

// Runs a lookup over uids in chunks; calls on_row for each row. An empty list
// needs no statement.
template <typename OnRow>
std::expected<void, DbError> lookup_chunks(Handle& db, const std::vector<std::string>& uids,
                                           const std::function<std::string(std::size_t)>& statement,
                                           OnRow&& on_row, std::string* failed_sql = nullptr) {
  for (std::size_t at = 0; at < uids.size(); at += kMaxUidsPerStatement) {
    std::size_t n = std::min(kMaxUidsPerStatement, uids.size() - at);
    std::vector<Param> params(uids.begin() + at, uids.begin() + at + n);
    std::string sql = statement(n);
    auto rows = db.query(sql, params);
    if (!rows) {
      if (failed_sql != nullptr) *failed_sql = sql;
      return std::unexpected(rows.error());
    }
    for (const Row& r : *rows) on_row(r);
  }
  return {};
}

bool all_present(const Row& r) {
  return std::all_of(r.begin(), r.end(), [](const auto& v) { return v.has_value(); });
}

std::optional<std::int64_t> to_int(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return tarvo::common::parse_whole(*v);
}

std::expected<std::int64_t, DbError> largest_entity_id(Handle& db) {
  std::vector<Param> params{std::int64_t{1}, kEntityIdCeiling};
  auto rows =
      db.query("SELECT MAX(`QELID`) FROM " + db.table() + " WHERE `QELID` BETWEEN ? AND ?", params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return 0;
  return to_int(rows->front()[0]).value_or(0);  // an empty table gives NULL: 0
}

using StoredMap = std::unordered_map<std::string, EntityAttributes>;

// One lookup pass: result and stored attributes of the uids that have rows.
std::expected<void, DbError> lookup_entities(Handle& db, const std::vector<std::string>& uids,
                                             QelidMap& result, StoredMap* stored) {
  return lookup_chunks(
      db, uids, [&](std::size_t n) { return lookup_statement(db, n); },
      [&](const Row& r) {
        if (r.size() != 7 || !all_present(r)) return;  // a row that cannot be read is skipped
        auto id = to_int(r[1]);
        if (!id) return;
        result[*r[0]] = *id;
        if (stored != nullptr)
          (*stored)[*r[0]] = EntityAttributes{*r[2], *r[4], *r[5], *r[6], *r[3]};
      });
}

void doinsert_locked(Handle& db, const AttributeMap& attrs, std::int64_t maxid) {
  info("doinsert");
  // Which of these uids have a row already (one statement per chunk instead of
  // one existence query per uid).
  std::vector<std::string> uids;
  uids.reserve(attrs.size());
  for (const auto& [uid, a] : attrs) uids.push_back(uid);
  std::set<std::string> existing;
  auto looked = lookup_chunks(
      db, uids,
      [&](std::size_t n) {
        return "SELECT DISTINCT `DSN` FROM " + db.table() + " WHERE `DSN` IN (" + placeholders(n) +
               ")";
      },
      [&](const Row& r) {
        if (!r.empty() && r[0]) existing.insert(*r[0]);
      });
  if (!looked) {
    // Without knowing which uids are stored, inserting could duplicate them.
    error("doinsert", looked.error().text);
    return;
  }
  std::vector<Param> values;
  std::int64_t next = maxid + 1;
  std::size_t rows = 0;
  for (const auto& [uid, a] : attrs) {
    if (existing.contains(uid)) continue;
    values.insert(values.end(),
                  {uid, a.oem, a.identifier, next++, a.latitude, a.longitude, a.location});
    ++rows;
  }
  if (rows == 0) {
    tarvo::core::log_warn("doinsert VALS is zero length likely DSN exists", core::LogGate::Quiet);
    return;
  }
  // All rows in one statement; very long lists in chunks inside one transaction.
  bool chunked = rows > kMaxRowsPerInsert;
  if (chunked) {
    if (auto t = db.execute("START TRANSACTION"); !t) {
      error("doinsert", t.error().text);
      return;
    }
  }
  for (std::size_t at = 0; at < rows; at += kMaxRowsPerInsert) {
    std::size_t n = std::min(kMaxRowsPerInsert, rows - at);
    std::span<const Param> part(values.data() + at * 7, n * 7);
    auto r = db.execute(insert_statement(db, n), part);
    if (!r) {
      error("doinsert", r.error().text);
      if (chunked) (void)db.execute("ROLLBACK");
      return;
    }
  }
  if (chunked) {
    if (auto c = db.execute("COMMIT"); !c) error("doinsert", c.error().text);
  }
}

void doupdate_unlocked(Handle& db, const AttributeMap& attrs) {
  info("doupdate");
  const std::string sql =
      "UPDATE " + db.table() +
      " SET `OEM`=?,`IDENTIFIER`=?,`LATITUDE`=?,`LONGITUDE`=?,`LOCATION`=? WHERE `DSN`=?";
  for (const auto& [uid, a] : attrs) {
    std::vector<Param> params{a.oem, a.identifier, a.latitude, a.longitude, a.location, uid};
    auto r = db.execute(sql, params);
    if (!r && r.error().stage != DbError::Stage::execute) {
      error("doupdate", r.error().text + ".  Here is the query=" + sql);
      return;
    }
    if (!r) error("doupdate", r.error().text);
  }
}

void insert_row(Handle& db, const std::string& op, std::vector<Param> params) {
  const std::string sql = insert_statement(db, 1);
  auto r = db.execute(sql, params);
  if (!r && r.error().stage != DbError::Stage::execute)
    error(op, r.error().text + ".  Sql=" + sql);
  else if (!r)
    error(op, r.error().text);
}

void trim_marks(Handle& db, const std::string& op, const std::string& cluster,
                const std::string& topic, const std::string& kind, int keep) {
  std::vector<Param> key{kind, cluster, topic};
  const std::string where = " WHERE `LATITUDE`=? AND `DSN`=? AND `LOCATION`=?";
  auto counted = db.query("SELECT COUNT(*) FROM " + db.table() + where, key);
  if (!counted) {
    error(op, "Cannot count rows in qelid table: " + counted.error().text);
    return;
  }
  std::int64_t count = 0;
  if (!counted->empty() && !counted->front().empty())
    count = to_int(counted->front()[0]).value_or(0);
  std::int64_t excess = count - keep;
  if (excess <= 0) return;
  std::vector<Param> params{kind, cluster, topic, excess};
  auto r = db.execute("DELETE FROM " + db.table() + where + " ORDER BY `QELID` LIMIT ?", params);
  if (!r) {
    error(op, "Cannot delete rows in qelid table: " + r.error().text);
    return;
  }
  info(op, "Rows deleted Total data to retain to check for duplicates is " + std::to_string(keep) +
               ", current count of saved data in mysql is " + std::to_string(count) +
               ", therefore deleting " + std::to_string(excess) + " rows");
}

std::string with_table(const Handle& db, std::string sql) {
  static constexpr std::string_view kName = "{QELID}";
  for (std::size_t at = sql.find(kName); at != std::string::npos;
       at = sql.find(kName, at + db.table().size()))
    sql.replace(at, kName.size(), db.table());
  return sql;
}

void marks(const MysqlConfig& config, const std::string& op, bool insert_when_started,
           const DuplicateMark& call) {
  const auto& [cluster, topic, partition, offset, start, kind, mark, timestamp, keep] = call;
  info(op);
  auto db = opendb(config);
  if (!db) {
    error(op, "Problem Opening MySQL DB: " + db.error().text + " - Aborting.", core::Ship::Stream);
    return;
  }
  if (start != 0) {
    if (!insert_when_started) return;
    auto when = tarvo::common::parse_whole(timestamp);
    if (!when) {
      error(op, "the mark's time stamp is not a whole number: \"" + timestamp +
                    "\"; the mark was not stored");
      return;
    }
    insert_row(*db, op, {cluster, partition, offset, *when, kind, mark, topic});
    return;
  }
  trim_marks(*db, op, cluster, topic, kind, keep);
}

}  // namespace

std::expected<Handle, DbError> opendb() {
  return opendb(mysql_config_from_settings());
}

std::expected<Handle, DbError> opendb(const MysqlConfig& config) {
  const std::string& name = config.database;
  std::string failure;
  auto first = Handle::open(config, true);
  if (!first) {
    failure = first.error().text;
    error("opendb", "Cannot connect to MYSQL..Tarvo will try to create it: " + failure);
  } else if (auto ping = first->ping(); !ping) {
    failure = ping.error().text;
  } else {
    info("opendb", "Success opening DB: " + name);
    return std::move(*first);
  }
  error("opendb",
        "Cannot connect to MYSQL DB: " + name + ".  Tarvo will attempt to create it: " + failure);
  auto second = Handle::open(config, false);
  if (!second) {
    error("opendb",
          "Cannot create DB: " + name + ".  Try creating it manually: " + second.error().text);
    return std::unexpected(second.error());
  }
  if (auto made = createdb(*second); !made) {
    error("opendb",
          "Cannot create DB: " + name + ".  Try creating it manually:" + made.error().text);
    return std::unexpected(made.error());
  }
  info("opendb", "Success creating DB: " + name);
  return std::move(*second);
}

std::expected<void, DbError> createdb(Handle& db) {
  info("createdb");
  // IF NOT EXISTS: two tasks that find the database missing at the same time
  // both succeed instead of one failing on the other's creation.
  auto r = db.execute("CREATE DATABASE IF NOT EXISTS " + db.database_identifier() +
                      " CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
  if (!r) {
    error("createdb", "Cannot query DB: " + db.database() + ". Error=" + r.error().text,
          core::Ship::Stream);
    return std::unexpected(r.error());
  }
  (void)createQELTable(db);
  return {};
}

std::expected<void, DbError> createQELTable(Handle& db) {
  info("createQELTable");
  // The lookups go by DSN (entity rows), by DSN and LOCATION (marks, last
  // commits) and by the largest QELID; the indexes are not unique.
  const std::string sql =
      "SET STATEMENT lock_wait_timeout=5 FOR CREATE TABLE IF NOT EXISTS " + db.table() +
      " (`DSN` VARCHAR(500), `OEM` VARCHAR(2000), `IDENTIFIER` VARCHAR(1500), `QELID` BIGINT,"
      " `LATITUDE` VARCHAR(2000), `LONGITUDE` VARCHAR(2000), `LOCATION` VARCHAR(200),"
      " KEY `QELID_DSN_LOCATION` (`DSN`(255), `LOCATION`(64), `OEM`(32)), KEY `QELID_QELID` "
      "(`QELID`))"
      " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
  auto r = db.execute(sql);
  if (!r) {
    tarvo::core::log_warn(
        "createQELTable Cannot query QELID table in DB: " + db.database() + ":" + r.error().text,
        core::LogGate::None, core::Ship::Stream);
    return std::unexpected(r.error());
  }
  return {};
}

namespace {

// Whether every uid of attrs has a row with the same attributes, so that the
// call has nothing to write.
bool nothing_to_write(const AttributeMap& attrs, const StoredMap& stored) {
  return std::all_of(attrs.begin(), attrs.end(), [&](const auto& entry) {
    const auto s = stored.find(entry.first);
    return s != stored.end() && s->second == entry.second;
  });
}

}  // namespace

std::optional<QelidMap> queryqeltable(Handle& db, const std::vector<std::string>& uids,
                                      const AttributeMap& attrs) {
  info("queryqeltable");
  // The usual call finds every entity stored already with the same
  // attributes: it writes nothing, so it needs neither the in-process nor the
  // server's assignment lock, nor the largest id. Stored ids never change, so
  // this read gives the ids the locked path would. Anything to insert or
  // rewrite (or a failed read) goes the locked way, which reads again.
  {
    QelidMap result;
    StoredMap stored;
    if (lookup_entities(db, uids, result, &stored) && nothing_to_write(attrs, stored))
      return result;
  }
  std::lock_guard lock(assignment_mutex());
  AssignmentLock across_processes(db);
  if (auto why = across_processes.take(); !why.empty()) {
    error("queryqeltable", "Cannot lock the QELID id assignment - Aborting: " + why,
          core::Ship::Stream);
    return std::nullopt;
  }
  QelidMap result;
  StoredMap stored;
  if (auto found = lookup_entities(db, uids, result, &stored); !found) {
    (void)createQELTable(db);
    // Read the largest id again once the table exists, so a lookup that failed
    // for another reason never restarts the ids at 1 over existing rows.
    auto maxid = largest_entity_id(db);
    if (!maxid) {
      error("queryqeltable", "Cannot query QELID table - Aborting 1: " + maxid.error().text,
            core::Ship::Stream);
      return std::nullopt;
    }
    doinsert_locked(db, attrs, *maxid);
    result.clear();
    if (auto again = lookup_entities(db, uids, result, nullptr); !again) {
      error("queryqeltable", "Cannot query QELID table - Aborting 1: " + again.error().text,
            core::Ship::Stream);
      return std::nullopt;
    }
    return result;
  }
  auto maxid = largest_entity_id(db);
  if (!maxid) {
    error("queryqeltable", "Cannot query QELID table - Aborting 1: " + maxid.error().text,
          core::Ship::Stream);
    return std::nullopt;
  }
  AttributeMap update, insert;
  std::vector<std::string> new_uids;
  for (const auto& [uid, a] : attrs) {
    auto s = stored.find(uid);
    if (s == stored.end()) {
      insert.emplace(uid, a);
      new_uids.push_back(uid);
    } else if (!(s->second == a)) {
      update.emplace(uid, a);
    }
  }
  if (!update.empty()) doupdate_unlocked(db, update);
  doinsert_locked(db, insert, *maxid);
  if (!new_uids.empty()) {
    std::string failed_sql;
    auto added = lookup_chunks(
        db, new_uids,
        [&](std::size_t n) {
          return "SELECT `DSN`,`QELID` FROM " + db.table() + " WHERE `DSN` IN (" + placeholders(n) +
                 ")";
        },
        [&](const Row& r) {
          if (r.size() != 2 || !all_present(r)) return;
          if (auto id = to_int(r[1])) result[*r[0]] = *id;
        },
        &failed_sql);
    if (!added) {
      error(
          "queryqeltable",
          "Cannot query QELID table - Aborting 2: " + added.error().text + " Query= " + failed_sql,
          core::Ship::Stream);
      tarvo::core::log_plain("QUERY ERROR: " + failed_sql);
      // Part of the uids without their ids would read as a finished map.
      return std::nullopt;
    }
  }
  return result;
}

int checkDsnexists(const std::string& uid, Handle& db) {
  info("checkDsnexists");
  std::vector<Param> params{uid};
  auto rows = db.query("SELECT EXISTS(SELECT 1 FROM " + db.table() + " WHERE `DSN`=?)", params);
  if (!rows) {
    tarvo::core::log_info("checkDsnexists Cannot query table: " + rows.error().text,
                          core::LogGate::None);
    return 0;
  }
  return !rows->empty() && !rows->front().empty() && to_int(rows->front()[0]).value_or(0) != 0 ? 1
                                                                                               : 0;
}

void doupdate(Handle& db, const AttributeMap& attrs) {
  doupdate_unlocked(db, attrs);
}

void doinsert(Handle& db, const AttributeMap& attrs, std::int64_t maxid) {
  std::lock_guard lock(assignment_mutex());
  doinsert_locked(db, attrs, maxid);
}

void doinsertdelete(const MysqlConfig& config, const DuplicateMark& call) {
  marks(config, "doinsertdelete", true, call);
}

void dodelete(const MysqlConfig& config, const DuplicateMark& call) {
  marks(config, "dodelete", false, call);
}

void doinsertdelete(const MysqlConfig& config, const std::string& cluster, const std::string& topic,
                    const std::string& partition, const std::string& offset, int start,
                    const std::string& kind, const std::string& mark, const std::string& timestamp,
                    int keep) {
  doinsertdelete(config, {cluster, topic, partition, offset, start, kind, mark, timestamp, keep});
}

void dodelete(const MysqlConfig& config, const std::string& cluster, const std::string& topic,
              const std::string& partition, const std::string& offset, int start,
              const std::string& kind, const std::string& mark, const std::string& timestamp,
              int keep) {
  dodelete(config, {cluster, topic, partition, offset, start, kind, mark, timestamp, keep});
}

void doinsertdelete(const std::string& cluster, const std::string& topic,
                    const std::string& partition, const std::string& offset, int start,
                    const std::string& kind, const std::string& mark, const std::string& timestamp,
                    int keep) {
  doinsertdelete(mysql_config_from_settings(),
                 {cluster, topic, partition, offset, start, kind, mark, timestamp, keep});
}

void dodelete(const std::string& cluster, const std::string& topic, const std::string& partition,
              const std::string& offset, int start, const std::string& kind,
              const std::string& mark, const std::string& timestamp, int keep) {
  dodelete(mysql_config_from_settings(),
           {cluster, topic, partition, offset, start, kind, mark, timestamp, keep});
}

void doupdaterec(Handle& db, const std::string& cluster, const std::string& topic,
                 const std::string& partition, const std::string& offset, int start) {
  info("doupdaterec");
  std::vector<Param> row{cluster,       partition,     offset, std::int64_t{-1},
                         std::string(), std::string(), topic};
  if (start != 0) {
    insert_row(db, "doupdaterec", std::move(row));
    return;
  }
  const std::string sql =
      "UPDATE " + db.table() +
      " SET `IDENTIFIER`=? WHERE `DSN`=? AND `OEM`=? AND `LOCATION`=? AND `QELID`=-1";
  std::vector<Param> params{offset, cluster, partition, topic};
  auto r = db.execute(sql, params);
  if (!r && r.error().stage != DbError::Stage::execute) {
    tarvo::core::log_warn("doupdaterec " + r.error().text +
                          ".  Going to try insert=" + insert_statement(db, 1));
    insert_row(db, "doupdaterec", std::move(row));
  } else if (!r) {
    error("doupdaterec", r.error().text);
  }
}

std::optional<std::vector<std::string>> rawQuerygeneral(Handle& db, const std::string& sql,
                                                        const std::vector<Param>& params) {
  info("rawQuerygeneral");
  auto rows = db.query(with_table(db, sql), params);
  if (!rows) {
    error("rawQuerygeneral", "Cannot query DB: " + rows.error().text + " - Aborting.");
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) out.push_back(!r.empty() && r[0] ? *r[0] : std::string());
  return out;
}

std::optional<std::vector<std::string>> rawQuery(const std::string& sql,
                                                 const std::vector<Param>& params) {
  return rawQuery(mysql_config_from_settings(), sql, params);
}

std::optional<std::vector<std::string>> rawQuery(const MysqlConfig& config, const std::string& sql,
                                                 const std::vector<Param>& params) {
  info("rawQuery");
  auto db = opendb(config);
  if (!db) {
    error("rawQuery", "Problem Opening MySQL DB: " + db.error().text + " - Aborting.",
          core::Ship::Stream);
    return std::nullopt;
  }
  auto rows = db->query(with_table(*db, sql), params);
  if (!rows) {
    error("rawQuery", "Cannot query DB: " + rows.error().text + " - Aborting.", core::Ship::Stream);
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto col = [&](std::size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); };
    out.push_back(col(0) + "," + col(1) + "," + col(2));
  }
  return out;
}

}  // namespace tarvo::persist
