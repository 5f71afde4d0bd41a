// Timing of the QELID table at growing sizes, with and without its indexes,
// and of a 32-partition window read with last commits on (per-key locks
// versus one process-wide lock).
//
// Needs the test services: eval "$(scripts/services.sh env)", then
//   build/bench/persist/qeltable_bench [--max-rows N] [--skip-kafka]
#include <librdkafka/rdkafka.h>
#include <mysql.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/qeltable.hpp"
#include "streams/lastcommit.hpp"
#include "streams/window.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::persist::AttributeMap;
using tarvo::persist::MysqlConfig;

// An empty variable counts as unset. The exception ends in main's handler, which prints it and
// returns 1.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    throw std::runtime_error(std::string(name) + " is not set (services env)");
  return v;
}

// Host and port travel together in hostname as "host:port". The read timeout of 300 s leaves room
// for single statements that work on the whole table, such as the fill and the index changes at a
// million rows.
MysqlConfig config(const std::string& db) {
  MysqlConfig c;
  c.hostname = env("TARVO_TEST_MYSQL_HOST") + ":" + env("TARVO_TEST_MYSQL_PORT");
  c.user = env("TARVO_TEST_MYSQL_USER");
  c.password = env("TARVO_TEST_MYSQL_PASSWORD");
  c.drivername = "mysql";
  c.database = db;
  c.timeouts.read = std::chrono::seconds(300);
  return c;
}

// Turns a failed statement into an exception that names the step; the row count of a successful
// one is dropped.
void must(std::expected<std::uint64_t, tarvo::persist::DbError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text);
}

// Fills the table up to rows: entity rows, duplicate marks and last-commit rows
// in the proportions 8:1:1.
void fill(tarvo::persist::Handle& h, long from, long to) {
  // Nothing to add, and the sequence named below would run from a higher number to a lower one.
  if (to <= from) return;
  const std::string t = h.table();
  // Reads its numbers from MariaDB's sequence tables: from=1000, to=100000 selects
  // seq_1001_to_100000, so a call adds only the missing rows. The last digit picks the kind: 0 to
  // 7 an entity, 8 a duplicate mark, 9 a last commit. Thus seq 17 becomes uid-17, seq 18 a mark
  // with QELID 1765700000000000018 and LONGITUDE 0_18, and seq 19 a row with OEM '19', IDENTIFIER
  // '100' and QELID -1.
  must(h.execute("INSERT INTO " + t +
                 " (DSN,OEM,IDENTIFIER,QELID,LATITUDE,LONGITUDE,LOCATION) SELECT "
                 "CASE WHEN seq % 10 = 8 THEN 'cluster:9092' WHEN seq % 10 = 9 THEN 'cluster:9092' "
                 "ELSE CONCAT('uid-', seq) END, "
                 "CASE WHEN seq % 10 = 9 THEN CAST(seq AS CHAR) ELSE 'oem' END, "
                 "CASE WHEN seq % 10 = 9 THEN '100' ELSE 'ident' END, "
                 "CASE WHEN seq % 10 = 8 THEN 1765700000000000000 + seq WHEN seq % 10 = 9 THEN -1 "
                 "ELSE seq END, "
                 "CASE WHEN seq % 10 = 8 THEN 'parsepreprocesscustomcondition2' ELSE 'lat' END, "
                 "CASE WHEN seq % 10 = 8 THEN CONCAT('0_', seq) ELSE 'lon' END, "
                 "CASE WHEN seq % 10 >= 8 THEN 'bench-topic' ELSE 'loc' END "
                 "FROM " +
                 h.database_identifier() + ".seq_" + std::to_string(from + 1) + "_to_" +
                 std::to_string(to)),
       "fill");
}

double per_call_ms(Clock::duration d, int calls) {
  return std::chrono::duration<double, std::milli>(d).count() / calls;
}

// Mean milliseconds per call, not totals, so runs with different numbers of calls can be compared.
struct Figures {
  double queryqeltable_ms = 0;
  double lastcommit_ms = 0;
};

// Times the two operations one after the other on the table as it stands, so the caller decides
// the size and whether the indexes exist. The time to build the uids and attributes is included in
// the first figure.
Figures measure(const MysqlConfig& cfg, tarvo::persist::Handle& h, long rows, int calls) {
  Figures f;
  // queryqeltable: 10 stored uids (one with a changed attribute) and one new uid per call.
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::vector<std::string> uids;
    AttributeMap attrs;
    for (int k = 0; k < 10; ++k) {
      // The two multipliers scatter the lookups over the table instead of reading neighbouring
      // rows: with 1000 rows, i=0 and k=1 give 1 + 104729 % 1000 = 730. max() keeps the modulus
      // from being zero.
      long n = 1 + (static_cast<long>(i) * 7919 + k * 104729) % std::max(1L, rows);
      if (n % 10 >= 8) ++n;  // entity rows only
      std::string uid = "uid-" + std::to_string(n);
      uids.push_back(uid);
      // The changed attribute carries i, so calls within one run do not repeat the same value.
      attrs[uid] = {"oem", "lat", "lon", "loc", k == 0 ? "changed-" + std::to_string(i) : "ident"};
    }
    // The row count in the name keeps the new uids of one table size apart from those of the next.
    std::string fresh = "new-" + std::to_string(rows) + "-" + std::to_string(i);
    uids.push_back(fresh);
    attrs[fresh] = {"o", "1", "2", "l", "i"};
    if (!tarvo::persist::queryqeltable(h, uids, attrs))
      throw std::runtime_error("queryqeltable failed");
  }
  f.queryqeltable_ms = per_call_ms(Clock::now() - start, calls);

  // checkstorecommit: each call opens its own handle, reads and stores one key.
  tarvo::streams::LastCommitSettings s;
  s.WRITELASTCOMMIT = "1";
  // The same text fill() writes as DSN in its last-commit rows, just as "bench-topic" below is
  // their LOCATION.
  s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = "cluster:9092";
  s.mysql = cfg;
  start = Clock::now();
  // 9 + 10 * (i % 50) yields 9, 19, up to 499, the numbers fill() stores as OEM in last-commit
  // rows: i=3 gives 39. All 50 exist from the smallest table on, so the keys asked for are the
  // same at every size.
  for (int i = 0; i < calls; ++i)
    (void)tarvo::streams::checkstorecommit("", "bench-topic", 0, 9 + 10 * (i % 50), 1000 + i, 32,
                                           10, s);
  f.lastcommit_ms = per_call_ms(Clock::now() - start, calls);
  return f;
}

void table_sizes(long max_rows) {
  // The process id keeps the databases of runs at the same time apart.
  const std::string db = "qelbench_" + std::to_string(::getpid());
  MysqlConfig cfg = config(db);
  auto h = tarvo::persist::opendb(cfg);
  if (!h) throw std::runtime_error(h.error().text);
  std::printf("\n%-10s %-8s %18s %18s\n", "rows", "indexes", "queryqeltable ms", "lastcommit ms");
  // Rows already in the table. It grows from size to size and is not emptied, so fill() is told
  // where the last one ended.
  long filled = 0;
  std::vector<long> sizes;
  // With --max-rows 50000 only the 1,000 row size remains, and the growth lines further down are
  // left out.
  for (long n : {1000L, 100000L, 1000000L})
    if (n <= max_rows) sizes.push_back(n);
  std::vector<Figures> with, without;
  for (long n : sizes) {
    fill(*h, filled, n);
    filled = n;
    // Refreshes the statistics the optimizer plans with, which would otherwise date from before
    // the fill.
    must(h->execute("ANALYZE TABLE " + h->table()), "analyze");
    Figures a = measure(cfg, *h, n, 100);
    must(h->execute("ALTER TABLE " + h->table() +
                    " DROP INDEX `QELID_DSN_LOCATION`, DROP INDEX `QELID_QELID`"),
         "drop indexes");
    // Fewer calls, as a lookup without its index has to scan the table: 5 at a million rows, 30
    // below that.
    Figures b = measure(cfg, *h, n, n >= 1000000 ? 5 : 30);
    // Put back before the next size, so that its first measurement has indexes again. The names
    // must stay those of the DROP above, which runs again for that size.
    must(h->execute("ALTER TABLE " + h->table() +
                    " ADD KEY `QELID_DSN_LOCATION` (`DSN`(255), `LOCATION`(64), `OEM`(32)), "
                    "ADD KEY `QELID_QELID` (`QELID`)"),
         "add indexes");
    std::printf("%-10ld %-8s %18.3f %18.3f\n", n, "yes", a.queryqeltable_ms, a.lastcommit_ms);
    std::printf("%-10ld %-8s %18.3f %18.3f\n", n, "no", b.queryqeltable_ms, b.lastcommit_ms);
    std::fflush(stdout);
    with.push_back(a);
    without.push_back(b);
  }
  if (sizes.size() >= 2) {
    // Growth from the smallest to the largest size: 2 ms to 3 ms prints as 1.50x. A low value of
    // zero gives 0 instead of a division by zero.
    auto ratio = [](double hi, double lo) { return lo > 0 ? hi / lo : 0.0; };
    std::printf("growth %ld -> %ld rows, with indexes: queryqeltable %.2fx, lastcommit %.2fx\n",
                sizes.front(), sizes.back(),
                ratio(with.back().queryqeltable_ms, with.front().queryqeltable_ms),
                ratio(with.back().lastcommit_ms, with.front().lastcommit_ms));
    std::printf("growth %ld -> %ld rows, without indexes: queryqeltable %.2fx, lastcommit %.2fx\n",
                sizes.front(), sizes.back(),
                ratio(without.back().queryqeltable_ms, without.front().queryqeltable_ms),
                ratio(without.back().lastcommit_ms, without.front().lastcommit_ms));
  }
  (void)h->execute("DROP DATABASE " + h->database_identifier());
}

// ---- 32-partition window read ------------------------------------------------------

void produce(const std::string& brokers, const std::string& topic, int partitions,
             int per_partition, int from) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  for (int p = 0; p < partitions; ++p)
    for (int i = from; i < from + per_partition; ++i) {
      // The padding brings a message to about 200 bytes, and n goes on from the caller's from, so
      // the rounds produce different messages.
      std::string v = "{\"Topic\":\"" + topic + "\",\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                      std::string(150, 'x') + "\"}";
      // RD_KAFKA_MSG_F_COPY is needed because v is gone at the end of this iteration while
      // librdkafka sends later. On a full queue the loop waits up to 10 ms for room and offers the
      // same message again.
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_VALUE(v.data(), v.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  // Sending happens in the background, so this waits up to 60 s for it; destroying the producer
  // first would drop what is still queued.
  rd_kafka_flush(rk, 60000);
  rd_kafka_destroy(rk);
}

void create_topic(const std::string& brokers, const std::string& topic, int partitions) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  // The admin call needs just some client handle; no messages are produced through it.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, 1, err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  // Returns at once and delivers its outcome to q, so the poll below is what waits, for up to 30
  // s.
  rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_NewTopic_destroy(nt);
  // The queue belongs to the client and has to be released before it.
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // leaders elected
}

void window_read(int rounds) {
  const std::string brokers = env("TARVO_TEST_KAFKA_PLAIN");
  const std::string db = "qelbenchw_" + std::to_string(::getpid());
  MysqlConfig cfg = config(db);
  // measure() fills its settings by hand, but the reader tasks below call ReadSettings::current(),
  // so here the values go into the process's settings before any task starts.
  tarvo::core::set_setting("WRITELASTCOMMIT", "1");
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", brokers);
  tarvo::core::set_setting("MYSQLHOSTNAME", cfg.hostname);
  tarvo::core::set_setting("MYSQLUSER", cfg.user);
  tarvo::core::set_setting("MYSQLPASS", cfg.password);
  tarvo::core::set_setting("MYSQLDB", cfg.database);
  tarvo::core::set_setting("MYSQLDRIVERNAME", "mysql");
  constexpr int kPartitions = 32;
  std::printf("\n32-partition window read with last commits (maxrows 100), %d rounds per mode\n",
              rounds);
  // Runs on across both modes: with 5 rounds the first mode uses n from 0 to 499 and the second
  // starts at 500.
  int from = 0;
  for (auto mode :
       {tarvo::streams::CommitLocking::per_key, tarvo::streams::CommitLocking::global}) {
    // A topic per mode, so the second mode does not find the messages of the first.
    const std::string topic =
        "qelbench-" + std::to_string(::getpid()) +
        (mode == tarvo::streams::CommitLocking::global ? "-global" : "-perkey");
    create_topic(brokers, topic, kPartitions);
    tarvo::streams::set_commit_locking(mode);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      // Done before the clock starts, so the round's time covers the reading alone. The 100
      // messages per partition match maxrows in the requests.
      produce(brokers, topic, kPartitions, 100, from);
      from += 100;
      auto start = Clock::now();
      std::vector<std::thread> tasks;
      std::atomic<int> delivered{0};
      // p is captured by value because the loop changes it while tasks are running. The other
      // captures are references, which hold because the threads are joined before this scope ends.
      for (int p = 0; p < kPartitions; ++p)
        tasks.emplace_back([&, p] {
          tarvo::streams::PartitionReadRequest req;
          req.numpartitions = kPartitions;
          req.maxrows = 100;
          req.kafkacluster = brokers;
          req.topic = topic;
          req.consumerid = "StreamConsumer";
          req.pi = p;
          if (tarvo::streams::getconsumelinuxchanneldata(req,
                                                         tarvo::streams::ReadSettings::current())
                  .delivered)
            ++delivered;
        });
      for (auto& t : tasks) t.join();
      // Taken after the last join, so a round lasts as long as its slowest partition, the starting
      // of 32 threads included.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (delivered != kPartitions)
        std::printf("  round %d: only %d partitions delivered\n", r, delivered.load());
    }
    // After sorting, the middle element is the median: index 2 of 5 rounds. With an even number it
    // is the upper of the two middle ones.
    std::sort(ms.begin(), ms.end());
    std::printf("%-8s median %.1f ms, best %.1f ms, worst %.1f ms\n",
                mode == tarvo::streams::CommitLocking::global ? "global" : "per-key",
                ms[ms.size() / 2], ms.front(), ms.back());
  }
  // The database was used through the settings and not through a handle of this function, so one
  // is opened here just to drop it.
  auto h = tarvo::persist::opendb(cfg);
  if (h) (void)h->execute("DROP DATABASE " + h->database_identifier());
}

}  // namespace

int main(int argc, char** argv) {
  long max_rows = 1000000;
  bool kafka = true;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The check on argc keeps an option at the end of the line from reading past it, and ++i skips
    // the value so that it is not taken for an option.
    if (a == "--max-rows" && i + 1 < argc) max_rows = std::atol(argv[++i]);
    if (a == "--skip-kafka") kafka = false;
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  tarvo::core::set_tarvodebug("0");  // quiet INFO lines; errors still print
  try {
    table_sizes(max_rows);
    if (kafka) window_read(rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qeltable_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
