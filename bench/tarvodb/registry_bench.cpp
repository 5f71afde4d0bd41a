// Registry store: latency of the point checks (7, 13), a topic registration
// (51) and a consumer subscription (5) on stores of 1,000, 10,000 and 100,000
// records, the cost of one durable commit for comparison, and 8 threads
// calling the consumer check at once.
//
// A store of N records holds N/2 topic records and N/2 consumer records laid
// out as the registrations write them. Log lines go to /dev/null; the report
// goes to the real standard output.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::tarvodb::StoreFile;
using tarvo::tarvodb::Txn;

fs::path g_root;

std::string topic_name(int i) {
  return "bench" + std::to_string(i);
}
std::string producer_id(int i) {
  // Padded to 45 characters: for i = 7 the 16 characters of ProducerId-ZEK-7 are followed by 29
  // times 'p'. The padding is no digit, so 7 and 77 still give different ids, and 49999, the
  // highest index used here, is not cut off.
  std::string s = "ProducerId-ZEK-" + std::to_string(i);
  s.resize(45, 'p');
  return s;
}
std::string consumer_id(int i) {
  std::string s = "ConsumerId-ZEK-" + std::to_string(i);
  s.resize(45, 'c');
  return s;
}

// The store file for n records, built once per size and reused.
std::string store_for(int n) {
  // The library may call a benchmark function several times while it settles the number of
  // iterations, so the path is kept for the whole process and only the first call for a size pays
  // for the build.
  static std::map<int, std::string> built;
  if (auto it = built.find(n); it != built.end()) return it->second;
  const fs::path dir = g_root / ("n" + std::to_string(n));
  fs::create_directories(dir);
  // Placed next to the store for Code51 and Code5, which make this folder the working directory.
  std::ofstream(dir / "tarvo.env") << "KAFKA_ZOOKEEPER_CONNECT=zk1:2181\n";
  const std::string file = (dir / "tarvo.db").string();
  auto store = StoreFile::open(file);
  if (!store) std::abort();
  auto r = store->write([&](Txn& t) {
    // Index i ties topic, producer and consumer together, and Code7 and Code13 rely on that for
    // their OK. With n = 1000, i runs from 0 to 499 and gives 500 topics and 500 consumers.
    for (int i = 0; i < n / 2; ++i) {
      // The bucket name carries the TopicId- prefix while the Algotopic value is the bare name;
      // Code13 passes the first form and Code7 the second.
      const std::string topic = "TopicId-" + topic_name(i);
      t.create_bucket(topic);
      const std::pair<const char*, std::string> kvs[] = {
          {"Companyname", "Acme"},
          {"Brokerhost", "broker1"},
          {"Brokerport", "9092"},
          {"CreatedOn", "2026-12-14T09:00:00.123456789Z"},
          {"Producerid", producer_id(i)},
          {"Zundaalgokey", ""},
          {"Zundatoken", ""},
          {"Contactname", "Ann"},
          {"Contactemail", "ann" + std::to_string(i) + "@acme.test"},
          {"Location", "Oslo"},
          {"Description", "sensor readings"},
          {"LastWriteToTopic", ""},
          {"Algotopic", topic_name(i)},
          {"ZUNDAALGOSERVER", "not accessed"},
          {"ZUNDAPORT", ""},
          {"ZUNDAMICROSERVICE", "not accessed"},
          {"Zookeeper", "zk1:2181"},
          {"Replicationfactor", "3"},
          {"Partitions", "4"},
          {"Isactive", "1"},
          {"Dependentvariable", ""},
          {"Activewritedays", "0"},
          {"Independentvariables", ""}};
      for (const auto& [k, v] : kvs) t.put(topic, k, v);
      const std::string consumer = consumer_id(i);
      t.create_bucket(consumer);
      const std::pair<const char*, std::string> ckvs[] = {{"Companyname", "Acme"},
                                                          {"Brokerhost", "broker1"},
                                                          {"Brokerport", "9092"},
                                                          {"CreatedOn", "2026-12-14T10:00:00Z"},
                                                          {"Consumerid", consumer},
                                                          {"Producerid", producer_id(i)},
                                                          {"Groupid", "n/a"},
                                                          {"Contactname", "Bob"},
                                                          {"Contactemail", "bob@acme.test"},
                                                          {"Location", "Bergen"},
                                                          {"Description", "reader"},
                                                          {"LastReadofTopic", ""},
                                                          {"LastOffsetReadofTopic", ""},
                                                          {"Algotopic", topic_name(i)},
                                                          {"Zookeeper", "zk1:2181"},
                                                          {"Isactive", "1"},
                                                          {"Activereaddays", "0"}};
      for (const auto& [k, v] : ckvs) t.put(consumer, k, v);
    }
  });
  if (!r) std::abort();
  built[n] = file;
  return file;
}

void Code7(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string file = store_for(n);
  // A seed per thread gives the threads of the eight-thread run different sequences of picks,
  // repeatable from run to run.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  // The upper bound is inclusive: n / 2 - 1 is the last index stored, so each pick names an
  // existing pair and any answer but OK is an error.
  std::uniform_int_distribution<int> pick(0, n / 2 - 1);
  for (auto _ : state) {
    const int i = pick(rng);
    auto r = tarvo::tarvodb::Opendb(
        file, "", 7,
        R"({"Consumerid":")" + consumer_id(i) + R"(","Topic":")" + topic_name(i) + "\"}");
    if (r.text() != "OK") state.SkipWithError("consumer check did not answer OK");
  }
  state.SetItemsProcessed(state.iterations());
}

void Code13(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string file = store_for(n);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, n / 2 - 1);
  for (auto _ : state) {
    const int i = pick(rng);
    auto r = tarvo::tarvodb::Opendb(file, "TopicId-" + topic_name(i), 13,
                                    R"({"Producerid":")" + producer_id(i) + "\"}");
    if (r.text() != "OK") state.SkipWithError("producer check did not answer OK");
  }
}

// Registrations and subscriptions run with the store's folder as working
// directory, where they read tarvo.env.
struct InDir {
  // The old folder is read before the change because members are initialised ahead of the
  // constructor body. The working directory belongs to the whole process, so this type suits
  // benchmarks on one thread, as Code51 and Code5 are.
  explicit InDir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
  ~InDir() { fs::current_path(old); }
  fs::path old;
};

void Code51(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string file = store_for(n);
  InDir cwd(fs::path(file).parent_path());
  // Static, so the numbering goes on across repeated calls and store sizes: new0, new1, new2.
  // Starting again at 0 would name topics already registered in the store. Each pass leaves a
  // record behind, so the store grows past n.
  static std::atomic<int> counter{0};
  for (auto _ : state) {
    const std::string topic = "new" + std::to_string(counter++);
    auto r = tarvo::tarvodb::Opendb(
        file, topic, 51,
        R"({"Companyname":"Acme","Brokerhost":"b","Brokerport":9092,"Created":"c",)"
        R"("Contactname":"Ann","Contactemail":"a@x","Location":"Oslo","Description":"d",)"
        R"("Algotopic":")" +
            topic + R"(","Replicationfactor":3,"Partitions":4})");
    if (r.error || !r.bytes) state.SkipWithError("registration failed");
  }
}

void Code5(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string file = store_for(n);
  InDir cwd(fs::path(file).parent_path());
  static std::atomic<int> counter{0};
  for (auto _ : state) {
    // Each subscription carries another contact address (eve0@x, eve1@x), all for the one topic
    // bench0, which store_for has put in the store.
    auto r = tarvo::tarvodb::Opendb(
        file, "", 5,
        R"({"Companyname":"Acme","Brokerhost":"b","Brokerport":9092,"Created":"c",)"
        R"("Contactname":"Eve","Contactemail":"eve)" +
            std::to_string(counter++) + R"(@x","Location":"Oslo","Description":"d","Algotopic":")" +
            topic_name(0) + "\"}");
    if (r.text().rfind("{\"Consumerid\":", 0) != 0) state.SkipWithError("subscription failed");
  }
}

// One durable commit of one key, with the same open/lock/close around it:
// what a registration should cost if it is one commit.
void OneDurableCommit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string file = store_for(n);
  int i = 0;
  for (auto _ : state) {
    auto store = StoreFile::open(file);
    // The same key in the same bucket gets a new value each time, so however many passes run, the
    // probe adds no more than one record to the store.
    auto r = store->write([&](Txn& t) {
      t.create_bucket("commit-probe");
      t.put("commit-probe", "k", std::to_string(i++));
    });
    if (!r) state.SkipWithError("commit failed");
  }
}

// Benchmarks run in order of registration: the single-thread checks come ahead of Code51 and
// Code5, which add records to the same files, so their figures are for stores of the size given.
BENCHMARK(Code7)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Code13)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Code51)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneDurableCommit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Code5)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// In a full run the store for 100000 is already in the map by now, so the threads only look it up.
// Real time makes the rate that of all eight threads together by the wall clock.
BENCHMARK(Code7)->Arg(100000)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The process id keeps two runs at the same time in separate folders.
  g_root = fs::temp_directory_path() / ("tarvodb-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_root);
  // Every registry call writes a log line; keep them out of the report.
  const int report_fd = ::dup(1);
  // Descriptor 1 is replaced only after its duplicate was taken; the report stream then writes
  // through that duplicate, reached by its number under /dev/fd.
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));

  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  // Without this the reporter would write to std::cout, which now ends in /dev/null.
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  report.flush();
  fs::remove_all(g_root);
  return 0;
}
