// One large /producetotopicbulk body with partitionsize 1 on cluster S: peak
// memory above idle (VmHWM after a reset, from /proc/self/status), time and
// reply; then the same body at a topic the registry knows but Kafka does not:
// time, reply and the number of log lines.
//
//   eval "$(scripts/services.sh env)"; build/bench/streams/bulk_memory [values=5200000]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

// Compares resident memory before a request with the peak reached during it, reading both from the
// kernel's figures for this process. Client and server live in the same process, so the request
// text is already part of the idle figure. For each topic the order is: build the body, pause,
// read the idle size, reset the peak, post, read the peak. A counting log sink supplies the number
// of lines by difference. The reader returns kilobytes, or -1 when the key is not found.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Writing 5 makes Linux set the peak resident size back to the current one. The temporary stream
// closes at the end of the statement, so the reset is done before the function returns.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string registered(const std::string& topic) {
  return tarvodb::Opendb(
             "tarvo.db", topic, 51,
             R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})")
      .text();
}

}  // namespace

int main(int argc, char** argv) {
  const long values = argc > 1 ? std::atol(argv[1]) : 5200000;
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  core::set_tarvodebug("0");
  std::atomic<long> lines{0};
  // The sink drops the text and only counts. The counter is atomic because lines may come from
  // threads other than the one reading it.
  core::set_log_sink([&](std::string_view) { ++lines; });
  std::ofstream("user.tok") << "bench-token";
  core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", test::kafka_plain().bootstrap);
  core::set_setting("ONPREM", "1");
  kafka::make_startup_kafka_configs();
  if (!kafka::open_startup_producers()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }
  streams::register_streams_routes();
  http::CounterStore store;
  http::HttpServer server(store);
  http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });

  const std::string present = test::unique_prefix("bulkmem");
  test::create_topic(present, 3);
  const std::string absent = test::unique_prefix("bulkmem-absent");
  // Both topics are registered, but only the first was created in Kafka, so the second run gets
  // past the registry and meets the absence at the broker.
  const std::string present_id = registered(present), absent_id = registered(absent);

  std::string body_values;
  // Two bytes a value, digit and comma, is one more than needed as the first has no comma:
  // 5,200,000 values make 10,399,999 bytes. Reserving avoids regrowth, whose copies would disturb
  // the memory figures.
  body_values.reserve(static_cast<std::size_t>(values) * 2);
  for (long i = 0; i < values; ++i) body_values += i ? ",1" : "1";
  std::printf("body: %ld values, %.1f MB\n", values, static_cast<double>(body_values.size()) / 1e6);

  auto run = [&](const char* label, const std::string& topic, const std::string& id) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(900, 0);
    c.set_write_timeout(900, 0);
    // Commas as they stand (as curl --data sends them): 2 bytes a value.
    const std::string body =
        "topic=" + topic + "&producerid=" + id +
        "&partitionsize=1&tarvotoken=bench-token&externalprediction=" + body_values;
    // Gives work left from set-up or the earlier run time to settle before the idle size is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long idle = status_kb("VmRSS:");
    // Without the reset the second run would report the first run's peak if that was higher.
    reset_peak();
    const long lines_before = lines.load();
    const auto t0 = Clock::now();
    auto r = c.Post("/producetotopicbulk", body, "application/x-www-form-urlencoded");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = status_kb("VmHWM:");
    std::string reply = r ? r->body : "<no reply>";
    if (reply.size() > 200) reply = reply.substr(0, 200) + "...";
    // The kernel reports kB, so dividing by 1024 gives the MB shown here, while the body size
    // above is in millions of bytes.
    std::printf(
        "%s: %.2f s, idle RSS %.0f MB, peak %.0f MB, peak above idle %.0f MB, log lines %ld, "
        "reply \"%s\"\n",
        label, secs, idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0,
        lines.load() - lines_before, reply.c_str());
    std::fflush(stdout);
  };
  run("present topic", present, present_id);
  run("absent topic", absent, absent_id);
  server.stop();
  serving.join();
  // The sink refers to the local counter, so it is removed before main returns and the counter
  // goes away.
  core::set_log_sink(nullptr);
  return 0;
}
