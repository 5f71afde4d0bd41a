// Entity ids and sub-topic specs over large windows of raw records, each
// beside its floor in the same run; the ratios are printed at the end.
//
// - getqelid over 10,000 records of 1,000 entities, all stored already, with
//   usemysql 1, against one parse of the window plus one prepared
//   SELECT ... IN of the same 1,000 uids on an open connection.
// - parsesubtopics over 100,000 records against one scan of the window (one
//   parse and one read of the sub-topic path of every record).
//
// The MariaDB pair needs the test services (eval "$(scripts/services.sh env)");
// without them it is skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "persist/qeltable.hpp"
#include "rawrecords/entityids.hpp"
#include "rawrecords/subtopics.hpp"

namespace {

using namespace tarvo;

constexpr int kEntities = 1000;
constexpr const char* kFilter = "uid=subject.reference,filter:resourceType=Observation";

std::string record(int i, int entities) {
  return R"({"resourceType":"Observation","subject":{"reference":"Patient/e)" +
         std::to_string(i % entities) + R"("},"code":{"text":"c)" + std::to_string(i % 20) +
         R"("},"value":)" + std::to_string(i) + R"(,"device":"dev)" + std::to_string(i % 7) +
         R"(","effective":"2024-03-05T10:00:00"})";
}

// The window wrapper over `records` records in two stream elements.
std::string window(int records) {
  std::string out = R"({ "Preprocessdata":[)";
  for (int part = 0; part < 2; ++part) {
    if (part > 0) out += ",";
    out += R"({"StreamTopicDetails":{"StreamTopic":"raw","LastOffset":0,"TopicReads":[)";
    for (int i = part; i < records; i += 2) {
      if (i > 1) out += ",";
      out += record(i, kEntities);
    }
    out += "]}}";
  }
  return out + "]}";
}

const std::string& window_10k() {
  static const std::string w = window(10000);
  return w;
}
const std::string& window_100k() {
  static const std::string w = window(100000);
  return w;
}

// The database with the 1,000 entities stored (made on first use, dropped at exit).
const persist::MysqlConfig* stored_entities() {
  static std::optional<persist::MysqlConfig> config = [] {
    auto c = bench::bench_database("tarvo_bench_rawrecords_");
    if (!c) return c;
    const auto r = rawrecords::getqelid(
        {.myjson = window_10k(), .filter = kFilter, .usemysql = 1, .mysql = &*c});
    if (!r.ids || r.ids->size() != kEntities) return std::optional<persist::MysqlConfig>();
    std::atexit([] {
      auto h = persist::Handle::open(*config, false);
      if (h) (void)h->execute("DROP DATABASE IF EXISTS " + h->database_identifier());
    });
    return c;
  }();
  return config ? &*config : nullptr;
}

void BM_GetqelidStored(benchmark::State& state) {
  const persist::MysqlConfig* db = stored_entities();
  if (db == nullptr) {
    state.SkipWithError("no MariaDB (services env not set)");
    return;
  }
  for (auto _ : state) {
    auto r = rawrecords::getqelid(
        {.myjson = window_10k(), .filter = kFilter, .usemysql = 1, .mysql = db});
    if (!r.ids || r.ids->size() != kEntities) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetqelidStored)->Unit(benchmark::kMillisecond);

void BM_FloorParseAndSelectIn(benchmark::State& state) {
  const persist::MysqlConfig* db = stored_entities();
  if (db == nullptr) {
    state.SkipWithError("no MariaDB (services env not set)");
    return;
  }
  auto h = persist::opendb(*db);
  if (!h) {
    state.SkipWithError("opendb failed");
    return;
  }
  std::string sql = "SELECT `DSN`,`QELID` FROM " + h->table() + " WHERE `DSN` IN (";
  std::vector<persist::Param> params;
  for (int i = 0; i < kEntities; ++i) {
    sql += i == 0 ? "?" : ",?";
    params.emplace_back("Patient/e" + std::to_string(i));
  }
  sql += ")";
  for (auto _ : state) {
    auto doc = json::parse(window_10k());
    benchmark::DoNotOptimize(doc);
    auto rows = h->query(sql, params);
    if (!rows || rows->size() != kEntities) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_FloorParseAndSelectIn)->Unit(benchmark::kMillisecond);

void BM_Parsesubtopics100k(benchmark::State& state) {
  rawrecords::SubtopicsCall call;
  call.myjson = window_100k();
  call.filterarr = {kFilter,
                    "subtopics=code.text",
                    "values=value",
                    "identifiers=device",
                    "datetime=effective",
                    "msgid=-na-"};
  call.jkey = json::Path::of("resourceType");
  call.jvalue = "Observation";
  for (auto _ : state) {
    auto lines = rawrecords::parsesubtopics(call);
    if (!lines || lines->size() != 20) state.SkipWithError("unexpected lines");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Parsesubtopics100k)->Unit(benchmark::kMillisecond);

void BM_FloorScan100k(benchmark::State& state) {
  static const json::Path reads = json::Path::of("StreamTopicDetails.TopicReads");
  static const json::Path sub = json::Path::of("code.text");
  for (auto _ : state) {
    auto doc = json::parse(window_100k());
    std::set<std::string> found;
    for (const auto& element : (*doc)["Preprocessdata"]) {
      const auto rs = json::get(element, reads);
      if (!rs.value() || !rs.value()->is_array()) continue;
      for (const auto& r : *rs.value()) found.insert(json::get(r, sub).text());
    }
    if (found.size() != 20) state.SkipWithError("unexpected scan");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FloorScan100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo::bench::run_with_ratios(
      argc, argv,
      {{"getqelid, 10,000 records of 1,000 stored entities, over its floor", "BM_GetqelidStored",
        "BM_FloorParseAndSelectIn", "target at most 1.5x"},
       {"parsesubtopics, 100,000 records, over its floor", "BM_Parsesubtopics100k",
        "BM_FloorScan100k", "target at most 2x"}});
}
