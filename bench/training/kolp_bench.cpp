// The engine round trip and the dataset-file writer against their floors.
//
//   build/bench/training/training_kolp_bench
//
// BM_EngineRoundTrip: one training call as the service makes it (the 29-key
// query encoded, a new connection, GET, body read, the registry write) to a
// loopback engine answering at once; BM_BareGet: a bare libcurl GET of the
// same URL on a new handle. Target: at most 1.2 times the bare GET.
// BM_WriteJsontodisk/<MB>: the dataset encoded as one JSON string, written to
// a temporary file and renamed; BM_PlainWrite/<MB>: one write() of the
// pre-encoded bytes. Target: at least 0.5 times the plain write's rate.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "outbound/kolp/kolp.hpp"
#include "outbound/outbound_http.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/kolptraining.hpp"

using namespace tarvo;

namespace {

// Two adjacent raw strings that join into one JSON object. BM_EngineRoundTrip hands this body on
// to the registry write.
constexpr const char* kReply =
    R"({"DependentVariable":"topicid7_y","Fieldnames":"topicid7_y,topicid7_a,topicid7_b",)"
    R"("Algokey":"StreamConsumer_topicid7_json","Algo":"linreg","Deployed":1})";

// A loopback HTTP server running on its own thread. The thread's lambda holds this, so an Engine
// must stay at one address while it runs.
struct Engine {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Engine() {
    server.Get("/tarvotraining", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kReply, "application/json");
    });
    // Binding comes before the thread starts, so the port chosen by the system is already known
    // here. The wait below then holds the constructor until the server is running.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Engine() {
    // stop() makes listen_after_bind return, which lets join() finish. Without the join,
    // destroying a joinable std::thread would end the process.
    server.stop();
    thread.join();
  }
};

// The server starts on the first call and is shared by the benchmarks that follow; it is stopped
// when static objects are destroyed at exit.
Engine& engine() {
  static Engine e;
  return e;
}

// The work is done once, on the first call; later calls just return the path. Callers here want
// the side effects: the whole process moves into the directory, and the "models" topic is
// registered. The process id in the name keeps simultaneous runs apart.
std::filesystem::path work_dir() {
  static const auto dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("tarvo_kolp_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::filesystem::current_path(d);
    tarvodb::Opendb(
        "tarvo.db", "models", 51,
        R"({"Companyname":"c","Contactname":"n","Contactemail":"e@x","Location":"l",)"
        R"("Description":"d","Algotopic":"models","Partitions":1,"Replicationfactor":1})");
    return d;
  }();
  return dir;
}

// Builds the complete call each time. The two engine benchmarks do this inside their timed loops,
// so its cost is part of their result. Reading the port starts the engine if it is not up yet.
outbound::kolp::KolpCall training_call() {
  outbound::kolp::KolpCall call;
  call.kolphost = "http://127.0.0.1";
  call.kolpport = engine().port;
  call.query = {{"brokerhost", ""},
                {"brokerport", "-1"},
                {"coefsubtopicnames", ""},
                {"coeftoprocess", ""},
                {"companyname", "acme"},
                {"consumefrom", "main"},
                {"consumerid", "StreamConsumer"},
                {"delay", "0"},
                {"deploy", "0"},
                {"enabletls", "0"},
                {"identifier", "line-7"},
                {"islogistic", "0"},
                {"maintopic", "main"},
                {"minforecast", "0.85"},
                {"modelruns", "100"},
                {"modelsearchtuner", "80"},
                {"numpartition", "1"},
                {"offset", "0"},
                {"partition", "-1"},
                {"producerid", "StreamProducer"},
                {"produceto", "models"},
                {"sendcoefto", ""},
                {"streamstojoin", ""},
                {"tarvoconfigfile", ""},
                {"topicid", "7"},
                {"trainingdatafilepath", "./models/trainingdata_topicid7_.json"},
                {"trainingdatafilepathonly", "./models"},
                {"trainingidentifier", ""},
                {"transformtype", ""}};
  return call;
}

void BM_EngineRoundTrip(benchmark::State& state) {
  core::set_tarvodebug("0");
  work_dir();
  core::set_setting("WRITETOTARVODB", "1");
  for (auto _ : state) {
    auto reply = outbound::kolp::call_kolp(training_call());
    if (!reply || !reply->success()) state.SkipWithError("engine call failed");
    // Uses the topic name registered by work_dir. This is the step that BM_EngineCallOnly omits,
    // so the difference between the two times is the cost of the write.
    training::addDependentIndependentVarsinStore(reply->body, "models");
  }
}

// The same call without the registry write: where the round trip's time goes.
void BM_EngineCallOnly(benchmark::State& state) {
  core::set_tarvodebug("0");
  for (auto _ : state) {
    auto reply = outbound::kolp::call_kolp(training_call());
    if (!reply || !reply->success()) state.SkipWithError("engine call failed");
  }
}

// The callback libcurl calls for each piece of the body. It must return the number of bytes it was
// given, or the transfer fails with a write error. The content is not read: a piece of 150 bytes
// appends 150 spaces.
std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(static_cast<std::size_t>(size * n), ' ');
  return size * n;
}

void BM_BareGet(benchmark::State& state) {
  outbound::ensure_curl_global_init();
  const auto call = training_call();
  // Encoded once, before the loop, so the floor leaves out the query encoding that the engine call
  // pays for each time.
  const std::string url =
      outbound::kolp::call_url("http://127.0.0.1:" + std::to_string(engine().port), call);
  for (auto _ : state) {
    // An easy handle keeps its connections for reuse, so a new handle per iteration forces a new
    // connection each time.
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("GET failed");
    curl_easy_cleanup(c);
  }
}

std::string dataset_of(std::size_t megabytes) {
  std::string out =
      "{\"RowsAlignedData\":[ {\"TrainingData\":[{\"Dependentvariable\":\"y\",\"Values\":[";
  while (out.size() < (megabytes << 20)) out += "12.500000,";
  out += "1]}]}]}";
  return out;
}

void BM_WriteJsontodisk(benchmark::State& state) {
  core::set_tarvodebug("0");
  work_dir();
  const std::string d = dataset_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto [error, path] = training::WriteJsontodisk("bench_dataset.json", d);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  // Counts the bytes before encoding, while BM_PlainWrite counts them after. The dataset has only
  // ten quotes to escape, so the two rates remain comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_PlainWrite(benchmark::State& state) {
  work_dir();
  // Encoding happens outside the loop, so the floor covers only open, write and close.
  const std::string encoded = json::quote(dataset_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    const int fd = ::open("bench_plain.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed write returns -1 and a partial one a smaller count; the signed comparison catches
    // both.
    if (::write(fd, encoded.data(), encoded.size()) != static_cast<ssize_t>(encoded.size()))
      state.SkipWithError("short write");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

}  // namespace

// Wall time matters here because the engine answers on another thread, and the CPU time of the
// calling thread would miss the wait.
BENCHMARK(BM_EngineRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EngineCallOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteJsontodisk)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The arguments are megabytes and must match those of BM_WriteJsontodisk, so that each size has
// its floor.
BENCHMARK(BM_PlainWrite)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
