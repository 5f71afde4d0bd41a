// The MySQL table QELID: entity ids, duplicate marks and last commits.
//
// One table in the database MYSQLDB holds three kinds of rows side by side:
//   entity rows      DSN = uid, QELID = the entity's id (1 or more), the other
//                    columns its attributes;
//   duplicate marks  DSN = cluster, QELID = Unix nanoseconds of the mark,
//                    LATITUDE = kind, LONGITUDE = mark, LOCATION = topic;
//   last commits     DSN = cluster, OEM = partition, IDENTIFIER = offset,
//                    QELID = -1, LOCATION = topic.
// Columns: DSN varchar(500), OEM varchar(2000), IDENTIFIER varchar(1500),
// QELID bigint, LATITUDE varchar(2000), LONGITUDE varchar(2000),
// LOCATION varchar(200). Texts compare byte for byte (binary collation, no
// padding), so uids are stored and matched literally.
//
// Every value is a bound parameter. Failures are logged by the operation and
// reach callers only as a missing result (no map, no rows, nothing written).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "persist/mysql.hpp"

namespace tarvo::persist {

// One entity row in memory.
struct DeviceInfo {
  std::int64_t Qelid = 0;
  std::string Oem, Dsn, Identifier, Latitude, Longitude, Location;
};

// The five attributes of an entity, in the order callers list them.
struct EntityAttributes {
  std::string oem, latitude, longitude, location, identifier;
  bool operator==(const EntityAttributes&) const = default;
};
using AttributeMap = std::map<std::string, EntityAttributes>;
using QelidMap = std::unordered_map<std::string, std::int64_t>;

// Opens a handle on the database MYSQLDB, creating the database and the table
// when the database cannot be reached. Logs each failure; the caller owns the
// handle. The error is the client's (its stage, text and number).
std::expected<Handle, DbError> opendb(const MysqlConfig& config);
std::expected<Handle, DbError> opendb();  // settings of start-up

// Creates the database, then the table. Logs and returns the error.
std::expected<void, DbError> createdb(Handle& db);
// Creates the table QELID when missing (waits at most 5 s for locks).
std::expected<void, DbError> createQELTable(Handle& db);

// ---- entity ids ---------------------------------------------------------------

// Turns uids into ids: stored uids keep their ids (changed attributes are
// rewritten in place), uids of attrs without a row get new ids after the largest
// entity id. Assignments run one at a time in this process and, through a
// named lock of the server, across every process on the database. nullopt
// when the lock is not had within kAssignmentLockWaitSeconds or a lookup
// failed (logged); never a map missing some of the uids' ids.
std::optional<QelidMap> queryqeltable(Handle& db, const std::vector<std::string>& uids,
                                      const AttributeMap& attrs);
// 1 when an entity row with DSN = uid exists, else 0 (also on failure).
int checkDsnexists(const std::string& uid, Handle& db);
// Rewrites the attributes of the given uids, one statement per uid.
void doupdate(Handle& db, const AttributeMap& attrs);
// Inserts the uids that have no row yet with ids maxid+1, maxid+2, ...
void doinsert(Handle& db, const AttributeMap& attrs, std::int64_t maxid);

// Longest wait for another process's id assignment.
inline constexpr int kAssignmentLockWaitSeconds = 20;

// ---- duplicate marks ------------------------------------------------------------

// One duplicate-mark call: start != 0 stores one mark (DSN cluster, OEM
// partition, IDENTIFIER offset, QELID timestamp, LATITUDE kind, LONGITUDE
// mark, LOCATION topic); start == 0 trims the marks of (kind, cluster, topic)
// to the newest `keep`.
struct DuplicateMark {
  std::string cluster;
  std::string topic;
  std::string partition;
  std::string offset;
  int start = 0;
  std::string kind;
  std::string mark;
  std::string timestamp;
  int keep = 0;
};

// Stores or trims as above, on the given configuration.
void doinsertdelete(const MysqlConfig& config, const DuplicateMark& call);
// start == 0: trims as above; start != 0: does nothing.
void dodelete(const MysqlConfig& config, const DuplicateMark& call);

// The same with the arguments in a row, on the settings of start-up or on a
// given configuration.
void doinsertdelete(const std::string& cluster, const std::string& topic,
                    const std::string& partition, const std::string& offset, int start,
                    const std::string& kind, const std::string& mark, const std::string& timestamp,
                    int keep);
void dodelete(const std::string& cluster, const std::string& topic, const std::string& partition,
              const std::string& offset, int start, const std::string& kind,
              const std::string& mark, const std::string& timestamp, int keep);
void doinsertdelete(const MysqlConfig& config, const std::string& cluster, const std::string& topic,
                    const std::string& partition, const std::string& offset, int start,
                    const std::string& kind, const std::string& mark, const std::string& timestamp,
                    int keep);
void dodelete(const MysqlConfig& config, const std::string& cluster, const std::string& topic,
              const std::string& partition, const std::string& offset, int start,
              const std::string& kind, const std::string& mark, const std::string& timestamp,
              int keep);

// ---- last commits ------------------------------------------------------------------

// start != 0: inserts the last-commit row of (cluster, topic, partition);
// start == 0: sets its IDENTIFIER to offset (a missing row stays missing).
void doupdaterec(Handle& db, const std::string& cluster, const std::string& topic,
                 const std::string& partition, const std::string& offset, int start);

// ---- raw readers -----------------------------------------------------------------------

// Runs a caller's select (values as parameters; name the table with
// db.table()) and returns the first column of each row ("" for NULL).
std::optional<std::vector<std::string>> rawQuerygeneral(Handle& db, const std::string& sql,
                                                        const std::vector<Param>& params);
// Opens its own handle and returns each row's three columns as "a,b,c". The
// statement names the table as "{QELID}", replaced with the qualified table.
std::optional<std::vector<std::string>> rawQuery(const std::string& sql,
                                                 const std::vector<Param>& params);
std::optional<std::vector<std::string>> rawQuery(const MysqlConfig& config, const std::string& sql,
                                                 const std::vector<Param>& params);

// Most uids (parameters) in one lookup statement and rows in one insert; longer
// lists are sent in several statements.
inline constexpr std::size_t kMaxUidsPerStatement = 1000;
inline constexpr std::size_t kMaxRowsPerInsert = 1000;

}  // namespace tarvo::persist
