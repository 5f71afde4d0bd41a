// A step that runs when a scope is left, whichever way it is left.
#pragma once

#include <utility>

namespace tarvo::common {

// Runs `f` once when it goes out of scope: on return, on break, and while an
// exception of any type passes through (a `catch` names the types it knows,
// and a state that others wait on must be cleared for every one of them).
// `f` must not throw: it may run during unwinding.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace tarvo::common
