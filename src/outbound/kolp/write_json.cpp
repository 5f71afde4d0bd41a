/*
 * Puts a text on disk as one JSON string so that the target path holds either its previous content
 * or the complete new one. write_json_here only checks the name and passes it on to
 * WriteJsontodisk, which encodes the text, fills a temporary file, syncs it and renames it. Errors
 * go through failed, which logs them and turns them into the return value. Calls share no state,
 * and a random part in the temporary name keeps parallel writers apart.
 */
#include "outbound/kolp/write_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::outbound {

namespace {

std::unexpected<std::string> failed(const std::string& path, const std::string& error) {
  core::log_error("WriteJsontodisk: Writing to file:" + path + ", Error=" + error,
                  core::LogGate::None, core::Ship::Stream);
  return std::unexpected(error);
}

}  // namespace

std::expected<std::string, std::string> WriteJsontodisk(const std::string& path,
                                                        std::string_view text) {
  const std::string body = json::quote(text);
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The temporary file has to be in the target's own folder because rename cannot cross file
  // systems. "out/a.json" gives "out/.a.json." plus the random part and ".tmp"; a bare "a.json"
  // gives a name starting with ".a.json.".
  const std::string tmp = (slash == std::string::npos ? std::string() : dir) + "." +
                          path.substr(slash == std::string::npos ? 0 : slash + 1) + "." +
                          core::GenerateRandomStringConsumer(8) + ".tmp";
  // O_EXCL makes open fail if the name is already taken, so two writers cannot end up in the same
  // temporary file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failed(path, std::strerror(errno));
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  // write may take only part of the data, so done advances by what was accepted and the rest is
  // offered again.
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken first because close and unlink may overwrite errno.
      const std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return failed(path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The order matters: the data is synced before rename makes it visible under the final path.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return failed(path, error);
  }
  core::log_info("WriteJsontodisk: Path to training dataset is here:" + path +
                     ".  Will send the file path to KOLP",
                 core::LogGate::Quiet, core::Ship::Stream);
  return path;
}

std::expected<std::string, std::string> write_json_here(const std::string& name,
                                                        std::string_view text) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return failed(name, "refused file name (a bare name in the working directory is required)");
  return WriteJsontodisk(name, text);
}

}  // namespace tarvo::outbound
