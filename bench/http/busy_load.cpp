// A load generator for /areyoubusy with keep-alive off: each request opens a
// connection, sends "Connection: close", reads the reply to the server's
// close and checks it (status 200, a body of the announced length beginning
// "tarvo,"). Each thread drives its share of the connections from one epoll
// loop, so one core sends many requests at once with little work per request
// (no parser, no timers): a generator that costs less than the server it
// measures.
//
// Usage: busy_load PORT [connections 64] [seconds 10] [threads 1]
// Prints the requests answered, the bad replies and failed connections, the
// rate, the latency median and 99th percentile, and this process's CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  long ok = 0, bad = 0, failed = 0;
  std::vector<float> latency_us;  // one in every 16 requests
};

struct Slot {
  int fd = -1;
  bool sent = false;
  Clock::time_point started;
  std::string reply;
};

// Status 200 and a body of Content-Length bytes that begins with "tarvo,".
bool good_reply(std::string_view r) {
  if (!r.starts_with("HTTP/1.1 200")) return false;
  const auto head_end = r.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string_view head = r.substr(0, head_end);
  const std::string_view body = r.substr(head_end + 4);
  std::size_t at = 0;
  for (std::string_view name : {"Content-Length:", "content-length:"})
    if ((at = head.find(name)) != std::string_view::npos) {
      const long n = std::strtol(head.data() + at + name.size(), nullptr, 10);
      return static_cast<long>(body.size()) == n && body.starts_with("tarvo,");
    }
  return false;
}

void run(int port, int connections, Clock::time_point end, Totals& t) {
  const std::string request =
      "GET /areyoubusy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int ep = epoll_create1(0);
  std::vector<Slot> slots(static_cast<std::size_t>(connections));
  long count = 0;

  auto open_slot = [&](std::size_t i) {
    Slot& s = slots[i];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) {
      t.failed++;
      return;
    }
    // No TCP_NODELAY: the request is one send on a fresh connection, which
    // Nagle's rule never holds back.
    s.sent = false;
    s.reply.clear();
    s.started = Clock::now();
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      t.failed++;
      close(s.fd);
      s.fd = -1;
      return;
    }
    // Edge-triggered: one registration serves the whole connection (the
    // connect's completion once, then the reply), without a change of the
    // interest set after sending.
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  auto finish = [&](std::size_t i, bool ok) {
    Slot& s = slots[i];
    if (ok) {
      t.ok++;
      if ((++count & 15) == 0)
        t.latency_us.push_back(static_cast<float>(
            std::chrono::duration<double, std::micro>(Clock::now() - s.started).count()));
    } else {
      t.bad++;
    }
    close(s.fd);  // also leaves the epoll set
    s.fd = -1;
    if (Clock::now() < end) open_slot(i);
  };

  for (std::size_t i = 0; i < slots.size(); i++) open_slot(i);
  std::vector<epoll_event> events(slots.size());
  char buf[4096];
  while (true) {
    const bool live =
        std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.fd >= 0; });
    if (!live) break;
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; k++) {
      const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      const std::uint32_t e = events[static_cast<std::size_t>(k)].events;
      if (!s.sent && (e & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        // A connection that failed fails the send with its error.
        if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          t.failed++;
          close(s.fd);
          s.fd = -1;
          if (Clock::now() < end) open_slot(i);
          continue;
        }
        s.sent = true;
        if ((e & (EPOLLIN | EPOLLRDHUP)) == 0) continue;
      }
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        while (true) {
          const ssize_t got = recv(s.fd, buf, sizeof buf, 0);
          if (got > 0) {
            s.reply.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0)
            finish(i, s.sent && good_reply(s.reply));
          else if (errno != EAGAIN && errno != EWOULDBLOCK)
            finish(i, false);
          break;
        }
      }
    }
  }
  close(ep);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [connections] [seconds] [threads]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const int threads = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  std::vector<Totals> totals(static_cast<std::size_t>(threads));
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; k++) {
    const int share = connections / threads + (k < connections % threads ? 1 : 0);
    pool.emplace_back(run, port, share, end, std::ref(totals[static_cast<std::size_t>(k)]));
  }
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  Totals all;
  for (auto& t : totals) {
    all.ok += t.ok;
    all.bad += t.bad;
    all.failed += t.failed;
    all.latency_us.insert(all.latency_us.end(), t.latency_us.begin(), t.latency_us.end());
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto pct = [&](double p) {
    if (all.latency_us.empty()) return 0.0;
    return static_cast<double>(all.latency_us[std::min(
        all.latency_us.size() - 1, static_cast<std::size_t>(p * all.latency_us.size()))]);
  };
  std::printf(
      "busy_load: %d connections on %d threads, %.1f s: %ld good replies, %ld bad replies, %ld "
      "failed connections\n",
      connections, threads, wall, all.ok, all.bad, all.failed);
  std::printf("Requests/sec: %.0f\n", static_cast<double>(all.ok) / wall);
  std::printf("latency median %.0f us, 99th percentile %.0f us\n", pct(0.5), pct(0.99));
  std::printf("busy_load CPU: %.2f cores\n", cpu / wall);
  return all.bad == 0 && all.failed == 0 ? 0 : 1;
}
