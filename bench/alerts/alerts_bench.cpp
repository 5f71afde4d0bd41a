// One periodic poll of all eight alert checks over a registry of 10,000
// consumers and 10,000 producers (half of each stale, a quarter heavy), with
// the mail settings empty, against its anchor: the registry listings alone
// (operation 32 five times and 321 four times, as one poll asks for them).
// Target: a poll takes at most twice its listings.
//
//   build/bench/alerts/alerts_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "alerts/checks.hpp"
#include "alerts/datediffs/datediffs.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"

using namespace tarvo;

namespace {

constexpr int kRecords = 10000;

void fill() {
  auto store = tarvodb::StoreFile::open("tarvo.db");
  if (!store) throw std::runtime_error(store.error());
  auto r = store->write([&](tarvodb::Txn& t) {
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      const bool stale = i % 2 == 0;
      const bool heavy = i % 4 == 1;
      const std::string topic = "TopicId-topic" + n;
      const std::string consumer = "ConsumerId-ZEK-" + n;
      for (const std::string& b : {topic, consumer}) {
        t.create_bucket(b);
        for (const char* k : {"Companyname", "Contactname", "Contactemail", "Location",
                              "Description", "Brokerhost"})
          t.put(b, k, std::string(k) + "-" + n);
        t.put(b, "Brokerport", "9092");
        t.put(b, "Isactive", "1");
        t.put(b, "Algotopic", "topic" + n);
        t.put(b, "Producerid", "ProducerId-ZEK-" + n);
        t.put(b, "CreatedOn", "2024-01-01 10:00:00");
      }
      t.put(consumer, "Consumerid", consumer);
      t.put(consumer, "LastReadofTopic", stale ? "2024-03-01 10:00:00" : "2024-05-19 10:00:00");
      t.put(topic, "LastWriteToTopic", stale ? "2024-03-01 10:00:00" : "2024-05-19 10:00:00");
      t.put(consumer, "Bytesread(Kb)", heavy ? "50000.0" : "10.0");
      t.put(topic, "Byteswritten(Kb)", heavy ? "50000.0" : "10.0");
    }
  });
  if (!r) throw std::runtime_error(r.error());
}

// A working folder with the registry, the rule files and a first periodic
// run behind it, so every measured poll is a steady-state one.
class World {
 public:
  World() : cwd_(dir_.path()) {
    core::reset_settings_for_testing();
    core::set_tarvodebug("0");
    std::ofstream("tarvo.env") << "MAILSERVER=\nMAILPORT=\nFROMADDR=\n";
    alerts::datediffs::set_now_source([] {
      using namespace std::chrono;
      return sys_days{year{2024} / 5 / 20} + hours{12};
    });
    fill();
    const std::string rules =
        R"({"Dashurl":"https://dash.test/","ConsumerAlerts":[)"
        R"({"Action":"Send email","Days":30,"Email":"ops@x.test"},)"
        R"({"Action":"Auto disable","Days":100000,"Email":"ops@x.test"},)"
        R"({"Action":"Servicenow Post","Days":30,"Url":"http://)" +
        test::closed_port_address() +
        R"(/"},)"
        R"({"Action":"Egress","Days":1,"MB":40,"Email":"ops@x.test"}],"ProducerAlerts":[)"
        R"({"Action":"Send email","Days":30,"Email":"ops@x.test"},)"
        R"({"Action":"Auto disable","Days":100000,"Email":"ops@x.test"},)"
        R"({"Action":"Servicenow Post","Days":30,"Url":"http://)" +
        test::closed_port_address() +
        R"(/"},)"
        R"({"Action":"Ingress","Days":1,"MB":40,"Email":"ops@x.test"}]})";
    std::ofstream("consumeralerts.json") << rules;
    std::ofstream("produceralerts.json") << rules;
    poll();
  }
  static void poll() {
    for (auto id : kAll) (void)alerts::run_check(id, 1);
  }
  static constexpr alerts::CheckId kAll[] = {
      alerts::CheckId::consumer_sendemail,  alerts::CheckId::consumer_autodisable,
      alerts::CheckId::consumer_servicenow, alerts::CheckId::consumer_egress,
      alerts::CheckId::producer_sendemail,  alerts::CheckId::producer_autodisable,
      alerts::CheckId::producer_servicenow, alerts::CheckId::producer_ingress};

 private:
  test::TempDir dir_;
  test::ScopedCwd cwd_;
};

World& world() {
  static World w;
  return w;
}

void BM_Listings(benchmark::State& state) {
  world();
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(tarvodb::Opendb("tarvo.db", "", 32, ""));
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(tarvodb::Opendb("tarvo.db", "", 321, ""));
  }
}
BENCHMARK(BM_Listings)->Unit(benchmark::kMillisecond);

void BM_Poll(benchmark::State& state) {
  world();
  for (auto _ : state) World::poll();
}
BENCHMARK(BM_Poll)->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  world();
  const auto id = World::kAll[state.range(0)];
  state.SetLabel(std::string(alerts::check_name(id)));
  for (auto _ : state) benchmark::DoNotOptimize(alerts::run_check(id, 1));
}
BENCHMARK(BM_Check)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The checks' log lines would drown the figures: they go to /dev/null, the
  // figures to standard error.
  benchmark::Initialize(&argc, argv);
  std::fflush(stdout);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::_Exit(0);
}
