#include "tarvodb/store.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::tarvodb {
namespace {

constexpr char kSep[] = {'\0', '\x01'};
constexpr char kSepNext[] = {'\0', '\x02'};  // first key after a bucket's range

MDB_val as_val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
std::string_view as_view(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

[[noreturn]] void fail(int rc, std::string_view what) {
  throw StoreFailure(rc, std::string(what) + ": " + mdb_strerror(rc));
}

// Decodes the bucket name of a key; nullopt when the key has no separator.
// `prefix_len` receives the length of the encoded name and separator.
std::optional<std::string> decode_bucket(std::string_view key, std::size_t& prefix_len) {
  std::string name;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\0') {
      name.push_back(key[i]);
      continue;
    }
    if (i + 1 >= key.size()) return std::nullopt;
    if (key[i + 1] == '\x01') {
      prefix_len = i + 2;
      return name;
    }
    name.push_back('\0');  // 0x00 0xFF: an escaped NUL of the name
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string bucket_prefix(std::string_view bucket) {
  std::string out;
  out.reserve(bucket.size() + 2);
  for (char c : bucket) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xFF');
  }
  out.append(kSep, 2);
  return out;
}

std::string bucket_key(std::string_view bucket, std::string_view key) {
  std::string out = bucket_prefix(bucket);
  out.append(key);
  return out;
}

bool Txn::has_bucket(std::string_view bucket) const {
  const std::string marker = bucket_prefix(bucket);
  MDB_val k = as_val(marker), v{};
  int rc = mdb_get(txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) fail(rc, "reading bucket");
  return true;
}

std::optional<std::string> Txn::get(std::string_view bucket, std::string_view key) const {
  if (key.empty() || !has_bucket(bucket)) return std::nullopt;
  const std::string full = bucket_key(bucket, key);
  MDB_val k = as_val(full), v{};
  int rc = mdb_get(txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != MDB_SUCCESS) fail(rc, "reading key");
  return std::string(as_view(v));
}

void Txn::for_each_bucket(const std::function<void(const std::string&)>& fn) const {
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn_, dbi_, &cur);
  if (rc != MDB_SUCCESS) fail(rc, "walking buckets");
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{cur};

  MDB_val k{}, v{};
  rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  std::string seek;
  while (rc == MDB_SUCCESS) {
    std::size_t prefix_len = 0;
    const std::string_view key = as_view(k);
    std::optional<std::string> name = decode_bucket(key, prefix_len);
    if (!name) {
      // Not one of ours; step over it.
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
      continue;
    }
    // A range always starts with its marker; a stray key without one is not
    // a bucket.
    if (prefix_len == key.size()) fn(*name);
    seek.assign(key.substr(0, prefix_len - 2));
    seek.append(kSepNext, 2);
    k = as_val(seek);
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  }
  if (rc != MDB_NOTFOUND) fail(rc, "walking buckets");
}

void Txn::require_writable() const {
  if (!writable_) throw StoreFailure(EACCES, "write in a read transaction");
}

void Txn::create_bucket(std::string_view bucket) {
  require_writable();
  if (bucket.empty()) throw StoreFailure(EINVAL, "bucket name required");
  const std::string marker = bucket_prefix(bucket);
  MDB_val k = as_val(marker), v{0, nullptr};
  int rc = mdb_put(txn_, dbi_, &k, &v, MDB_NOOVERWRITE);
  if (rc != MDB_SUCCESS && rc != MDB_KEYEXIST) fail(rc, "creating bucket");
}

void Txn::put(std::string_view bucket, std::string_view key, std::string_view value) {
  require_writable();
  if (key.empty()) throw StoreFailure(EINVAL, "key required");
  if (!has_bucket(bucket)) throw StoreFailure(MDB_NOTFOUND, "bucket not found");
  const std::string full = bucket_key(bucket, key);
  MDB_val k = as_val(full), v = as_val(value);
  int rc = mdb_put(txn_, dbi_, &k, &v, 0);
  if (rc != MDB_SUCCESS) fail(rc, "writing key");
}

bool Txn::delete_bucket(std::string_view bucket) {
  require_writable();
  if (!has_bucket(bucket)) return false;
  const std::string prefix = bucket_prefix(bucket);
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn_, dbi_, &cur);
  if (rc != MDB_SUCCESS) fail(rc, "deleting bucket");
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{cur};
  for (;;) {
    MDB_val k = as_val(prefix), v{};
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    if (rc != MDB_SUCCESS || !as_view(k).starts_with(prefix)) break;
    rc = mdb_cursor_del(cur, 0);
    if (rc != MDB_SUCCESS) fail(rc, "deleting bucket");
  }
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) fail(rc, "deleting bucket");
  return true;
}

namespace {

// Callers of this process queue for a file here, asleep, so the file's lock
// is only ever polled against other processes. Keyed by the file itself (a
// relative path names another file after a change of folder); one entry per
// store file ever opened.
std::unique_lock<std::timed_mutex> process_gate(
    const struct stat& st, std::optional<std::chrono::steady_clock::time_point> until) {
  static std::mutex gates_mutex;
  static std::map<std::pair<dev_t, ino_t>, std::unique_ptr<std::timed_mutex>> gates;
  std::timed_mutex* gate = nullptr;
  {
    std::lock_guard lock(gates_mutex);
    auto& slot = gates[{st.st_dev, st.st_ino}];
    if (!slot) slot = std::make_unique<std::timed_mutex>();
    gate = slot.get();
  }
  if (!until) return std::unique_lock(*gate);
  std::unique_lock lock(*gate, std::defer_lock);
  // Waited for on the system clock: a steady-clock wait takes the mutex
  // through pthread_mutex_clocklock, which the thread sanitizer does not see,
  // so every later unlock was reported as the unlock of a free mutex. The
  // wait is seconds long; a jump of the system clock meanwhile only moves
  // its end, and the file lock below keeps to the steady deadline.
  (void)lock.try_lock_until(std::chrono::system_clock::now() +
                            (*until - std::chrono::steady_clock::now()));
  return lock;
}

}  // namespace

std::expected<StoreFile, std::string> StoreFile::open(
    const std::string& path, std::size_t initial_map_size,
    std::optional<std::chrono::milliseconds> lock_wait) {
  std::optional<std::chrono::steady_clock::time_point> until;
  if (lock_wait) until = std::chrono::steady_clock::now() + *lock_wait;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  struct stat id {};
  if (::fstat(fd, &id) != 0) {
    std::string err = "open " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  auto gate = process_gate(id, until);
  const auto held_too_long = [&] {
    ::close(fd);
    return std::unexpected("lock " + path + ": held for more than " +
                           std::to_string(lock_wait->count()) + " ms");
  };
  if (!gate.owns_lock()) return held_too_long();
  while (::flock(fd, lock_wait ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (lock_wait && errno == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() < *until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return held_too_long();
    }
    std::string err = "lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  MDB_env* env = nullptr;
  auto bail = [&](int rc, const std::string& what) -> std::expected<StoreFile, std::string> {
    if (env) mdb_env_close(env);
    ::close(fd);  // releases the lock
    std::string err = what + " " + path + ": " + mdb_strerror(rc);
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH) err += " (not a registry store file)";
    return std::unexpected(err);
  };
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) return bail(rc, "create environment for");
  // Start with room to grow, so a large file does not fill its map on the
  // first write of every call.
  struct stat st {};
  std::size_t map_size = initial_map_size;
  if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) * 2 > map_size)
    map_size = static_cast<std::size_t>(st.st_size) * 2;
  rc = mdb_env_set_mapsize(env, map_size);
  if (rc != MDB_SUCCESS) return bail(rc, "set map size of");
  rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS | MDB_NORDAHEAD, 0600);
  if (rc != MDB_SUCCESS) return bail(rc, "open");
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env, 0);
    rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != MDB_SUCCESS) return bail(rc, "read");
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_abort(txn);
  if (rc != MDB_SUCCESS) return bail(rc, "read");
  return StoreFile(fd, env, dbi, std::move(gate));
}

StoreFile::StoreFile(StoreFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      env_(std::exchange(other.env_, nullptr)),
      dbi_(other.dbi_),
      gate_(std::move(other.gate_)) {}

StoreFile::~StoreFile() {
  if (env_) mdb_env_close(env_);
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

std::size_t StoreFile::map_size() const {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

std::expected<void, std::string> StoreFile::read(const std::function<void(Txn&)>& fn) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc == MDB_MAP_RESIZED) {
    mdb_env_set_mapsize(env_, 0);
    rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  }
  if (rc != MDB_SUCCESS) return std::unexpected(std::string("begin read: ") + mdb_strerror(rc));
  try {
    Txn t(txn, dbi_, false);
    fn(t);
  } catch (const StoreFailure& e) {
    mdb_txn_abort(txn);
    return std::unexpected(e.what());
  } catch (...) {
    mdb_txn_abort(txn);
    throw;
  }
  mdb_txn_abort(txn);
  return {};
}

std::expected<void, std::string> StoreFile::write(const std::function<void(Txn&)>& fn) {
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc == MDB_MAP_RESIZED) {
      mdb_env_set_mapsize(env_, 0);
      rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    }
    if (rc != MDB_SUCCESS) return std::unexpected(std::string("begin write: ") + mdb_strerror(rc));
    try {
      Txn t(txn, dbi_, true);
      fn(t);
      rc = mdb_txn_commit(txn);
      txn = nullptr;
      if (rc == MDB_SUCCESS) return {};
      if (rc != MDB_MAP_FULL) return std::unexpected(std::string("commit: ") + mdb_strerror(rc));
    } catch (const StoreFailure& e) {
      if (txn) mdb_txn_abort(txn);
      if (e.rc() != MDB_MAP_FULL) return std::unexpected(e.what());
    } catch (...) {
      if (txn) mdb_txn_abort(txn);
      throw;
    }
    // The map is full: grow it (no transaction is open now) and run the
    // whole transaction again.
    const std::size_t size = map_size();
    rc = mdb_env_set_mapsize(env_, size * 2);
    if (rc != MDB_SUCCESS) return std::unexpected(std::string("grow map: ") + mdb_strerror(rc));
  }
}

}  // namespace tarvo::tarvodb
