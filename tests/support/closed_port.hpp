// Loopback ports for tests of peers that cannot be reached or never answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarvo::test {

// A loopback port nothing listens on, for tests of what happens when a peer
// cannot be reached. The port stays bound (never listening) for the rest of
// the test process: connections to it are refused, and no other program (a
// test's own server, a broker started meanwhile, a client's outgoing
// connection) can take it between the choice and the test's last attempt.
inline unsigned closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Deliberately left open: closing it would hand the port back.
  return ntohs(a.sin_port);
}

// The same as "127.0.0.1:<port>".
inline std::string closed_port_address() {
  return "127.0.0.1:" + std::to_string(closed_port());
}

// A loopback port that takes connections and never answers on them (the
// kernel completes the handshake into the backlog), for tests of a peer that
// hangs. Closed with the object.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // 0 when no port could be had.
  unsigned port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a client has connected within `timeout` (its connection waits in
  // the backlog, never taken): the client then waits for an answer.
  bool connected_within(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

}  // namespace tarvo::test
