#include "algoutils/report/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tarvo::algoutils::report {

std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("open " + tmp + ": " + std::strerror(errno));
  auto fail = [&](const char* step) {
    const std::string error = std::string(step) + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask must not narrow what readers of the report may do.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  if (::close(fd) != 0) {
    const std::string error = std::string("close ") + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string error = std::string("rename ") + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace tarvo::algoutils::report
