#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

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

// Makes a folder and its missing parents (0755 before the umask). Returns
// the folders it made, outermost first (empty when all existed), so a caller
// whose work fails before it put anything there can take them away again;
// on failure the text of the first error, and what it made is removed.
std::expected<std::vector<std::string>, std::string> make_folders(const std::string& folder);

// Removes folders returned by make_folders, innermost first, each only while
// it is empty: what another writer put there meanwhile stays.
void remove_made_folders(const std::vector<std::string>& made);

}  // namespace tarvo::core
