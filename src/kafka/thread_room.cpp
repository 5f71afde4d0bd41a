#include "kafka/thread_room.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/number_text.hpp"
#include "common/scope_exit.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "kafka/client_closer.hpp"

namespace tarvo::kafka {
namespace {

// The whole (small) file at `path`, or "" when it cannot be read.
std::string read_small(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[2048];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;
  }
  ::close(fd);
  return text;
}

// The number after `key` (e.g. "Threads:") on its line of a status text.
long field_of(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return -1;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long value = -1;
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return value;
}

// The whole number a one-line limit file holds ("123\n"), or -1.
long number_in(std::string_view text) {
  const auto value = common::parse_whole(common::trim_white_space(text));
  return value ? static_cast<long>(*value) : -1;
}

// Threads on the machine whose real user is this process's.
long count_user_threads() {
  const auto uid = static_cast<long>(::getuid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  long n = 0;
  std::string path;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    path.assign("/proc/").append(e->d_name).append("/status");
    const std::string status = read_small(path.c_str());
    // "Uid:" lists the real user first.
    if (status.empty() || field_of(status, "\nUid:") != uid) continue;
    if (const long t = field_of(status, "\nThreads:"); t > 0) n += t;
  }
  ::closedir(proc);
  return n;
}

// From /proc/self/stat (its 20th field): much cheaper for the kernel to
// write than the status file, and read before every client.
long count_own_threads() {
  const std::string stat = read_small("/proc/self/stat");
  // The command name (field 2) may hold blanks and parentheses: count from
  // the last ')', which ends it; field 3 follows.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::size_t at = close + 1;
  for (int field = 3; field < 20; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return -1;
  }
  long value = -1;
  std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), value);
  return value;
}

// Every thread on the machine: the total after the '/' in /proc/loadavg
// ("0.10 0.20 0.30 2/241 12345"), which the kernel keeps as one number.
long count_machine_threads() {
  const std::string text = read_small("/proc/loadavg");
  const auto slash = text.find('/');
  if (slash == std::string::npos) return -1;
  long value = -1;
  std::from_chars(text.data() + slash + 1, text.data() + text.size(), value);
  return value;
}

// RLIMIT_NPROC, or -1 where it does not bind: no limit set, or the root user
// (whom the kernel does not hold to it).
long nproc_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NPROC, &r) != 0 || r.rlim_cur == RLIM_INFINITY || ::getuid() == 0)
    return -1;
  return static_cast<long>(
      std::min<rlim_t>(r.rlim_cur, static_cast<rlim_t>(std::numeric_limits<long>::max())));
}

// The folders holding pids.max for this process's control group and the
// groups above it, innermost first (v2's unified tree, or v1's pids tree).
std::vector<std::filesystem::path> pid_group_folders() {
  std::vector<std::filesystem::path> folders;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // "<id>:<controllers>:<path>"; v2 is "0::<path>".
    const auto a = line.find(':');
    const auto b = line.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    std::filesystem::path root;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
    } else {
      const auto names = common::split_views(controllers, ',');
      if (std::find(names.begin(), names.end(), "pids") == names.end()) continue;
      root = "/sys/fs/cgroup/pids";
    }
    std::error_code ec;
    std::filesystem::path at = root / std::filesystem::path(path).relative_path();
    for (;;) {
      if (std::filesystem::exists(at / "pids.max", ec)) folders.push_back(at);
      if (at == root || !at.has_parent_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
  }
  return folders;
}

struct State {
  std::mutex mu;
  std::condition_variable counted;  // a count of the user's threads ended
  std::optional<ThreadRoomSources> test_sources;
  std::shared_ptr<const ThreadRoomSources> sources;
  // Changed with the sources: a count of earlier sources is not kept.
  std::uint64_t generation = 0;
  bool counting = false;
  // The other processes' threads of the user at the last count, and when.
  long others_at_count = -1;
  long user_at_count = -1;  // the whole count then, this process's threads included
  std::chrono::steady_clock::time_point counted_at{};
};

State& state() {
  static State s;
  return s;
}

std::size_t brokers_in(rd_kafka_conf_t* conf) {
  char list[4096];
  std::size_t size = sizeof list;
  if (rd_kafka_conf_get(conf, "bootstrap.servers", list, &size) != RD_KAFKA_CONF_OK) return 1;
  std::size_t n = 0;
  bool in_name = false;
  for (const char* c = list; *c != '\0'; ++c) {
    const bool sep = *c == ',' || *c == ' ';
    if (!sep && !in_name) ++n;
    in_name = !sep;
  }
  return n == 0 ? 1 : n;
}

}  // namespace

long threads_for_client(std::size_t brokers) {
  return 2 + 2 * static_cast<long>(brokers);
}

long near_band(long limit) {
  return std::max(kNearBand, limit / 8);
}

UserCount plan_user_count(const UserCountFacts& f) {
  if (f.machine_threads >= 0 && f.machine_threads + f.needed + near_band(f.limit) <= f.limit)
    return UserCount::kNotNeeded;
  if (f.others_at_count < 0) return UserCount::kAnew;
  const long estimate = f.others_at_count + f.own_threads;
  const bool near = f.limit - estimate < f.needed + near_band(f.limit);
  return f.count_age >= (near ? kUserCountLife : kFarCountLife) ? UserCount::kAnew
                                                                : UserCount::kLast;
}

ThreadRoomSources system_thread_room_sources() {
  ThreadRoomSources s;
  s.pid_groups = pid_group_folders();
  s.user_threads = count_user_threads;
  s.own_threads = count_own_threads;
  s.process_limit = nproc_limit;
  s.machine_threads = count_machine_threads;
  return s;
}

void set_thread_room_sources_for_testing(std::optional<ThreadRoomSources> sources) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.test_sources = std::move(sources);
  s.sources.reset();
  s.generation++;
  s.others_at_count = -1;
  s.user_at_count = -1;
}

namespace {

// The room under the tightest limit, for a check that needs `needed` threads.
ThreadRoom room_for(long needed) {
  State& s = state();
  std::shared_ptr<const ThreadRoomSources> src;
  {
    std::lock_guard lock(s.mu);
    if (!s.sources)
      s.sources = std::make_shared<const ThreadRoomSources>(
          s.test_sources ? *s.test_sources : system_thread_room_sources());
    src = s.sources;
  }
  ThreadRoom room;
  auto consider = [&room](long free, long limit, std::string which) {
    if (room.limited && room.free <= free) return;
    room = ThreadRoom{true, free, limit, std::move(which)};
  };
  const long limit = src->process_limit();
  // The machine's threads are never fewer than the user's: when the user's
  // last count leaves no room to spare, the machine's cannot either, and is
  // not read (until the next count, at most kUserCountLife away).
  bool machine_may_settle = limit >= 0 && static_cast<bool>(src->machine_threads);
  if (machine_may_settle) {
    std::lock_guard lock(s.mu);
    machine_may_settle =
        s.user_at_count < 0 ||
        plan_user_count({.limit = limit, .needed = needed, .machine_threads = s.user_at_count}) ==
            UserCount::kNotNeeded;
  }
  const long machine = machine_may_settle ? src->machine_threads() : -1;
  if (limit >= 0 &&
      plan_user_count({.limit = limit, .needed = needed, .machine_threads = machine}) ==
          UserCount::kNotNeeded) {
    // At least this much: the user's threads are a part of the machine's.
    // Nothing else is read, not even this process's own count.
    consider(limit - machine, limit, "the user's thread limit");
  } else if (limit >= 0) {
    const long own = src->own_threads();
    std::unique_lock lock(s.mu);
    UserCount plan = UserCount::kAnew;
    bool tried = false;
    for (;;) {
      plan = plan_user_count({.limit = limit,
                              .needed = needed,
                              .machine_threads = machine,
                              .own_threads = own,
                              .others_at_count = s.others_at_count,
                              .count_age = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - s.counted_at)});
      if (plan != UserCount::kAnew || tried) break;
      if (s.counting) {
        // Another check counts: the last count serves meanwhile; only a
        // first count is waited for.
        if (s.others_at_count >= 0) break;
        s.counted.wait(lock);
        continue;
      }
      s.counting = true;
      tried = true;
      const std::uint64_t generation = s.generation;
      lock.unlock();
      // However the count ends, a source that throws included, the checks
      // waiting for a first count go on (and count themselves).
      const common::ScopeExit count_ended([&] {
        if (!lock.owns_lock()) lock.lock();
        s.counting = false;
        s.counted.notify_all();
      });
      const long user = src->user_threads();
      const long own_at_count = src->own_threads();
      lock.lock();
      if (generation == s.generation && user >= 0) {
        s.others_at_count = std::max(0L, user - own_at_count);
        s.user_at_count = user;
        s.counted_at = std::chrono::steady_clock::now();
      }
    }
    if (s.others_at_count >= 0) {
      consider(limit - (s.others_at_count + own), limit, "the user's thread limit");
    }
  }
  for (const auto& group : src->pid_groups) {
    const std::string max = read_small((group / "pids.max").c_str());
    if (max.empty() || max.starts_with("max")) continue;
    const long limit = number_in(max);
    const long current = number_in(read_small((group / "pids.current").c_str()));
    if (limit < 0 || current < 0) continue;
    consider(limit - current, limit, "the control group's pids limit");
  }
  return room;
}

}  // namespace

ThreadRoom thread_room() {
  return room_for(threads_for_client(1) + kThreadMargin);
}

std::expected<void, Error> check_thread_room(std::size_t brokers) {
  const long needed = threads_for_client(brokers) + kThreadMargin;
  const ThreadRoom room = room_for(needed);
  if (!room.limited || room.free >= needed) return {};
  return std::unexpected(
      Error{ErrorKind::kClientFailed,
            "Kafka client not made: not enough thread room (" +
                std::to_string(std::max(room.free, 0L)) + " threads free under " + room.which +
                " of " + std::to_string(room.limit) + ", " + std::to_string(needed) + " needed)"});
}

rd_kafka_t* new_rd_handle(rd_kafka_type_t type, rd_kafka_conf_t* conf, char* err,
                          std::size_t err_size) {
  if (auto room = check_thread_room(brokers_in(conf)); !room) {
    if (err != nullptr && err_size > 0)
      std::snprintf(err, err_size, "%s", room.error().message.c_str());
    return nullptr;
  }
  // A handle is made only with a thread that will see to its closing.
  if (!expect_handle()) {
    if (err != nullptr && err_size > 0)
      std::snprintf(err, err_size, "%s",
                    "Kafka client not made: the system refused the thread that closes clients");
    return nullptr;
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, err, err_size);
  handle_made(rk);
  return rk;
}

}  // namespace tarvo::kafka
