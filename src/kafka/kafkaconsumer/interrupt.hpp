// The process's interrupt signal as partition reads see it.
//
// A read holds an InterruptScope for its duration. An interrupt that arrives
// while any scope is alive ends every read in progress (each sees fired());
// an interrupt that arrives while none is alive ends the process as it would
// without this handler (the disposition in force before the first read is
// restored and the signal raised again). A handler function that was in force
// before is also called while reads run, so an interrupt still reaches it.
#pragma once

#include <cstdint>

namespace tarvo::kafka {

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once an interrupt arrived after this scope began.
  bool fired() const;

 private:
  std::uint64_t epoch_;
};

// Number of scopes alive (for tests).
int active_interrupt_scopes();

}  // namespace tarvo::kafka
