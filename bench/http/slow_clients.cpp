// /areyoubusy while slow clients hold connections: the server (default
// deadlines and caps) and the clients in one process. N slow clients from ten
// loopback addresses each send one header byte every 3 s; meanwhile
// /areyoubusy is asked every 50 ms from 127.0.0.1. Prints the connections the
// server still holds, its threads, the /areyoubusy latencies, and when the
// slow ones were closed.
// Usage: slow_clients [clients=500] [seconds=14]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "support/loopback_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the count from the "Threads:" line the kernel keeps for this process, so the server's
// threads and main's own are both in it. Returns -1 when no such line is found.
int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 14;
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_setting("MAINHOST", "127.0.0.1");
  tarvo::core::set_setting("MAINPORT", "0");
  tarvo::core::set_setting("MAINOS", "Linux");
  tarvo::http::CounterStore store;
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (auto b = server.bind(o); !b) {
    std::fprintf(stderr, "%s\n", b.error().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.serve(); });
  const int port = server.port();
  // The baseline for most_threads, so it has to be read before the first slow client connects.
  const int idle_threads = threads_now();

  std::vector<int> slow;
  for (int i = 0; i < clients; ++i)
    slow.push_back(tarvo::test::connect_from("127.0.2." + std::to_string(1 + i % 10), port, true));
  // 50 bytes long: at one byte every 3 s a client would need 147 s to finish it. The default 14 s
  // run sends five, "GET /", so the headers stay incomplete.
  const std::string request = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\nX-Slow: yes\r\n\r\n";
  const auto start = Clock::now();
  auto next_byte = start;
  std::size_t byte = 0;
  std::vector<double> ms;
  int most_threads = 0, failures = 0;
  std::printf("second  held  threads  areyoubusy p50/p99/max ms (this second)\n");
  for (int sec = 0; sec < seconds; ++sec) {
    std::vector<double> this_second;
    const auto sec_end = start + std::chrono::seconds(sec + 1);
    while (Clock::now() < sec_end) {
      if (Clock::now() >= next_byte) {
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead
        // of a SIGPIPE that would end the process.
        for (int fd : slow) (void)::send(fd, &request[byte % request.size()], 1, MSG_NOSIGNAL);
        ++byte;
        // Advances from the planned time, not from now, so a slow probe does not shift the later
        // bytes.
        next_byte += std::chrono::seconds(3);
      }
      // A new client for each probe, so the time taken includes getting a connection while the
      // slow ones hold theirs.
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(10, 0);
      const auto t0 = Clock::now();
      auto r = c.Get("/areyoubusy");
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r || r->status != 200) ++failures;
      this_second.push_back(took);
      ms.push_back(took);
      most_threads = std::max(most_threads, threads_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t held = 0;
    for (int fd : slow) held += tarvo::test::peer_closed(fd) ? 0 : 1;
    std::printf("%6d  %4zu  %7d  %.2f/%.2f/%.2f\n", sec + 1, held, threads_now(),
                pct(this_second, 0.5), pct(this_second, 0.99), pct(this_second, 1.0));
    std::fflush(stdout);
  }
  std::printf(
      "clients=%d idle_threads=%d most_threads=%d requests=%zu failures=%d "
      "areyoubusy p50=%.2f p99=%.2f max=%.2f ms\n",
      clients, idle_threads, most_threads, ms.size(), failures, pct(ms, 0.5), pct(ms, 0.99),
      pct(ms, 1.0));
  for (int fd : slow) ::close(fd);
  server.stop();
  serving.join();
  return 0;
}
