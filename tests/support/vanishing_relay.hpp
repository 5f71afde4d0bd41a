// A loopback relay in front of a broker that can vanish, for tests of a
// broker that goes away while a client reads. Clients made while the relay
// is installed (KafkaHandles' conf hook) connect through it instead of to the
// broker's port; other clients (producers, the test's own readers) go to the
// broker directly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafka/handle_source.hpp"

namespace tarvo::test {

class VanishingRelay {
 public:
  // cut_at: when not empty, the relay vanishes by itself as soon as the
  // broker sends these bytes, before passing them on (a read cut off in the
  // middle of its window).
  explicit VanishingRelay(int broker_port, std::string cut_at = {})
      : broker_port_(broker_port), cut_at_(std::move(cut_at)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  VanishingRelay(const VanishingRelay&) = delete;
  VanishingRelay& operator=(const VanishingRelay&) = delete;
  ~VanishingRelay() {
    uninstall();
    vanish();
  }
  int port() const { return port_; }
  bool cut() const { return cut_.load(); }

  // Clients made from now on connect through the relay.
  void install() {
    broker_port_for_hook() = broker_port_;
    relay_port_for_hook() = port_;
    kafka::kafka_handles().set_conf_hook_for_testing(
        [](rd_kafka_conf_t* conf) { rd_kafka_conf_set_connect_cb(conf, redirecting_connect); });
  }
  void uninstall() { kafka::kafka_handles().set_conf_hook_for_testing(nullptr); }

  // Every connection ends and no new one is accepted.
  void vanish() {
    {
      std::lock_guard lock(mu_);
      if (!gone_) shut_all();
      gone_ = true;
    }
    if (joined_) return;
    joined_ = true;
    // Every thread blocks only in a socket call that the shutdowns end.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    close(listen_fd_);
    for (int fd : fds_) close(fd);
  }

 private:
  // Under mu_.
  void shut_all() {
    shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

  void accept_loop() {
    while (true) {
      const int c = accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      const int b = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(broker_port_));
      if (connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(b);
        continue;
      }
      std::lock_guard lock(mu_);
      if (gone_) {
        close(c);
        close(b);
        return;
      }
      fds_.push_back(c);
      fds_.push_back(b);
      pumps_.emplace_back([this, c, b] { pump(c, b, false); });
      pumps_.emplace_back([this, c, b] { pump(b, c, true); });
    }
  }
  void pump(int from, int to, bool from_broker) {
    std::vector<char> buf(65536);
    std::string tail;  // the end of what came before, for a cut text split over two reads
    while (true) {
      const ssize_t n = read(from, buf.data(), buf.size());
      if (n <= 0) break;
      if (from_broker && !cut_at_.empty()) {
        std::string seen = tail;
        seen.append(buf.data(), static_cast<std::size_t>(n));
        if (seen.find(cut_at_) != std::string::npos) {
          cut_ = true;
          std::lock_guard lock(mu_);
          gone_ = true;
          shut_all();
          break;
        }
        tail = seen.substr(seen.size() - std::min(seen.size(), cut_at_.size()));
      }
      // A peer that has gone must end this pump, not the test process (SIGPIPE).
      if (send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(to, SHUT_RDWR);
  }

  static int& broker_port_for_hook() {
    static int port = 0;
    return port;
  }
  static int& relay_port_for_hook() {
    static int port = 0;
    return port;
  }
  static int redirecting_connect(int fd, const sockaddr* addr, int addrlen, const char*, void*) {
    sockaddr_in a{};
    if (addr->sa_family == AF_INET && addrlen >= static_cast<int>(sizeof a)) {
      std::memcpy(&a, addr, sizeof a);
      if (ntohs(a.sin_port) == broker_port_for_hook())
        a.sin_port = htons(static_cast<std::uint16_t>(relay_port_for_hook()));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 && errno != EINPROGRESS)
        return errno;
      return 0;
    }
    if (connect(fd, addr, static_cast<socklen_t>(addrlen)) == -1 && errno != EINPROGRESS)
      return errno;
    return 0;
  }

  int broker_port_;
  std::string cut_at_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool gone_ = false;
  bool joined_ = false;  // only the owner's thread joins
  std::atomic<bool> cut_{false};
  std::vector<int> fds_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace tarvo::test
