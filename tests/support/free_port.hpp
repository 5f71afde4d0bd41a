// A TCP port for a server a test is about to start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace tarvo::test {

// A port nobody listens on right now, on any address. It is taken from below
// the kernel's range of ephemeral ports: a port of that range handed back at
// once is soon given again as the local port of some outgoing connection on a
// busy machine (every Kafka, database and HTTP client takes one), and the
// server it was meant for then finds it taken and does not listen. Another
// program may still bind it first; tests that must not race use closed_port().
inline int free_port() {
  auto can_listen = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  };
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLowest = 20000;  // above the fixed ports some tests serve on
  if (ephemeral_low > kLowest + 1000) {
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int p = port(pick);
      if (can_listen(p)) return p;
    }
  }
  // No room below the ephemeral range: the kernel's choice.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tarvo::test
