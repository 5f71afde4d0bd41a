// RTMS window files: one text file per stream and term group (plain mode) or
// per stream and entity (entity mode), one line per searched window.
//
// The folder is "/rawdata/rtms" when "/rawdata" exists (or cannot be
// examined), else "./rawdata/rtms"; folders are made 0700. A file's path is
// folder + "/" + stream + "_" + tail + ".txt" (tail: replaceallchars of the
// group cut to 50 bytes, or the entity's topic id). Stream names holding "/"
// or NUL, empty, "." or ".." are refused before anything is searched, so a
// path never leaves the folder.
//
// Each file has a process-wide lock keyed by its path, held for an append,
// for the whole duplicate removal and for the whole read-and-trim of the
// scoring; the lock map drops entries nobody holds. Rewrites go to a temp
// file in the same folder that replaces the file by rename, so a reader or a
// crash never sees a half-written file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/rtms/search.hpp"
#include "core/keyed_lock.hpp"

namespace tarvo::anomaly::rtms {

std::string replaceallchars(std::string_view text);

// True when a stream name can be part of a window file name.
bool stream_name_allowed(std::string_view stream);

// The window-file line of a result at path (with its line feed).
std::string window_line(const Rtmsresult& r, std::string_view path);

// The file's path for a result in folder.
std::string window_file(std::string_view folder, const Rtmsresult& r);

// Holds the lock of one window file while alive.
class FileLock {
 public:
  explicit FileLock(const std::string& path);

 private:
  core::KeyedLocks::Held held_;
};
// Number of paths the lock map holds now (for tests of the clean-up).
std::size_t file_lock_entries();

struct FileOptions {
  std::string rawdata = "/rawdata";  // the root whose presence picks the folder
  int append_attempts = 5;
  std::chrono::milliseconds append_pause{1000};
};

// The folder, made when missing; "" (with the gated ERROR line) when it
// cannot be made.
std::string rtms_folder(const FileOptions& opt);

// Lines of a text, each without its line feed; the empty text after the last
// line feed is no line.
std::vector<std::string> file_lines(std::string_view text);
// Reads a whole file; false when it cannot be opened.
bool read_file(const std::string& path, std::string& out);
// Replaces the file by a temp file in its folder holding text; false (file
// unchanged) when that fails.
bool replace_file(const std::string& path, std::string_view text);

// The duplicate removal's key of a line.
std::string line_key(std::string_view line);
// The kept lines of a file's lines (top first).
std::vector<std::string> without_duplicates(const std::vector<std::string>& lines);

// Appends one line per result (the results of one inner list at once, the
// lists one after the other), removes duplicates of every touched file and
// returns the touched paths, each once, in order of first append.
std::vector<std::string> writetortmsfiles(const std::vector<std::vector<Rtmsresult>>& results,
                                          const FileOptions& opt);
void removeduplicatesinfiles(const std::vector<std::string>& files);

// Leaf tasks of one call (files, streams, entities) run on at most this many
// threads at once.
inline constexpr std::size_t kLeafThreads = 8;

}  // namespace tarvo::anomaly::rtms
