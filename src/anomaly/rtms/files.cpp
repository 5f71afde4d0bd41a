/*
 * Stores search results as text lines in window files and thins those files out. writetortmsfiles
 * picks the folder, appends the results of one list from several threads before it turns to the
 * next list, and hands the paths it reached to removeduplicatesinfiles. Appending and removal both
 * take the FileLock of the path first, since both change the same file. A result whose append
 * fails does not add its path, and a folder that cannot be made gives an empty return.
 */
#include "anomaly/rtms/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "core/bounded_run.hpp"
#include "core/files.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"

namespace tarvo::anomaly::rtms {
namespace {

// A text as one column of a window line: a comma would start another
// column and a line break another line, so each becomes a blank.
std::string column(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == ',' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// The same for a column before the first ";" of a line, which the duplicate
// removal keys on: a ";" there would cut the key short.
std::string key_column(std::string_view s) {
  std::string out = column(s);
  for (char& c : out)
    if (c == ';') c = ' ';
  return out;
}

// The window files' locks, keyed by path.
core::KeyedLocks& lock_map() {
  static core::KeyedLocks locks;
  return locks;
}

bool write_all(int fd, std::string_view text) {
  // write may take fewer bytes than asked, so the loop drops what was taken and sends the rest. A
  // call interrupted by a signal (EINTR) is no failure and is repeated.
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st {};
  // mkdir also reports EEXIST when a plain file has that name, so stat has to confirm a folder.
  // errno is tested first, before stat can overwrite it.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileLock::FileLock(const std::string& path) : held_(lock_map().hold(path)) {}

std::size_t file_lock_entries() {
  return lock_map().entries();
}

std::string replaceallchars(std::string_view text) {
  static constexpr std::string_view kRemoved = ":, ./+?><{}[]()#%&\\*=|$\"'@!";
  std::string out;
  // Lower-casing comes first, then the listed bytes are dropped, so "CPU: High/Low" becomes
  // "cpuhighlow"; "-" and "_" stay.
  for (char c : unicode_lower(text))
    if (kRemoved.find(c) == std::string_view::npos) out += c;
  return out;
}

bool stream_name_allowed(std::string_view stream) {
  return !stream.empty() && stream != "." && stream != ".." &&
         stream.find('/') == std::string_view::npos && stream.find('\0') == std::string_view::npos;
}

std::string window_file(std::string_view folder, const Rtmsresult& r) {
  std::string tail;
  // Topic id -1 marks a result without an entity, so the file is named after the search group:
  // stream "logs" with searchval "CPU High" gives "logs_cpuhigh.txt", while topic id 12 gives
  // "logs_12.txt".
  if (r.topicid == -1) {
    tail = replaceallchars(r.searchval);
    if (tail.size() > 50) tail.resize(50);
  } else {
    tail = std::to_string(r.topicid);
  }
  return std::string(folder) + "/" + r.topic + "_" + tail + ".txt";
}

std::string window_line(const Rtmsresult& r, std::string_view path) {
  // Every column holds exactly its text: commas, line breaks (and ";" where
  // it would move the line's key) inside a text become blanks, so one result
  // is one line of ten columns whatever a message or a uid holds.
  std::string line = std::to_string(r.topicid);
  line += "," + key_column(r.mainuid) + "," + key_column(r.topic) + ",";
  line += r.searchtext.empty() ? std::string("na") : column(r.searchtext);
  line += "," + column(r.datetimes);
  line += "," + fixed2(r.result) + ",";
  line += column(r.entitytopic);
  line += "," + fixed2(r.occurs) + ",";
  // The ninth column runs across the ";": it holds the terms, then ";{" and the stream. The path
  // with its "}" is the tenth.
  line += key_column(r.searchtermsdash) + ";{" + key_column(r.topic) + ",";
  line += column(path);
  line += "}\n";
  return line;
}

std::string rtms_folder(const FileOptions& opt) {
  struct stat st {};
  const bool root_exists = ::stat(opt.rawdata.c_str(), &st) == 0;
  // errno is still the one stat left, so no other call may come between. Only ENOENT counts as a
  // missing root; a refusal such as EACCES leaves the root unknown and still selects it.
  const bool root_unknown = !root_exists && errno != ENOENT;
  if (root_exists) {
    const std::string folder = opt.rawdata + "/rtms";
    make_folder(folder);  // a failure shows in the appends
    return folder;
  }
  if (root_unknown) {
    const std::string folder = opt.rawdata + "/rtms";
    if (!make_folder(folder)) {
      core::log_error("writetortmsfiles Cannot create rawdata/rtms folder", core::LogGate::Quiet);
      return "";
    }
    return folder;
  }
  if (!make_folder("./rawdata")) {
    core::log_error("writetortmsfiles Cannot create rawdata folder", core::LogGate::Quiet);
    return "";
  }
  if (!make_folder("./rawdata/rtms")) {
    core::log_error("writetortmsfiles Cannot create rawdata/rtms folder", core::LogGate::Quiet);
    return "";
  }
  return "./rawdata/rtms";
}

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto at = text.find('\n', start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

bool read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool replace_file(const std::string& path, std::string_view text) {
  return core::replace_file(path, text, {.mode = 0644, .sync = true}).has_value();
}

std::string line_key(std::string_view line) {
  const auto first = line.find(';');
  if (first == std::string_view::npos) return std::string(line);
  const auto second_end = line.find(';', first + 1);
  const std::string_view second = line.substr(
      first + 1, second_end == std::string_view::npos ? line.npos : second_end - first - 1);
  if (second.find('{') != std::string_view::npos && second.find('}') != std::string_view::npos)
    return std::string(second);
  return std::string(line.substr(0, first));
}

std::vector<std::string> without_duplicates(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& l : lines) {
    // Lines of at most one byte are dropped even when they occur once, and so are lines whose key
    // has at most three bytes.
    if (l.size() <= 1) continue;
    std::string key = line_key(l);
    if (key.size() <= 3) continue;
    if (seen.insert(std::move(key)).second) kept.push_back(l);
  }
  return kept;
}

namespace {
bool append_line(const std::string& path, std::string_view line, const FileOptions& opt) {
  for (int attempt = 0; attempt < opt.append_attempts; attempt++) {
    {
      // The inner block ends the lock before the pause, so other threads can use the file while
      // this one waits for its next try.
      FileLock lock(path);
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        // One write keeps the line whole next to other appends.
        const bool ok = write_all(fd, line);
        ::close(fd);
        if (ok) return true;
      }
    }
    // No pause follows the last attempt: the default 5 attempts pause at most four times, 4
    // seconds in all.
    if (attempt + 1 < opt.append_attempts) std::this_thread::sleep_for(opt.append_pause);
  }
  return false;
}
}  // namespace

void removeduplicatesinfiles(const std::vector<std::string>& files) {
  core::log_info("[removeduplicatesinfiles]");
  core::rethrow_first(core::run_bounded(files.size(), kLeafThreads, [&](std::size_t i) {
    // Held from the read to the rename: a line appended in between would be missing from the text
    // that replaces the file.
    FileLock lock(files[i]);
    std::string text;
    if (!read_file(files[i], text)) return;
    std::string out;
    for (const auto& l : without_duplicates(file_lines(text))) out += l + "\n";
    // An unchanged file is not rewritten. Each kept line gets a line feed, so a file whose last
    // line lacked one counts as changed.
    if (out != text) replace_file(files[i], out);
  }));
}

std::vector<std::string> writetortmsfiles(const std::vector<std::vector<Rtmsresult>>& results,
                                          const FileOptions& opt) {
  core::log_info("[writetortmsfiles]");
  const std::string folder = rtms_folder(opt);
  if (folder.empty()) return {};
  std::mutex mu;
  std::vector<std::string> touched;
  std::set<std::string, std::less<>> seen;
  for (const auto& list : results) {
    // Order of first append within a list follows the list.
    std::vector<char> done(list.size(), 0);
    // Each task fills only its own slots, so no lock is needed here. done holds char because
    // vector<bool> packs several flags into one byte, which threads could not set independently.
    std::vector<std::string> paths(list.size());
    core::rethrow_first(core::run_bounded(list.size(), kLeafThreads, [&](std::size_t i) {
      paths[i] = window_file(folder, list[i]);
      done[i] = append_line(paths[i], window_line(list[i], paths[i]), opt) ? 1 : 0;
    }));
    std::lock_guard g(mu);
    for (std::size_t i = 0; i < list.size(); i++)
      if (done[i] && seen.insert(paths[i]).second) touched.push_back(paths[i]);
  }
  // Runs once after the last list, so a file that got lines from several lists is thinned out a
  // single time.
  removeduplicatesinfiles(touched);
  return touched;
}

}  // namespace tarvo::anomaly::rtms
