// Custom conditions and duplicate marks, each beside its floor in one run.
//
// - Per-record greaterthan,20 over 10,000 parsed records (hits to a null
//   sink) against a plain loop that reads the same path and compares doubles.
// - Duplicate lookups against 100,000 stored keys: the hash set of a driver
//   call against a linear scan of the list.
// - Mark inserts per second on MariaDB: a connection per insert (as the mark
//   insert runs) against one kept connection (needs the test services).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "algoutils/ordering.hpp"
#include "bench_common.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "persist/qeltable.hpp"
#include "rawrecords/conditionhits.hpp"
#include "rawrecords/customcondition.hpp"

namespace {

using namespace tarvo;

// Parsed once and shared, so the condition and its floor read the same objects. temp cycles
// through 0 to 39, which puts 20 or more in exactly half of the records.
const json::Value& records_10k() {
  static const json::Value v = [] {
    std::string text = "[";
    for (int i = 0; i < 10000; ++i)
      text += (i ? "," : "") + std::string(R"({"sensor":{"temp":)") + std::to_string(i % 40) +
              R"(},"Partition":0,"Offset":)" + std::to_string(i) + "}";
    return json::parse(text + "]").value();
  }();
  return v;
}

const std::string kCondition =
    "custom:sensor.temp~condition:greaterthan,20~toplevelarray:~returnarray:~customattrs:~"
    "customarray:~chatgpt:";

// The records go in by pointer, so no copy of the window is timed. hits restarts in each
// iteration, which makes the counter the result of one pass and comparable with the floor's.
void BM_PerRecordGreaterThan(benchmark::State& state) {
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    rawrecords::evaluate_custom_condition(
        {.uvid = "e",
         .ukaid = "u",
         .records = &records_10k(),
         .condition = kCondition,
         .TARVODEBUG = "0",
         .now = std::chrono::system_clock::now(),
         .on_hit = [&](const rawrecords::ConditionHit&) { ++hits; }});
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_PerRecordGreaterThan)->Unit(benchmark::kMillisecond);

void BM_FloorPlainLoop(benchmark::State& state) {
  // The path is split once, outside the loop, so the floor pays for lookup and comparison alone.
  static const json::Path path = json::Path::of("sensor.temp");
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& rec : records_10k()) {
      const auto r = json::get(rec, path);
      // The null test comes first because a missing path yields no value, and is_number guards the
      // conversion to double. With >= the value 20 counts: 250 cycles of 20 matching values give
      // 5,000 hits, where a strict comparison would give 4,750. Different hits counters therefore
      // mean that the two sides do not select the same records.
      if (r.value() != nullptr && r.value()->is_number() && r.value()->get<double>() >= 20) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FloorPlainLoop)->Unit(benchmark::kMillisecond);

// Distinct keys of the form (i % 4)_i: "0_0", "1_1", "2_2", "3_3", "0_4". A probe "1_n" is found
// when n is below 100,000 and n % 4 is 1: "1_23757" is stored, but "1_7919" is not, since that
// number sits under "3_7919". The lookups thus mix hits and misses.
std::vector<std::string> stored_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(std::to_string(i % 4) + "_" + std::to_string(i));
  return keys;
}

void BM_DuplicateLookupHashSet(benchmark::State& state) {
  const auto keys = stored_keys();
  // Built before the timed loop, so the figure is the lookup without the cost of hashing the
  // stored keys.
  const std::unordered_set<std::string> set(keys.begin(), keys.end());
  int i = 0;
  for (auto _ : state) {
    const std::string probe = "1_" + std::to_string((i++ * 7919) % 200000);
    benchmark::DoNotOptimize(set.contains(probe));
  }
}
BENCHMARK(BM_DuplicateLookupHashSet);

// The list stays in insertion order, with "3_3" ahead of "0_4", so it is not sorted as strings and
// a search by halving could not rely on it. Keys and probe formula match the hash set benchmark,
// which keeps the ratio to the lookup itself.
void BM_DuplicateLookupLinearScan(benchmark::State& state) {
  const auto keys = stored_keys();
  int i = 0;
  for (auto _ : state) {
    const std::string probe = "1_" + std::to_string((i++ * 7919) % 200000);
    benchmark::DoNotOptimize(algoutils::BinarySearch(keys, probe));
  }
}
BENCHMARK(BM_DuplicateLookupLinearScan);

// The static holds the configuration for the whole process, so both mark benchmarks use one
// database name. An unset environment is remembered as an empty optional, which callers must test
// before dereferencing.
std::optional<persist::MysqlConfig> bench_database() {
  static const auto c = [] {
    auto db = bench::bench_database("tarvo_bench_marks_");
    if (db)
      std::atexit([] {
        auto h = persist::Handle::open(*bench_database(), false);
        if (h) (void)h->execute("DROP DATABASE IF EXISTS " + h->database_identifier());
      });
    return db;
  }();
  return c;
}

void BM_MarkInsertConnectionEach(benchmark::State& state) {
  const auto db = bench_database();
  if (!db) {
    // Marks the run as failed, which makes the ratio reporter leave its pair out. SkipWithError
    // does not leave the function, so the return is needed to keep *db from being read while
    // empty.
    state.SkipWithError("no MariaDB (services env not set)");
    return;
  }
  long n = 0;
  for (auto _ : state) {
    ++n;
    // n gives each insert its own mark, "0_1", "0_2" and so on; the kept-connection benchmark uses
    // the prefix "1_", so the two do not write the same mark.
    persist::doinsertdelete(*db, "S:9092", "bench", "", "", 1, "parsepreprocesscustomcondition2",
                            "0_" + std::to_string(n), std::to_string(1700000000000000000 + n), -1);
  }
  state.SetItemsProcessed(state.iterations());
}
// The fixed count bounds the number of connections opened, and it also adds "/iterations:300" to
// the benchmark's name, which the pair in main has to repeat.
BENCHMARK(BM_MarkInsertConnectionEach)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_MarkInsertKeptConnection(benchmark::State& state) {
  const auto db = bench_database();
  if (!db) {
    state.SkipWithError("no MariaDB (services env not set)");
    return;
  }
  // Opened before the loop, so connecting is not part of the time; this is the difference the pair
  // measures.
  auto h = persist::opendb(*db);
  if (!h) {
    state.SkipWithError("opendb failed");
    return;
  }
  const std::string sql = "INSERT INTO " + h->table() +
                          " (`DSN`,`OEM`,`IDENTIFIER`,`QELID`,`LATITUDE`,`LONGITUDE`,`LOCATION`)"
                          " VALUES (?,?,?,?,?,?,?)";
  long n = 0;
  for (auto _ : state) {
    // The values follow the column list of the statement by position, so the mark lands in
    // LONGITUDE and the condition's name in LATITUDE. Reordering one list means reordering the
    // other.
    std::vector<persist::Param> p{std::string("S:9092"),
                                  std::string(),
                                  std::string(),
                                  std::int64_t{1700000000000000000} + n,
                                  std::string("parsepreprocesscustomcondition2"),
                                  "1_" + std::to_string(n),
                                  std::string("bench")};
    ++n;
    if (!h->execute(sql, p)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkInsertKeptConnection)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  // Each pair is looked up by exact benchmark name, suffixes included, and a name that did not run
  // drops its line without a message. The ratio is the first time over the second, 6 ms over 3 ms
  // printing 2.00x. Times are taken in each benchmark's own unit, so both members of a pair must
  // use the same Unit.
  return tarvo::bench::run_with_ratios(
      argc, argv,
      {{"per-record greaterthan,20 over 10,000 records, over a plain loop",
        "BM_PerRecordGreaterThan", "BM_FloorPlainLoop", "target at most 2x"},
       {"duplicate lookup among 100,000 keys, linear scan over hash set",
        "BM_DuplicateLookupLinearScan", "BM_DuplicateLookupHashSet", "reported"},
       {"mark insert, a connection each over one kept connection",
        "BM_MarkInsertConnectionEach/iterations:300", "BM_MarkInsertKeptConnection/iterations:300",
        "reported"}});
}
