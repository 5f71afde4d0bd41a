// A table of locks by key: callers that name the same key take turns,
// callers of other keys never wait on each other. A held key is an entry in
// one guarded set, not a mutex of its own, so a call may hold many keys (a
// creation of a thousand topics holds a thousand names) without holding as
// many mutexes, and the table stays as small as the keys held now.
//
//   core::KeyedLocks locks;
//   {
//     auto held = locks.hold("name");   // check, act and store as one step
//     ...
//   }                                   // released here
//
// A Held may be moved, and released on any thread.
//
// hold_all takes several keys in ascending byte order (each key once), so two
// callers whose sets overlap can never each hold what the other waits for. A
// caller that already holds keys of a table must not ask the same table for
// more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvo::core {

class KeyedLocks {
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
    Held(KeyedLocks* table, std::string key) : table_(table), key_(std::move(key)) {}
    void release();

    KeyedLocks* table_ = nullptr;
    std::string key_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Waits until the key is free and holds it.
  Held hold(const std::string& key);
  // Every key of the list, repeats taken once, in ascending byte order.
  std::vector<Held> hold_all(std::vector<std::string> keys);
  // Keys that are held now.
  std::size_t entries() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

}  // namespace tarvo::core
