// The registry file: one LMDB environment in a single file, opened for one
// operation and closed again.
//
// Contract:
//  - StoreFile::open creates the file when missing (mode 0600), takes an
//    exclusive flock on it and holds it until the StoreFile is destroyed, so
//    every opener - thread or process - runs alone on the file. LMDB runs
//    with MDB_NOLOCK: the flock is the only lock between processes. Openers
//    of this process first take their turn on an in-process gate of the
//    file (asleep, woken when the holder closes), so a wait with a time
//    limit polls the flock only while another process holds it.
//  - The top level holds named buckets. A bucket is a key range: the escaped
//    bucket name, a separator, then the key. The range's first key (the name
//    and separator alone) is the bucket's marker, so an empty bucket exists and
//    buckets walk in byte order of their names. Escaping: byte 0x00 of a name
//    is written 0x00 0xFF and the separator is 0x00 0x01, so the encoding keeps
//    the byte order of names and no bucket's range overlaps another's.
//  - read() and write() run a callback in one transaction; a callback ends
//    with an error by throwing StoreFailure (every Txn method does on an LMDB
//    error). write() commits (on disk before it returns) only when the callback
//    returns normally; a full map grows the map and runs the callback again
//    from the start, so callbacks must only touch the transaction.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <lmdb.h>

namespace tarvo::tarvodb {

// Why a store call failed. rc is the LMDB or errno code (0 for our own checks).
class StoreFailure : public std::runtime_error {
 public:
  StoreFailure(int rc, const std::string& what) : std::runtime_error(what), rc_(rc) {}
  int rc() const { return rc_; }

 private:
  int rc_;
};

// The key-range encoding of buckets (exposed for tests of its ordering).
std::string bucket_prefix(std::string_view bucket);
std::string bucket_key(std::string_view bucket, std::string_view key);

// A transaction. Reads work in both kinds; writes only in write().
class Txn {
 public:
  Txn(MDB_txn* txn, MDB_dbi dbi, bool writable) : txn_(txn), dbi_(dbi), writable_(writable) {}

  bool has_bucket(std::string_view bucket) const;
  // The value of key in bucket; nullopt when the bucket or the key is missing.
  // A value stored empty comes back as an empty string.
  std::optional<std::string> get(std::string_view bucket, std::string_view key) const;
  // Calls fn with each bucket name in byte order.
  void for_each_bucket(const std::function<void(const std::string&)>& fn) const;

  // Creates the bucket when missing. An empty name is refused.
  void create_bucket(std::string_view bucket);
  // Stores key=value in an existing bucket (a missing bucket is an error, as
  // is an empty key).
  void put(std::string_view bucket, std::string_view key, std::string_view value);
  // Deletes the bucket and every key in it; false when it did not exist.
  bool delete_bucket(std::string_view bucket);

 private:
  void require_writable() const;

  MDB_txn* txn_;
  MDB_dbi dbi_;
  bool writable_;
};

class StoreFile {
 public:
  // Map size a new environment starts with; the map doubles when it is full.
  static constexpr std::size_t kDefaultInitialMapSize = std::size_t{64} << 20;

  // Opens (creating, 0600) and locks the file; waits for the lock without a
  // time limit, or up to lock_wait when one is given. The error text says
  // what failed and why.
  static std::expected<StoreFile, std::string> open(
      const std::string& path, std::size_t initial_map_size = kDefaultInitialMapSize,
      std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

  StoreFile(StoreFile&& other) noexcept;
  StoreFile& operator=(StoreFile&&) = delete;
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;
  ~StoreFile();

  // Runs fn in a read-only transaction. Errors: the StoreFailure text.
  std::expected<void, std::string> read(const std::function<void(Txn&)>& fn);
  // Runs fn in a write transaction and commits it (durably). Errors: the
  // StoreFailure text; nothing of the transaction is kept then.
  std::expected<void, std::string> write(const std::function<void(Txn&)>& fn);

  std::size_t map_size() const;

 private:
  StoreFile(int fd, MDB_env* env, MDB_dbi dbi, std::unique_lock<std::timed_mutex> gate)
      : fd_(fd), env_(env), dbi_(dbi), gate_(std::move(gate)) {}

  int fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  // This process's turn on the file, released after the file lock.
  std::unique_lock<std::timed_mutex> gate_;
};

}  // namespace tarvo::tarvodb
