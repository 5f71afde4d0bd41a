// The table QELID against the real MariaDB server: opening and creating the
// database, entity ids, duplicate marks, the last-commit writer and the raw
// readers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "core/logline.hpp"
#include "persist/qeltable.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"
#include "support/qel_fixture.hpp"

namespace tarvo::test {
namespace {

using persist::AttributeMap;
using persist::EntityAttributes;
using persist::Param;
using persist::QelidMap;
using ::testing::HasSubstr;
using ::testing::Not;

// Each field gets its own prefix, so a value written to the wrong column shows up: "dev-b" gives
// oem-dev-b, lat-dev-b and so on. The values stand in the order OEM, latitude, longitude,
// location, identifier.
EntityAttributes attrs_of(const std::string& tag) {
  return {"oem-" + tag, "lat-" + tag, "lon-" + tag, "loc-" + tag, "id-" + tag};
}

AttributeMap attr_map(const std::vector<std::string>& uids) {
  AttributeMap m;
  for (const auto& u : uids) m[u] = attrs_of(u);
  return m;
}

// A set drops repeats, so a size smaller than the map's means two uids share an id. It is also
// sorted, so its first and last elements are the smallest and largest id.
std::set<std::int64_t> ids_of(const QelidMap& m) {
  std::set<std::int64_t> s;
  for (const auto& [u, id] : m) s.insert(id);
  return s;
}

// ---- opening and creating ------------------------------------------------------

TEST(QelOpen, CreatesMissingDatabaseAndTableThenOpensIt) {
  QelDatabase db;
  // A failed ASSERT leaves only this lambda, not the test, so the checks below still run on
  // whatever was logged.
  std::string out = captured([&] {
    auto h = persist::opendb(db.config());
    ASSERT_TRUE(h.has_value()) << h.error().text;
  });
  // Creation begins with a failed connection, so an ERROR line is expected here even though the
  // open succeeds in the end.
  EXPECT_THAT(out, HasSubstr("ERROR [opendb Cannot connect to MYSQL DB: " + db.name() +
                             ".  Tarvo will attempt to create it: "));
  EXPECT_THAT(out, HasSubstr("INFO [opendb Success creating DB: " + db.name() + "]"));
  auto cols = db.column(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME='QELID' ORDER BY ORDINAL_POSITION");
  // The column order is part of the check, through ORDINAL_POSITION.
  EXPECT_EQ(cols, (std::vector<std::string>{"DSN", "OEM", "IDENTIFIER", "QELID", "LATITUDE",
                                            "LONGITUDE", "LOCATION"}));
  auto types = db.column(
      "SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME='QELID' ORDER BY ORDINAL_POSITION");
  EXPECT_EQ(types, (std::vector<std::string>{"varchar(500)", "varchar(2000)", "varchar(1500)",
                                             "bigint(20)", "varchar(2000)", "varchar(2000)",
                                             "varchar(200)"}));
  // The second open finds the database: no creation, no error.
  std::string again = captured([&] { ASSERT_TRUE(persist::opendb(db.config()).has_value()); });
  EXPECT_THAT(again, Not(HasSubstr("ERROR")));
  EXPECT_THAT(again, HasSubstr("INFO [opendb Success opening DB: " + db.name() + "]"));
}

TEST(QelOpen, ExistingDatabaseWithoutTableIsLeftWithoutIt) {
  QelDatabase db;
  MysqlConnection admin;
  // Making the database beforehand lets opendb connect at the first try. The table is made only
  // along with a new database, so none may appear here.
  admin.exec("CREATE DATABASE `" + db.name() + "`");
  ASSERT_TRUE(persist::opendb(db.config()).has_value());
  EXPECT_TRUE(db.column("SHOW TABLES").empty());
}

TEST(QelOpen, DatabaseNameIsAQuotedIdentifier) {
  // Backticks, quotes and a statement separator are part of the name, nothing more.
  QelDatabase db;
  // The backtick would end a quoted identifier unless it is doubled, and the rest of the name
  // would then run as a statement of its own.
  std::string name = db.name() + "`x'; DROP DATABASE mysql; --";
  db.config().database = name;
  auto h = persist::opendb(db.config());
  ASSERT_TRUE(h.has_value());
  auto found =
      h->query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?",
               std::vector<Param>{db.name() + "%"});
  ASSERT_TRUE(found.has_value());
  // The pattern matches every database whose name begins with db.name(). One row equal to the full
  // name shows that no shortened one was made beside it.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).at(0), name);
  EXPECT_EQ(h->query("SELECT COUNT(*) FROM " + h->table())->at(0).at(0), "0");
  // The database made here is not called db.name(), so the test drops it itself, using the
  // handle's quoted form of the name.
  ASSERT_TRUE(h->execute("DROP DATABASE " + h->database_identifier()).has_value());
}

TEST(QelOpen, ConnectionFailuresLogTheirLinesAndGiveNoHandle) {
  // Lives outside the table of cases because one of the lambdas holds a reference to it and runs
  // later, in the loop.
  tarvo::test::SilentPort silent;  // a database server that does not answer
  struct Case {
    std::string label;
    std::function<void(persist::MysqlConfig&)> change;
    // These are beginnings of log lines, since the server's own wording follows. "DB" after "DB: "
    // stands for the database name, which differs in each round.
    std::vector<std::string> lines;  // expected in this order
  };
  // An unknown driver, a NUL in the name and a bad port are errors in the configuration itself,
  // reported with the "Cannot connect to MYSQL.." line. The other cases fail while connecting to
  // the server.
  const std::vector<Case> cases = {
      {"unknown driver",
       [](auto& c) { c.drivername = "postgres"; },
       {"ERROR [opendb Cannot connect to MYSQL..Tarvo will try to create it: unknown SQL driver "
        "\"postgres\"",
        "ERROR [opendb Cannot connect to MYSQL DB: DB.  Tarvo will attempt to create it: unknown "
        "SQL driver",
        "ERROR [opendb Cannot create DB: DB.  Try creating it manually: unknown SQL driver"}},
      {"wrong password",
       [](auto& c) { c.password = "not-the-password"; },
       {"ERROR [opendb Cannot connect to MYSQL DB: DB.  Tarvo will attempt to create it: Access "
        "denied",
        "ERROR [createdb Cannot query DB: DB. Error=Access denied",
        "ERROR [opendb Cannot create DB: DB.  Try creating it manually:Access denied"}},
      {"server down",
       [](auto& c) { c.hostname = "127.0.0.1:" + std::to_string(closed_port()); },
       {"ERROR [opendb Cannot connect to MYSQL DB: DB.  Tarvo will attempt to create it: ",
        "ERROR [createdb Cannot query DB: DB. Error=",
        "ERROR [opendb Cannot create DB: DB.  Try creating it manually:"}},
      {"server does not answer",
       [&](auto& c) {
         c.hostname = "127.0.0.1:" + std::to_string(silent.port());
         // Without short limits the silent port would keep the attempt waiting for as long as the
         // defaults allow.
         c.timeouts = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
       },
       {"ERROR [opendb Cannot connect to MYSQL DB: DB.  Tarvo will attempt to create it: ",
        "ERROR [opendb Cannot create DB: DB.  Try creating it manually:"}},
      {"database name with NUL",
       [](auto& c) { c.database = std::string("ab\0cd", 5); },
       {"ERROR [opendb Cannot connect to MYSQL..Tarvo will try to create it: the database name "
        "holds a NUL",
        "ERROR [opendb Cannot create DB: "}},
      {"malformed host",
       [](auto& c) { c.hostname = "127.0.0.1:notaport"; },
       {"ERROR [opendb Cannot connect to MYSQL..Tarvo will try to create it: MySQL port is not a "
        "port number"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A new object for each case, so a changed setting does not reach the next one.
    QelDatabase db;
    tc.change(db.config());
    // Starts as an error with empty text, so the check for a non-empty text below fails if opendb
    // was never run or gave no reason.
    std::expected<persist::Handle, persist::DbError> h = std::unexpected(persist::DbError{});
    auto started = std::chrono::steady_clock::now();
    std::string out = captured([&] { h = persist::opendb(db.config()); });
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(h.has_value());
    EXPECT_FALSE(h.error().text.empty());
    // Each search begins where the previous line was found, so lines logged in the wrong order
    // count as missing.
    std::size_t at = 0;
    for (std::string line : tc.lines) {
      // In "DB: DB." the second DB begins four characters in and is two long, so only that part is
      // replaced. The loop works on a copy of the line, which leaves the table as it was.
      if (auto p = line.find("DB: DB."); p != std::string::npos)
        line.replace(p + 4, 2, db.config().database);
      auto found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing line: " << line << "\nin:\n" << out;
      if (found != std::string::npos) at = found;
    }
    // In the wrong-password case this is the rejected password, in the others the one the
    // configuration came with. Neither may show up in an error line.
    EXPECT_THAT(out, Not(HasSubstr(db.config().password)));
    // Bounded: the one-second limits hold (generous margin for a loaded machine).
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(QelOpen, AStatementThatDoesNotAnswerEndsAtTheReadBound) {
  QelDatabase db;
  (void)db.open();
  // Set only after the first open, so that creating the database and its table is not held to one
  // second.
  db.config().timeouts.read = std::chrono::seconds(1);
  auto h = persist::opendb(db.config());
  ASSERT_TRUE(h.has_value());
  auto started = std::chrono::steady_clock::now();
  // The sleep is longer than the 15 seconds allowed below, so an early return with an error can
  // only mean that the read limit ended it.
  auto r = h->query("SELECT SLEEP(20)");
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The handle connects again for the next statement.
  auto again = h->query("SELECT 1");
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->at(0).at(0), "1");
}

TEST(QelOpen, PoolLimitsAndConnectionText) {
  struct Case {
    std::string conn, idle, lifetime;
    int open, keep;
    std::chrono::seconds life;
  };
  // Anything but a plain positive number gives 0: empty text, a negative, "5x" with its trailing
  // letter and " 7" with its leading blank. The lifetime is given in minutes and returned in
  // seconds, so "2" becomes 120.
  for (const Case& c : std::vector<Case>{{"", "", "", 0, 0, std::chrono::seconds(0)},
                                         {"10", "3", "2", 10, 3, std::chrono::seconds(120)},
                                         {"-4", "0", "-1", 0, 0, std::chrono::seconds(0)},
                                         {"abc", "5x", " 7", 0, 0, std::chrono::seconds(0)}}) {
    persist::MysqlConfig cfg;
    cfg.maxconn = c.conn;
    cfg.maxidle = c.idle;
    cfg.maxlifetimeminutes = c.lifetime;
    auto l = persist::pool_limits(cfg);
    EXPECT_EQ(l.max_open, c.open) << c.conn;
    EXPECT_EQ(l.max_idle, c.keep) << c.idle;
    EXPECT_EQ(l.max_lifetime, c.life) << c.lifetime;
  }
  persist::MysqlConfig cfg{"db.example:3306", "u", "p", "tarvo"};
  // A non-empty second argument puts the database into the text. An empty one leaves it out but
  // keeps the slash, which is the form for connecting before the database exists.
  EXPECT_EQ(persist::mysqldsn(cfg, "start"), "u:p@tcp(db.example:3306)/tarvo");
  EXPECT_EQ(persist::mysqldsn(cfg, ""), "u:p@tcp(db.example:3306)/");
}

// Handles of one server, user and database share a pool: MYSQLMAXCONN makes
// a second handle wait (here up to 1 s), MYSQLMAXIDLE keeps a given-back
// connection for the next handle, reset so no named lock outlives its
// handle; an idle connection the server ended is replaced.
TEST(QelOpen, PoolCapsWaitsReusesAndResets) {
  QelDatabase db;
  (void)db.open();
  // A copy, so the limits apply to the handles opened here while db.config() keeps its own values.
  auto cfg = db.config();
  cfg.maxconn = "1";
  cfg.maxidle = "1";
  cfg.timeouts.pool_wait = std::chrono::seconds(1);
  // The server gives each connection its own id, so equal ids mean the same connection was used
  // again. A failed query gives an empty text, which the callers check for.
  auto connection_id = [](persist::Handle& h) -> std::string {
    auto r = h.query("SELECT CONNECTION_ID()");
    return r && !r->empty() && r->front().at(0) ? *r->front().at(0) : std::string();
  };
  // Named locks are shared by the whole server, so the database name is added to keep other tests
  // from holding the same one.
  const std::string lock = "tarvo_pool_" + db.name();
  auto a = persist::Handle::open(cfg, true);
  ASSERT_TRUE(a);
  const std::string first = connection_id(*a);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(a->query("SELECT GET_LOCK(?, 0)", std::vector<persist::Param>{lock}));

  // Opening succeeds although the only connection is taken by the first handle. The wait, and the
  // refusal after one second, come with the first statement.
  auto b = persist::Handle::open(cfg, true);
  ASSERT_TRUE(b);
  auto refused = b->query("SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "no MySQL connection came free within 1 seconds (MYSQLMAXCONN 1)");

  // Gives the connection back. With MYSQLMAXIDLE at 1 it is kept, and the second handle picks it
  // up.
  a->close();
  EXPECT_EQ(connection_id(*b), first);  // the same connection, reused
  // IS_USED_LOCK gives the id of the holder, or NULL when the lock is free. As the connection is
  // still the same one, NULL can only come from its session having been reset.
  auto held = b->query("SELECT IS_USED_LOCK(?)", std::vector<persist::Param>{lock});
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->front().at(0).has_value()) << "the lock outlived its handle";
  b->close();

  // The connection is idle in the pool when it is ended, so the next handle would be given a dead
  // one if the pool did not notice.
  db.exec("KILL CONNECTION " + first);
  auto c = persist::Handle::open(cfg, true);
  ASSERT_TRUE(c);
  const std::string replaced = connection_id(*c);
  EXPECT_FALSE(replaced.empty());
  EXPECT_NE(replaced, first);
}

// MYSQLMAXLIFETIMEMINUTES: a connection older than the lifetime is closed
// before the next statement of the handle holding it, and an idle one is
// closed instead of reused.
TEST(QelOpen, PoolRetiresConnectionsOlderThanTheLifetime) {
  QelDatabase db;
  (void)db.open();
  auto cfg = db.config();
  cfg.maxidle = "1";
  cfg.maxlifetimeminutes = "1";
  auto connection_id = [](persist::Handle& h) -> std::string {
    auto r = h.query("SELECT CONNECTION_ID()");
    return r && !r->empty() && r->front().at(0) ? *r->front().at(0) : std::string();
  };
  // Whether the server still lists a connection (it ends a closed one shortly after).
  auto still_open = [&db](const std::string& id) {
    // Asks up to 40 times, 50 ms apart, so a connection is called open only after about two
    // seconds.
    for (int i = 0; i < 40; ++i) {
      if (db.column("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + id) ==
          std::vector<std::string>{"0"})
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  auto a = persist::Handle::open(cfg, true);
  ASSERT_TRUE(a);
  const std::string first = connection_id(*a);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(connection_id(*a), first);  // younger than a minute: kept
  // Moves the age past the one-minute lifetime without a real wait.
  persist::age_connections_for_testing(std::chrono::seconds(61));
  // The handle stays open throughout, so the exchange happens between two of its statements
  // without the caller doing anything.
  const std::string second = connection_id(*a);
  EXPECT_NE(second, first);
  EXPECT_FALSE(still_open(first)) << "the old connection is still open";

  a->close();  // kept idle
  // The same ageing, now for a connection that no handle holds. The next handle must get a new
  // one, and the old one must be closed on the server, not just dropped from the pool.
  persist::age_connections_for_testing(std::chrono::seconds(61));
  auto b = persist::Handle::open(cfg, true);
  ASSERT_TRUE(b);
  const std::string third = connection_id(*b);
  EXPECT_NE(third, second);
  EXPECT_FALSE(still_open(second)) << "the idle connection was kept";
}

// ---- entity ids --------------------------------------------------------------------

TEST(QelIds, AssignsFromOneKeepsIdsAndRewritesChangedAttributesInPlace) {
  QelDatabase db;
  auto h = db.open();
  std::vector<std::string> uids{"dev-a", "dev-b", "dev-c"};
  auto first = persist::queryqeltable(h, uids, attr_map(uids));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  // Only the set of ids is fixed. Which uid gets which of them is not something this test relies
  // on.
  EXPECT_EQ(ids_of(*first), (std::set<std::int64_t>{1, 2, 3}));

  // A changed latitude is rewritten in the same row (one statement); the id stays.
  auto counter = [&](const char* name) {
    // Session counters belong to one connection, so the queries made through db.column do not
    // count. The figures can be compared only while the handle keeps the same connection.
    auto rows = h.query(std::string("SHOW SESSION STATUS LIKE '") + name + "'");
    return rows ? std::stoll(*rows->at(0).at(1)) : -1LL;
  };
  AttributeMap changed = attr_map(uids);
  changed["dev-b"].latitude = "52.5";
  auto updates = counter("Com_update");
  auto second = persist::queryqeltable(h, uids, changed);
  ASSERT_TRUE(second.has_value());
  // Three uids are passed but one has changed, so the count may rise by one only.
  EXPECT_EQ(counter("Com_update"), updates + 1);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(db.column("SELECT LATITUDE FROM QELID WHERE DSN='dev-b'"),
            std::vector<std::string>{"52.5"});
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"3"});
  // The rewritten row must still hold its other attributes as they were.
  EXPECT_EQ(
      db.column(
          "SELECT CONCAT_WS('|',OEM,IDENTIFIER,LONGITUDE,LOCATION) FROM QELID WHERE DSN='dev-b'"),
      std::vector<std::string>{"oem-dev-b|id-dev-b|lon-dev-b|loc-dev-b"});

  // Unchanged attributes cost the lookups only: no update, no insert.
  auto inserts = counter("Com_insert");
  updates = counter("Com_update");
  ASSERT_TRUE(persist::queryqeltable(h, uids, changed).has_value());
  EXPECT_EQ(counter("Com_update"), updates);
  EXPECT_EQ(counter("Com_insert"), inserts);

  // After a restart (new handle), stored ids come back and a new uid follows them.
  auto h2 = db.open();
  // The new uid stands between two stored ones, so the place in the list must not decide the id.
  // The largest stored id is 3, so dev-d gets 4.
  std::vector<std::string> more{"dev-c", "dev-d", "dev-a"};
  auto third = persist::queryqeltable(h2, more, attr_map(more));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->at("dev-a"), first->at("dev-a"));
  EXPECT_EQ(third->at("dev-c"), first->at("dev-c"));
  EXPECT_EQ(third->at("dev-d"), 4);
  // dev-b is stored but was not asked for, so it is not in the answer.
  EXPECT_EQ(third->size(), 3u);
}

TEST(QelIds, UidsWithoutAttributesAreOnlyLookedUp) {
  QelDatabase db;
  auto h = db.open();
  auto r = persist::queryqeltable(h, {"known", "unknown"}, attr_map({"known"}));
  ASSERT_TRUE(r.has_value());
  // A uid that is neither stored nor given attributes is left out of the map, and the call still
  // succeeds.
  EXPECT_EQ(*r, (QelidMap{{"known", 1}}));
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"1"});
  auto none = persist::queryqeltable(h, {}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(QelIds, MarksAndLastCommitsDoNotMoveEntityIds) {
  QelDatabase db;
  auto h = db.open();
  ASSERT_TRUE(persist::queryqeltable(h, {"e1", "e2"}, attr_map({"e1", "e2"})).has_value());
  // A mark keeps its time stamp in the QELID column, and a last-commit row keeps -1 there. Taking
  // the largest value of the whole column would continue from 1765700000000000000. Only entity
  // rows may count, so after 1 and 2 comes 3.
  persist::doinsertdelete(db.config(), "broker:9092", "topic", "", "", 1,
                          "parsepreprocesscustomcondition2", "0_17", "1765700000000000000", -1);
  persist::doupdaterec(h, "broker:9092", "topic", "0", "120", 1);
  auto r = persist::queryqeltable(h, {"e3"}, attr_map({"e3"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("e3"), 3);
}

TEST(QelIds, MissingTableIsCreatedAndIdsStartAtOne) {
  QelDatabase db;
  MysqlConnection admin;
  admin.exec("CREATE DATABASE `" + db.name() + "`");
  auto h = db.open();  // the database exists, so the table is not made here
  ASSERT_TRUE(db.column("SHOW TABLES").empty());
  std::string out;
  std::optional<QelidMap> r;
  // The first use of the missing table has to create it and then go on with the same request, so
  // the caller gets ids and not an error.
  out = captured([&] { r = persist::queryqeltable(h, {"x", "y"}, attr_map({"x", "y"})); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids_of(*r), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(db.column("SHOW TABLES"), std::vector<std::string>{"QELID"});
}

TEST(QelIds, UidsAreStoredAndMatchedLiterally) {
  QelDatabase db;
  auto h = db.open();
  // "plain", "Plain" and "plain " differ only in case or a trailing blank, which a usual text
  // comparison in the database treats as equal. The others hold quotes, wildcards and statement
  // separators, or nothing at all.
  const std::vector<std::string> uids{"plain",
                                      "Plain",
                                      "plain ",
                                      "o'brien",
                                      "quote\"d",
                                      "back\\slash",
                                      "x'; DROP TABLE QELID; --",
                                      "50%_x",
                                      "50%_y",
                                      "ünïcødé-✓",
                                      "tab\there",
                                      "",
                                      "`tick`",
                                      "semi;colon"};
  AttributeMap attrs;
  for (const auto& u : uids) attrs[u] = {"o'em", "lat\"", "lon\\", "loc;--", "id%"};
  auto r = persist::queryqeltable(h, uids, attrs);
  ASSERT_TRUE(r.has_value());
  // The map is keyed by uid, so a full size means each one came back under its exact text.
  ASSERT_EQ(r->size(), uids.size());
  EXPECT_EQ(ids_of(*r).size(), uids.size());  // every uid its own id
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"),
            std::vector<std::string>{std::to_string(uids.size())});
  // Looked up again: the same ids, nothing inserted, attributes unchanged.
  auto again = persist::queryqeltable(h, uids, attrs);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"),
            std::vector<std::string>{std::to_string(uids.size())});
  EXPECT_EQ(db.column("SELECT DISTINCT OEM FROM QELID"), std::vector<std::string>{"o'em"});
  // The uid that reads like a statement is found as an ordinary value, which also shows that the
  // table is still there.
  EXPECT_EQ(persist::checkDsnexists("x'; DROP TABLE QELID; --", h), 1);
  // Two spellings of this word are stored, but not this one, so an exact comparison finds nothing.
  EXPECT_EQ(persist::checkDsnexists("PLAIN", h), 0);
}

TEST(QelIds, ConcurrentAssignmentsNeverShareAnId) {
  QelDatabase db;
  { auto h = db.open(); }
  constexpr int kThreads = 8;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed,
  // and the elements are read after the joins.
  std::vector<std::optional<QelidMap>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto h = persist::opendb(db.config());
      // Leaves this thread's result empty, which the check after the joins reports as a failure.
      if (!h) return;
      // Overlapping sets: every thread shares "common-*" and has its own uids.
      std::vector<std::string> uids;
      for (int i = 0; i < 5; ++i) uids.push_back("common-" + std::to_string(i));
      for (int i = 0; i < 10; ++i)
        uids.push_back("own-" + std::to_string(t) + "-" + std::to_string(i));
      results[t] = persist::queryqeltable(*h, uids, attr_map(uids));
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::int64_t> seen;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    for (const auto& [uid, id] : *r) {
      // When the uid is already there, emplace keeps the earlier entry. The comparison is then
      // between the id another thread got for "common-0", say, and the one from this thread.
      auto [it, fresh] = seen.emplace(uid, id);
      EXPECT_EQ(it->second, id) << uid << " got two ids";
    }
  }
  // Five shared uids and ten for each of the eight threads make 85.
  const std::size_t total = 5 + kThreads * 10;
  EXPECT_EQ(seen.size(), total);
  std::set<std::int64_t> ids;
  for (const auto& [u, id] : seen) ids.insert(id);
  EXPECT_EQ(ids.size(), total);
  EXPECT_EQ(*ids.begin(), 1);
  // With 85 different ids, the smallest 1 and the largest 85, the numbers run without a gap.
  EXPECT_EQ(*ids.rbegin(), static_cast<std::int64_t>(total));
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"),
            std::vector<std::string>{std::to_string(total)});
}

TEST(QelIds, HugeUidListsGoInChunks) {
  QelDatabase db;
  auto h = db.open();
  std::vector<std::string> uids;
  // Far more uids than a usual request, so that a list too long for one statement is covered.
  for (int i = 0; i < 4500; ++i) uids.push_back("bulk-" + std::to_string(i));
  auto r = persist::queryqeltable(h, uids, attr_map(uids));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), uids.size());
  // Together with the count of different ids below, this shows that numbering carries on from one
  // chunk to the next.
  EXPECT_EQ(*ids_of(*r).rbegin(), 4500);
  EXPECT_EQ(ids_of(*r).size(), 4500u);
  auto again = persist::queryqeltable(h, uids, attr_map(uids));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"4500"});
}

TEST(QelIds, LostConnectionRecoversWithoutRestartingIds) {
  QelDatabase db;
  auto h = db.open();
  ASSERT_TRUE(persist::queryqeltable(h, {"a"}, attr_map({"a"})).has_value());
  // The server ends this handle's connection; the next call reconnects.
  auto id = h.query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.has_value());
  // Ends the connection from outside, without the handle being told.
  db.exec("KILL CONNECTION " + *id->at(0).at(0));
  // The first lookup fails on the dead connection; the recovery path creates
  // the table if needed and reads the largest id again, so "b" follows "a".
  auto r = persist::queryqeltable(h, {"a", "b"}, attr_map({"a", "b"}));
  ASSERT_TRUE(r.has_value());
  // Had the numbering begun again, "b" would have been given 1, which belongs to "a".
  EXPECT_EQ(r->at("b"), 2);
  auto after = persist::queryqeltable(h, {"a", "b"}, attr_map({"a", "b"}));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at("a"), 1);
  EXPECT_EQ(after->at("b"), 2);
  // The answer given during recovery must already be complete, including the uid stored before the
  // connection was lost.
  EXPECT_EQ(*r, *after);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"2"});
}

// ---- duplicate marks -------------------------------------------------------------------

TEST(QelMarks, InsertCountAndTrimKeepTheNewest) {
  QelDatabase db;
  { auto h = db.open(); }
  const std::string kind = "parsepreprocesscustomcondition2";
  // The time stamps rise with the number, so 0_1 is the oldest mark and 0_10 the newest. Start 1
  // inserts without trimming, so all ten stay.
  for (int i = 1; i <= 10; ++i)
    persist::doinsertdelete(db.config(), "c1", "t1", "", "", 1, kind, "0_" + std::to_string(i),
                            std::to_string(1765700000000000000LL + i), -1);
  // Other kinds, clusters and topics are not touched by the trim.
  persist::doinsertdelete(db.config(), "c2", "t1", "", "", 1, kind, "0_1", "1765700000000000001",
                          -1);
  persist::doinsertdelete(db.config(), "c1", "t2", "", "", 1, kind, "0_1", "1765700000000000001",
                          -1);
  persist::doinsertdelete(db.config(), "c1", "t1", "", "", 1, "otherkind", "0_1",
                          "1765700000000000001", -1);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID WHERE DSN='c1' AND LOCATION='t1' AND LATITUDE='" +
                      kind + "'"),
            std::vector<std::string>{"10"});
  // Shows where a mark's parts are kept: cluster in DSN, topic in LOCATION, kind in LATITUDE,
  // partition and offset in LONGITUDE, time stamp in QELID.
  EXPECT_EQ(
      db.column(
          "SELECT CONCAT_WS('|',DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) FROM QELID "
          "WHERE LONGITUDE='0_3' AND DSN='c1'"),
      std::vector<std::string>{"c1|||1765700000000000003|" + kind + "|0_3|t1"});

  // dodelete with start 1 deletes nothing.
  persist::dodelete(db.config(), "c1", "t1", "", "", 1, kind, "", "-1", 7);
  // Ten marks of the main kind and the three others.
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"13"});

  std::string out =
      captured([&] { persist::dodelete(db.config(), "c1", "t1", "", "", 0, kind, "", "-1", 7); });
  // Ten are stored and seven are to be kept, so the three oldest go.
  EXPECT_THAT(
      out,
      HasSubstr("INFO [dodelete Rows deleted Total data to retain to check for duplicates is 7, "
                "current count of saved data in mysql is 10, therefore deleting 3 rows]"));
  // Sorted by time stamp, because as text 0_10 would come before 0_4.
  EXPECT_EQ(
      db.column("SELECT LONGITUDE FROM QELID WHERE DSN='c1' AND LOCATION='t1' AND LATITUDE='" +
                kind + "' ORDER BY QELID"),
      (std::vector<std::string>{"0_4", "0_5", "0_6", "0_7", "0_8", "0_9", "0_10"}));
  // Seven of the main kind and the three others, so the trim stayed within its own cluster, topic
  // and kind.
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"10"});

  // At or below the number to keep: nothing deleted, nothing logged.
  std::string quiet = captured(
      [&] { persist::doinsertdelete(db.config(), "c1", "t1", "", "", 0, kind, "", "-1", 7); });
  // Seven marks are left and seven may stay, so the limit itself does not cause a deletion.
  EXPECT_THAT(quiet, Not(HasSubstr("Rows deleted")));
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"10"});
}

TEST(QelMarks, BadInputIsRefusedWithAReason) {
  QelDatabase db;
  { auto h = db.open(); }
  std::string out = captured([&] {
    persist::doinsertdelete(db.config(), "c1", "t1", "", "", 1, "k", "0_1", "not-a-time", -1);
  });
  EXPECT_THAT(out, HasSubstr("ERROR [doinsertdelete the mark's time stamp is not a whole number"));
  // The time stamp is meant for a whole-number column, so a bad one is refused before anything is
  // stored, and no row with a replacement value appears.
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"0"});
  // A mark with quotes and metacharacters is stored as given.
  persist::doinsertdelete(db.config(), "c'1", "t\"1", "", "", 1, "k;--", "0_1' OR '1'='1", "5", -1);
  // Values spliced into the statement text would break it or change its meaning at the quotes.
  // Here they come back unchanged.
  EXPECT_EQ(db.column("SELECT CONCAT_WS('|',DSN,LOCATION,LATITUDE,LONGITUDE) FROM QELID"),
            std::vector<std::string>{"c'1|t\"1|k;--|0_1' OR '1'='1"});
  // Unreachable server: logged and shipped line, nothing else happens.
  db.config().hostname = "127.0.0.1:" + std::to_string(closed_port());
  std::string down = captured(
      [&] { persist::doinsertdelete(db.config(), "c1", "t1", "", "", 1, "k", "0_2", "6", -1); });
  EXPECT_THAT(down, HasSubstr("ERROR [doinsertdelete Problem Opening MySQL DB: "));
  EXPECT_THAT(down, HasSubstr(" - Aborting.]"));
}

// ---- last-commit writer and raw readers ----------------------------------------------------

TEST(QelLastCommit, InsertUpdateAndMissingRow) {
  QelDatabase db;
  auto h = db.open();
  // Looks a row up by cluster, topic and partition, the three parts that name a last commit. The
  // reader puts the table's name in place of {QELID}, and the values fill the question marks in
  // order.
  auto stored = [&](const std::string& partition) {
    return persist::rawQuerygeneral(
        h, "SELECT DISTINCT IDENTIFIER FROM {QELID} WHERE DSN=? AND LOCATION=? AND OEM=?",
        {std::string("k1:9092"), std::string("topic-a"), partition});
  };
  // start 0 without a row: nothing stored.
  persist::doupdaterec(h, "k1:9092", "topic-a", "0", "50", 0);
  // A successful read without rows gives an empty list, which is different from the missing value
  // that a failed read gives.
  ASSERT_TRUE(stored("0").has_value());
  EXPECT_TRUE(stored("0")->empty());
  persist::doupdaterec(h, "k1:9092", "topic-a", "0", "120", 1);
  EXPECT_EQ(*stored("0"), std::vector<std::string>{"120"});
  persist::doupdaterec(h, "k1:9092", "topic-a", "0", "125", 0);
  // The update finds the row by the same three parts and replaces 120 with 125.
  EXPECT_EQ(*stored("0"), std::vector<std::string>{"125"});
  EXPECT_TRUE(stored("1")->empty());
  // One row after the insert and the update, so the second call changed it in place. The -1 in
  // QELID keeps it apart from the entity ids, which start at 1.
  EXPECT_EQ(
      db.column(
          "SELECT CONCAT_WS('|',DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) FROM QELID"),
      std::vector<std::string>{"k1:9092|0|125|-1|||topic-a"});
  // start 1 inserts even when a row exists.
  persist::doupdaterec(h, "k1:9092", "topic-a", "0", "125", 1);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM QELID"), std::vector<std::string>{"2"});
}

TEST(QelRaw, ReadersGiveRowsEmptyTextForNullAndNothingOnFailure) {
  QelDatabase db;
  auto h = db.open();
  // The second row has a NULL latitude, which both readers below must give as empty text.
  db.exec(
      "INSERT INTO QELID (DSN,LATITUDE,LONGITUDE,QELID) VALUES "
      "('u1','1.5','2.5',1),('u2',NULL,'3',2)");
  auto general =
      persist::rawQuerygeneral(h, "SELECT LATITUDE FROM {QELID} WHERE DSN IN (?,?) ORDER BY QELID",
                               {std::string("u1"), std::string("u2")});
  ASSERT_TRUE(general.has_value());
  // The NULL keeps its place in the list, so results still line up with rows.
  EXPECT_EQ(*general, (std::vector<std::string>{"1.5", ""}));
  std::optional<std::vector<std::string>> bad;
  std::string out =
      captured([&] { bad = persist::rawQuerygeneral(h, "SELECT nosuchcolumn FROM {QELID}", {}); });
  // A failed query must not look like one that found nothing, so no list is returned at all.
  EXPECT_FALSE(bad.has_value());
  EXPECT_THAT(out, HasSubstr("ERROR [rawQuerygeneral Cannot query DB: "));
  EXPECT_THAT(out, HasSubstr(" - Aborting.]"));

  auto raw = persist::rawQuery(
      db.config(), "SELECT DSN,LATITUDE,LONGITUDE FROM {QELID} WHERE DSN IN (?,?) ORDER BY QELID",
      {std::string("u1"), std::string("u2")});
  ASSERT_TRUE(raw.has_value());
  // Each row becomes one text with commas between the columns. The NULL leaves two commas side by
  // side, so the third column stays in third place.
  EXPECT_EQ(*raw, (std::vector<std::string>{"u1,1.5,2.5", "u2,,3"}));
  // A statement the server cannot parse gives no value, just as an unknown column does for the
  // other reader.
  EXPECT_FALSE(persist::rawQuery(db.config(), "SELEC broken", {}).has_value());
}

}  // namespace
}  // namespace tarvo::test
