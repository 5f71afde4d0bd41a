// A table of mutexes, one per key: callers that name the same key take turns,
// callers of other keys never wait on each other. A key's mutex is made when
// first wanted and dropped once nobody holds it or waits for it, so a table
// keyed by caller-given names stays as small as the work in flight.
//
//   core::KeyedLocks locks;
//   {
//     auto held = locks.hold("name");   // check, act and store as one step
//     ...
//   }                                   // released here
//
// A key is released by the thread that took it (a mutex's rule): a Held may
// be moved, but not handed to another thread.
//
// hold_all takes several keys in ascending byte order (each key once), so two
// callers whose sets overlap can never each hold what the other waits for. A
// caller that already holds keys of a table must not ask the same table for
// more.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::core {

class KeyedLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters, counted under the table's mutex
  };

 public:
  // One key held while the value lives (movable, not copyable).
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class KeyedLocks;
    Held(KeyedLocks* table, std::map<std::string, std::unique_ptr<Entry>>::iterator it)
        : table_(table), it_(it) {}
    void release();

    KeyedLocks* table_ = nullptr;
    std::map<std::string, std::unique_ptr<Entry>>::iterator it_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits until the key is free and holds it.
  Held hold(const std::string& key);
  // Every key of the list, repeats taken once, in ascending byte order.
  std::vector<Held> hold_all(std::vector<std::string> keys);
  // Keys that are held or waited for now.
  std::size_t entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace tarvo::core
