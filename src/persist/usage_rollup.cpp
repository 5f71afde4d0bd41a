#include "persist/usage_rollup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/indented_json.hpp"
#include "persist/usage_records.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::persist {
namespace {

namespace fs = std::filesystem;

std::int64_t number(const std::string& text) {
  return common::parse_whole(text).value_or(0);
}

// One counter file's roll-up, shared by both directions.
struct Direction {
  const char* name;        // operation name at the start of log lines
  const char* suffix;      // "-write.txt" / "-read.txt"
  const char* log_text;    // INFO text before the path
  std::size_t min_fields;  // fields the registry call and the reset read
  // The registry call for a record; true when it ran (the store was used).
  bool (*roll_up)(const std::vector<std::string>& fields);
  // The reset through the usage-record writer.
  void (*reset)(const std::vector<std::string>& fields, const std::string& path);
};

bool call_registry(const char* name, const std::string& bucket, tarvodb::Op op,
                   const std::string& arg) {
  // Bounded: the usage file stays locked meanwhile, and requests updating it
  // wait for it. A store held elsewhere keeps the counts for the next pass.
  const auto result = tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), bucket, op, arg);
  if (!result) {
    core::log_error(std::string(name) + " counts kept for the next run - " +
                    result.error().message);
    return false;
  }
  return true;
}

bool roll_up_write(const std::vector<std::string>& f) {
  persist::IndentedJson arg;
  arg.text("Zundaserver", f[1])
      .number("Zundaport", number(f[2]))
      .text("Zundamicroservice", f[3])
      .number("Byteswritten", number(f[4]))
      .number("Activewritedays", number(f[6]))
      .text("Created", f[5]);
  return call_registry("updatelastwritetodb", "TopicId-" + f[0], tarvodb::Op::WriteUsage,
                       arg.str());
}

void reset_write(const std::vector<std::string>& f, const std::string& path) {
  write_usage_write(f[0], f[1], static_cast<int>(number(f[2])), f[3], 0, 1, std::nullopt, path,
                    usage_today());
}

bool roll_up_read(const std::vector<std::string>& f) {
  persist::IndentedJson arg;
  arg.text("Consumerid", f[0])
      .number("Offset", number(f[1]))
      .text("Created", f[4])
      .number("Bytesread", number(f[3]))
      .number("Activereaddays", number(f[5]));
  return call_registry("updatelastreadtodb", f[0], tarvodb::Op::ReadUsage, arg.str());
}

void reset_read(const std::vector<std::string>& f, const std::string& path) {
  write_usage_read(f[0], number(f[1]), f[2], 0, 1, std::nullopt, path, usage_today());
}

constexpr Direction kWrites{
    "updatelastwritetodb", "-write.txt", "reading files to gather byte written metric - ", 7,
    roll_up_write,         reset_write};
constexpr Direction kReads{
    "updatelastreadtodb", "-read.txt", "reading files to gather byte read metric - ", 6,
    roll_up_read,         reset_read};

void roll_up_file(const Direction& dir, const fs::path& path) {
  // Held from the read until the reset: request updates wait, none is lost.
  auto guard = lock_usage_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // skipped until the next run
  core::log_info(std::string(dir.name) + " " + dir.log_text + path.string());
  const ReadlnResult line = Readln(in);
  in.close();
  if (line.line.size() <= 2) {
    core::log_warn(std::string(dir.name) + " issue reading file: " + path.string());
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  const auto fields = common::split(line.line, ',');
  // A record the reset could not rewrite would be rolled up again next hour.
  if (fields.size() < dir.min_fields || fields[0].empty() || ::access(path.c_str(), W_OK) != 0) {
    core::log_warn(std::string(dir.name) + " issue reading file: " + path.string());
    return;
  }
  if (!dir.roll_up(fields)) return;
  if (usage_recording_on()) dir.reset(fields, path.string());
}

void roll_up(const Direction& dir) {
  core::log_info(dir.name);
  for (const auto& path : usage_counter_files(dir.suffix)) roll_up_file(dir, path);
}

}  // namespace

std::vector<fs::path> usage_counter_files(const std::string& suffix) {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path root{std::string(kUsageFolder)};
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return files;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().ends_with(suffix)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void updatelastwritetodb() {
  roll_up(kWrites);
}
void updatelastreadtodb() {
  roll_up(kReads);
}

namespace {

// One direction's pass on its own thread. A pass can wait on the registry
// lock for as long as another process holds it; the poller never waits for
// a pass, so one stuck call cannot stop later runs: a run that finds the
// previous pass of its direction still going logs an ERROR and leaves it,
// and the next run after the pass has ended starts a new one.
class PassRunner {
 public:
  PassRunner(const char* name, void (*pass)()) : name_(name), pass_(pass) {}
  PassRunner(const PassRunner&) = delete;
  PassRunner& operator=(const PassRunner&) = delete;

  void run() {
    if (thread_.joinable()) {
      if (!done_->load()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started_)
                                 .count();
        core::log_error(std::string("startpollingdb ") + name_ + " pass started " +
                        std::to_string(seconds) +
                        " seconds ago has not finished; this run is skipped until it ends");
        return;
      }
      thread_.join();
    }
    done_ = std::make_shared<std::atomic<bool>>(false);
    started_ = std::chrono::steady_clock::now();
    try {
      thread_ = std::thread([pass = pass_, done = done_] {
        pass();
        done->store(true);
      });
    } catch (const std::system_error&) {
      // A thread limit reached: this run is skipped, the next one tries again.
      core::log_error(std::string("startpollingdb ") + name_ +
                      " pass: no thread could be started for it; the next run tries again");
    }
  }

  // At stop: a finished pass is joined, a stuck one is left to end by itself.
  ~PassRunner() {
    if (!thread_.joinable()) return;
    if (done_->load()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  const char* name_;
  void (*pass_)();
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(true);
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace

void startpollingdb(std::stop_token stop, int pollingtime) {
  std::mutex m;
  std::condition_variable_any wake;
  PassRunner writes("updatelastwritetodb", updatelastwritetodb);
  PassRunner reads("updatelastreadtodb", updatelastreadtodb);
  while (!stop.stop_requested()) {
    core::log_info("startpollingdb Checking for DB updates");
    writes.run();
    reads.run();
    std::unique_lock lock(m);
    wake.wait_for(lock, stop, std::chrono::seconds(pollingtime), [] { return false; });
  }
}

LogSize getlogsize() {
  core::log_info("getlogsize");
  LogSize size;
  const std::string root = core::setting("KAFKA_ROOT");
  if (root.empty()) {
    size.error = "KAFKA_ROOT is empty";
    return size;
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) {
    size.error = ec.message();
    return size;
  }
  std::uintmax_t bytes = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status) || fs::is_symlink(status)) {
      if (fs::is_symlink(status)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_size);
      }
      continue;
    }
    const auto file_size = it->file_size(ec);
    if (ec) break;
    bytes += file_size;
  }
  if (ec) size.error = ec.message();
  size.megabytes = static_cast<double>(bytes) / 1000000.0;
  return size;
}

void genexceltimer() {
  if (::mkdir("tarvodocs", 0755) != 0) {
    core::log_warn(std::string("genexceltimer making directory TARVODOCS mkdir tarvodocs: ") +
                   std::strerror(errno));
  }
}

}  // namespace tarvo::persist
