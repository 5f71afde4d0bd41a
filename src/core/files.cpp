#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvo::core {

std::string FileStepError::text() const {
  return step + " " + path + ": " + std::strerror(err);
}

std::expected<std::string, FileStepError> write_temp_beside(const std::string& target,
                                                            std::string_view bytes,
                                                            const FileWriteOptions& options) {
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(FileStepError{"create", target, errno});
  const auto fail = [&](const char* step, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(FileStepError{step, target, err});
  };
  if (::fchmod(fd, options.mode) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (options.sync && ::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(FileStepError{"close", target, err});
  }
  return temp;
}

std::expected<void, FileStepError> replace_file(const std::string& target, std::string_view bytes,
                                                const FileWriteOptions& options) {
  auto temp = write_temp_beside(target, bytes, options);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(FileStepError{"rename", target, err});
  }
  return {};
}

}  // namespace tarvo::core
