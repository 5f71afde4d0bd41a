// Whether the client of the request this thread serves has gone away.
//
// The HTTP edge installs a check on the thread that runs a request; long work
// asks it between steps and stops when the answer is yes, and work handed to
// other threads takes the check along (run_bounded passes it on to its helper
// threads; a shared pool gets it as the call's skip test). A thread without a
// check (start-up, batch loops, tests) is never told its client has gone.
#pragma once

#include <functional>

namespace tarvo::core {

using GoneCheck = std::function<bool()>;

// Installs `check` on this thread for the life of the value, restoring the
// one before it afterwards.
class RequestGoneScope {
 public:
  explicit RequestGoneScope(GoneCheck check);
  ~RequestGoneScope();
  RequestGoneScope(const RequestGoneScope&) = delete;
  RequestGoneScope& operator=(const RequestGoneScope&) = delete;

 private:
  GoneCheck previous_;
};

// True once this thread's check says the client has gone.
bool request_gone();
// A copy of this thread's check (empty when none is installed), for work
// that runs on other threads.
GoneCheck request_gone_check();

}  // namespace tarvo::core
