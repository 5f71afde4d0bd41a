/*
 * Replaces files through a temporary sibling and creates folder chains that can be undone.
 * replace_file renames over the target only once write_temp_beside has written and closed
 * everything. make_folders records each folder it creates, and remove_made_folders walks that
 * record backwards, also when make_folders itself fails midway.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvo::core {

std::string FileStepError::text() const {
  return step + " " + path + ": " + std::strerror(err);
}

std::expected<std::string, FileStepError> write_temp_beside(const std::string& target,
                                                            std::string_view bytes,
                                                            const FileWriteOptions& options) {
  // mkstemp overwrites the X's in place, so temp then holds the real name. Being in the target's
  // folder lets replace_file swap it in with a plain rename.
  std::string temp = target + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(FileStepError{"create", target, errno});
  // The error number comes in as an argument, so errno is read before close and unlink can change
  // it.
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
  // Not handled by fail(), which would close fd a second time, when another thread may already own
  // that number.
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

std::expected<std::vector<std::string>, std::string> make_folders(const std::string& folder) {
  std::vector<std::string> made;
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(folder)) {
    at /= part;
    // Such parts extend the path but create nothing: "/a/../b" tries only "/a" and "/a/../b".
    if (part.empty() || part == "." || part == ".." || part == "/") continue;
    if (::mkdir(at.c_str(), 0755) == 0) {
      made.push_back(at.string());
      continue;
    }
    struct stat st {};
    if (errno == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A plain file in the way leaves EEXIST, reported as ENOTDIR; if stat failed, as on a dangling
    // link, errno is already stat's own reason.
    const int err = errno == EEXIST ? ENOTDIR : errno;
    remove_made_folders(made);
    return std::unexpected("mkdir " + at.string() + ": " + std::strerror(err));
  }
  return made;
}

void remove_made_folders(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace tarvo::core
