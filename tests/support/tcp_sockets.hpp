// The TCP connections a process holds: its descriptors' socket inodes, found
// in the kernel's connection tables (IPv4 and IPv6).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::test {

// Lists the TCP sockets of one process by joining two views under its /proc folder. The socket
// inodes behind its open descriptors are gathered first, then the rows of the IPv4 and IPv6 tables
// are kept when their inode is in that set. The set is needed because those tables cover the whole
// network namespace, not one process.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
};

// `pid` 0 is this process.
inline std::vector<TcpSocket> tcp_sockets_of(pid_t pid = 0) {
  const std::string proc = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    // A link reads like "socket:[12345]": 8 characters go in front and one behind, so 14 - 9
    // leaves the 5 digits.
    if (!link_ec && target.starts_with("socket:["))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  // Ports are hexadecimal after the last colon: "0100007F:1F90" gives 8080.
  auto port_of = [](const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
  };
  std::vector<TcpSocket> out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (inodes.contains(inode)) out.push_back({port_of(local), port_of(remote)});
    }
  }
  return out;
}

}  // namespace tarvo::test
