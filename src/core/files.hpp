#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tarvo::core {

// Which step of writing a file failed, the path it concerned and errno.
struct FileStepError {
  std::string step;  // "create", "chmod", "write", "sync", "close" or "rename"
  std::string path;
  int err = 0;

  std::string text() const;  // "<step> <path>: <reason>"
};

struct FileWriteOptions {
  mode_t mode = 0644;  // set on the file itself, so the umask cannot narrow it
  bool sync = false;   // fsync before the file is closed
};

// Writes bytes to a new file beside target, named target + ".XXXXXX" and
// made with O_EXCL, so two writers of the same target never share one.
// Returns its path; on failure nothing is left behind.
std::expected<std::string, FileStepError> write_temp_beside(const std::string& target,
                                                            std::string_view bytes,
                                                            const FileWriteOptions& options = {});

// Replaces target as a whole: write_temp_beside, then a rename over target.
// Readers see the old content or the new, never a part; on failure target
// is unchanged and the temporary file removed.
std::expected<void, FileStepError> replace_file(const std::string& target, std::string_view bytes,
                                                const FileWriteOptions& options = {});

}  // namespace tarvo::core
