// Waits on a condition, never on a sleep: a test that waits for another
// thread or process to reach a point polls for it, within a bound that
// fails the test instead of holding it for ever.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvo::test {

// Waits until ok() holds; false when it did not within `limit`. Loops that
// call real services pass a longer limit.
inline bool eventually(const std::function<bool()>& ok,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarvo::test
