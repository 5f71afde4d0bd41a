// Raw TCP clients of a loopback server, from a chosen address of 127/8 (all
// of it is local), so a test can play several clients. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

// A socket from `source` connected to 127.0.0.1:port, or -1. Non-blocking
// sockets return at once (the connection completes in the server's backlog).
inline int connect_from(const std::string& source, int port, bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed the connection (end of stream or reset);
// reads and drops what arrived (a last reply, such as a 408, comes before
// the end of the stream).
inline bool peer_closed(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The values of one header of a raw reply, in order (names in any case).
inline std::vector<std::string> header_values(const std::string& reply, std::string_view name) {
  std::vector<std::string> values;
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string line = head.substr(start, at == std::string::npos ? at : at - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.data(), name.size()) == 0)
      values.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return values;
}

}  // namespace tarvo::test
