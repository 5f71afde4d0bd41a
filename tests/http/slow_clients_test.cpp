// Slow and silent clients against a server that has few descriptors.
//
// The server runs in a child process under a 256-descriptor limit (the
// clients need more descriptors than that themselves, and other tests must not
// share the limit); this process plays the clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "support/fixtures.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDeadline = 2s;

// The server process: port and thread counts come back through a pipe.
class ChildServer {
 public:
  explicit ChildServer(tarvo::http::ServeOptions options) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      run_child(options, to_parent[1], to_child[0]);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    from_child_ = to_parent[0];
    to_child_ = to_child[1];
    port_ = std::stoi(read_line());
  }
  ~ChildServer() {
    ::close(to_child_);  // the child ends when its pipe closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_child_);
  }
  int port() const { return port_; }
  // The server process's thread count now.
  int threads() {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  }

 private:
  [[noreturn]] static void run_child(tarvo::http::ServeOptions options, int out, int in) {
    rlimit r{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &r);
    tarvo::core::set_tarvodebug("0");
    tarvo::core::set_setting("MAINHOST", "127.0.0.1");
    tarvo::core::set_setting("MAINPORT", "0");
    tarvo::core::set_setting("MAINOS", "Linux");
    tarvo::http::CounterStore store;
    tarvo::http::HttpServer server(store);
    options.host = "127.0.0.1";
    if (!server.bind(options)) ::_exit(2);
    std::thread serving([&] { (void)server.serve(); });
    std::string port = std::to_string(server.port()) + "\n";
    (void)!::write(out, port.data(), port.size());
    char c;
    while (::read(in, &c, 1) > 0) {
    }
    ::_exit(0);  // no orderly stop: held connections would make it wait
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int from_child_ = -1, to_child_ = -1;
  int port_ = 0;
};

std::size_t count_closed(const std::vector<int>& fds) {
  std::size_t n = 0;
  for (int fd : fds) n += tarvo::test::peer_closed(fd) ? 1 : 0;
  return n;
}

bool areyoubusy_answers(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  auto r = c.Get("/areyoubusy");
  return r && r->status == 200 && r->body.starts_with("tarvo,");
}

TEST(SlowClients, ThreeHundredTricklingClientsDoNotStopTheServer) {
  tarvo::http::ServeOptions o;
  o.header_timeout = kDeadline;
  ChildServer server(o);
  // One byte every 300 ms from one address: each byte well within the read
  // time-out, the headers never within the deadline.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i)
    slow.push_back(tarvo::test::connect_from("127.0.0.2", server.port(), true));
  const std::string request = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\nX-Slow: yes\r\n\r\n";
  const auto start = Clock::now();
  std::size_t answered = 0, asked = 0;
  int most_threads = 0;
  for (std::size_t i = 0; Clock::now() - start < 2 * kDeadline; ++i) {
    for (int fd : slow) (void)::send(fd, &request[i % request.size()], 1, MSG_NOSIGNAL);
    ++asked;
    answered += areyoubusy_answers(server.port()) ? 1 : 0;
    most_threads = std::max(most_threads, server.threads());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(answered, asked);
  // Every slow client is gone: the ones over the address's share at once, the
  // rest at their deadline.
  EXPECT_EQ(count_closed(slow), slow.size());
  // Threads stay under the connection cap the descriptor limit gives (160),
  // well below one per attempt.
  EXPECT_LE(most_threads, 170);
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(areyoubusy_answers(server.port()));
}

TEST(SlowClients, SilentConnectionsToHttpsAreClosedAtTheHandshakeDeadline) {
  tarvo::http::ServeOptions o;
  o.https = true;
  o.cert_file = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_CERT");
  o.key_file = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_KEY");
  o.header_timeout = kDeadline;
  ChildServer server(o);
  // 300 from six addresses, 50 each: no address is over its share, so each
  // connection waits for the handshake deadline.
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i)
    silent.push_back(
        tarvo::test::connect_from("127.0.1." + std::to_string(1 + i % 6), server.port(), true));
  std::this_thread::sleep_for(kDeadline / 2);
  EXPECT_LT(count_closed(silent), silent.size());  // not closed before their time
  // The process has too few descriptors for all of them at once: the later
  // ones are accepted as the earlier ones are closed.
  const auto give_up = Clock::now() + 6 * kDeadline;
  while (count_closed(silent) < silent.size() && Clock::now() < give_up)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_closed(silent), silent.size());
  for (int fd : silent) ::close(fd);
}

}  // namespace
