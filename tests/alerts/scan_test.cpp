// Alert scans against a real registry file: which rows each rule finds, and
// what the state files hold after each run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "alerts/alertsproducer/alertsproducer.hpp"
#include "alerts/checkdb.hpp"
#include "alerts/scan.hpp"
#include "alerts_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::test::captured;
using tarvo::test::slurp_file;
using tarvo::test::spit_file;
using tarvo::test::utc;
using ::testing::HasSubstr;
namespace al = tarvo::alerts;

// Each test fills a registry through the inherited helpers, runs a scan and checks the returned
// rows and the files the scan leaves in the working folder. Those files, named after the scan type
// with .txt and .tmp, carry knowledge from one run to the next, so the order of calls within a
// test matters. The last argument of Checkdb picks the kind of run: 1 is periodic and returns only
// rows not yet known, 0 is on demand and returns every current hit.
class ScanTest : public tarvo::test::AlertsWorkDir {
 protected:
  // The rows returned and both state files of a type, as one text.
  std::string state(const std::string& types, const al::ScanResult& r) {
    std::string out = "-- returned, header: " + r.header + "\n";
    for (const auto& row : r.rows) out += row + "\n";
    for (const char* ext : {".txt", ".tmp"}) {
      out += "-- " + types + ext + "\n";
      // A missing file is shown differently from an empty one, so the golden text can tell them
      // apart.
      out += fs::exists(types + ext) ? slurp_file(types + ext) : "<absent>\n";
    }
    return out;
  }
};

// The steps build on each other's state files and cannot be reordered or run alone. Their output
// is gathered in one text and compared with the golden file at the end.
TEST_F(ScanTest, FiveStepsOfTheStaleConsumerState) {
  add_topic("orders", "2024-01-01 10:00:00");
  Contact acme;
  acme.company = "Acme, Inc";
  const std::string c1 = add_consumer("orders", "2024-05-01 08:00:00", acme);
  Contact bob;
  bob.email = "bob@acme.test";
  bob.name = "Bob";
  const std::string c2 = add_consumer("orders", "2024-04-01 08:00:00", bob);
  Contact cy;
  cy.email = "cy@acme.test";
  const std::string c3 = add_consumer("orders", "2024-04-20 08:00:00", cy);
  add_read(c3, "2024-05-02 09:15:00", 1500);
  std::string all;

  // 1. First periodic run: every stale consumer.
  auto r = al::Checkdb("consumersendemail", 7, 1);
  EXPECT_EQ(r.rows.size(), 3u);
  all += "== step 1: first periodic run\n" + state("consumersendemail", r);

  // 2. A day later, the same three: nothing new; T.tmp holds the new scan.
  set_now(utc(2024, 5, 21));
  r = al::Checkdb("consumersendemail", 7, 1);
  EXPECT_TRUE(r.rows.empty());
  // A periodic run with nothing new returns no header either, unlike an on-demand run without
  // hits, which still returns it.
  EXPECT_TRUE(r.header.empty());
  all += "== step 2: the same three a day later\n" + state("consumersendemail", r);

  // 3. A fourth stale consumer: only it is returned and appended.
  Contact dee;
  dee.email = "dee@acme.test";
  const std::string c4 = add_consumer("orders", "2024-03-01 08:00:00", dee);
  r = al::Checkdb("consumersendemail", 7, 1);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_THAT(r.rows[0], HasSubstr(c4));
  all += "== step 3: a fourth\n" + state("consumersendemail", r);

  // 4. One of the first three read again: it leaves T.txt.
  add_read(c2, "2024-05-21 07:00:00", 10);
  r = al::Checkdb("consumersendemail", 7, 1);
  // A consumer that stops being stale is dropped from the state without being reported. Its
  // removal matters later: if it goes stale again, it counts as new.
  EXPECT_TRUE(r.rows.empty());
  all += "== step 4: the second read again\n" + state("consumersendemail", r);

  // 5. On demand: every current row, and the full scan is the new state.
  r = al::Checkdb("consumersendemail", 7, 0);
  // The three are c1, c3 and c4; c2 was read in step 4. All were reported before, but an on-demand
  // run does not filter by the known rows.
  EXPECT_EQ(r.rows.size(), 3u);
  all += "== step 5: on demand\n" + state("consumersendemail", r);
  EXPECT_TRUE(tarvo::test::matches_golden("alerts", "scan_five_steps.txt", all));
}

TEST_F(ScanTest, OnDemandWithoutHitsKeepsOnlyTheHeaderThenPeriodicReportsAll) {
  add_topic("orders", "2024-01-01 10:00:00");
  const std::string c1 = add_consumer("orders", "2024-05-19 08:00:00");
  auto r = al::Checkdb("consumersendemail", 7, 0);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.header, al::kStaleConsumerHeader);
  // The header alone means that no consumer is known, so the periodic run below reports this one
  // once the clock has moved on and made it stale.
  EXPECT_EQ(slurp_file("consumersendemail.txt"), std::string(al::kStaleConsumerHeader) + "\n");
  set_now(utc(2024, 6, 20));
  r = al::Checkdb("consumersendemail", 7, 1);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(al::row_id(r.rows[0]), c1);
}

// The age must be greater than the limit, not equal to it.
TEST_F(ScanTest, StaleBoundaryAndDaysZero) {
  add_topic("orders", "2024-01-01 10:00:00");
  Contact a, b, c;
  a.email = "a@x.test";
  b.email = "b@x.test";
  c.email = "c@x.test";
  const std::string today = add_consumer("orders", "2024-05-20 01:00:00", a);
  const std::string seven = add_consumer("orders", "2024-05-12 01:00:00", b);  // 7 days at noon
  const std::string eight = add_consumer("orders", "2024-05-11 01:00:00", c);
  auto ids = [](const al::ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.emplace_back(al::row_id(row));
    return out;
  };
  // With a limit of 7 the consumer aged exactly 7 days is left out and the one aged 8 is found.
  // With 0 both are found, but the one created today is not.
  EXPECT_EQ(ids(al::Checkdb("t7", 7, 0)), std::vector<std::string>{eight});
  EXPECT_EQ(ids(al::Checkdb("t0", 0, 0)), (std::vector<std::string>{seven, eight}));
  (void)today;
}

// All four topics are old, but "fresh" has a recent write and "spared" a recent reader, so neither
// is returned.
TEST_F(ScanTest, ProducerAutoDisableSparesTopicsWithARecentReader) {
  const std::string p1 = add_topic("spared", "2024-01-01 10:00:00");
  const std::string p2 = add_topic("exactlydays", "2024-01-01 10:00:00");
  const std::string p3 = add_topic("noconsumer", "2024-01-01 10:00:00");
  const std::string p4 = add_topic("fresh", "2024-01-01 10:00:00");
  add_write("fresh", "2024-05-19 10:00:00", 100);
  Contact a, b;
  a.email = "a@x.test";
  b.email = "b@x.test";
  add_read(add_consumer("spared", "2024-01-02 10:00:00", a), "2024-05-19 10:00:00", 1);
  // This date counts as exactly 7 days in the boundary test above. A reader that old no longer
  // spares the topic: the last read has to be less than the limit ago.
  add_read(add_consumer("exactlydays", "2024-01-02 10:00:00", b), "2024-05-12 10:00:00", 1);
  auto r = al::alertsproducer::Checkdbautodisable("producerautodisable", 7, 0);
  std::vector<std::string> ids;
  for (const auto& row : r.rows) ids.emplace_back(al::row_id(row));
  EXPECT_EQ(ids, (std::vector<std::string>{p2, p3}));
  EXPECT_EQ(r.header, al::kStaleProducerHeader);
  (void)p1;
  (void)p4;
}

// Megabytes are decimal and shown with two places: 3'000'000 bytes give 3.00 and 2'504'000 give
// 2.50. The limit is inclusive, so 3.00 is found at 3 but not at 4. At 0 even a consumer that has
// never read is listed, with "Never" for its date and 0.00 for its volume.
TEST_F(ScanTest, VolumeRowsAndTheirMegabytes) {
  add_topic("big", "2024-01-01 10:00:00");
  add_topic("never", "2024-01-01 10:00:00");
  add_write("big", "2024-05-19 10:00:00", 2'504'000);  // 2504.0 Kb
  Contact a, b;
  a.email = "a@x.test";
  b.email = "b@x.test";
  const std::string heavy = add_consumer("big", "2024-01-02 10:00:00", a);
  add_read(heavy, "2024-05-19 11:00:00", 3'000'000);
  const std::string idle = add_consumer("big", "2024-01-02 10:00:00", b);
  const struct {
    bool consumer;
    std::int64_t mb;
    std::vector<std::string> rows;
  } cases[] = {
      {true,
       3,
       {"2024-05-19 11:00:00," + heavy +
        ",big,3.00,broker1,9092,Acme,a@x.test,Ann,orders feed,DC1"}},
      {true, 4, {}},
      {true,
       0,
       {"2024-05-19 11:00:00," + heavy + ",big,3.00,broker1,9092,Acme,a@x.test,Ann,orders feed,DC1",
        "Never," + idle + ",big,0.00,broker1,9092,Acme,b@x.test,Ann,orders feed,DC1"}},
      {false,
       2,
       {"2024-05-19 10:00:00,ProducerId-ZEK-01,big,2.50,broker1,9092,Acme,ann@acme.test,Ann,orders "
        "feed,DC1"}},
  };
  for (const auto& c : cases) {
    auto r = c.consumer ? al::Checkdbegress("consumeregress", 0, 0, c.mb)
                        : al::alertsproducer::Checkdbingress("produceringress", 0, 0, c.mb);
    EXPECT_EQ(r.rows, c.rows) << c.consumer << " " << c.mb;
    EXPECT_EQ(r.header, c.consumer ? al::kVolumeConsumerHeader : al::kVolumeProducerHeader);
  }
}

// Rows are plain comma-separated lines without quoting, so each comma or line break inside a value
// becomes one space. "Acme, Inc" therefore ends up with two spaces, as does the location, where a
// comma and a line break meet.
TEST_F(ScanTest, CommasAndLineBreaksInRecordsNeverSplitAField) {
  Contact c;
  c.company = "Acme, Inc";
  c.name = "Doe, Jane";
  c.email = "a@x.test,b@x.test";
  c.location = "DC1,\nrack 4";
  c.description = "a,b,c";
  c.host = "h1:9092,h2:9092";
  add_topic("orders", "2024-01-01 10:00:00", c);
  // The date column holds the first ten characters of this text, "2024,01,02", with its commas
  // replaced as well. Left in, they would shift the id out of the second field, where row_id finds
  // it.
  const std::string cid = add_consumer("orders", "2024,01,02 10:00", c);
  auto r = al::Checkdb("consumersendemail", 7, 0);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0],
            "2024 01 02," + cid +
                ",orders,h1:9092 h2:9092,9092,Acme  Inc,a@x.test b@x.test,Doe  Jane,a b c,"
                "DC1  rack 4,ProducerId-ZEK-01,106751");
  EXPECT_EQ(al::row_id(r.rows[0]), cid);
}

// "2024-05" has seven characters. Such a record is skipped with a warning and the scan goes on,
// rather than being taken for a very old one.
TEST_F(ScanTest, ShortDatesAreSkippedWithAWarning) {
  add_topic("orders", "2024-01-01 10:00:00");
  const std::string short_date = add_consumer("orders", "2024-05");
  std::string out = captured([&] {
    auto r = al::Checkdb("consumersendemail", 7, 0);
    EXPECT_TRUE(r.rows.empty());
  });
  EXPECT_THAT(out, HasSubstr("WARN [Checkdb skipped record " + short_date +
                             ": its date text is shorter than ten characters]"));
}

TEST_F(ScanTest, AnUnusableRegistryLeavesTheStateFilesAlone) {
  add_topic("orders", "2024-01-01 10:00:00");
  add_consumer("orders", "2024-01-01 10:00:00");
  spit_file("consumersendemail.txt", "kept\n");
  fs::rename("tarvo.db", "tarvo.db.saved");
  // A folder under the registry's name cannot be opened as a database file. The real file is moved
  // away first because the name has to be free.
  fs::create_directory("tarvo.db");
  std::string out = captured([&] {
    // run_scan is called directly because Checkdb hands back a plain ScanResult, which does not
    // show the error kind.
    auto r = al::run_scan({"Checkdb", "consumersendemail", al::ScanKind::consumer_stale, 7, 0, 0});
    // A failed ASSERT leaves only this lambda, so the checks after captured() still run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, al::ScanErrorKind::registry_unavailable);
  });
  EXPECT_THAT(out, HasSubstr("ERROR [Checkdb Cannot read the registry - "));
  EXPECT_EQ(slurp_file("consumersendemail.txt"), "kept\n");
  // No .tmp file either: the registry has to be read before any state file is touched.
  EXPECT_FALSE(fs::exists("consumersendemail.tmp"));
}

TEST(ParseRegistryList, NotAnObjectIsCannotParseJson) {
  // The third text breaks off inside its list; it is refused as a whole, not read as an empty
  // list.
  for (const char* bad : {"", "[]", "{ \"Consumers\":[", "garbage"}) {
    auto r = al::parse_registry_list(bad, al::RegistryOp::ActiveConsumers);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Cannot parse json");
  }
  // Inside a valid list the reading is lenient: the entry 5 is dropped because it is no object, a
  // number is returned as its text and null as "".
  auto r = al::parse_registry_list(R"({ "Consumers":[{"Brokerport":9092,"Topic":"t","X":null},5]})",
                                   al::RegistryOp::ActiveConsumers);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].get("Brokerport"), "9092");
  EXPECT_EQ((*r)[0].get("X"), "");
}

// Whatever the state file held, the run must leave one that starts with the header line. Known
// rows count only below a proper header; without it the consumer is reported again.
TEST_F(ScanTest, DamagedStateFilesAreStartedAgain) {
  add_topic("orders", "2024-01-01 10:00:00");
  const std::string cid = add_consumer("orders", "2024-01-01 10:00:00");
  const std::string header(al::kStaleConsumerHeader);
  const struct {
    const char* name;
    std::string txt;
    std::size_t returned;
  } cases[] = {
      {"empty file", "", 1},
      {"binary garbage", std::string("\x00\xff,\x01\n,,\n", 8), 1},
      {"header without line end, row already known", header + "\nx," + cid + ",y", 0},
      {"rows without their header", "2024-01-01," + cid + ",orders\n", 1},
  };
  for (const auto& c : cases) {
    spit_file("consumersendemail.txt", c.txt);
    // Removed so that each case starts from its .txt alone and not from the scan the case before
    // left behind.
    fs::remove("consumersendemail.tmp");
    al::ScanResult r;
    const std::string out = captured([&] { r = al::Checkdb("consumersendemail", 7, 1); });
    EXPECT_EQ(r.rows.size(), c.returned) << c.name;
    const std::string txt = slurp_file("consumersendemail.txt");
    EXPECT_EQ(txt.substr(0, header.size() + 1), header + "\n") << c.name;
  }
}

TEST_F(ScanTest, RunsOfOneTypeNeverInterleave) {
  add_topic("orders", "2024-01-01 10:00:00");
  for (int i = 0; i < 20; ++i) {
    Contact c;
    c.email = "u" + std::to_string(i) + "@x.test";
    add_consumer("orders", "2024-01-01 10:00:00", c);
  }
  // This first run also puts all 20 consumers into the state before any thread starts. Without it
  // a periodic run that came first would report them as new and periodic_rows would not stay 0.
  const std::string expected_full = [&] {
    auto r = al::Checkdb("consumersendemail", 7, 0);
    return slurp_file("consumersendemail.txt");
  }();
  // Every on-demand run returns all 20 rows and leaves the full scan as the
  // state; every periodic run then finds nothing new. A run that read the
  // state while another wrote it would return a different number of rows.
  std::vector<std::thread> threads;
  std::atomic<int> on_demand_rows{0}, periodic_rows{0}, on_demand_runs{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread alternates between the two kinds, and neighbouring threads start with
        // opposite ones, so both kinds overlap. Four threads with five on-demand runs each make
        // the 20 runs expected below, at 20 rows a run 400 rows.
        const int periodic = (t + i) % 2;
        auto r = al::Checkdb("consumersendemail", 7, periodic);
        (periodic ? periodic_rows : on_demand_rows) += static_cast<int>(r.rows.size());
        if (!periodic) ++on_demand_runs;
      }
    });
  captured([&] {
    for (auto& th : threads) th.join();
  });
  // Checked after the joins, when no thread can change the counters or the state file any more.
  EXPECT_EQ(on_demand_runs, 20);
  EXPECT_EQ(on_demand_rows, 20 * 20);
  EXPECT_EQ(periodic_rows, 0);
  EXPECT_EQ(slurp_file("consumersendemail.txt"), expected_full);
}

}  // namespace
