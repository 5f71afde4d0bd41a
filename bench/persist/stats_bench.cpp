// /tarvostats time at 1,000 and 10,000 registry records (topics and their
// consumers), the handler called as the server calls it.
//
//   build/bench/persist/stats_bench
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/endpoints.hpp"
#include "persist/tarvostats.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/store.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

// Writes all records in one transaction. Even numbers become topics and odd ones consumers, so
// 1,000 records are 500 of each, from TopicId-topic0 and ConsumerId-ZEK-1 on.
void fill(int records) {
  auto store = tarvodb::StoreFile::open("tarvo.db");
  if (!store) throw std::runtime_error(store.error());
  auto r = store->write([&](tarvodb::Txn& t) {
    for (int i = 0; i < records; ++i) {
      const bool topic = i % 2 == 0;
      const std::string b = (topic ? "TopicId-topic" : "ConsumerId-ZEK-") + std::to_string(i);
      t.create_bucket(b);
      for (const char* k : {"Companyname", "Contactname", "Contactemail", "Location", "Description",
                            "Brokerhost", "CreatedOn", "Algotopic", "Producerid"}) {
        t.put(b, k, std::string(k) + "-" + std::to_string(i));
      }
      t.put(b, "Brokerport", "9092");
      t.put(b, "Isactive", "1");
      t.put(b, "Partitions", "3");
      // The traffic key depends on the kind of record: topics have bytes written, consumers bytes
      // read.
      t.put(b, topic ? "Byteswritten(Kb)" : "Bytesread(Kb)", "12.5");
    }
  });
  if (!r) throw std::runtime_error(r.error());
}

}  // namespace

int main() {
  core::set_tarvodebug("0");
  for (int records : {1000, 10000}) {
    // Each size gets a directory of its own, since the store and the token file are opened by
    // relative name. cwd is declared after dir and so is destroyed before it.
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    core::reset_settings_for_testing();
    core::set_tarvodebug("0");
    // The temporary stream closes at the end of the statement, so the token, the same as in the
    // query below, is on disk before the handler runs.
    std::ofstream("admin.tok") << "admin-token";
    core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", "k1:9092");
    fill(records);
    http::Request req;
    req.method = "GET";
    req.path = "/tarvostats";
    req.query = "tarvotoken=admin-token";
    http::CounterStore cs;
    constexpr int kRuns = 5;
    double best = 1e9, total = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
      // A fresh reply per run, so bytes is the size of one reply and not a sum.
      http::Reply reply;
      const auto start = Clock::now();
      persist::tarvostats(cs, req, reply);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      best = std::min(best, ms);
      total += ms;
      bytes = reply.body.size();
    }
    std::printf("records=%-6d best %8.1f ms  mean %8.1f ms  reply %zu bytes\n", records, best,
                total / kRuns, bytes);
  }
  // _Exit skips static destructors and does not flush stdio, so the printed lines have to be
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}
