#include "algoutils/report/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/files.hpp"

namespace tarvo::algoutils::report {

std::expected<void, std::string> replace_file(const std::string& path, std::string_view bytes) {
  // The mode is set on the file, so the umask cannot narrow what readers of
  // the report may do.
  if (auto replaced = core::replace_file(path, bytes); !replaced)
    return std::unexpected(replaced.error().text());
  return {};
}

}  // namespace tarvo::algoutils::report
